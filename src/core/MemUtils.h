// Memory and text utilities: copies and fills, UTF-16 text in buffers,
// locale comparison of UTF-16 text, hexadecimal, byte order, and the hooks
// through which large values are compressed with zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/KdFunctions.h"
#include "core/KdStrings.h"

namespace tarnell {

// Overlap-safe byte copy.
inline void CopyBuffer(const void* source, void* dest, size_t count) noexcept {
  if (count) std::memmove(dest, source, count);
}
// `count` bytes of the characters of a string.
inline void CopyBufferFromAnsi(const AnsiString& text, void* dest, size_t count) noexcept {
  CopyBuffer(text.data(), dest, count);
}
inline void CopyBufferFromWide(const WideString& text, void* dest, size_t count) noexcept {
  CopyBuffer(text.data(), dest, count);
}
inline void FillBuffer(void* dest, size_t count, uint8_t value) noexcept {
  if (count) std::memset(dest, value, count);
}
// A copy of a few bytes (a cell of a row, most often 2 to 16 bytes) in line,
// by two overlapping moves; longer ones by the library.
[[gnu::always_inline]] inline void CopyShortBytes(uint8_t* dest, const uint8_t* source, size_t size) noexcept {
  if (size >= 8 && size <= 16) {
    std::memcpy(dest, source, 8);
    std::memcpy(dest + size - 8, source + size - 8, 8);
  } else if (size >= 4 && size < 8) {
    std::memcpy(dest, source, 4);
    std::memcpy(dest + size - 4, source + size - 4, 4);
  } else if (size < 4) {
    for (size_t i = 0; i < size; ++i) dest[i] = source[i];
  } else {
    std::memcpy(dest, source, size);
  }
}

// Overwrites a secret's characters (the whole buffer the string owns) with
// zeros the compiler cannot leave out, then empties the string.
void WipeText(WideString& text) noexcept;
void WipeText(std::string& text) noexcept;
// Overwrites `bytes` of the stack below the caller's frame with zeros: a
// library handed a secret (the installer reading odbc.ini) leaves copies in the
// frames it used, which no later call need reach again. The caller's thread
// needs that much stack, and a little more, below the caller's frame.
void WipeStackBelow(size_t bytes) noexcept;
// Room for `extra` more characters in a text that holds a secret: a buffer
// given up for a larger one is wiped first.
void ReserveWiped(WideString& text, size_t extra);
// Appends to a text that holds a secret, wiping any buffer it outgrows.
void AppendWiped(WideString& text, WideStringView more);

// Wipes the texts it names when the scope ends: secrets held in locals.
class TWipeTextsOnExit {
 public:
  explicit TWipeTextsOnExit(std::initializer_list<WideString*> texts) : FTexts(texts) {}
  ~TWipeTextsOnExit() {
    for (WideString* text : FTexts) WipeText(*text);
  }
  TWipeTextsOnExit(const TWipeTextsOnExit&) = delete;
  TWipeTextsOnExit& operator=(const TWipeTextsOnExit&) = delete;

 private:
  std::vector<WideString*> FTexts;
};

// A handle stored in a record buffer is the object's address itself.
template <class T>
T* HandleToObject(void* handle) noexcept {
  return static_cast<T*>(handle);
}
inline void* HandleToPointer(void* handle) noexcept { return handle; }

inline bool SameGuid(const TGuid& a, const TGuid& b) noexcept { return a == b; }
// Reverses the 8 bytes in place.
inline void SwapBytes64(uint64_t& value) noexcept { value = __builtin_bswap64(value); }

// Units before the terminating 0.
size_t WideStrLength(const char16_t* text) noexcept;
// Copies units until a 0 unit or `maxLen` units, then a terminating 0
// (dest needs maxLen + 1 units).
// Answers the characters copied (the terminating zero not counted).
size_t CopyWideText(char16_t* dest, const char16_t* source, size_t maxLen) noexcept;
// Overwrites trailing blanks (0x20) and zeros with 0, from `len` (or the
// terminated length when len is -1) backwards.
void TrimTrailingBlanks(char* text, ptrdiff_t len) noexcept;
void TrimTrailingBlanksWide(char16_t* text, ptrdiff_t len) noexcept;

// Comparison of UTF-16 text in string-sort order: letters compare without
// regard to case first, then a lower-case letter sorts before its upper
// case; -1, 0 or 1. The counted forms compare `count` units of each text.
int CompareWideCounted(const char16_t* a, const char16_t* b, size_t count) noexcept;
int CompareWideCountedNoCase(const char16_t* a, const char16_t* b, size_t count) noexcept;
int CompareWideZ(const char16_t* a, const char16_t* b) noexcept;
int CompareWideZNoCase(const char16_t* a, const char16_t* b) noexcept;
// The same order for two counted texts of any lengths (a prefix sorts first).
int CompareWideText(WideStringView a, WideStringView b, bool caseSensitive) noexcept;

// Unicode case mapping, character by character (surrogate pairs as one
// character; the length never changes). Beyond ASCII the mapping needs the
// memory helpers' module to be running, else those characters stay as they are.
WideString WideUpperCase(WideStringView text);
WideString WideLowerCase(WideStringView text);

// Two upper-case digits per byte.
void BytesToHex(const uint8_t* data, char* dest, size_t len) noexcept;
void BytesToHexWide(const uint8_t* data, char16_t* dest, size_t len) noexcept;
// Reads up to `len` digit pairs (high nibble first) and answers the bytes
// produced. Stops at the end of the text or at a pair holding a character
// outside "0".."f" (0x30-0x66); inside that range "0"-"9", "A"-"F" and
// "a"-"f" have their values and the other characters count as 0.
size_t HexToBytes(std::string_view source, uint8_t* dest, size_t len) noexcept;
size_t HexWideToBytes(WideStringView source, uint8_t* dest, size_t len) noexcept;

// Compressor hooks: installed by the memory-helpers module start-up with the
// zlib functions below; destLen is the room on entry and the size on return.
using TCompressorProc = void (*)(void* dest, size_t& destLen, const void* source, size_t sourceLen);
TCompressorProc CompressorHook() noexcept;
TCompressorProc UncompressorHook() noexcept;
void SetCompressorHooks(TCompressorProc compressor, TCompressorProc uncompressor) noexcept;
// Raises "Compressor function is not linked" / "Uncompressor function is not linked".
void CheckCompressorsLinked();
void CallCompressor(void* dest, size_t& destLen, const void* source, size_t sourceLen);
void CallUncompressor(void* dest, size_t& destLen, const void* source, size_t sourceLen);

// One zlib stream (RFC 1950) at the default level in a single finishing
// call. Negative zlib results raise EZCompressionError / EZDecompressionError
// "Error"; a stream that cannot end in the room raises EZLibError
// "ZLib error: target buffer may be too small".
void ZlibCompressBuffer(void* dest, size_t& destLen, const void* source, size_t sourceLen);
void ZlibUncompressBuffer(void* dest, size_t& destLen, const void* source, size_t sourceLen);

}  // namespace tarnell
