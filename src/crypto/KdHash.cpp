/*
 * Turns byte streams of any length into fixed-size digests. The public THashAlgorithm calls
 * forward to a family's UpdateHash and FinishHash; UpdateHash cuts the input into blocks through
 * FeedBlocks, and each block is folded into the running state by a compression function. Finishing
 * pads the pending block in place and, for SHA, byte-swaps the state, so Initialize must run
 * before the object takes another message. SHA-1 and SHA-2 choose between processor-specific
 * kernels and portable code on every compression call, and both work on the same FDigest words.
 */
#include "crypto/KdHash.h"

#include <cstring>

#include "core/KdExceptions.h"
#include "crypto/KdCipherKernels.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdDECUtil.h"

namespace tarnell {
namespace {

// The MD2 substitution of RFC 1319 (a permutation derived from the digits of pi).
constexpr uint8_t kMD2S[256] = {
     41,  46,  67, 201, 162, 216, 124,   1,  61,  54,  84, 161, 236, 240,   6,  19,
     98, 167,   5, 243, 192, 199, 115, 140, 152, 147,  43, 217, 188,  76, 130, 202,
     30, 155,  87,  60, 253, 212, 224,  22, 103,  66, 111,  24, 138,  23, 229,  18,
    190,  78, 196, 214, 218, 158, 222,  73, 160, 251, 245, 142, 187,  47, 238, 122,
    169, 104, 121, 145,  21, 178,   7,  63, 148, 194,  16, 137,  11,  34,  95,  33,
    128, 127,  93, 154,  90, 144,  50,  39,  53,  62, 204, 231, 191, 247, 151,   3,
    255,  25,  48, 179,  72, 165, 181, 209, 215,  94, 146,  42, 172,  86, 170, 198,
     79, 184,  56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116,   4, 241,
     69, 157, 112,  89, 100, 113, 135,  32, 134,  91, 207, 101, 230,  45, 168,   2,
     27,  96,  37, 173, 174, 176, 185, 246,  28,  70,  97, 105,  52,  64, 126,  15,
     85,  71, 163,  35, 221,  81, 175,  58, 195,  92, 249, 206, 186, 197, 234,  38,
     44,  83,  13, 110, 133,  40, 132,   9, 211, 223, 205, 244,  65, 129,  77,  82,
    106, 220,  55, 200, 108, 193, 171, 250,  36, 225, 123,   8,  12, 189, 177,  74,
    120, 136, 149, 139, 227,  99, 232, 109, 233, 203, 213, 254,  59,   0,  29,  57,
    242, 239, 183,  14, 102,  88, 208, 228, 166, 119, 114, 248, 235, 117,  75,  10,
     49,  68,  80, 180, 143, 237,  31,  26, 219, 153, 141,  51, 159,  17, 131,  20,
};

}  // namespace

// SHA-224/256 round constants and initial values (FIPS 180-4).
const uint32_t kernels::kSha256RoundConstants[64] = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
    0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
    0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
    0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
    0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
    0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
    0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U,
};

namespace {

constexpr uint32_t kH256[8] = {
    0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU, 0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U,
};
constexpr uint32_t kH224[8] = {
    0xc1059ed8U, 0x367cd507U, 0x3070dd17U, 0xf70e5939U, 0xffc00b31U, 0x68581511U, 0x64f98fa7U, 0xbefa4fa4U,
};

}  // namespace

// SHA-384/512 round constants (FIPS 180-4).
const uint64_t kernels::kSha512RoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

namespace {

// SHA-384/512 initial values.
constexpr uint64_t kH512[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
constexpr uint64_t kH384[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};

// The buffering shared by every family: fill the pending block first, then
// compress the run of whole blocks straight from the caller's memory, then keep
// the rest. `compress(data, blocks)` takes a run of whole blocks.
template <size_t B, typename CompressFn>
void FeedBlocks(uint64_t& byteCount, uint8_t* pending, const uint8_t* data, size_t count, CompressFn compress) {
  // The pending length is not stored but derived from the running total. With B = 64 and 70 bytes
  // fed so far, held is 6 and the next 58 bytes complete the block.
  const size_t held = static_cast<size_t>(byteCount % B);
  byteCount += count;
  if (held != 0) {
    const size_t take = count < B - held ? count : B - held;
    std::memcpy(pending + held, data, take);
    data += take;
    count -= take;
    // The block is still short, so nothing may be compressed yet; all the input already sits in
    // the pending buffer.
    if (held + take < B) return;
    compress(pending, 1);
  }
  if (count >= B) compress(data, count / B);
  data += count / B * B;
  count %= B;
  // The pending block is empty at this point, either because it was just compressed or because
  // held was 0, so the tail goes to its start. Fewer than B bytes remain, which keeps the buffer
  // from ever holding a complete block between calls.
  if (count > 0) std::memcpy(pending, data, count);
}

// Adapts a single-block function to the run-of-blocks signature FeedBlocks expects, stepping B
// bytes per block.
template <size_t B, typename BlockFn>
auto EachBlock(BlockFn block) {
  return [block](const uint8_t* data, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) block(data + B * i);
  };
}

inline uint32_t Rol(uint32_t x, int n) { return std::rotl(x, n); }

#if defined(__x86_64__)
bool UseShaNi() { return CryptoCpuFeatures().Sha; }
bool UseAvx2() { return CryptoCpuFeatures().Avx2; }
bool UseAvx512() { return CryptoCpuFeatures().Avx512; }
#else
// Without x86-64 these are constantly false, so the digests below take the portable path.
bool UseShaNi() { return false; }
bool UseAvx2() { return false; }
bool UseAvx512() { return false; }
#endif

}  // namespace

// ---- THashAlgorithm ----

void THashAlgorithm::TransformBlock(const Bytes& data, size_t offset, size_t count) {
  // The test subtracts instead of adding offset and count, since that sum could wrap round for a
  // huge count and pass. The first half guarantees the subtraction itself cannot underflow.
  KD_ASSERT(offset <= data.size() && count <= data.size() - offset, "Digest input range outside its array");
  FState = 1;
  if (count > 0) UpdateHash(data.data() + offset, count);
}

size_t THashAlgorithm::TransformBlock(const uint8_t* input, size_t inputOffset, size_t inputCount, uint8_t* output,
                                      size_t outputOffset) {
  FState = 1;
  // Empty input still marks the message as being fed, because FState is set before this return.
  if (input == nullptr || inputCount == 0) return inputCount;
  UpdateHash(input + inputOffset, inputCount);
  // Hashing is done before the copy because an overlapping output would overwrite input bytes not
  // yet read. The overlap is also why memmove is used and not memcpy.
  if (output != nullptr && output + outputOffset != input + inputOffset)
    std::memmove(output + outputOffset, input + inputOffset, inputCount);
  return inputCount;
}

// Null or empty input only finishes the message, which is how a caller closes one already fed
// through TransformBlock. FinishHash is virtual, so a keyed hash runs its outer pass here.
void THashAlgorithm::TransformFinalBlock(const uint8_t* input, size_t inputOffset, size_t inputCount) {
  if (input != nullptr && inputCount > 0) UpdateHash(input + inputOffset, inputCount);
  FHashBlock = FinishHash();
  FState = 0;
}

void THashAlgorithm::TransformFinalBlock(const Bytes& input, size_t inputOffset, size_t inputCount) {
  KD_ASSERT(inputOffset <= input.size() && inputCount <= input.size() - inputOffset,
            "Digest input range outside its array");
  TransformFinalBlock(input.data(), inputOffset, inputCount);
}

Bytes THashAlgorithm::ComputeHash(const uint8_t* buffer, size_t offset, size_t count) {
  // There is no Initialize before the feed, so bytes passed earlier to TransformBlock become the
  // front of this message. The Initialize afterwards resets the algorithm state but leaves
  // FHashBlock alone, so the digest can still be returned.
  TransformFinalBlock(buffer, offset, count);
  Initialize();
  return FHashBlock;
}

Bytes THashAlgorithm::ComputeHash(const Bytes& buffer) { return ComputeHash(buffer.data(), 0, buffer.size()); }

// ---- MD2 ----

THash_MD2::~THash_MD2() {
  SecureZero(FBuffer, sizeof FBuffer);
  SecureZero(FCheckSum, sizeof FCheckSum);
  SecureZero(X, sizeof X);
}

// MD2 starts from an all-zero state and checksum, so clearing is the whole set-up and no constants
// are loaded.
void THash_MD2::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  std::memset(FCheckSum, 0, sizeof FCheckSum);
  std::memset(X, 0, sizeof X);
}

void THash_MD2::Compress(const uint8_t* block) {
  // Checksum: each byte depends on the one updated just before it (the corrected RFC 1319).
  uint8_t last = FCheckSum[15];
  for (int j = 0; j < 16; ++j) last = FCheckSum[j] ^= kMD2S[block[j] ^ last];
  // X is three 16-byte parts: the running state, the block, and the XOR of the two. The state part
  // is not reset here, which is what chains one block to the next.
  for (int j = 0; j < 16; ++j) {
    X[16 + j] = block[j];
    X[32 + j] = static_cast<uint8_t>(X[16 + j] ^ X[j]);
  }
  uint8_t t = 0;
  for (int round = 0; round < 18; ++round) {
    // Each lookup is indexed by the byte just written, and t carries on from one round into the
    // next. The bytes therefore have to be processed strictly in order.
    for (int k = 0; k < 48; ++k) t = X[k] ^= kMD2S[t];
    t = static_cast<uint8_t>(t + round);
  }
}

void THash_MD2::UpdateHash(const uint8_t* data, size_t count) {
  FeedBlocks<16>(FCount, FBuffer, data, count, EachBlock<16>([this](const uint8_t* b) { Compress(b); }));
}

Bytes THash_MD2::FinishHash() {
  // Padding is added in every case, with n from 1 to 16 and each pad byte equal to n. After 5
  // bytes, 11 bytes of value 11 follow; after 16 bytes, a whole block of value 16 follows.
  const size_t n = 16 - static_cast<size_t>(FCount % 16);
  std::memset(FBuffer + (16 - n), static_cast<int>(n), n);
  Compress(FBuffer);
  uint8_t checksum[16];
  // The copy is needed because Compress updates FCheckSum before it loads the block into X.
  // Passing FCheckSum itself would feed the already changed bytes to the rounds.
  std::memcpy(checksum, FCheckSum, 16);
  // The checksum block goes through the compression alone; its own checksum update is irrelevant.
  Compress(checksum);
  SecureZero(checksum, sizeof checksum);
  return Bytes(X, X + 16);
}

// ---- MD4 family ----

THash_MD4::~THash_MD4() {
  // The buffer can hold message bytes and FDigest the chaining state, which depends on the key
  // when the digest runs inside THMAC, so both are wiped.
  SecureZero(FBuffer, sizeof FBuffer);
  SecureZero(FDigest, sizeof FDigest);
}

void THash_MD4::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  // The four MD4/MD5 words followed by SHA-1's fifth.
  FDigest[0] = 0x67452301;
  FDigest[1] = 0xEFCDAB89;
  FDigest[2] = 0x98BADCFE;
  FDigest[3] = 0x10325476;
  FDigest[4] = 0xC3D2E1F0;
  // MD4, MD5 and SHA-1 do not compute with these three words, but THash_SHA::PadAndFinish swaps
  // all eight, so they need a defined value. SHA-224 and SHA-256 overwrite the whole array.
  FDigest[5] = FDigest[6] = FDigest[7] = 0;
}

void THash_MD4::UpdateHash(const uint8_t* data, size_t count) {
  // CompressBlocks is virtual, so a derived digest with a multi-block kernel receives the whole
  // run in one call.
  FeedBlocks<64>(FCount, FBuffer, data, count, [this](const uint8_t* b, size_t n) { CompressBlocks(b, n); });
}

void THash_MD4::PadWithLength(bool bigEndian) {
  // At most 63 bytes are pending, so there is room for the 0x80 marker in every case. With i = 63
  // the fill below has length 0.
  const size_t i = static_cast<size_t>(FCount % 64);
  FBuffer[i] = 0x80;
  std::memset(FBuffer + i + 1, 0, 63 - i);
  // The length needs bytes 56 to 63. With 55 bytes pending the marker lands at 55 and everything
  // fits in one block; with 56 it lands on the length field, so this block is compressed and the
  // length goes into a second, zeroed one.
  if (i > 55) {
    Compress(FBuffer);
    std::memset(FBuffer, 0, 64);
  }
  // FCount counts message bytes only, as the padding is written straight into the buffer and does
  // not pass through UpdateHash.
  const uint64_t bits = FCount << 3;
  if (bigEndian) {
    StoreBE64(FBuffer + 56, bits);
  } else {
    StoreLE32(FBuffer + 56, static_cast<uint32_t>(bits));
    StoreLE32(FBuffer + 60, static_cast<uint32_t>(bits >> 32));
  }
  Compress(FBuffer);
}

// MD4 and MD5 store the length low word first and need no swap of the state, as their digest is
// defined in little-endian word order.
void THash_MD4::PadAndFinish() { PadWithLength(false); }

void THash_MD4::CompressBlocks(const uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) Compress(data + 64 * i);
}

Bytes THash_MD4::FinishHash() {
  PadAndFinish();
  const auto* state = reinterpret_cast<const uint8_t*>(FDigest);
  // The state is read as raw memory in the order PadAndFinish left it, and GetHashSize cuts it: 16
  // bytes for MD4 and MD5, 20 for SHA-1, 28 for SHA-224, all 32 for SHA-256.
  return Bytes(state, state + GetHashSize());
}

// F picks each bit of y or z according to x, G takes the majority of the three bits, and H is
// their parity.
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// The step reads the local array w by name. Callers rotate the variable names from step to step,
// so no values have to be moved between a, b, c and d.
#define MD4_STEP(f, a, b, c, d, k, s, add) a = Rol(a + f(b, c, d) + w[k] + (add), s)

void THash_MD4::Compress(const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadLE32(block + 4 * i);
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  for (int i = 0; i < 16; i += 4) {
    MD4_STEP(MD4_F, a, b, c, d, i + 0, 3, 0);
    MD4_STEP(MD4_F, d, a, b, c, i + 1, 7, 0);
    MD4_STEP(MD4_F, c, d, a, b, i + 2, 11, 0);
    MD4_STEP(MD4_F, b, c, d, a, i + 3, 19, 0);
  }
  // The second pass reads the words by column of a 4 by 4 grid: 0, 4, 8, 12, then 1, 5, 9, 13, and
  // so on.
  for (int i = 0; i < 4; ++i) {
    MD4_STEP(MD4_G, a, b, c, d, i + 0, 3, 0x5A827999);
    MD4_STEP(MD4_G, d, a, b, c, i + 4, 5, 0x5A827999);
    MD4_STEP(MD4_G, c, d, a, b, i + 8, 9, 0x5A827999);
    MD4_STEP(MD4_G, b, c, d, a, i + 12, 13, 0x5A827999);
  }
  // Together with the offsets 0, 8, 4, 12 this gives the third pass its order: 0, 8, 4, 12, 2, 10,
  // 6, 14, 1, 9, 5, 13, 3, 11, 7, 15.
  static constexpr int kOrder[4] = {0, 2, 1, 3};
  for (int k : kOrder) {
    MD4_STEP(MD4_H, a, b, c, d, k + 0, 3, 0x6ED9EBA1);
    MD4_STEP(MD4_H, d, a, b, c, k + 8, 9, 0x6ED9EBA1);
    MD4_STEP(MD4_H, c, d, a, b, k + 4, 11, 0x6ED9EBA1);
    MD4_STEP(MD4_H, b, c, d, a, k + 12, 15, 0x6ED9EBA1);
  }
  // Adding to the old state, not replacing it, chains the blocks and keeps the compression from
  // being run backwards.
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
}

// F selects y or z by x, and G selects x or y by z. Both use the XOR form, which needs one
// operation fewer than the and/or form.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Unlike MD4_STEP, this adds b after the rotation, so the two macros are not interchangeable.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + Rol(a + f(b, c, d) + w[k] + (t), s)

void THash_MD5::Compress(const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadLE32(block + 4 * i);
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);
  // The second group takes word (5i + 1) mod 16 for i from 0 to 15, giving 1, 6, 11, 0, 5 and so
  // on, with rotations 5, 9, 14, 20.
  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);
  // The third group takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);
  // The last group takes word 7i mod 16: 0, 7, 14, 5, 12 and so on.
  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
}

void THash_SHA::PadAndFinish() {
  PadWithLength(true);
  // The swap must come after the last compression, which needs native words. From then on FDigest
  // holds output bytes and cannot continue the message.
  SwapInt32Buffer(FDigest, FDigest, 8);
}

void THash_SHA1::Initialize() { THash_MD4::Initialize(); }

// One SHA-1 round; the schedule is kept in a 16-word ring.
#define SHA1_W(i) (w[(i) & 15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// The argument wi must be expanded exactly once, because SHA1_W stores into the ring as it
// computes; a second expansion would advance the schedule twice. The new value is built in z and
// w_ is rotated in place, so the caller only shifts the names for the next round.
#define SHA1_R(v, w_, x, y, z, f, k, wi)       \
  do {                                          \
    z += f(w_, x, y) + (wi) + (k) + Rol(v, 5); \
    w_ = Rol(w_, 30);                           \
  } while (0)
// F1 is a choice between c and d by b, F2 is parity and F3 is the majority; F2 serves both the
// second and the fourth group of twenty rounds.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

const char* THash_SHA1::KernelName() { return UseShaNi() ? "SHA-NI" : "portable"; }

void THash_SHA1::CompressBlocks(const uint8_t* data, size_t blocks) {
  if (UseShaNi()) return kernels::Sha1Ni(FDigest, data, blocks);
  // The inherited loop calls the virtual Compress once per block, which comes back to this class.
  THash_SHA::CompressBlocks(data, blocks);
}

void THash_SHA1::Compress(const uint8_t* block) {
  // PadWithLength calls Compress directly and not CompressBlocks, so the kernel has to be chosen
  // here as well.
  if (UseShaNi()) return kernels::Sha1Ni(FDigest, block, 1);
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(block + 4 * i);
  uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3], e = FDigest[4];
  // Five rounds per step, the variables rotating through their roles.
#define SHA1_FIVE(f, k, W0, W1, W2, W3, W4) \
  SHA1_R(a, b, c, d, e, f, k, W0);          \
  SHA1_R(e, a, b, c, d, f, k, W1);          \
  SHA1_R(d, e, a, b, c, f, k, W2);          \
  SHA1_R(c, d, e, a, b, f, k, W3);          \
  SHA1_R(b, c, d, e, a, f, k, W4)
  // After five rounds each variable is back in its starting role, so the groups can follow one
  // another without reordering.
  SHA1_FIVE(SHA1_F1, 0x5A827999, w[0], w[1], w[2], w[3], w[4]);
  SHA1_FIVE(SHA1_F1, 0x5A827999, w[5], w[6], w[7], w[8], w[9]);
  SHA1_FIVE(SHA1_F1, 0x5A827999, w[10], w[11], w[12], w[13], w[14]);
  // Round 15 uses the last message word, and from round 16 each word replaces the one sixteen
  // rounds older. SHA1_W(16) mixes w[13], w[8], w[2] and w[0] and stores the result in w[0]. The
  // calls must therefore keep ascending order.
  SHA1_FIVE(SHA1_F1, 0x5A827999, w[15], SHA1_W(16), SHA1_W(17), SHA1_W(18), SHA1_W(19));
  for (int i = 20; i < 40; i += 5) {
    SHA1_FIVE(SHA1_F2, 0x6ED9EBA1, SHA1_W(i), SHA1_W(i + 1), SHA1_W(i + 2), SHA1_W(i + 3), SHA1_W(i + 4));
  }
  for (int i = 40; i < 60; i += 5) {
    SHA1_FIVE(SHA1_F3, 0x8F1BBCDC, SHA1_W(i), SHA1_W(i + 1), SHA1_W(i + 2), SHA1_W(i + 3), SHA1_W(i + 4));
  }
  for (int i = 60; i < 80; i += 5) {
    SHA1_FIVE(SHA1_F2, 0xCA62C1D6, SHA1_W(i), SHA1_W(i + 1), SHA1_W(i + 2), SHA1_W(i + 3), SHA1_W(i + 4));
  }
#undef SHA1_FIVE
  FDigest[0] += a;
  FDigest[1] += b;
  FDigest[2] += c;
  FDigest[3] += d;
  FDigest[4] += e;
}

void THash_SHA2_256::Initialize() {
  THash_MD4::Initialize();
  // The base call clears the count and buffer but also loads the MD4 and SHA-1 start words, so
  // this copy has to come after it.
  std::memcpy(FDigest, kH256, sizeof kH256);
}

void THash_SHA2_224::Initialize() {
  THash_MD4::Initialize();
  // SHA-224 reuses SHA-256's compression. The different start words keep its digest from being
  // simply the first 28 bytes of the SHA-256 digest.
  std::memcpy(FDigest, kH224, sizeof kH224);
}

// SHA-2's compression, shared by SHA-256 (32-bit words, 64 rounds) and SHA-512
// (64-bit words, 80 rounds): the shape supplies the word, the constants and the
// rotation amounts; the eight rounds of each step are unrolled.
template <typename Shape>
void Sha2Compress(typename Shape::Word* state, const uint8_t* block) {
  using Word = typename Shape::Word;
  constexpr int rounds = Shape::Rounds;
  constexpr auto sigma = [](Word x, int r1, int r2, int shift) { return std::rotr(x, r1) ^ std::rotr(x, r2) ^ (x >> shift); };
  constexpr auto sum = [](Word x, const int (&r)[3]) { return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ std::rotr(x, r[2]); };
  Word w[rounds];
  for (int i = 0; i < 16; ++i) w[i] = Shape::Load(block + sizeof(Word) * i);
  // Each further word depends on the words 2, 7, 15 and 16 places back, so w[16] comes from w[14],
  // w[9], w[1] and w[0]. The whole schedule is expanded up front, unlike SHA-1's ring.
  for (int i = 16; i < rounds; ++i)
    w[i] = w[i - 16] + sigma(w[i - 15], Shape::S0[0], Shape::S0[1], Shape::S0[2]) + w[i - 7] +
           sigma(w[i - 2], Shape::S1[0], Shape::S1[1], Shape::S1[2]);
  Word a = state[0], b = state[1], c = state[2], d = state[3];
  Word e = state[4], f = state[5], g = state[6], h = state[7];
  // Only d and h are references, because a round changes just those two. The parameters hide the
  // outer variables of the same name, so the body sees the roles given by the call.
  const auto round = [&](Word a, Word b, Word c, Word& d, Word e, Word f, Word g, Word& h, int i) {
    const Word t1 = h + sum(e, Shape::E) + (g ^ (e & (f ^ g))) + Shape::K[i] + w[i];
    // The second term is the bitwise majority of a, b and c; the matching term in t1 chooses f or
    // g by e.
    const Word t2 = sum(a, Shape::A) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
  };
  // Eight rounds bring every variable back to its own role, and both round counts, 64 and 80,
  // divide by eight.
  for (int i = 0; i < rounds; i += 8) {
    round(a, b, c, d, e, f, g, h, i + 0);
    round(h, a, b, c, d, e, f, g, i + 1);
    round(g, h, a, b, c, d, e, f, i + 2);
    round(f, g, h, a, b, c, d, e, i + 3);
    round(e, f, g, h, a, b, c, d, i + 4);
    round(d, e, f, g, h, a, b, c, i + 5);
    round(c, d, e, f, g, h, a, b, i + 6);
    round(b, c, d, e, f, g, h, a, i + 7);
  }
  const Word result[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state[i] += result[i];
}

struct Sha256Shape {
  using Word = uint32_t;
  static constexpr int Rounds = 64;
  static constexpr const Word* K = kernels::kSha256RoundConstants;
  // In S0 and S1 the third number is a plain shift while the first two are rotations; in A and E
  // all three are rotations.
  static constexpr int S0[3] = {7, 18, 3}, S1[3] = {17, 19, 10}, A[3] = {2, 13, 22}, E[3] = {6, 11, 25};
  static Word Load(const uint8_t* p) { return LoadBE32(p); }
};

struct Sha512Shape {
  using Word = uint64_t;
  static constexpr int Rounds = 80;
  static constexpr const Word* K = kernels::kSha512RoundConstants;
  // The triples follow the same layout as in Sha256Shape, but the amounts are for 64-bit words.
  static constexpr int S0[3] = {1, 8, 7}, S1[3] = {19, 61, 6}, A[3] = {28, 34, 39}, E[3] = {14, 18, 41};
  static Word Load(const uint8_t* p) { return LoadBE64(p); }
};

const char* THash_SHA2_256::KernelName() { return UseShaNi() ? "SHA-NI" : "portable"; }

void THash_SHA2_256::CompressBlocks(const uint8_t* data, size_t blocks) {
  // This choice also serves SHA-224, which inherits it and differs only in start words and digest
  // length.
  if (UseShaNi()) return kernels::Sha256Ni(FDigest, data, blocks);
  THash_SHA::CompressBlocks(data, blocks);
}

void THash_SHA2_256::Compress(const uint8_t* block) {
  if (UseShaNi()) return kernels::Sha256Ni(FDigest, block, 1);
  Sha2Compress<Sha256Shape>(FDigest, block);
}

// ---- SHA-512 family ----

THash_SHA2_512::~THash_SHA2_512() {
  SecureZero(FBuffer, sizeof FBuffer);
  SecureZero(FDigest, sizeof FDigest);
}

void THash_SHA2_512::Initialize() {
  FCount = 0;
  std::memset(FBuffer, 0, sizeof FBuffer);
  std::memcpy(FDigest, kH512, sizeof kH512);
}

void THash_SHA2_384::Initialize() {
  THash_SHA2_512::Initialize();
  // Replaces the SHA-512 start words the base call has just loaded, so the order of the two
  // matters. All eight words are still used while hashing, though only 48 bytes are returned.
  std::memcpy(FDigest, kH384, sizeof kH384);
}

void THash_SHA2_512::UpdateHash(const uint8_t* data, size_t count) {
  FeedBlocks<128>(FCount, FBuffer, data, count, [this](const uint8_t* b, size_t n) { CompressBlocks(b, n); });
}

void THash_SHA2_512::PadAndFinish() {
  const size_t i = static_cast<size_t>(FCount % 128);
  FBuffer[i] = 0x80;
  std::memset(FBuffer + i + 1, 0, 127 - i);
  // The length takes the last 16 bytes here. With 111 bytes pending the marker sits at 111 and one
  // block is enough; with 112 the length moves to an extra block.
  if (i >= 112) {
    Compress(FBuffer);
    std::memset(FBuffer, 0, 128);
  }
  // A 128-bit bit count: the high part carries the top three bits of the byte count.
  StoreBE64(FBuffer + 112, FCount >> 61);
  // The shift drops the top three bits of the byte count, which are the ones stored in the high
  // half above.
  StoreBE64(FBuffer + 120, FCount << 3);
  Compress(FBuffer);
  SwapInt64Buffer(FDigest, FDigest, 8);
}

Bytes THash_SHA2_512::FinishHash() {
  PadAndFinish();
  const auto* state = reinterpret_cast<const uint8_t*>(FDigest);
  // SHA-384 returns the first 48 of the 64 state bytes through its own GetHashSize.
  return Bytes(state, state + GetHashSize());
}

// The delegation runs the opposite way from the 32-bit family: CompressBlocks does the work and a
// single block is a run of one. The kernel choice thus stands in one place.
void THash_SHA2_512::Compress(const uint8_t* block) { CompressBlocks(block, 1); }

const char* THash_SHA2_512::KernelName() {
  // The order of these tests mirrors CompressBlocks, and the two must change together or the
  // reported name will not match the code that runs.
  return UseAvx512() ? "AVX2 + AVX-512VL" : UseAvx2() ? "AVX2" : "portable";
}

void THash_SHA2_512::CompressBlocks(const uint8_t* data, size_t blocks) {
  // The AVX-512 kernel is preferred when both features are present; the portable loop is reached
  // only when neither is.
  if (UseAvx512()) return kernels::Sha512Avx512(FDigest, data, blocks);
  if (UseAvx2()) return kernels::Sha512Avx2(FDigest, data, blocks);
  for (size_t i = 0; i < blocks; ++i) Sha2Compress<Sha512Shape>(FDigest, data + 128 * i);
}

}  // namespace tarnell
