#include "crypto/KdCipher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/KdExceptions.h"
#include "crypto/KdCipherKernels.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdSystemRandom.h"

namespace tarnell {
namespace {

constexpr size_t kBlockCount = 5;  // IV, chaining, scratch, tag, GHASH
// The modes hand blocks to the cipher in runs of up to this many bytes (8 AES blocks).
constexpr size_t kRunBytes = 128;

[[noreturn]] void RaiseCipherError(const std::string& text) { throw Exception(text); }

[[noreturn]] void RaiseInvalidIV() { RaiseCipherError("Invalid Initialization Vector"); }

// Adds one to a big-endian number of `size` bytes (modulo 2^(8 size)).
void Increment(uint8_t* number, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (++number[i] != 0) break;
  }
}

// Writes `n` successive counter blocks of `b` bytes and leaves the counter at the
// next value. CTR uses a block, then counts the whole block up by one; GCM counts
// only the last four bytes up (inc32), before each use. 16-byte counters are kept
// in two words: stepping them in memory would stall every following block copy.
void FillCounters(uint8_t* out, size_t b, size_t n, uint8_t* counter, bool gcm) {
  if (b != 16) {
    for (size_t i = 0; i < n; ++i, out += b) {
      std::memcpy(out, counter, b);
      Increment(counter, b);
    }
    return;
  }
  uint64_t high = LoadBE64(counter), low = LoadBE64(counter + 8);
  for (size_t i = 0; i < n; ++i, out += 16) {
    if (gcm) low = (low & 0xFFFFFFFF00000000ULL) | static_cast<uint32_t>(low + 1);
    StoreBE64(out, high);
    StoreBE64(out + 8, low);
    if (!gcm && ++low == 0) ++high;
  }
  StoreBE64(counter, high);
  StoreBE64(counter + 8, low);
}

#if defined(__x86_64__)
constexpr bool kGhashKernel = true;
#else
constexpr bool kGhashKernel = false;
#endif

// The reduction of the 4-bit GHASH step: what a nibble shifted off the low end adds to the top.
constexpr uint64_t kGhashReduce[16] = {0x0000, 0x1C20, 0x3840, 0x2460, 0x7080, 0x6CA0, 0x48C0, 0x54E0,
                                       0xE100, 0xFD20, 0xD940, 0xC560, 0x9180, 0x8DA0, 0xA9C0, 0xB5E0};

}  // namespace

TSymmetricAlgorithm::TSymmetricAlgorithm(const TCipherInfo& info)
    : FInfo(info),
      FKeySize(static_cast<size_t>(info.KeySizes.MaxSize / 8)),
      FBlocks(new uint8_t[kBlockCount * info.BlockSize]()),
      FUser(new uint32_t[info.UserSize / 4]()) {}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  WipeState();
  SecureZero(FAAD);
  SecureZero(FReceivedTag);
}

void TSymmetricAlgorithm::WipeState() {
  FInitialized = false;
  FGcmIVFresh = false;
  SecureZero(FBlocks.get(), kBlockCount * FInfo.BlockSize);
  SecureZero(FUser.get(), FInfo.UserSize);
  SecureZero(FGcmHigh, sizeof FGcmHigh);
  SecureZero(FGcmLow, sizeof FGcmLow);
  SecureZero(FGcmPowers, sizeof FGcmPowers);
  FGhash = TGhashImpl::Table;
}

void TSymmetricAlgorithm::EncodeBlocks(uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) EncodeBlock(data + i * FInfo.BlockSize, 0);
}

void TSymmetricAlgorithm::DecodeBlocks(uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) DecodeBlock(data + i * FInfo.BlockSize, 0);
}

void TSymmetricAlgorithm::EncodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) {
  const size_t b = FInfo.BlockSize;
  for (size_t i = 0; i < blocks; ++i, data += b) {
    XorBuffers(data, 0, chain, b);
    EncodeBlock(data, 0);
    std::memcpy(chain, data, b);
  }
}

bool TSymmetricAlgorithm::ValidKeySize(int bitLength) const {
  const auto& k = FInfo.KeySizes;
  if (bitLength < k.MinSize || bitLength > k.MaxSize) return false;
  if (k.SkipSize == 0) return bitLength == k.MinSize;
  return (bitLength - k.MinSize) % k.SkipSize == 0;
}

void TSymmetricAlgorithm::BeginKeySetup(size_t keyLength) {
  FInitialized = false;
  WipeState();
  if (keyLength > 0x0FFFFFFF || !ValidKeySize(static_cast<int>(keyLength * 8))) {
    RaiseCipherError(std::string("Length from Encryption key is invalid: Keysize for ") + FInfo.ClassName +
                     " must be " + std::to_string(FInfo.KeySizes.MinSize / 8) + "-" +
                     std::to_string(FInfo.KeySizes.MaxSize / 8) + " bytes");
  }
}

void TSymmetricAlgorithm::EndKeySetup(const uint8_t* ivBlock) {
  if (ivBlock != FVector()) std::memcpy(FVector(), ivBlock, FInfo.BlockSize);
  std::memcpy(FFeedback(), FVector(), FInfo.BlockSize);
  FInitialized = true;
  if (FMode == TCipherMode::cmGCM) PrepareGcmTable();
}

void TSymmetricAlgorithm::SetKey(const uint8_t* key, size_t length) {
  FKeySize = length;
  SetupKey(key, length, FVector());
}

void TSymmetricAlgorithm::SetKey(const Bytes& key) { SetKey(key.data(), key.size()); }

void TSymmetricAlgorithm::SetMode(TCipherMode mode) {
  if (mode == FMode) return;
  if (mode == TCipherMode::cmGCM) {
    if (FInfo.BlockSize != 16)
      RaiseCipherError("GCM supports only symmetric block ciphers whose block size is 128 bits");
    FMode = mode;
    if (FInitialized) PrepareGcmTable();
    return;
  }
  FMode = mode;
}

void TSymmetricAlgorithm::SetIV(const uint8_t* value, size_t offset, size_t count) {
  const size_t b = FInfo.BlockSize;
  if (GetCodeBlockSize() == 1 && count == 0) return;
  if (count == 0 || value == nullptr) RaiseInvalidIV();
  value += offset;
  if (FMode != TCipherMode::cmGCM) {
    if (count > b) RaiseInvalidIV();
    std::memcpy(FVector(), value, count);
    std::memcpy(FFeedback(), FVector(), b);
    return;
  }
  // GCM: J0 of the GCM standard. The 12-byte form directly; any other length through GHASH.
  // GHASH needs the key's table, so a key must be set first.
  CheckInitialized();
  uint8_t* j0 = FVector();
  if (count == 12) {
    std::memcpy(j0, value, 12);
    StoreBE32(j0 + 12, 1);
  } else {
    std::memset(j0, 0, b);
    for (size_t at = 0; at < count; at += 16) {
      XorBuffers(j0, 0, value + at, count - at < 16 ? count - at : 16);
      GhashMultiply(j0);
    }
    uint8_t lengths[16] = {};
    StoreBE64(lengths + 8, static_cast<uint64_t>(count) * 8);
    XorBuffers(j0, 0, lengths, 16);
    GhashMultiply(j0);
  }
  FGcmIVFresh = true;
}

void TSymmetricAlgorithm::SetReceivedTag(const uint8_t* value, size_t offset, size_t count) {
  FReceivedTag.assign(value + offset, value + offset + count);
}

Bytes TSymmetricAlgorithm::Tag() const {
  if (FMode != TCipherMode::cmGCM) RaiseCipherError("GCM mode must be used");
  return Bytes(FTag(), FTag() + FInfo.BlockSize);
}

void TSymmetricAlgorithm::Reset() {
  const size_t b = FInfo.BlockSize;
  if (std::memcmp(FVector(), FFeedback(), b) != 0) {
    std::memcpy(FBuffer(), FFeedback(), b);
    std::memcpy(FFeedback(), FVector(), b);
  }
}

void TSymmetricAlgorithm::ClearIV() {
  const size_t b = FInfo.BlockSize;
  SecureZero(FVector(), b);
  SecureZero(FFeedback(), b);
  SecureZero(FTag(), b);
  SecureZero(FGHASH(), b);
  FGcmIVFresh = false;
}

void TSymmetricAlgorithm::GenerateIV() {
  Bytes iv(FInfo.BlockSize);
  SystemRandomBytes(iv.data(), iv.size());
  SetIV(iv);
}

void TSymmetricAlgorithm::GenerateKey() {
  Bytes key(FKeySize);
  SystemRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key);
}

void TSymmetricAlgorithm::CheckInitialized() const {
  if (!FInitialized) RaiseCipherError(std::string(FInfo.ClassName) + " is not initialized. Set Key first");
}

// ---- buffers and the transform interface ----

void TSymmetricAlgorithm::EncodeBuffer(const void* source, void* dest, size_t dataSize) {
  CheckInitialized();
  if (dataSize == 0) {
    if (FMode == TCipherMode::cmGCM) EncodeData(static_cast<uint8_t*>(dest), 0);
    return;
  }
  if (source != dest) std::memmove(dest, source, dataSize);
  EncodeData(static_cast<uint8_t*>(dest), dataSize);
}

void TSymmetricAlgorithm::EncodeBuffer(const uint8_t* source, size_t srcOffset, size_t dataSize, uint8_t* dest,
                                       size_t dstOffset) {
  EncodeBuffer(source + srcOffset, dest + dstOffset, dataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const void* source, void* dest, size_t dataSize) {
  CheckInitialized();
  if (dataSize == 0) {
    if (FMode == TCipherMode::cmGCM) DecodeData(static_cast<uint8_t*>(dest), 0);
    return;
  }
  if (source != dest) std::memmove(dest, source, dataSize);
  DecodeData(static_cast<uint8_t*>(dest), dataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const uint8_t* source, size_t srcOffset, size_t dataSize, uint8_t* dest,
                                       size_t dstOffset) {
  DecodeBuffer(source + srcOffset, dest + dstOffset, dataSize);
}

void TSymmetricAlgorithm::CodeBuffer(void* buffer, size_t bufferSize) {
  EncodeBuffer(buffer, buffer, bufferSize);
  Reset();
}

ICryptoTransform& TSymmetricAlgorithm::CreateEncryptor() {
  FTransform = Direction::Encrypt;
  return *this;
}

ICryptoTransform& TSymmetricAlgorithm::CreateDecryptor() {
  FTransform = Direction::Decrypt;
  return *this;
}

void TSymmetricAlgorithm::RunTransform(uint8_t* data, size_t count) {
  KD_ASSERT(FTransform != Direction::None, "cipher transform used before CreateEncryptor/CreateDecryptor");
  if (FTransform == Direction::Encrypt)
    EncodeBuffer(data, data, count);
  else
    DecodeBuffer(data, data, count);
}

void TSymmetricAlgorithm::TransformBlock(Bytes& data, size_t offset, size_t count) {
  KD_ASSERT(offset <= data.size() && count <= data.size() - offset, "Cipher data range outside its array");
  RunTransform(data.data() + offset, count);
}

size_t TSymmetricAlgorithm::TransformBlock(const uint8_t* input, size_t inputOffset, size_t inputCount,
                                           uint8_t* output, size_t outputOffset) {
  KD_ASSERT(FTransform != Direction::None, "cipher transform used before CreateEncryptor/CreateDecryptor");
  if (FTransform == Direction::Encrypt)
    EncodeBuffer(input, inputOffset, inputCount, output, outputOffset);
  else
    DecodeBuffer(input, inputOffset, inputCount, output, outputOffset);
  return inputCount;
}

void TSymmetricAlgorithm::TransformFinalBlock(Bytes& input, size_t inputOffset, size_t inputCount) {
  TransformBlock(input, inputOffset, inputCount);
}

// ---- modes ----

void TSymmetricAlgorithm::EncodeData(uint8_t* data, size_t size) {
  switch (FMode) {
    case TCipherMode::cmECB: CodeEcb(data, size, true); break;
    case TCipherMode::cmCBC: EncodeCbc(data, size); break;
    case TCipherMode::cmCTR: CodeCtr(data, size); break;
    case TCipherMode::cmGCM: CodeGcm(data, size, true); break;
  }
}

void TSymmetricAlgorithm::DecodeData(uint8_t* data, size_t size) {
  switch (FMode) {
    case TCipherMode::cmECB: CodeEcb(data, size, false); break;
    case TCipherMode::cmCBC: DecodeCbc(data, size); break;
    case TCipherMode::cmCTR: CodeCtr(data, size); break;
    case TCipherMode::cmGCM: CodeGcm(data, size, false); break;
  }
}

void TSymmetricAlgorithm::CodeEcb(uint8_t* data, size_t size, bool encrypt) {
  const size_t b = FInfo.BlockSize;
  const size_t at = size / b * b;
  if (encrypt)
    EncodeBlocks(data, size / b);
  else
    DecodeBlocks(data, size / b);
  // A short tail is meaningful only for a stream cipher, whose block routine yields exactly n bytes.
  if (const size_t n = size - at; n > 0) {
    std::memcpy(FBuffer(), data + at, n);
    EncodeBlock(FBuffer(), n);
    std::memcpy(data + at, FBuffer(), n);
  }
}

void TSymmetricAlgorithm::EncodeCbc(uint8_t* data, size_t size) {
  const size_t b = FInfo.BlockSize;
  EncodeCbcBlocks(data, size / b, FFeedback());
  const size_t at = size / b * b;
  CbcResidual(data + at, size - at);
}

void TSymmetricAlgorithm::DecodeCbc(uint8_t* data, size_t size) {
  const size_t b = FInfo.BlockSize;
  DecodeCbcBlocks(data, size / b, FFeedback());
  const size_t at = size / b * b;
  CbcResidual(data + at, size - at);
}

// Decryption runs the blocks of a run independently, then chains them with the saved ciphertext.
void TSymmetricAlgorithm::DecodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain) {
  const size_t b = FInfo.BlockSize;
  uint8_t saved[kRunBytes];
  while (blocks > 0) {
    const size_t n = std::min(blocks, kRunBytes / b);
    std::memcpy(saved, data, n * b);
    DecodeBlocks(data, n);
    XorBuffers(data, 0, chain, b);
    XorBuffers(data + b, 0, saved, (n - 1) * b);
    std::memcpy(chain, saved + (n - 1) * b, b);
    data += n * b;
    blocks -= n;
  }
}

// Residual block termination: the short tail is XORed with the encryption of the chaining block,
// the same way in both directions.
void TSymmetricAlgorithm::CbcResidual(uint8_t* data, size_t size) {
  if (size == 0) return;
  std::memcpy(FBuffer(), FFeedback(), FInfo.BlockSize);
  EncodeBlock(FBuffer(), 0);
  XorBuffers(data, 0, FBuffer(), size);
  XorBuffers(FFeedback(), 0, FBuffer(), FInfo.BlockSize);
}

// A short tail still consumes a whole counter value: the rest of its key stream is dropped.
void TSymmetricAlgorithm::CodeCtr(uint8_t* data, size_t size) { XorKeystream(data, size, false); }

void TSymmetricAlgorithm::XorKeystream(uint8_t* data, size_t size, bool gcm) {
  const size_t b = FInfo.BlockSize;
  uint8_t stream[kRunBytes];
  while (size > 0) {
    const size_t n = std::min(kRunBytes / b, (size + b - 1) / b);
    FillCounters(stream, b, n, FVector(), gcm);
    EncodeBlocks(stream, n);
    const size_t bytes = std::min(size, n * b);
    XorBuffers(data, 0, stream, bytes);
    data += bytes;
    size -= bytes;
  }
  SecureZero(stream, sizeof stream);
}

// ---- GCM ----

void TSymmetricAlgorithm::PrepareGcmTable() {
  uint8_t h[16] = {};
  EncodeBlock(h, 0);
  const TCpuFeatures& cpu = CryptoCpuFeatures();
  FGhash = !kGhashKernel ? TGhashImpl::Table
           : cpu.Vaes    ? TGhashImpl::Vpclmul
           : cpu.Pclmul  ? TGhashImpl::Clmul
                         : TGhashImpl::Table;
  if (FGhash != TGhashImpl::Table) {
    kernels::GhashClmulInit(h, FGcmPowers);
    SecureZero(h, sizeof h);
    return;
  }
  uint64_t vh = LoadBE64(h), vl = LoadBE64(h + 8);
  SecureZero(h, sizeof h);
  // Index 8 (bit pattern 1000) is H itself; halving gives 4, 2 and 1; the rest are XOR combinations.
  FGcmHigh[0] = FGcmLow[0] = 0;
  FGcmHigh[8] = vh;
  FGcmLow[8] = vl;
  for (int i = 4; i > 0; i >>= 1) {
    const uint64_t reduce = (vl & 1) ? 0xE100000000000000ULL : 0;
    vl = (vh << 63) | (vl >> 1);
    vh = (vh >> 1) ^ reduce;
    FGcmHigh[i] = vh;
    FGcmLow[i] = vl;
  }
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      FGcmHigh[i + j] = FGcmHigh[i] ^ FGcmHigh[j];
      FGcmLow[i + j] = FGcmLow[i] ^ FGcmLow[j];
    }
  }
}

const char* TSymmetricAlgorithm::GhashImplementationName(TGhashImpl impl) {
  switch (impl) {
    case TGhashImpl::Table: return "4-bit tables";
    case TGhashImpl::Clmul: return "PCLMULQDQ";
    case TGhashImpl::Vpclmul: return "VPCLMULQDQ-512";
  }
  return "?";
}

void TSymmetricAlgorithm::GhashMultiply(uint8_t* block) const {
  if (FGhash != TGhashImpl::Table) {
    static const uint8_t kZero[16] = {};
    kernels::GhashClmul(block, kZero, 1, FGcmPowers);
    return;
  }
  // Horner's rule over the 32 nibbles from the last to the first: shift the product
  // four bits (reducing what falls off), then add the nibble's multiple of H.
  auto step = [this](uint64_t& zh, uint64_t& zl, unsigned nibble) {
    const unsigned rem = static_cast<unsigned>(zl & 0x0F);
    zl = (zh << 60) | (zl >> 4);
    zh = (zh >> 4) ^ (kGhashReduce[rem] << 48) ^ FGcmHigh[nibble];
    zl ^= FGcmLow[nibble];
  };
  uint64_t zh = FGcmHigh[block[15] & 0x0F], zl = FGcmLow[block[15] & 0x0F];
  step(zh, zl, block[15] >> 4);
  for (int i = 14; i >= 0; --i) {
    step(zh, zl, block[i] & 0x0F);
    step(zh, zl, block[i] >> 4);
  }
  StoreBE64(block, zh);
  StoreBE64(block + 8, zl);
}

void TSymmetricAlgorithm::GhashAbsorb(const uint8_t* data, size_t size) {
  if (FGhash != TGhashImpl::Table) {
    if (FGhash == TGhashImpl::Vpclmul)
      kernels::GhashVpclmul(FGHASH(), data, size / 16, FGcmPowers);
    else
      kernels::GhashClmul(FGHASH(), data, size / 16, FGcmPowers);
    if (const size_t tail = size % 16; tail > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, data + size - tail, tail);
      kernels::GhashClmul(FGHASH(), last, 1, FGcmPowers);
    }
    return;
  }
  for (size_t at = 0; at < size; at += 16) {
    XorBuffers(FGHASH(), 0, data + at, size - at < 16 ? size - at : 16);
    GhashMultiply(FGHASH());
  }
}

void TSymmetricAlgorithm::StartGcm() {
  std::memcpy(FTag(), FVector(), 16);
  EncodeBlock(FTag(), 0);
  std::memset(FGHASH(), 0, 16);
  GhashAbsorb(FAAD.data(), FAAD.size());
}

void TSymmetricAlgorithm::FinishGcm(size_t dataLength) {
  // Both lengths in bits as full 64-bit numbers, so messages past 512 MiB keep a correct tag.
  uint8_t lengths[16];
  StoreBE64(lengths, static_cast<uint64_t>(FAAD.size()) * 8);
  StoreBE64(lengths + 8, static_cast<uint64_t>(dataLength) * 8);
  GhashAbsorb(lengths, 16);
  XorBuffers(FTag(), 0, FGHASH(), 16);
}

// The counter part of GCM: inc32 of the counter block, then XOR with its encryption.
void TSymmetricAlgorithm::GcmCtr(uint8_t* data, size_t size) {
  if (!XorGcmKeystream(data, size, FVector())) XorKeystream(data, size, true);
}

void TSymmetricAlgorithm::CodeGcm(uint8_t* data, size_t size, bool encrypt) {
  if (encrypt) {
    if (!FGcmIVFresh) RaiseInvalidIV();
    FGcmIVFresh = false;
    StartGcm();
    GcmCtr(data, size);
    GhashAbsorb(data, size);
    FinishGcm(size);
    return;
  }
  // The tag is checked before anything is decrypted: a forged message leaves the buffer as it came.
  StartGcm();
  GhashAbsorb(data, size);
  FinishGcm(size);
  if (FReceivedTag.size() != 16 || !ConstantTimeEquals(FReceivedTag.data(), FTag(), 16)) {
    // The counter block stays at J0, so a retry with the right tag decrypts the same message.
    RaiseCipherError("Encrypted data is corrupt");
  }
  GcmCtr(data, size);
}

}  // namespace tarnell
