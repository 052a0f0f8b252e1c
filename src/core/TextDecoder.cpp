/*
 * Turns 8-bit text of one code page into another page's bytes or into UTF-16, written straight
 * into the caller's buffer. The constructor picks one way of decoding for its pair of pages, and
 * Decode dispatches on that choice for each value. The UTF-8 routes return false on malformed
 * text, and Decode then redoes the whole value through the general conversion. The full length is
 * reported even when the room cuts the output. TextDecoderFor builds decoders on demand under a
 * lock; decoding itself takes none, since it changes no member.
 */
#include "core/TextDecoder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/KdCodePage.h"
#include "core/KdFork.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdStrings.h"

namespace tarnell {

namespace {

bool IsWidePage(uint32_t page) { return page == CP_UTF16LE; }

// Whether the 8 bytes at `p` are all ASCII.
bool AsciiBlock(const uint8_t* p) {
  // Going through memcpy lets `p` have any alignment. One set top bit among the eight bytes makes
  // the masked value non-zero.
  uint64_t block;
  std::memcpy(&block, p, sizeof block);
  return (block & 0x8080808080808080ull) == 0;
}

// Writes the terminator of the target's unit at `dest`.
void Terminate(uint8_t* dest, size_t written, bool wide) {
  // The callers keep room for the terminator: one byte, or two for UTF-16.
  dest[written] = 0;
  if (wide) dest[written + 1] = 0;
}

}  // namespace

TTextDecoder::TTextDecoder(uint32_t sourcePage, uint32_t targetPage)
    : FSourcePage(sourcePage), FTargetPage(targetPage), FWide(IsWidePage(targetPage)) {
  const bool targetDirect = FWide || targetPage == CP_UTF8 || IsSingleByteCodePage(targetPage);
  // An early return leaves the kind at kNone unless one was set before it, and Direct() then sends
  // the caller to the general conversion.
  if (!targetDirect) return;
  if (sourcePage == CP_UTF8) {
    if (targetPage == CP_UTF8) FKind = TKind::kUtf8Copy;
    else if (FWide) FKind = TKind::kUtf8ToWide;
    return;
  }
  if (!IsSingleByteCodePage(sourcePage)) return;
  if (sourcePage == targetPage) {
    FKind = TKind::kCopy;
    return;
  }
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = uint8_t(b);
    const WideString wide = CodePageToWide(sourcePage, &byte, 1);
    if (wide.size() != 1) return;  // not one character a byte: left to the general conversion
    // A wide target stores the bare UTF-16 unit, with no length byte.
    if (FWide) {
      FTable[size_t(b)] = wide[0];
      continue;
    }
    const std::string bytes = WideToCodePage(targetPage, wide);
    // An entry has 32 bits, one byte for the length and three for the text, so a longer form
    // cannot be held.
    if (bytes.empty() || bytes.size() > 3) return;
    // With a UTF-8 target, a byte that becomes C3 A9 gets the entry 0xA9C302: length 2 lowest,
    // then the bytes in output order.
    uint32_t entry = uint32_t(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) entry |= uint32_t(uint8_t(bytes[i])) << (8 * (i + 1));
    FTable[size_t(b)] = entry;
  }
  // The ASCII shortcuts hold only for a pair that keeps every byte below 0x80 as it is.
  for (uint32_t b = 0; b < 0x80; ++b)
    if (FTable[b] != (FWide ? b : (b << 8) | 1)) FAsciiKept = false;
  // Set last, once all 256 bytes have proved to fit, so a table given up halfway is not used.
  FKind = TKind::kTable;
}

void TTextDecoder::Decode(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                          size_t& written) const {
  bool done = true;
  switch (FKind) {
    case TKind::kCopy:
      whole = length;
      // One byte is one character here, so any cut falls between characters.
      written = room == 0 ? 0 : std::min(length, room - 1);
      if (room != 0) {
        std::memcpy(dest, text, written);
        Terminate(dest, written, false);
      }
      break;
    case TKind::kUtf8Copy: done = CopyUtf8(text, length, dest, room, whole, written); break;
    case TKind::kTable: done = DecodeTable(text, length, dest, room, whole, written); break;
    case TKind::kUtf8ToWide: done = DecodeUtf8ToWide(text, length, dest, room, whole, written); break;
    case TKind::kNone: done = false; break;
  }
  // The general conversion starts again from the first byte and overwrites whatever a route had
  // already stored.
  if (!done) DecodeGeneral(text, length, dest, room, whole, written);
}

bool TTextDecoder::CopyUtf8(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                            size_t& written) const {
  uint32_t cp;
  for (size_t i = 0; i < length;) {
    if (i + 8 <= length && AsciiBlock(text + i)) {
      i += 8;
      continue;
    }
    const size_t n = Utf8Char(text + i, length - i, cp);
    // Nothing has been written yet, so giving up here leaves `dest` untouched.
    if (n == 0) return false;
    i += n;
  }
  whole = length;
  // With 61 C3 A9 and a room of 3, two bytes fit at first; text[2] is a continuation byte, so the
  // count drops to 1 and the half character is left out.
  written = room == 0 ? 0 : std::min(length, room - 1);
  // Back to the start of a character the room cuts.
  if (written < length)
    while (written > 0 && (text[written] & 0xC0) == 0x80) --written;
  if (room == 0) return true;
  std::memcpy(dest, text, written);
  Terminate(dest, written, false);
  return true;
}

void TTextDecoder::DecodeGeneral(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                                 size_t& written) const {
  const WideString wide = CodePageToWide(FSourcePage, text, length);
  if (FWide) {
    whole = 2 * wide.size();
    // A room of 7 gives 7 / 2 - 1 = 2 units, which take 6 bytes with the terminator. Below 2 the
    // subtraction would wrap, hence the test first.
    size_t units = room < 2 ? 0 : std::min(wide.size(), room / 2 - 1);
    // A surrogate pair is not split.
    if (units < wide.size() && units > 0 && wide[units - 1] >= 0xD800 && wide[units - 1] < 0xDC00) --units;
    written = 2 * units;
    if (room < 2) return;
    std::memcpy(dest, wide.data(), written);
    Terminate(dest, written, true);
    return;
  }
  const std::string bytes = WideToCodePage(FTargetPage, wide);
  whole = bytes.size();
  written = room == 0 ? 0 : WholeCharsWithin(FTargetPage, bytes.data(), bytes.size(), room - 1);
  if (room == 0) return;
  std::memcpy(dest, bytes.data(), written);
  Terminate(dest, written, false);
}

bool TTextDecoder::DecodeTable(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                               size_t& written) const {
  const bool ascii = FAsciiKept;  // read once: the stores into `dest` may alias any member
  if (FWide) {
    // One UTF-16 unit a byte.
    whole = 2 * length;
    const size_t units = room < 2 ? 0 : std::min(length, room / 2 - 1);
    for (size_t i = 0; i < units; ++i) {
      const char16_t unit = text[i] < 0x80 && ascii ? char16_t(text[i]) : char16_t(FTable[text[i]]);
      std::memcpy(dest + 2 * i, &unit, sizeof unit);
    }
    written = 2 * units;
    if (room >= 2) Terminate(dest, written, true);
    return true;
  }
  const size_t limit = room == 0 ? 0 : room - 1;  // bytes before the terminator
  size_t out = 0, i = 0;
  // ASCII runs as they are, eight bytes at a time.
  while (ascii && i + 8 <= length && out + 8 <= limit && AsciiBlock(text + i)) {
    std::memcpy(dest + out, text + i, 8);
    i += 8;
    out += 8;
  }
  // `total` goes on counting after the buffer is full, so `whole` reports the uncut length.
  size_t total = out;
  bool full = false;
  for (; i < length; ++i) {
    const uint8_t b = text[i];
    const uint32_t entry = b < 0x80 && ascii ? (uint32_t(b) << 8) | 1 : FTable[b];
    const size_t n = entry & 0xFF;
    total += n;
    // `full` stays set once a character fails to fit; otherwise a shorter one further on could
    // slip in after the gap.
    if (full || out + n > limit) {
      full = true;
      continue;
    }
    const uint32_t bytes = entry >> 8;
    dest[out] = uint8_t(bytes);
    if (n > 1) dest[out + 1] = uint8_t(bytes >> 8);
    if (n > 2) dest[out + 2] = uint8_t(bytes >> 16);
    out += n;
  }
  whole = total;
  written = out;
  if (room != 0) Terminate(dest, written, false);
  return true;
}

bool TTextDecoder::DecodeUtf8ToWide(const uint8_t* text, size_t length, uint8_t* dest, size_t room, size_t& whole,
                                    size_t& written) const {
  const size_t limit = room < 2 ? 0 : room / 2 - 1;  // units before the terminator
  size_t units = 0, out = 0;
  bool full = false;
  uint32_t cp;
  for (size_t i = 0; i < length;) {
    const size_t n = Utf8Char(text + i, length - i, cp);
    if (n == 0) return false;
    i += n;
    // A code point from 0x10000 up takes two units, and either both fit or neither is written.
    const size_t need = cp >= 0x10000 ? 2 : 1;
    units += need;
    if (full || out + need > limit) {
      full = true;
      continue;
    }
    char16_t pair[2];
    if (need == 1) {
      pair[0] = char16_t(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200
      // give DE00.
      pair[0] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
      pair[1] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    std::memcpy(dest + 2 * out, pair, 2 * need);
    out += need;
  }
  whole = 2 * units;
  written = 2 * out;
  if (room >= 2) Terminate(dest, written, true);
  return true;
}

// The reference stays good after the lock is released, as the decoder sits behind a unique_ptr and
// no entry is removed here.
const TTextDecoder& TextDecoderFor(uint32_t sourcePage, uint32_t targetPage) {
  static std::mutex lock;
  static TKdNeverDestroyed<std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<TTextDecoder>>> decoders;
  // Registered once: a result's columns each ask for their decoders.
  static const bool watched =
      (KdAtForkRenewLock(TKdForkOrder::foTextCaches, []() noexcept { return &lock; }), true);
  static_cast<void>(watched);
  std::lock_guard guard(lock);
  auto& decoder = (*decoders)[{sourcePage, targetPage}];
  // If construction throws, the null entry remains and the next call for the pair tries again.
  if (!decoder) decoder = std::make_unique<TTextDecoder>(sourcePage, targetPage);
  return *decoder;
}

}  // namespace tarnell
