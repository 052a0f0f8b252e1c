/*
 * Tests elliptic curve arithmetic over the built-in curves, and the small prime table that comes
 * with it. Algebraic identities are checked on every curve of the table, and published values then
 * pin P-256, so an error that is merely self-consistent still shows. Two multiplications run side
 * by side, MulPoint and MulPointSecret, and must give the same points and refuse the same result
 * at infinity. Encoded points are accepted only in the uncompressed form or as the single octet
 * for infinity.
 */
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
    // G and -G share their X, so only a differing Y proves that the result is the negative and not
    // G itself.
    EXPECT_NE(minus.Y, curve.G().Y);
    // The failed call must leave its output alone: minus is used again below and has to be -G
    // still.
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
    // One leading octet and two coordinates of Size() octets each, which makes 2·32 + 1 = 65 on
    // P-256.
    ASSERT_EQ(encoded.size(), static_cast<size_t>(2 * curve.Size() + 1));
    THvECPoint back;
    curve.DecodePointFromOctetString(encoded, 0, static_cast<int>(encoded.size()), back);
    EXPECT_EQ(back.X, a.X);
  }
}

// The ladder for secret scalars gives MulPoint's points, for scalars of any size.
TEST(EllipticCurves, SecretScalarLadderAgrees) {
  // The fixed seed repeats the same random scalars on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  for (int i = 0; i < kECTypeCount; ++i) {
    THvECCryptography curve(static_cast<THvECType>(i));
    SCOPED_TRACE(i);
    // The scalars cover the smallest values, the last one before infinity, a random one of full
    // width and one above the order; n + 7 must act like 7.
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
  // Only 63 digits, because ToString drops the leading zero of this coordinate.
  EXPECT_EQ(two.Y.ToString(16), "7775510DB8ED040293D9AC69F7430DBBA7DADE63CE982299E04B79D227873D1");
  Bytes encoded = curve.EncodePointToOctetString(two);
  THvECPoint p;
  const auto decode = [&](const Bytes& b) { curve.DecodePointFromOctetString(b, 0, static_cast<int>(b.size()), p); };
  Bytes off = encoded;
  // Turns the last octet from D1 to D0, which moves y by one and takes the point off the curve.
  off.back() ^= 1;
  EXPECT_EQ(CodeOf([&] { decode(off); }), THvErrorCode::seWrongECPointFormat);
  Bytes compressed(encoded.begin(), encoded.begin() + 33);
  // Prefix 2 or 3 gives the parity of y, here 3 as D1 is odd. The encoding is well formed, yet
  // this decoder refuses compressed points.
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
  // X and Y are affine coordinates only while Z is 1, so the multiplication refuses this point
  // rather than misread it.
  projective.Z = TBigInteger(2);
  EXPECT_EQ(CodeOf([&] { curve.MulPoint(projective, TBigInteger(2), p); }), THvErrorCode::seInvalidInputArgs);
}

// RFC 5903, section 8.1: the ECDH example on P-256 (both public values and the shared x).
TEST(EllipticCurves, P256KeyAgreementVector) {
  THvECCryptography curve(THvECType::secp256r1);
  const TBigInteger i("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433", 16);
  const TBigInteger r("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53", 16);
  THvECPoint gi, gr, gir, gri;
  // The two public values come from different ladders, so each is held against published numbers
  // and not just against the other.
  curve.MulPointSecret(curve.G(), i, gi);
  curve.MulPoint(curve.G(), r, gr);
  EXPECT_EQ(gi.X.ToString(16), "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180");
  EXPECT_EQ(gi.Y.ToString(16), "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
  EXPECT_EQ(gr.X.ToString(16), "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63");
  EXPECT_EQ(gr.Y.ToString(16), "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
  curve.MulPointSecret(gr, i, gir);
  // Both sides reach the same point because i·(r·G) = r·(i·G).
  curve.MulPointSecret(gi, r, gri);
  EXPECT_EQ(gir.X.ToString(16), "D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");
  EXPECT_EQ(gir.Y.ToString(16), "522BDE0AF0D8585B8DEF9C183B5AE38F50235206A8674ECB5D98EDB20EB153A2");
  EXPECT_EQ(gri.X, gir.X);
}

TEST(PrimeSieve, Table) {
  TPrimeSieve sieve(16000);
  // The search is strictly upward: 2 yields 3, not 2 again.
  EXPECT_EQ(sieve.GetNextPrime(0), 2);
  EXPECT_EQ(sieve.GetNextPrime(2), 3);
  EXPECT_EQ(sieve.GetNextPrime(13), 17);
  // A result of 0 means that no later prime is in the table, whose last entry is 15937.
  EXPECT_EQ(sieve.GetNextPrime(15937), 0);
  EXPECT_EQ(sieve.GetNextPrime(15930), 15937);
  // 1858 primes up to 15937 (2 included), plus one.
  EXPECT_EQ(sieve.AvailablePrimes(), 1859);
}

}  // namespace
}  // namespace tarnell
