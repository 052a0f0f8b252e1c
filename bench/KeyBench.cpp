// Public-key operations: RSA-2048 sign and verify (PKCS #1 v1.5, SHA-256),
// ECDH on P-256, ECDSA P-256 sign and verify; ours beside OpenSSL's on the same
// keys. After the usual table it prints OpenSSL's time as a share of ours
// (1.0 = as fast as OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "RecordingReporter.h"
#include "crypto/TdsQuarnKey.h"

namespace {

using tarnell::Bytes;
using tarnell::THvKey;
using HA = tarnell::THvHashAlgorithm;
using PM = tarnell::THvPaddingMode;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An OpenSSL key and the same key in our hands.
struct KeyPair {
  // Doubles as the sign that the pair exists: Key makes both halves when it finds this null.
  Pkey theirs;
  THvKey ours;
};

KeyPair& Key(const char* which) {
  // Made on demand and kept to the program's end, so the references Key returns stay valid. `peer`
  // is a second P-256 key, the other party in ECDH.
  static KeyPair rsa, ec, peer;
  // A name other than "rsa" and "ec" selects the peer pair.
  KeyPair& k = std::string(which) == "rsa" ? rsa : std::string(which) == "ec" ? ec : peer;
  if (!k.theirs) {
    // Compares addresses, not names: a pair that is not `rsa` becomes a P-256 key.
    const bool isRsa = &k == &rsa;
    k.theirs.reset(isRsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(k.theirs.get(), &der);
    // Copies the DER bytes, so the buffer that OpenSSL allocated for the null `der` can be
    // released right after.
    k.ours.ImportPrivateKey(Bytes(der, der + length),
                            isRsa ? tarnell::THvAsymmetricAlgorithm::aaRSA : tarnell::THvAsymmetricAlgorithm::aaEC);
    OPENSSL_free(der);
  }
  return k;
}

const Bytes kHash(32, 0xA5);  // a SHA-256 digest

Bytes TheirSign(EVP_PKEY* key, bool rsa) {
  // Made and freed within the call, so OpenSSL's sign rows pay for it in each iteration.
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(ctx.get());
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t length = 0;
  // Asks for the upper bound of the size; the second call does the signing.
  EVP_PKEY_sign(ctx.get(), nullptr, &length, kHash.data(), kHash.size());
  Bytes sig(length);
  EVP_PKEY_sign(ctx.get(), sig.data(), &length, kHash.data(), kHash.size());
  // The second call stores the true length. An ECDSA signature in DER is often shorter than the
  // bound, say 71 bytes of 72, and left-over zeros at the end would not belong to it.
  sig.resize(length);
  return sig;
}

bool TheirVerify(EVP_PKEY* key, bool rsa, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  // Only 1 means a valid signature; errors can come back as negative numbers, which would count as
  // true in a plain test.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), kHash.data(), kHash.size()) == 1;
}

void Ours_RSA2048_Sign(benchmark::State& state) {
  THvKey& key = Key("rsa").ours;
  for (auto _ : state) benchmark::DoNotOptimize(key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_RSA2048_Sign(benchmark::State& state) {
  EVP_PKEY* key = Key("rsa").theirs.get();
  for (auto _ : state) benchmark::DoNotOptimize(TheirSign(key, true));
}
void Ours_RSA2048_Verify(benchmark::State& state) {
  THvKey& key = Key("rsa").ours;
  // Signed before the loop, so verification alone is timed.
  const Bytes sig = key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1);
  for (auto _ : state) benchmark::DoNotOptimize(key.VerifyHashSign(kHash, sig, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_RSA2048_Verify(benchmark::State& state) {
  EVP_PKEY* key = Key("rsa").theirs.get();
  const Bytes sig = TheirSign(key, true);
  for (auto _ : state) benchmark::DoNotOptimize(TheirVerify(key, true, sig));
}
void Ours_ECDH_P256(benchmark::State& state) {
  THvKey& key = Key("ec").ours;
  // Both pairs are made by now, ahead of the loop, so no key generation is timed.
  const auto& peer = Key("peer").ours.ECData().PublicPoint;
  for (auto _ : state) benchmark::DoNotOptimize(key.DeriveECSharedSecret(peer));
}
void OpenSSL_ECDH_P256(benchmark::State& state) {
  EVP_PKEY* key = Key("ec").theirs.get();
  EVP_PKEY* peer = Key("peer").theirs.get();
  for (auto _ : state) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer);
    // The P-256 shared secret is one coordinate of a 256-bit field, hence 32 bytes.
    unsigned char secret[32];
    // Set in each pass because EVP_PKEY_derive reads it as the capacity and overwrites it with the
    // size written.
    size_t length = sizeof secret;
    EVP_PKEY_derive(ctx.get(), secret, &length);
    benchmark::DoNotOptimize(secret);
  }
}
void Ours_ECDSA_P256_Sign(benchmark::State& state) {
  THvKey& key = Key("ec").ours;
  for (auto _ : state) benchmark::DoNotOptimize(key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_ECDSA_P256_Sign(benchmark::State& state) {
  EVP_PKEY* key = Key("ec").theirs.get();
  for (auto _ : state) benchmark::DoNotOptimize(TheirSign(key, false));
}
void Ours_ECDSA_P256_Verify(benchmark::State& state) {
  THvKey& key = Key("ec").ours;
  const Bytes sig = key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1);
  for (auto _ : state) benchmark::DoNotOptimize(key.VerifyHashSign(kHash, sig, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_ECDSA_P256_Verify(benchmark::State& state) {
  EVP_PKEY* key = Key("ec").theirs.get();
  const Bytes sig = TheirSign(key, false);
  for (auto _ : state) benchmark::DoNotOptimize(TheirVerify(key, false, sig));
}

// Benchmark names without their prefix. The BENCHMARK macro names a benchmark after its function,
// so a pair "Ours_X" and "OpenSSL_X" gets a row in the ratio table only if "X" stands here.
const char* kOperations[] = {"RSA2048_Sign", "RSA2048_Verify", "ECDH_P256", "ECDSA_P256_Sign", "ECDSA_P256_Verify"};

// Microseconds, to agree with the "us" headings in PrintRatios.
BENCHMARK(Ours_RSA2048_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_RSA2048_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_RSA2048_Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_RSA2048_Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_ECDH_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_ECDH_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_ECDSA_P256_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_ECDSA_P256_Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_ECDSA_P256_Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_ECDSA_P256_Verify)->Unit(benchmark::kMicrosecond);

void PrintRatios(const tarnell::bench::RecordingReporter& r) {
  std::printf("\n%-18s %10s %12s %8s\n", "operation", "ours us", "OpenSSL us", "ratio");
  for (const char* op : kOperations) {
    const double ours = r.Figure(std::string("Ours_") + op), theirs = r.Figure(std::string("OpenSSL_") + op);
    // Both times are needed, ours as the divisor, so an operation with either side filtered out
    // has no row.
    if (ours <= 0 || theirs <= 0) continue;
    // Less time is better, so OpenSSL's goes on top: ours at 80 us against 60 us gives 0.750.
    std::printf("%-18s %10.1f %12.1f %8.3f\n", op, ours, theirs, theirs / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No counter is named, as these benchmarks set none and are compared by time.
  tarnell::bench::RecordingReporter reporter;
  return tarnell::bench::RunAndReport(argc, argv, reporter, PrintRatios);
}
