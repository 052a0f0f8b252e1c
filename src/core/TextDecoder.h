// Decoding a column's 8-bit text straight into an application's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnell {

// Decodes 8-bit text of one code page into the application's text form, the
// 8-bit text of another page (the ANSI code page) or UTF-16 (CP_UTF16LE),
// writing into the buffer at once: no string between, no second copy. Made
// once for a pair of pages (TextDecoderFor), then used for every value.
// ASCII runs are copied as they are; the other bytes of a single-byte page go
// through a table made once from the page's characters (so every value
// decodes as CodePageToWide and WideToCodePage would: a character the target
// page lacks is '?'); UTF-8 into UTF-8 is copied once checked well-formed,
// UTF-8 into UTF-16 decoded. Other pairs (a multi-byte page on either side,
// UTF-8 into another page) are not direct: the caller takes the general
// conversion. UTF-8 text that is not well-formed goes through the general
// conversion here, with its replacement for what is no character.
class TTextDecoder {
 public:
  TTextDecoder(uint32_t sourcePage, uint32_t targetPage);

  // Whether Decode takes the text of the source page at all.
  bool Direct() const { return FKind != TKind::kNone; }
  bool WideTarget() const { return FWide; }

  // Writes `text` (`length` bytes) into `dest` of `room` bytes, its
  // terminator (a zero of the target's unit) included, cut to the room on a
  // whole character. `whole` is the length in bytes of the whole text,
  // `written` of what the buffer took before the terminator; a room below
  // one unit writes nothing. Only for a Direct decoder.
  void Decode(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
              size_t& written) const;

 private:
  enum class TKind : uint8_t { kNone, kCopy, kUtf8Copy, kTable, kUtf8ToWide };
  bool DecodeTable(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                   size_t& written) const;
  bool DecodeUtf8ToWide(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                        size_t& written) const;
  bool CopyUtf8(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                size_t& written) const;
  void DecodeGeneral(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                     size_t& written) const;

  uint32_t FSourcePage;
  uint32_t FTargetPage;
  TKind FKind = TKind::kNone;
  bool FWide = false;
  bool FAsciiKept = true;  // kTable: every byte below 0x80 is the same character in both forms
  // kTable: each byte's form in the target, its length in the low byte and
  // up to three bytes (8-bit targets) or one UTF-16 unit above it.
  std::array<uint32_t, 256> FTable{};
};

// The decoder of a pair of pages, made on first use and kept for the process.
const TTextDecoder& TextDecoderFor(uint32_t sourcePage, uint32_t targetPage);

}  // namespace tarnell
