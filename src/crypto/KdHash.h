// Message digests: the common contract THashAlgorithm and MD2, MD4, MD5, SHA-1,
// SHA-224, SHA-256, SHA-384 and SHA-512.
//
// A digest is fed with TransformBlock and finished with TransformFinalBlock (which
// leaves the object finished until Initialize), or used whole with ComputeHash
// (which initialises afterwards, so the object is ready for the next message).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/KdStrings.h"

namespace tarnell {

// The interface form of a digest or keyed hash (what the factory hands out for MACs).
class IHashTransform {
 public:
  virtual ~IHashTransform() = default;
  virtual Bytes ComputeHash(const Bytes& buffer) = 0;
  virtual Bytes ComputeHash(const uint8_t* buffer, size_t offset, size_t count) = 0;
  virtual size_t HashSize() const = 0;
};

class THashAlgorithm : public IHashTransform {
 public:
  THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;
  ~THashAlgorithm() override = default;

  // Starts a new message.
  virtual void Initialize() = 0;
  // Digest size in bytes of the algorithm.
  virtual size_t GetHashSize() const = 0;
  size_t HashSize() const override { return GetHashSize(); }

  // Feeds `count` bytes of `data` from `offset`.
  void TransformBlock(const Bytes& data, size_t offset, size_t count);
  // Feeds the input and copies it to `output` + `outputOffset` (unless that is the
  // very same place or `output` is null); returns `inputCount`.
  size_t TransformBlock(const uint8_t* input, size_t inputOffset, size_t inputCount, uint8_t* output,
                        size_t outputOffset);
  // Feeds the bytes and finishes; the digest is then in Hash(). Does not initialise.
  void TransformFinalBlock(const Bytes& input, size_t inputOffset, size_t inputCount);
  void TransformFinalBlock(const uint8_t* input, size_t inputOffset, size_t inputCount);

  // Feeds, finishes, keeps the digest in Hash(), initialises and returns the digest.
  Bytes ComputeHash(const Bytes& buffer) override;
  Bytes ComputeHash(const uint8_t* buffer, size_t offset, size_t count) override;

  // The digest of the last finish.
  const Bytes& Hash() const { return FHashBlock; }
  // 1 while a message is being fed, 0 after a finish (keyed hashes refuse a key change then).
  int State() const { return FState; }

 protected:
  virtual void UpdateHash(const uint8_t* data, size_t count) = 0;
  // Pads and finishes; returns a new array of HashSize() bytes.
  virtual Bytes FinishHash() = 0;

  Bytes FHashBlock;
  int FState = 0;
};

class THash_MD2 : public THashAlgorithm {
 public:
  THash_MD2() { Initialize(); }
  ~THash_MD2() override;
  void Initialize() override;
  size_t GetHashSize() const override { return 16; }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;

 private:
  void Compress(const uint8_t* block);

  uint64_t FCount = 0;
  uint8_t FBuffer[16];
  uint8_t FCheckSum[16];
  uint8_t X[48];
};

// The 32-bit, 64-byte-block family: MD4, MD5, SHA-1, SHA-224 and SHA-256.
// The byte count is 64 bits wide, so messages of 4 GiB and more digest correctly.
class THash_MD4 : public THashAlgorithm {
 public:
  THash_MD4() { THash_MD4::Initialize(); }
  ~THash_MD4() override;
  void Initialize() override;
  size_t GetHashSize() const override { return 16; }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;
  // Compresses one 64-byte block into FDigest.
  virtual void Compress(const uint8_t* block);
  // Compresses a run of whole blocks (a digest with a faster multi-block form overrides it).
  virtual void CompressBlocks(const uint8_t* data, size_t blocks);
  // Appends the padding and the length, compresses and puts the state into output order.
  virtual void PadAndFinish();
  // Pads the pending block and stores the bit length (big- or little-endian).
  void PadWithLength(bool bigEndian);

  uint64_t FCount = 0;
  uint8_t FBuffer[64];
  uint32_t FDigest[8];
};

class THash_MD5 : public THash_MD4 {
 protected:
  void Compress(const uint8_t* block) override;
};

// Big-endian length and output; the base of SHA-1 and SHA-2/256.
class THash_SHA : public THash_MD4 {
 protected:
  void PadAndFinish() override;
};

class THash_SHA1 : public THash_SHA {
 public:
  THash_SHA1() { THash_SHA1::Initialize(); }
  // The compression code the processor's features select now (for reports).
  static const char* KernelName();
  void Initialize() override;
  size_t GetHashSize() const override { return 20; }

 protected:
  void Compress(const uint8_t* block) override;
  void CompressBlocks(const uint8_t* data, size_t blocks) override;
};

class THash_SHA2_256 : public THash_SHA {
 public:
  THash_SHA2_256() { THash_SHA2_256::Initialize(); }
  // The compression code the processor's features select now (for reports).
  static const char* KernelName();
  void Initialize() override;
  size_t GetHashSize() const override { return 32; }

 protected:
  void Compress(const uint8_t* block) override;
  void CompressBlocks(const uint8_t* data, size_t blocks) override;
};

class THash_SHA2_224 : public THash_SHA2_256 {
 public:
  THash_SHA2_224() { THash_SHA2_224::Initialize(); }
  void Initialize() override;
  size_t GetHashSize() const override { return 28; }
};

// The 64-bit, 128-byte-block family: SHA-512 and SHA-384.
class THash_SHA2_512 : public THashAlgorithm {
 public:
  THash_SHA2_512() { THash_SHA2_512::Initialize(); }
  // The compression code the processor's features select now (for reports).
  static const char* KernelName();
  ~THash_SHA2_512() override;
  void Initialize() override;
  size_t GetHashSize() const override { return 64; }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;
  virtual void Compress(const uint8_t* block);
  virtual void PadAndFinish();
  void CompressBlocks(const uint8_t* data, size_t blocks);

  uint64_t FCount = 0;
  uint8_t FBuffer[128];
  uint64_t FDigest[8];
};

class THash_SHA2_384 : public THash_SHA2_512 {
 public:
  THash_SHA2_384() { THash_SHA2_384::Initialize(); }
  void Initialize() override;
  size_t GetHashSize() const override { return 48; }
};

}  // namespace tarnell
