#include <gtest/gtest.h>

#include <random>

#include "crypto/TdsQuarnEC.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::CodeOf;

TEST(EllipticCurves, EveryTableCurveIsConsistent) {
  for (int i = 0; i < kECTypeCount; ++i) {
    const auto type = static_cast<THvECType>(i);
    SCOPED_TRACE(i);
    THvECCryptography curve(type);
    EXPECT_EQ(OidToECType(ECTypeToOid(type)), type);
    EXPECT_TRUE(curve.IsPointBelongTo(curve.G()));
    // (n - 1)·G = -G, and n·G is the point at infinity.
    THvECPoint minus;
    curve.MulPoint(curve.G(), curve.N().Minus(TBigInteger(1)), minus);
    EXPECT_EQ(minus.X, curve.G().X);
    EXPECT_TRUE(curve.IsPointBelongTo(minus));
    EXPECT_NE(minus.Y, curve.G().Y);
    EXPECT_EQ(CodeOf([&] { curve.MulPoint(curve.G(), curve.N(), minus); }), THvErrorCode::sePointInfinitive);
    // 3·(5·G) = 15·G = (-15)·(-G)
    THvECPoint five, a, b;
    curve.MulPoint(curve.G(), TBigInteger(5), five);
    curve.MulPoint(five, TBigInteger(3), a);
    curve.MulPoint(minus, TBigInteger(-15), b);
    EXPECT_EQ(a.X, b.X);
    EXPECT_EQ(a.Y, b.Y);
    // The octet string round trip.
    const Bytes encoded = curve.EncodePointToOctetString(a);
    ASSERT_EQ(encoded.size(), static_cast<size_t>(2 * curve.Size() + 1));
    THvECPoint back;
    curve.DecodePointFromOctetString(encoded, 0, static_cast<int>(encoded.size()), back);
    EXPECT_EQ(back.X, a.X);
  }
}

// The ladder for secret scalars gives MulPoint's points, for scalars of any size.
TEST(EllipticCurves, SecretScalarLadderAgrees) {
  std::mt19937 rng(3);
  for (int i = 0; i < kECTypeCount; ++i) {
    THvECCryptography curve(static_cast<THvECType>(i));
    SCOPED_TRACE(i);
    for (const TBigInteger& k : {TBigInteger(1), TBigInteger(2), curve.N().Minus(TBigInteger(1)),
                                 TBigInteger(test::RandomBytes(rng, static_cast<size_t>(curve.Size()))),
                                 curve.N().Add(TBigInteger(7))}) {
      THvECPoint a, b;
      curve.MulPoint(curve.G(), k, a);
      curve.MulPointSecret(curve.G(), k, b);
      EXPECT_EQ(a.X, b.X);
      EXPECT_EQ(a.Y, b.Y);
    }
    THvECPoint p;
    EXPECT_EQ(CodeOf([&] { curve.MulPointSecret(curve.G(), curve.N(), p); }), THvErrorCode::sePointInfinitive);
  }
}

TEST(EllipticCurves, P256DoubleAndBadPoints) {
  THvECCryptography curve(THvECType::secp256r1);
  THvECPoint two;
  curve.MulPoint(curve.G(), TBigInteger(2), two);
  EXPECT_EQ(two.X.ToString(16), "7CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978");
  EXPECT_EQ(two.Y.ToString(16), "7775510DB8ED040293D9AC69F7430DBBA7DADE63CE982299E04B79D227873D1");
  Bytes encoded = curve.EncodePointToOctetString(two);
  THvECPoint p;
  const auto decode = [&](const Bytes& b) { curve.DecodePointFromOctetString(b, 0, static_cast<int>(b.size()), p); };
  Bytes off = encoded;
  off.back() ^= 1;
  EXPECT_EQ(CodeOf([&] { decode(off); }), THvErrorCode::seWrongECPointFormat);
  Bytes compressed(encoded.begin(), encoded.begin() + 33);
  compressed[0] = 2 + (encoded.back() & 1);
  EXPECT_EQ(CodeOf([&] { decode(compressed); }), THvErrorCode::seWrongECPointFormat);
  // x + p in place of x: the same residue, but not a field element.
  Bytes aliased = encoded;
  const Bytes big = two.X.Add(curve.P()).GetBytes();
  if (big.size() == 32) {
    std::copy(big.begin(), big.end(), aliased.begin() + 1);
    EXPECT_EQ(CodeOf([&] { decode(aliased); }), THvErrorCode::seWrongECPointFormat);
  }
  decode(Bytes{0});
  EXPECT_TRUE(p.IsInfinity());
  EXPECT_EQ(curve.EncodePointToOctetString(p), Bytes{0});
  THvECPoint projective = two;
  projective.Z = TBigInteger(2);
  EXPECT_EQ(CodeOf([&] { curve.MulPoint(projective, TBigInteger(2), p); }), THvErrorCode::seInvalidInputArgs);
}

TEST(PrimeSieve, Table) {
  TPrimeSieve sieve(16000);
  EXPECT_EQ(sieve.GetNextPrime(0), 2);
  EXPECT_EQ(sieve.GetNextPrime(2), 3);
  EXPECT_EQ(sieve.GetNextPrime(13), 17);
  EXPECT_EQ(sieve.GetNextPrime(15937), 0);
  EXPECT_EQ(sieve.GetNextPrime(15930), 15937);
  // 1858 primes up to 15937 (2 included), plus one.
  EXPECT_EQ(sieve.AvailablePrimes(), 1859);
}

}  // namespace
}  // namespace tarnell
