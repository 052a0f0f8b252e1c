/*
 * Turns bytes into Base64 text and back, three bytes for four characters of six bits each. The
 * overloads that take a whole Bytes value hand it to the pointer forms, which do the work.
 * Encoding pads the end and adds no line breaks; decoding stops at the first pad and skips
 * whatever is outside the alphabet.
 */
#include "net/KdBase64.h"

#include <array>

#include "core/KdExceptions.h"

namespace tarnell {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t Pad = '=';
constexpr int8_t NotInAlphabet = -1;

constexpr std::array<int8_t, 128> MakeDecodeTable() {
  std::array<int8_t, 128> table{};
  for (auto& entry : table) entry = NotInAlphabet;
  // Stopping at 64 leaves out the literal's terminating zero, so a zero byte counts as outside the
  // alphabet.
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(Alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto DecodeTable = MakeDecodeTable();

}  // namespace

Bytes TBase64::Encode(const Bytes& data) { return Encode(data.data(), 0, static_cast<int>(data.size())); }

Bytes TBase64::Encode(const uint8_t* data, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Base64 range outside the data");
  const uint8_t* in = data + offset;
  Bytes out;
  out.reserve(static_cast<size_t>(count + 2) / 3 * 4);
  int i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(Alphabet[(group >> 18) & 63]);
    out.push_back(Alphabet[(group >> 12) & 63]);
    out.push_back(Alphabet[(group >> 6) & 63]);
    out.push_back(Alphabet[group & 63]);
  }
  const int rest = count - i;
  if (rest > 0) {
    // One or two bytes are left and the missing ones count as zero: the single byte 0x4D gives the
    // values 19 and 16, hence "TQ==".
    const uint32_t group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(Alphabet[(group >> 18) & 63]);
    out.push_back(Alphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? Alphabet[(group >> 6) & 63] : Pad);
    out.push_back(Pad);
  }
  return out;
}

Bytes TBase64::Decode(const Bytes& data) { return Decode(data.data(), 0, static_cast<int>(data.size())); }

Bytes TBase64::Decode(const uint8_t* data, int offset, int count) {
  KD_ASSERT(offset >= 0 && count >= 0, "Base64 range outside the data");
  Bytes out;
  out.reserve(static_cast<size_t>(count) * 3 / 4);
  uint32_t bits = 0;
  int bitCount = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t c = data[offset + i];
    if (c == Pad) break;
    // The range test comes first because the table has only 128 entries.
    if (c >= 128 || DecodeTable[c] == NotInAlphabet) continue;
    bits = (bits << 6) | static_cast<uint32_t>(DecodeTable[c]);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bitCount));
      // Keeps the bits not yet written. What is left at the end is dropped: "TQ==" brings 12 bits,
      // one byte and four spare bits.
      bits &= (1u << bitCount) - 1;
    }
  }
  return out;
}

}  // namespace tarnell
