// Which instruction-set extensions the cipher, digest and big-integer code may
// use. The processor is asked once (cpuid); a switch turns the AES, carry-less
// multiply, SHA and AVX-512 IFMA instructions off so the portable code (the
// constant-time AES on SSSE3 shuffles, table GHASH, plain C++ digests, 64-bit
// Montgomery products) can be run and tested on a machine that has them.
//
// The switch is read when an object chooses its code: a cipher when its key is
// set, a digest on every block, an exponentiation when it starts. Setting TARNELL_CRYPTO_PORTABLE=1 in the
// environment starts the process with the extensions off.
#pragma once

namespace tarnell {

struct TCpuFeatures {
  bool Ssse3 = false;
  bool Sse41 = false;
  bool AesNi = false;
  bool Pclmul = false;
  bool Sha = false;
  // AVX-512 F, VL and IFMA (52-bit multiply-add), with the operating system saving the registers.
  bool Ifma = false;
};

// The extensions in use: the processor's, without AES/PCLMUL/SHA/IFMA while the portable switch is on.
const TCpuFeatures& CryptoCpuFeatures() noexcept;
// What the processor offers, whatever the switch says.
const TCpuFeatures& ProcessorCpuFeatures() noexcept;

// Turns the extensions off (true) or back on (false); returns the previous setting.
bool SetCryptoPortable(bool portable) noexcept;
bool CryptoPortable() noexcept;

}  // namespace tarnell
