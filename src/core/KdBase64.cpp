/*
 * Converts bytes to Base64 text and back, for whole buffers and for streams. The buffer overloads
 * forward to the pointer forms, which do all the conversion through one alphabet and a reverse
 * table derived from it. The stream forms read pieces and pass them to those same routines, so
 * they have to cut the data only where a group ends: encoding by its piece size, decoding by
 * carrying unfinished characters over to the next piece.
 */
#include "core/KdBase64.h"

#include <array>

#include "core/KdExceptions.h"

namespace tarnell {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t Pad = '=';
constexpr int8_t NotInAlphabet = -1;

// Inverts Alphabet at compile time. Entries start at -1 because 0 is a real value, that of 'A'.
constexpr std::array<int8_t, 128> MakeDecodeTable() {
  std::array<int8_t, 128> table{};
  for (auto& entry : table) entry = NotInAlphabet;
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
  // Exact size, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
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
    // One or two bytes remain; the absent ones count as zero bits. The single byte 0x4D gives the
    // values 19 and 16, so "TQ==".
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
    // Must come before the table test, which would skip '=' like any other byte outside the
    // alphabet.
    if (c == Pad) break;
    // The range test comes first, as the table has only 128 entries.
    if (c >= 128 || DecodeTable[c] == NotInAlphabet) continue;
    bits = (bits << 6) | static_cast<uint32_t>(DecodeTable[c]);
    bitCount += 6;
    // For "TQ", 12 bits are held after 'Q': the top 8 give 0x4D and 4 stay behind. Bits still left
    // at the end are dropped.
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  return out;
}

namespace {

// Stream pieces: a multiple of 3, so encoding never pads inside the text.
constexpr int StreamPiece = 65535;

void CheckStreams(const MemoryStream* inStream, const MemoryStream* outStream) {
  if (!inStream || !outStream || inStream == outStream) throw Exception("Invalid input arguments");
}

}  // namespace

void TBase64::Encode(MemoryStream* inStream, MemoryStream* outStream) {
  CheckStreams(inStream, outStream);
  Bytes piece(StreamPiece);
  // A piece whose length is no multiple of 3 gets padding, so only the last one may be short.
  for (int n; (n = inStream->Read(piece, 0, StreamPiece)) > 0;) {
    const Bytes text = Encode(piece.data(), 0, n);
    outStream->Write(text.data(), static_cast<int>(text.size()));
  }
  outStream->SetLength(outStream->Position());
}

void TBase64::Decode(MemoryStream* inStream, MemoryStream* outStream) {
  CheckStreams(inStream, outStream);
  // Characters of an unfinished 4-character group wait for the next piece.
  Bytes text;
  Bytes piece(StreamPiece);
  for (int n; (n = inStream->Read(piece, 0, StreamPiece)) > 0;) {
    text.insert(text.end(), piece.begin(), piece.begin() + n);
    size_t end = text.size();
    bool padded = false;
    // Counting can restart at 0 because the carried text begins on a group boundary.
    int pending = 0;  // alphabet characters after the last whole group
    for (size_t i = 0; i < text.size(); ++i) {
      const uint8_t c = text[i];
      if (c == Pad) {
        end = i;
        padded = true;
        break;
      }
      if (c < 128 && DecodeTable[c] != NotInAlphabet && ++pending == 4) pending = 0;
    }
    // With "TWFuTQ", two characters are pending, so end moves back to 4 and "TQ" waits.
    if (!padded) {
      // Step back over the pending characters (and the skipped bytes among them).
      for (int left = pending; left > 0;) {
        const uint8_t c = text[--end];
        if (c < 128 && DecodeTable[c] != NotInAlphabet) --left;
      }
    }
    const Bytes bytes = Decode(text.data(), 0, static_cast<int>(end));
    outStream->Write(bytes.data(), static_cast<int>(bytes.size()));
    if (padded) {
      // Keeps the final Decode below from writing these bytes a second time.
      text.clear();
      break;
    }
    text.erase(text.begin(), text.begin() + static_cast<long>(end));
  }
  const Bytes rest = Decode(text);  // a final partial group gives its whole bytes
  outStream->Write(rest.data(), static_cast<int>(rest.size()));
  outStream->SetLength(outStream->Position());
}

}  // namespace tarnell
