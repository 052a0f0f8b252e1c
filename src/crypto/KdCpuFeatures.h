// Which instruction-set extensions the cipher, digest and big-integer code may
// use. The processor is asked once (cpuid); a switch turns the AES, carry-less
// multiply, SHA, AVX2, VAES, MULX/ADX and AVX-512 IFMA instructions off so the
// portable code (the constant-time AES on SSSE3 shuffles, table GHASH, plain C++
// digests, 64-bit Montgomery products in C++) can be run and tested on a machine
// that has them. A second switch turns off only the AVX-512 kernels
// (VAES/VPCLMULQDQ AES and GHASH, the AVX-512VL SHA-512 schedule), leaving the
// AES-NI, PCLMULQDQ, SHA and AVX2 ones, so those are tested on a machine that has
// the wider ones too.
//
// The switches are read when an object chooses its code: a cipher when its key is
// set, a digest on every block, an exponentiation or a scalar multiple when it
// starts. Setting TARNELL_CRYPTO_PORTABLE=1 in the environment starts the process
// with the extensions off, TARNELL_CRYPTO_NARROW=1 with the AVX-512 ones off.
#pragma once

namespace tarnell {

struct TCpuFeatures {
  bool Ssse3 = false;
  bool Sse41 = false;
  bool AesNi = false;
  bool Pclmul = false;
  bool Sha = false;
  // ADX (adcx, adox) and BMI2 (mulx): two carry chains beside a flagless 64-bit product.
  bool Adx = false;
  // AVX-512 F, VL and IFMA (52-bit multiply-add), with the operating system saving the registers.
  bool Ifma = false;
  // AVX2 with BMI2 (rorx), the operating system saving the 256-bit registers.
  bool Avx2 = false;
  // AVX-512 F, VL and BW, the operating system saving the 512-bit registers; implies Avx2.
  bool Avx512 = false;
  // VAES and VPCLMULQDQ on 512-bit registers; implies Avx512, AesNi and Pclmul.
  bool Vaes = false;
};

// The extensions in use: the processor's, without AES/PCLMUL/SHA/AVX2/AVX-512/VAES/ADX/IFMA while the
// portable switch is on, without AVX-512/VAES while the narrow switch is on.
const TCpuFeatures& CryptoCpuFeatures() noexcept;
// What the processor offers, whatever the switch says.
const TCpuFeatures& ProcessorCpuFeatures() noexcept;

// Turns the extensions off (true) or back on (false); returns the previous setting.
bool SetCryptoPortable(bool portable) noexcept;
bool CryptoPortable() noexcept;
// Turns the AVX-512 kernels off (true) or back on (false); returns the previous setting.
bool SetCryptoNarrow(bool narrow) noexcept;

}  // namespace tarnell
