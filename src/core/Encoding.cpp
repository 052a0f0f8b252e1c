/*
 * Turns strings into byte arrays and back through one set of shared encoding objects, built at
 * module startup and deleted at shutdown. Callers get an object from a static accessor or by code
 * page number; the public range methods then check indexes and hand the slice to the virtual
 * encode and decode methods. UTF-16 is the common form between encodings: converting decodes to it
 * with the source and encodes from it with the target. The fixed encodings need no lock here, but
 * the list of further code pages grows on demand under a mutex.
 */
#include "core/Encoding.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "core/KdModules.h"

namespace tarnell {
namespace {

struct EncodingState {
  ANSIEncoding Ansi;
  UnicodeEncoding Unicode;
  BigEndianUnicodeEncoding BigEndian;
  UTF8Encoding Utf8;
  std::mutex CacheLock;
  // Holding pointers keeps each encoding at its address when the vector grows, so references
  // already handed out by GetEncoding stay valid.
  std::vector<std::unique_ptr<CodePageEncoding>> Cache;  // searched in order
};

EncodingState* gEncodings = nullptr;

// Startup must have run before the dereference, since gEncodings is null until then and again
// after shutdown.
EncodingState& State() {
  EnsureCoreStarted();
  return *gEncodings;
}

// Code page support starts before the encodings that use it, and EncodingShutdown undoes the two
// in reverse order.
void EncodingStartup() {
  CodePageStartup();
  gEncodings = new EncodingState;
  // The lock is looked up at call time, not captured, so after shutdown the callback answers null
  // instead of a dangling address.
  KdAtForkRenewLock(TKdForkOrder::foTextCaches,
                    []() noexcept { return gEncodings ? &gEncodings->CacheLock : nullptr; });
}

void EncodingShutdown() noexcept {
  delete gEncodings;
  gEncodings = nullptr;
  CodePageShutdown();
}

// Copies `encoded` into bytes[byteIndex..]; raises when it does not fit.
int Place(const Bytes& encoded, Bytes& bytes, int byteIndex) {
  // The index is checked first, so the subtraction cannot wrap below zero. With a 10-byte buffer
  // and byteIndex 8, 3 encoded bytes exceed the 2 left and raise; the buffer is never enlarged.
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size() ||
      encoded.size() > bytes.size() - static_cast<size_t>(byteIndex))
    throw Exception("Invalid buffer length");
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!encoded.empty()) std::memcpy(bytes.data() + byteIndex, encoded.data(), encoded.size());
  return static_cast<int>(encoded.size());
}

template <class Text>
Text Slice(Text text, int index, int count) {
  // The sum is taken in size_t after both signs are checked, so two large int values cannot
  // overflow.
  KD_ASSERT(index >= 0 && count >= 0 && static_cast<size_t>(index) + count <= text.size(), "Index out of range");
  return text.substr(static_cast<size_t>(index), static_cast<size_t>(count));
}

const uint8_t* Range(const Bytes& bytes, int index, int count) {
  KD_ASSERT(index >= 0 && count >= 0 && static_cast<size_t>(index) + count <= bytes.size(), "Index out of range");
  return bytes.data() + index;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Unit 0x20AC becomes AC 20 in little-endian order and 20 AC in big-endian order.
void PutUnit(uint8_t* out, char16_t unit, bool bigEndian) {
  const uint8_t lo = static_cast<uint8_t>(unit), hi = static_cast<uint8_t>(unit >> 8);
  out[0] = bigEndian ? hi : lo;
  out[1] = bigEndian ? lo : hi;
}

// Works unit by unit, so a surrogate pair passes as two units, four bytes, without being checked.
Bytes EncodeUtf16(WideStringView text, bool bigEndian) {
  Bytes bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) PutUnit(&bytes[2 * i], text[i], bigEndian);
  return bytes;
}

WideString DecodeUtf16(const uint8_t* data, size_t count, bool bigEndian) {
  WideString text(count / 2, u'\0');  // an odd last byte is dropped
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t a = data[2 * i], b = data[2 * i + 1];
    text[i] = bigEndian ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
  }
  return text;
}

}  // namespace

// A namespace-scope const has internal linkage by default; this extern declaration makes the
// definition below visible to other source files.
extern const TModuleInfo kEncodingModule;
const TModuleInfo kEncodingModule = {"CLRClasses", EncodingStartup, EncodingShutdown};

// ---- Encoding ----------------------------------------------------------------

int Encoding::GetBytes(std::string_view ansi, int charIndex, int charCount, Bytes& bytes, int byteIndex) const {
  // An empty or negative count answers 0 before either index is checked.
  if (charCount <= 0) return 0;
  return Place(EncodeAnsi(Slice(ansi, charIndex, charCount)), bytes, byteIndex);
}

int Encoding::GetBytes(WideStringView text, int charIndex, int charCount, Bytes& bytes, int byteIndex) const {
  if (charCount <= 0) return 0;
  return Place(EncodeWide(Slice(text, charIndex, charCount)), bytes, byteIndex);
}

AnsiString Encoding::GetAnsiString(const Bytes& bytes, int index, int count) const {
  if (count <= 0) return {};
  return DecodeAnsi(Range(bytes, index, count), static_cast<size_t>(count));
}

WideString Encoding::GetWideString(const Bytes& bytes, int index, int count) const {
  if (count <= 0) return {};
  return DecodeWide(Range(bytes, index, count), static_cast<size_t>(count));
}

const Encoding& Encoding::ANSI() { return State().Ansi; }
const Encoding& Encoding::Unicode() { return State().Unicode; }
const Encoding& Encoding::BigEndianUnicode() { return State().BigEndian; }
const Encoding& Encoding::UTF8() { return State().Utf8; }

const Encoding& Encoding::GetEncoding(uint32_t codePage) {
  EncodingState& state = State();
  // These pages are matched before the ANSI page, so if the process ANSI code page is 65001 this
  // answers the UTF8 object, not the one ANSI() returns.
  switch (codePage) {
    case CP_UTF16LE: return state.Unicode;
    case CP_UTF16BE: return state.BigEndian;
    case CP_UTF8: return state.Utf8;
    default: break;
  }
  if (codePage == AnsiCodePage()) return state.Ansi;
  // Held across search, check and insertion, so two threads asking for a new page cannot both add
  // it.
  std::lock_guard lock(state.CacheLock);
  for (const auto& encoding : state.Cache)
    if (encoding->CodePage() == codePage) return *encoding;
  // Checked only after a cache miss and before insertion, so an unsupported page never enters the
  // cache.
  if (!IsValidCodePage(codePage))
    throw EOSError("Code page " + std::to_string(codePage) + " is not supported", EINVAL);
  state.Cache.push_back(std::make_unique<CodePageEncoding>(codePage));
  return *state.Cache.back();
}

Bytes Encoding::Convert(const Encoding& src, const Encoding& dst, const Bytes& bytes) {
  return Convert(src, dst, bytes, 0, static_cast<int>(bytes.size()));
}

Bytes Encoding::Convert(const Encoding& src, const Encoding& dst, const Bytes& bytes, int index, int count) {
  // Identity is by address. The same object copies the raw range without decoding, so invalid
  // sequences or an odd last byte survive; different objects go through UTF-16.
  if (&src == &dst) {
    const uint8_t* data = count > 0 ? Range(bytes, index, count) : nullptr;
    return data ? Bytes(data, data + count) : Bytes();
  }
  return dst.GetBytes(src.GetWideString(bytes, index, count));
}

// ---- ANSI ----------------------------------------------------------------------

int ANSIEncoding::GetMaxByteCount(int charCount) const { return charCount * MaxBytesPerChar(AnsiCodePage()); }
Bytes ANSIEncoding::EncodeWide(WideStringView text) const { return ToBytes(WideToAnsi(text)); }
// ANSI text is already in this encoding, so this skips the base class's trip through UTF-16 and no
// byte changes.
Bytes ANSIEncoding::EncodeAnsi(std::string_view ansi) const { return ToBytes(ansi); }
WideString ANSIEncoding::DecodeWide(const uint8_t* data, size_t count) const {
  return CodePageToWide(AnsiCodePage(), data, count);
}
AnsiString ANSIEncoding::DecodeAnsi(const uint8_t* data, size_t count) const {
  return AnsiString(reinterpret_cast<const char*>(data), count);
}

// ---- UTF-16 --------------------------------------------------------------------

Bytes UnicodeEncoding::EncodeWide(WideStringView text) const { return EncodeUtf16(text, false); }
WideString UnicodeEncoding::DecodeWide(const uint8_t* data, size_t count) const {
  return DecodeUtf16(data, count, false);
}
// Only the byte order differs from the parent class, whose size calculations still apply.
Bytes BigEndianUnicodeEncoding::EncodeWide(WideStringView text) const { return EncodeUtf16(text, true); }
WideString BigEndianUnicodeEncoding::DecodeWide(const uint8_t* data, size_t count) const {
  return DecodeUtf16(data, count, true);
}

// ---- UTF-8 ---------------------------------------------------------------------

Bytes UTF8Encoding::EncodeWide(WideStringView text) const { return ToBytes(Utf16ToUtf8(text)); }
WideString UTF8Encoding::DecodeWide(const uint8_t* data, size_t count) const {
  return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), count));
}

// ---- code pages ----------------------------------------------------------------

int CodePageEncoding::GetMaxByteCount(int charCount) const { return charCount * MaxBytesPerChar(FCodePage); }
// Uses the page fixed at construction, whereas ANSIEncoding asks for the process page on each
// call.
Bytes CodePageEncoding::EncodeWide(WideStringView text) const { return ToBytes(WideToCodePage(FCodePage, text)); }
WideString CodePageEncoding::DecodeWide(const uint8_t* data, size_t count) const {
  return CodePageToWide(FCodePage, data, count);
}

}  // namespace tarnell
