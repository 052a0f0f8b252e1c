// Modular exponentiation with 2048- and 3072-bit moduli and full-length
// private exponents: our TBigInteger.ModPow beside OpenSSL's constant-time
// BN_mod_exp_mont_consttime on the same operands. After the usual table it
// prints OpenSSL's time as a share of ours (1.0 = as fast as OpenSSL), and our
// time for an exponent of all zero bits but the top one beside one of all one
// bits, which should be equal (the exponent's bits must not show in the time).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "crypto/HvBigInteger.h"
#include "crypto/KdRandom.h"
#include "RecordingReporter.h"

namespace {

using tarnell::TBigInteger;

struct Operands {
  TBigInteger base, exponent, modulus;
};

// A random odd modulus of exactly `bits` bits, a base below it and a random
// exponent of the same length.
const Operands& OperandsFor(int bits) {
  static std::map<int, Operands> cache;
  auto it = cache.find(bits);
  if (it == cache.end()) {
    tarnell::THvRandom rand;
    Operands o;
    o.modulus.GenRandomBits(bits, rand);
    o.modulus.SetBit(0);
    o.base.GenRandomBits(bits - 1, rand);
    o.exponent.GenRandomBits(bits, rand);
    it = cache.emplace(bits, std::move(o)).first;
  }
  return it->second;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const TBigInteger& v) {
  const tarnell::Bytes b = v.GetBytes();
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

void Ours_ModPow(benchmark::State& state) {
  const Operands& o = OperandsFor(static_cast<int>(state.range(0)));
  o.modulus.PrepareForBarrettReduction();
  for (auto _ : state) benchmark::DoNotOptimize(o.base.ModPow(o.exponent, o.modulus));
}

void OpenSSL_ModPow(benchmark::State& state) {
  const Operands& o = OperandsFor(static_cast<int>(state.range(0)));
  const Bn a = ToBn(o.base), p = ToBn(o.exponent), m = ToBn(o.modulus), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, m.get(), ctx);
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx, mont);
    benchmark::DoNotOptimize(r.get());
  }
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
}

// Exponents of one length with the fewest and the most set bits.
void Ours_ModPow_Sparse(benchmark::State& state) {
  const Operands& o = OperandsFor(static_cast<int>(state.range(0)));
  const TBigInteger exponent = TBigInteger(1).Shl_(static_cast<int>(state.range(0)) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(o.base.ModPow(exponent, o.modulus));
}

void Ours_ModPow_Dense(benchmark::State& state) {
  const Operands& o = OperandsFor(static_cast<int>(state.range(0)));
  const TBigInteger exponent = TBigInteger(1).Shl_(static_cast<int>(state.range(0))).Minus(1);
  for (auto _ : state) benchmark::DoNotOptimize(o.base.ModPow(exponent, o.modulus));
}

BENCHMARK(Ours_ModPow)->Arg(2048)->Arg(3072)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_ModPow)->Arg(2048)->Arg(3072)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ModPow_Sparse)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ModPow_Dense)->Arg(2048)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
void PrintRatios(const tarnell::bench::RecordingReporter& r) {
  std::printf("\n%-8s %10s %12s %8s\n", "modulus", "ours ms", "OpenSSL ms", "ratio");
  for (const char* bits : {"2048", "3072"}) {
    const double ours = r.Figure(std::string("Ours_ModPow/") + bits), theirs = r.Figure(std::string("OpenSSL_ModPow/") + bits);
    if (ours <= 0 || theirs <= 0) continue;
    std::printf("%-8s %10.2f %12.2f %8.3f\n", bits, ours, theirs, theirs / ours);
  }
  const double sparse = r.Figure("Ours_ModPow_Sparse/2048"), dense = r.Figure("Ours_ModPow_Dense/2048");
  if (sparse > 0 && dense > 0)
    std::printf("\n2048-bit exponent 100...0 %.2f ms, 111...1 %.2f ms (ratio %.3f)\n", sparse, dense, sparse / dense);
}

}  // namespace

int main(int argc, char** argv) {
  tarnell::bench::RecordingReporter reporter;
  return tarnell::bench::RunAndReport(argc, argv, reporter, PrintRatios);
}
