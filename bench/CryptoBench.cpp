// Throughput of our SHA-256, AES-128-CBC, AES-128-GCM and HMAC-SHA256 beside
// OpenSSL's on the same machine and the same 16 KiB messages. After the usual
// table it prints, per algorithm, our speed as a share of OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/KdCiphers.h"
#include "crypto/KdHMAC.h"
#include "crypto/KdHash.h"
#include "RecordingReporter.h"

namespace {

using tarnell::Bytes;

constexpr size_t kMessage = 16 * 1024;

Bytes Message() { return Bytes(kMessage, 0x5A); }
const Bytes kKey(16, 0x11);
const Bytes kIV(16, 0x22);

void Ours_SHA256(benchmark::State& state) {
  tarnell::THash_SHA2_256 sha;
  const Bytes m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(sha.ComputeHash(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void OpenSSL_SHA256(benchmark::State& state) {
  const Bytes m = Message();
  uint8_t out[32];
  for (auto _ : state) {
    EVP_Digest(m.data(), m.size(), out, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void Ours_HMAC_SHA256(benchmark::State& state) {
  tarnell::THMAC mac(std::make_unique<tarnell::THash_SHA2_256>(), kKey);
  const Bytes m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(mac.ComputeHash(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void OpenSSL_HMAC_SHA256(benchmark::State& state) {
  const Bytes m = Message();
  uint8_t out[32];
  size_t size = 0;
  for (auto _ : state) {
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kKey.data(), kKey.size(), m.data(), m.size(), out,
              sizeof out, &size);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void Ours_AES128_CBC(benchmark::State& state) {
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmCBC);
  aes.SetKey(kKey);
  aes.SetIV(kIV);
  Bytes m = Message();
  for (auto _ : state) {
    aes.CodeBuffer(m.data(), m.size());
    benchmark::DoNotOptimize(m.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void Ours_AES128_GCM(benchmark::State& state) {
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmGCM);
  aes.SetKey(kKey);
  Bytes m = Message();
  for (auto _ : state) {
    aes.SetIV(kIV.data(), 0, 12);
    aes.EncodeBuffer(m.data(), m.data(), m.size());
    benchmark::DoNotOptimize(aes.Tag());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void OpenSSLCipher(benchmark::State& state, const EVP_CIPHER* cipher, bool gcm) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes m = Message();
  Bytes out(kMessage + 32);
  int len = 0;
  uint8_t tag[16];
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey.data(), kIV.data());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, m.data(), static_cast<int>(m.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
    if (gcm) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void OpenSSL_AES128_CBC(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_128_cbc(), false); }
void OpenSSL_AES128_GCM(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_128_gcm(), true); }

BENCHMARK(Ours_SHA256);
BENCHMARK(OpenSSL_SHA256);
BENCHMARK(Ours_AES128_CBC);
BENCHMARK(OpenSSL_AES128_CBC);
BENCHMARK(Ours_AES128_GCM);
BENCHMARK(OpenSSL_AES128_GCM);
BENCHMARK(Ours_HMAC_SHA256);
BENCHMARK(OpenSSL_HMAC_SHA256);

// Keeps each run's bytes per second so the ratios can be printed at the end.
void PrintRatios(const tarnell::bench::RecordingReporter& r) {
  std::printf("\n%-14s %12s %12s %8s\n", "algorithm", "ours MB/s", "OpenSSL MB/s", "ratio");
  for (const char* name : {"SHA256", "AES128_CBC", "AES128_GCM", "HMAC_SHA256"}) {
    const double ours = r.Figure(std::string("Ours_") + name), theirs = r.Figure(std::string("OpenSSL_") + name);
    if (ours <= 0 || theirs <= 0) continue;
    std::printf("%-14s %12.1f %12.1f %8.3f\n", name, ours / 1e6, theirs / 1e6, ours / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarnell::bench::RecordingReporter reporter("bytes_per_second");
  return tarnell::bench::RunAndReport(argc, argv, reporter, PrintRatios);
}
