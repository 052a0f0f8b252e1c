// The random generators THvRandom and THvRandomLFSR.
//
// Every byte handed out is drawn from the operating system (getrandom) and XORed
// with the generator's own register stream, which is whitened by a Blowfish
// cipher with a random key. A seed given by a caller is mixed into the register
// and so into the output, but it never replaces the system's randomness: equal
// seeds do not give equal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>

#include "core/KdModules.h"
#include "core/KdStrings.h"
#include "crypto/KdCiphers.h"

namespace tarnell {

class THvRandom {
 public:
  THvRandom();
  THvRandom(const THvRandom&) = delete;
  THvRandom& operator=(const THvRandom&) = delete;
  virtual ~THvRandom();

  // Re-seeds: from `count` seed bytes when count > 0 and a seed is given, from the
  // system when count < 0, otherwise from the fixed basic seed alone.
  virtual void Randomize(const uint8_t* seed, size_t offset, ptrdiff_t count);
  void Randomize(const Bytes& seed) { Randomize(seed.data(), 0, static_cast<ptrdiff_t>(seed.size())); }
  // Seeds from the whole stream, read from position 0.
  void Randomize(std::istream& seed);

  // Fills `count` bytes; a count of 0 or less does nothing.
  virtual void Random(uint8_t* buffer, ptrdiff_t count);
  void Random(Bytes& buffer, size_t offset, ptrdiff_t count) { Random(buffer.data() + offset, count); }

  // The lock of the generator's state, for the handling of fork (core/KdFork.h).
  std::mutex& Lock() noexcept { return FLock; }

 protected:
  struct Deferred {};
  // For subclasses, which set their own register up.
  explicit THvRandom(Deferred);

  virtual void InitRegister();
  // The register's own stream for `count` bytes (before whitening and the system's bytes).
  virtual void Produce(uint8_t* buffer, size_t count);
  // Sets the register from a seed, the system or the basic seed (under the lock).
  virtual void Seed(const uint8_t* seed, ptrdiff_t count);
  // Encrypts the bytes with the whitening cipher, restarting from its IV each time.
  void Whiten(uint8_t* buffer, size_t count);

  std::mutex FLock;
  std::unique_ptr<TCipher_Blowfish> FProtection;
  uint32_t FCount = 0;
  int FSize = 0;
  const uint32_t FBasicSeed;

 private:
  uint32_t FRegister = 0;
};

// The generator the system uses: a 128-bit shift register stepped a byte at a time.
class THvRandomLFSR : public THvRandom {
 public:
  THvRandomLFSR();
  ~THvRandomLFSR() override;

 protected:
  void InitRegister() override;
  void Produce(uint8_t* buffer, size_t count) override;
  void Seed(const uint8_t* seed, ptrdiff_t count) override;

  // The first 16 of the 256 register bytes take part in stepping.
  uint8_t FRegister[256] = {};
  int FPtr = 0;
  int FLast = 15;
  uint16_t FTable[256] = {};
};

// The generator shared by the big-integer code (primality witnesses). It lives from
// the start-up of kRandomModule (run on first use when the library has not started
// it) to the module's shutdown.
THvRandomLFSR& GlobalRandom();
extern const TModuleInfo kRandomModule;

}  // namespace tarnell
