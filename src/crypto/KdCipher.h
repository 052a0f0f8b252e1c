// The symmetric cipher framework: key and IV handling with legal key sizes, the
// modes ECB, CBC, CTR and GCM, and the transform interface. A concrete cipher
// (KdCiphers.h) supplies only its constants, key schedule and block routines.
//
// Calling order: create; set the mode; set the key (which resets the IV to
// zeros); set the IV; for GCM set the AAD and, before decryption, the received
// tag; encrypt or decrypt; read Tag() after a GCM encryption. Every GCM message
// needs a new IV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/KdStrings.h"

namespace tarnell {

enum class TCipherMode : uint8_t { cmECB, cmCBC, cmCTR, cmGCM };
enum class TPaddingMode : uint8_t { pmNone, pmPKCS7, pmZeros };
// GCM's multiplication by H: 4-bit tables, PCLMULQDQ, or VPCLMULQDQ on 512-bit registers.
enum class TGhashImpl : uint8_t { Table, Clmul, Vpclmul };

// Legal key lengths in bits: MinSize, MinSize + SkipSize, ... up to MaxSize.
struct TKeySizes {
  int MaxSize = 0;
  int MinSize = 0;
  int SkipSize = 0;
};

// What a cipher class reports about itself.
struct TCipherInfo {
  const char* ClassName;
  size_t BlockSize;  // bytes
  size_t UserSize;   // key schedule, bytes (a multiple of 4)
  TKeySizes KeySizes;
  size_t CodeBlockSize;  // the unit it works in: the block, or 1 for a stream cipher
};

class ICryptoTransform {
 public:
  virtual ~ICryptoTransform() = default;
  // Transforms `count` bytes of `data` from `offset` in place.
  virtual void TransformBlock(Bytes& data, size_t offset, size_t count) = 0;
  virtual size_t TransformBlock(const uint8_t* input, size_t inputOffset, size_t inputCount, uint8_t* output,
                                size_t outputOffset) = 0;
  // The same as the in-place TransformBlock; adds no padding.
  virtual void TransformFinalBlock(Bytes& input, size_t inputOffset, size_t inputCount) = 0;
  virtual void SetIV(const uint8_t* value, size_t offset, size_t count) = 0;
  virtual size_t GetCodeBlockSize() const = 0;
};

class TSymmetricAlgorithm : public ICryptoTransform {
 public:
  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;
  ~TSymmetricAlgorithm() override;

  // Restarts chaining after a message (CBC starts again from the IV).
  virtual void Reset();
  size_t GetCodeBlockSize() const override { return FInfo.CodeBlockSize; }
  // A new random IV (BlockSize bytes) or key (KeySize bytes) from the system's generator.
  virtual void GenerateIV();
  virtual void GenerateKey();

  bool Initialized() const { return FInitialized; }
  TCipherMode Mode() const { return FMode; }
  void SetMode(TCipherMode mode);
  TPaddingMode Padding() const { return FPadding; }
  void SetPadding(TPaddingMode padding) { FPadding = padding; }
  size_t KeySize() const { return FKeySize; }
  const TKeySizes& LegalKeySizes() const { return FInfo.KeySizes; }
  size_t BlockSize() const { return FInfo.BlockSize; }
  const char* ClassName() const { return FInfo.ClassName; }
  bool ValidKeySize(int bitLength) const;

  // Sets the key (KeySize becomes its length) and resets the IV to zeros.
  void SetKey(const Bytes& key);
  void SetKey(const uint8_t* key, size_t length);
  void SetIV(const Bytes& iv) { SetIV(iv.data(), 0, iv.size()); }
  void SetIV(const uint8_t* value, size_t offset, size_t count) override;
  // The tag the next GCM decryption must match.
  void SetReceivedTag(const uint8_t* value, size_t offset, size_t count);
  void SetReceivedTag(const Bytes& tag) { SetReceivedTag(tag.data(), 0, tag.size()); }
  // The tag of the last GCM message; other modes raise an error.
  Bytes Tag() const;
  // The GHASH code of the current GCM key (chosen from the processor when the key is set).
  TGhashImpl GhashImplementation() const { return FGhash; }
  static const char* GhashImplementationName(TGhashImpl impl);
  const Bytes& AAD() const { return FAAD; }
  void SetAAD(const Bytes& aad) { FAAD = aad; }

  // Copies `dataSize` bytes to the destination (when it is another place) and
  // encrypts or decrypts them there in the current mode.
  void EncodeBuffer(const void* source, void* dest, size_t dataSize);
  void EncodeBuffer(const uint8_t* source, size_t srcOffset, size_t dataSize, uint8_t* dest, size_t dstOffset);
  void DecodeBuffer(const void* source, void* dest, size_t dataSize);
  void DecodeBuffer(const uint8_t* source, size_t srcOffset, size_t dataSize, uint8_t* dest, size_t dstOffset);
  // Encrypts in place, then Reset().
  void CodeBuffer(void* buffer, size_t bufferSize);
  // Zeros the IV, chaining, tag and GHASH state; the key stays.
  void ClearIV();

  // The cipher itself as a transform; the caller keeps owning the cipher.
  ICryptoTransform& CreateEncryptor();
  ICryptoTransform& CreateDecryptor();
  void TransformBlock(Bytes& data, size_t offset, size_t count) override;
  size_t TransformBlock(const uint8_t* input, size_t inputOffset, size_t inputCount, uint8_t* output,
                        size_t outputOffset) override;
  void TransformFinalBlock(Bytes& input, size_t inputOffset, size_t inputCount) override;

 protected:
  explicit TSymmetricAlgorithm(const TCipherInfo& info);

  // One block in place. `count` is the number of bytes a stream cipher must
  // produce (0: its whole block); block ciphers ignore it.
  virtual void EncodeBlock(uint8_t* data, size_t count) = 0;
  virtual void DecodeBlock(uint8_t* data, size_t count) = 0;
  // Whole blocks in place, each on its own (ECB); a cipher with a faster way to run
  // independent blocks overrides these. The defaults call the one-block routines.
  virtual void EncodeBlocks(uint8_t* data, size_t blocks);
  virtual void DecodeBlocks(uint8_t* data, size_t blocks);
  // CBC encryption (decryption) of whole blocks in place from the chaining block `chain` (updated).
  virtual void EncodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain);
  virtual void DecodeCbcBlocks(uint8_t* data, size_t blocks, uint8_t* chain);
  // GCM's keystream XORed over `size` bytes from the counter block (inc32 before each
  // block), when the cipher has a fused way to do it; false leaves it to the framework.
  virtual bool XorGcmKeystream(uint8_t* data, size_t size, uint8_t* counter) { return false; }
  // Builds the key schedule in FUser; calls BeginKeySetup first and EndKeySetup last.
  virtual void SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) = 0;
  // Clears the initialised state and wipes the IV, chaining, scratch, tag and GHASH blocks and the schedule.
  virtual void WipeState();

  // Refuses an illegal key length (the cipher is then left wiped and uninitialised).
  void BeginKeySetup(size_t keyLength);
  void EndKeySetup(const uint8_t* ivBlock);

  uint32_t* User() { return FUser.get(); }
  const uint32_t* User() const { return FUser.get(); }
  uint8_t* UserBytes() { return reinterpret_cast<uint8_t*>(FUser.get()); }
  uint8_t* FVector() { return FBlocks.get(); }

 private:
  enum class Direction : uint8_t { None, Encrypt, Decrypt };

  void CheckInitialized() const;
  void EncodeData(uint8_t* data, size_t size);
  void DecodeData(uint8_t* data, size_t size);
  void CodeEcb(uint8_t* data, size_t size, bool encrypt);
  void EncodeCbc(uint8_t* data, size_t size);
  void DecodeCbc(uint8_t* data, size_t size);
  void CbcResidual(uint8_t* data, size_t size);
  void CodeCtr(uint8_t* data, size_t size);
  void CodeGcm(uint8_t* data, size_t size, bool encrypt);
  void GcmCtr(uint8_t* data, size_t size);
  void GhashAbsorb(const uint8_t* data, size_t size);
  void StartGcm();
  void FinishGcm(size_t dataLength);
  void PrepareGcmTable();
  void GhashMultiply(uint8_t* block) const;
  // Keystream of the counter modes: XORs `size` bytes with the encryptions of successive
  // counter blocks from the IV block (CTR: whole-block counter; GCM: inc32).
  void XorKeystream(uint8_t* data, size_t size, bool gcm);
  void RunTransform(uint8_t* data, size_t count);

  uint8_t* FFeedback() { return FBlocks.get() + FInfo.BlockSize; }
  uint8_t* FBuffer() { return FBlocks.get() + 2 * FInfo.BlockSize; }
  uint8_t* FTag() { return FBlocks.get() + 3 * FInfo.BlockSize; }
  const uint8_t* FTag() const { return FBlocks.get() + 3 * FInfo.BlockSize; }
  uint8_t* FGHASH() { return FBlocks.get() + 4 * FInfo.BlockSize; }

  const TCipherInfo FInfo;
  TCipherMode FMode = TCipherMode::cmCBC;
  TPaddingMode FPadding = TPaddingMode::pmNone;
  Direction FTransform = Direction::None;
  bool FInitialized = false;
  // A GCM encryption needs an IV set since the last one: a repeated nonce would give the key away.
  bool FGcmIVFresh = false;
  size_t FKeySize;
  // IV, chaining, scratch, tag and GHASH blocks, BlockSize bytes each.
  std::unique_ptr<uint8_t[]> FBlocks;
  std::unique_ptr<uint32_t[]> FUser;
  Bytes FAAD;
  Bytes FReceivedTag;
  // Multiples of the GHASH key H (high and low halves) for the 4-bit table method.
  uint64_t FGcmHigh[16] = {};
  uint64_t FGcmLow[16] = {};
  // With carry-less multiplication: H to H^16 in the kernels' form, used instead of the table.
  TGhashImpl FGhash = TGhashImpl::Table;
  uint8_t FGcmPowers[16 * 16] = {};
};

}  // namespace tarnell
