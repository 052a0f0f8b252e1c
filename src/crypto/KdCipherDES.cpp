// DES and triple DES (EDE). The permutations and the combined S-box/P tables are
// built by the compiler from the standard's tables. A subkey is kept as eight
// 6-bit groups, one per S-box, so a round is eight rotations and lookups.
#include <array>

#include "crypto/KdCiphers.h"
#include "crypto/KdDECUtil.h"

namespace tarnell {
namespace {

// Bit positions count from 1 at the most significant bit, as the standard writes them.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Positions 8, 16, 24 and so on up to 64, the lowest bit of each key byte, are absent, so keys
// that differ only in those bits give the same subkeys. The first 28 entries fill C, the last 28
// fill D.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are all at most 28 and the rest lie above it, so subkey groups 0 to 3 come
// from C and groups 4 to 7 from D.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each 28-bit half.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of sixteen values, stored row after row, so an entry is found at row * 16
// + column.
constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11, 9,  5,  3,  8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0, 15, 12, 8, 2,  4,  9,  1,  7,  5,  11, 3, 14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,  6,  10, 2,  8, 5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,  1,  10, 13, 0, 6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2,  12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,  3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,  13, 1, 5,  0, 15, 10, 3,  9, 8, 6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0, 9,  10, 4, 5, 3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,  1, 10, 14, 3, 5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2, 6,  11, 13, 8,  1,  4,  10, 7,  9,  5, 0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,  7, 4,  12, 5,  6, 11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9, 0,  3,  5,  6,  11},
};

// Applies a permutation table: output bit i (from the top) is input bit table[i] of `width` bits.
constexpr uint64_t Permute(uint64_t in, const uint8_t* table, int outBits, int inBits) {
  uint64_t out = 0;
  // Table entries must lie in 1..inBits, or the shift count leaves its range. With kIP[0] = 58 and
  // 64 input bits the shift is 6, and that bit becomes the top bit of the result.
  for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
  return out;
}

struct DesTables {
  // A 64-bit permutation split by input byte: the result is the OR over the eight bytes.
  std::array<std::array<uint64_t, 256>, 8> IP{}, FP{};
  // S-box i with P applied, indexed by the raw 6-bit group.
  std::array<std::array<uint32_t, 64>, 8> SP{};
};

constexpr DesTables BuildTables() {
  DesTables t;
  uint8_t fp[64] = {};
  // Inverts kIP: the input bit that IP moves to position i + 1 must go back where it came from.
  // Bit 1 stands at index 39 of kIP, so fp[0] becomes 40.
  for (int i = 0; i < 64; ++i) fp[kIP[i] - 1] = static_cast<uint8_t>(i + 1);
  for (int byte = 0; byte < 8; ++byte) {
    for (int v = 0; v < 256; ++v) {
      // Puts v where byte number `byte`, counted from the most significant, sits in the block,
      // with all other bits zero. A permutation moves each bit independently, so these partial
      // results can later be ORed together.
      const uint64_t in = static_cast<uint64_t>(v) << (56 - 8 * byte);
      t.IP[byte][v] = Permute(in, kIP, 64, 64);
      t.FP[byte][v] = Permute(in, fp, 64, 64);
    }
  }
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      // The outer two bits of the group choose the row and the inner four the column. For v = 27
      // (011011) the row is 1 and the column 13, which in the first box gives 5.
      const int row = ((v >> 4) & 2) | (v & 1);
      const int column = (v >> 1) & 15;
      // Box 0 fills the top four bits and box 7 the lowest four. P then scatters each box's bits
      // to places no other box uses, so the eight lookups in F combine without clashes.
      const uint32_t placed = static_cast<uint32_t>(kSBox[box][row * 16 + column]) << (28 - 4 * box);
      t.SP[box][v] = static_cast<uint32_t>(Permute(placed, kP, 32, 32));
    }
  }
  return t;
}

constexpr DesTables kDes = BuildTables();

inline uint64_t ApplyByBytes(const std::array<std::array<uint64_t, 256>, 8>& table, uint64_t x) {
  uint64_t out = 0;
  for (int byte = 0; byte < 8; ++byte) out |= table[byte][(x >> (56 - 8 * byte)) & 0xFF];
  return out;
}

// The round function: expansion by rotation (group i is bits 4i..4i+5, wrapping), key, S-boxes and P.
inline uint32_t F(uint32_t r, const uint8_t* k) {
  // Rotating by 5 brings the top five bits of r to the bottom with r's lowest bit above them,
  // which is the wrapped first group. Each further group needs four more positions, ending at 33,
  // that is 1.
  return kDes.SP[0][(std::rotl(r, 5) & 0x3F) ^ k[0]] ^ kDes.SP[1][(std::rotl(r, 9) & 0x3F) ^ k[1]] ^
         kDes.SP[2][(std::rotl(r, 13) & 0x3F) ^ k[2]] ^ kDes.SP[3][(std::rotl(r, 17) & 0x3F) ^ k[3]] ^
         kDes.SP[4][(std::rotl(r, 21) & 0x3F) ^ k[4]] ^ kDes.SP[5][(std::rotl(r, 25) & 0x3F) ^ k[5]] ^
         kDes.SP[6][(std::rotl(r, 29) & 0x3F) ^ k[6]] ^ kDes.SP[7][(std::rotl(r, 1) & 0x3F) ^ k[7]];
}

// Counted in 32-bit words: 128 bytes, one per group, make 32 words.
constexpr size_t kSubkeyWords = 32;  // 16 rounds of eight 6-bit groups

}  // namespace

const TCipherInfo& TCipher_1DES::Info() {
  // The schedule takes 256 bytes: one set of 32 words for encryption and one for decryption. The
  // single legal key length is 64 bits.
  static constexpr TCipherInfo info{"TCipher_1DES", 8, 256, {64, 64, 0}, 8};
  return info;
}

TCipher_1DES::TCipher_1DES() : TSymmetricAlgorithm(Info()) {}

// Fills both subkey sets from the eight key bytes. Each destination needs room for kSubkeyWords
// words, and the two must not overlap, because the second is copied from the finished first one in
// reverse.
void TCipher_1DES::MakeSubkeys(const uint8_t* key, uint32_t* encrypt, uint32_t* decrypt) {
  const uint64_t cd = Permute(LoadBE64(key), kPC1, 56, 64);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  auto* enc = reinterpret_cast<uint8_t*>(encrypt);
  for (int round = 0; round < 16; ++round) {
    const int s = kShifts[round];
    // A rotation within 28 bits: the bits pushed out at the top return at the bottom, and the mask
    // clears what spilled above. With s = 1, 0x8000001 becomes 0x0000003. The halves carry over,
    // so each round builds on the one before.
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    const uint64_t k = Permute((static_cast<uint64_t>(c) << 28) | d, kPC2, 48, 56);
    // Group 0 is the top six bits of the 48-bit subkey. The groups are written and read as bytes,
    // so the words' byte order does not matter.
    for (int group = 0; group < 8; ++group) enc[8 * round + group] = static_cast<uint8_t>((k >> (42 - 6 * group)) & 0x3F);
  }
  auto* dec = reinterpret_cast<uint8_t*>(decrypt);
  for (int round = 0; round < 16; ++round) {
    // Decryption runs the same rounds with the subkeys backwards: its round 0 uses encryption's
    // round 15.
    for (int group = 0; group < 8; ++group) dec[8 * round + group] = enc[8 * (15 - round) + group];
  }
}

// Serves both directions; the order of the subkeys alone decides whether the block is encrypted or
// decrypted.
uint64_t TCipher_1DES::Crypt(uint64_t block, const uint32_t* subkeys) {
  const auto* k = reinterpret_cast<const uint8_t*>(subkeys);
  const uint64_t x = ApplyByBytes(kDes.IP, block);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  // Two rounds per pass, with l and r trading roles, replace the exchange of halves after each
  // round.
  for (int round = 0; round < 16; round += 2) {
    l ^= F(r, k + 8 * round);
    r ^= F(l, k + 8 * round + 8);
  }
  // The halves go in with r on top, as DES omits the exchange after its last round. This is what
  // lets the same routine undo itself with reversed subkeys.
  return ApplyByBytes(kDes.FP, (static_cast<uint64_t>(r) << 32) | l);
}

void TCipher_1DES::SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) {
  // Has to come before the key is read, since MakeSubkeys takes eight bytes without looking at the
  // length.
  BeginKeySetup(length);
  MakeSubkeys(key, User(), User() + kSubkeyWords);
  EndKeySetup(ivBlock);
}

void TCipher_1DES::EncodeBlock(uint8_t* data, size_t) { StoreBE64(data, Crypt(LoadBE64(data), User())); }

void TCipher_1DES::DecodeBlock(uint8_t* data, size_t) {
  StoreBE64(data, Crypt(LoadBE64(data), User() + kSubkeyWords));
}

// ---- triple DES: subkey sets E1 E2 E3 (encryption of K1, decryption of K2, encryption of K3)
// followed by D1 D2 D3 (their inverses, in the order decryption uses them).

const TCipherInfo& TCipher_3DES::Info() {
  // Six sets of 32 words make 768 bytes. Legal keys are 128 or 192 bits long.
  static constexpr TCipherInfo info{"TCipher_3DES", 8, 768, {192, 128, 64}, 8};
  return info;
}

// Hands its own description to the base, so that the framework works with the triple-length
// schedule and key sizes and not those of single DES.
TCipher_3DES::TCipher_3DES() : TCipher_1DES(Info()) {}

void TCipher_3DES::SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) {
  BeginKeySetup(length);
  const uint8_t* k1 = key;
  const uint8_t* k2 = key + 8;
  // A 16-byte key has no third part, so K1 is used again for the last stage.
  const uint8_t* k3 = length == 24 ? key + 16 : key;
  uint32_t* u = User();
  // Encryption: E(K1), D(K2), E(K3). Decryption: D(K3), E(K2), D(K1).
  MakeSubkeys(k1, u + 0 * kSubkeyWords, u + 5 * kSubkeyWords);
  // K2's sets go in the opposite places to K1's: its decryption set is slot 1, the middle stage of
  // encryption, and its encryption set is slot 4. When all three keys are equal, the first two
  // stages cancel and the result is single DES.
  MakeSubkeys(k2, u + 4 * kSubkeyWords, u + 1 * kSubkeyWords);
  MakeSubkeys(k3, u + 2 * kSubkeyWords, u + 3 * kSubkeyWords);
  EndKeySetup(ivBlock);
}

void TCipher_3DES::EncodeBlock(uint8_t* data, size_t) {
  const uint32_t* u = User();
  uint64_t x = LoadBE64(data);
  // Slots 0, 1 and 2 in turn. Each already holds its subkeys in the right order for its stage, so
  // the middle decryption needs no special case.
  for (int i = 0; i < 3; ++i) x = Crypt(x, u + i * kSubkeyWords);
  StoreBE64(data, x);
}

void TCipher_3DES::DecodeBlock(uint8_t* data, size_t) {
  // Starts at slot 3, where K3's decryption set undoes the last stage of encryption first.
  const uint32_t* u = User() + 3 * kSubkeyWords;
  uint64_t x = LoadBE64(data);
  for (int i = 0; i < 3; ++i) x = Crypt(x, u + i * kSubkeyWords);
  StoreBE64(data, x);
}

}  // namespace tarnell
