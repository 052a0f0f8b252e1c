// The public-key operations of a handshake against libcrypto on many random keys
// and inputs: P-256 and P-384 scalar multiples (edge and random scalars, the base
// point and other points), ECDH secrets and public keys, ECDSA and RSA PKCS #1 v1.5
// signatures both ways.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "crypto/KdCpuFeatures.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/TdsQuarnKey.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using AA = THvAsymmetricAlgorithm;
using HA = THvHashAlgorithm;
using PM = THvPaddingMode;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<BIGNUM> ToBn(const TBigInteger& v) {
  const Bytes b = v.GetBytes();
  return Owned<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

TBigInteger FromBn(const BIGNUM* b) {
  Bytes bytes(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  return TBigInteger(bytes);
}

// An OpenSSL key in our hands.
void Import(EVP_PKEY* key, AA algorithm, THvKey& ours) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  ours.ImportPrivateKey(Bytes(der, der + length), algorithm);
  OPENSSL_free(der);
}

Bytes TheirSign(EVP_PKEY* key, const Bytes& hash, bool rsa) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(ctx.get());
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t length = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size());
  Bytes sig(length);
  EVP_PKEY_sign(ctx.get(), sig.data(), &length, hash.data(), hash.size());
  sig.resize(length);
  return sig;
}

bool TheirVerify(EVP_PKEY* key, const Bytes& hash, const Bytes& sig, bool rsa) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// An RSA key (e = 65537) of two primes of the given lengths, made by OpenSSL.
Owned<EVP_PKEY> RsaKeyOfPrimes(int pBits, int qBits) {
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()),
      qinv(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
  BN_set_word(e.get(), 65537);
  do {
    BN_generate_prime_ex(p.get(), pBits, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), qBits, 0, nullptr, nullptr, nullptr);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
  } while (BN_cmp(p.get(), q.get()) == 0 || BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr);
  BN_mul(n.get(), p.get(), q.get(), ctx.get());
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  const std::pair<const char*, const BIGNUM*> parts[] = {
      {"n", n.get()},          {"e", e.get()},          {"d", d.get()},
      {"rsa-factor1", p.get()}, {"rsa-factor2", q.get()}, {"rsa-exponent1", dp.get()},
      {"rsa-exponent2", dq.get()}, {"rsa-coefficient1", qinv.get()}};
  for (const auto& [name, value] : parts) OSSL_PARAM_BLD_push_BN(build.get(), name, value);
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(keyCtx.get());
  EVP_PKEY_fromdata(keyCtx.get(), &key, EVP_PKEY_KEYPAIR, params.get());
  return Owned<EVP_PKEY>(key);
}

class PublicKeyOracle : public ::testing::Test {
 protected:
  Bytes RandomHash() { return test::RandomBytes(FRng, 32); }
  // k·P on the curve, ours (MulPoint, MulPointSecret) beside EC_POINT_mul, for the base
  // point and random points, with scalars at the edges of the order, the given ones and
  // `randoms` random ones.
  void CheckMultiples(THvECType type, int nid, std::vector<TBigInteger> scalars, int randoms) {
    THvECCryptography curve(type);
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
    Owned<BN_CTX> ctx(BN_CTX_new());
    const TBigInteger& n = curve.N();
    const size_t size = static_cast<size_t>(curve.Size());
    for (const TBigInteger& k : {TBigInteger(1), TBigInteger(2), TBigInteger(3), n.Minus(1), n.Minus(2), n.Add(5)})
      scalars.push_back(k);
    for (int i = 0; i < randoms; ++i) scalars.push_back(TBigInteger(test::RandomBytes(FRng, size)));
    std::vector<THvECPoint> points = {curve.G()};
    for (int i = 0; i < 3; ++i) {
      THvECPoint q;
      curve.MulPoint(curve.G(), TBigInteger(test::RandomBytes(FRng, size)), q);
      points.push_back(q);
    }
    for (const THvECPoint& p : points) {
      Owned<EC_POINT> theirPoint(EC_POINT_new(group.get()));
      EC_POINT_set_affine_coordinates(group.get(), theirPoint.get(), ToBn(p.X).get(), ToBn(p.Y).get(), ctx.get());
      for (const TBigInteger& k : scalars) {
        SCOPED_TRACE(k.ToString(16));
        Owned<EC_POINT> product(EC_POINT_new(group.get()));
        ASSERT_EQ(EC_POINT_mul(group.get(), product.get(), nullptr, theirPoint.get(), ToBn(k).get(), ctx.get()), 1);
        Owned<BIGNUM> x(BN_new()), y(BN_new());
        EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), y.get(), ctx.get());
        THvECPoint a, b;
        curve.MulPoint(p, k, a);
        curve.MulPointSecret(p, k, b);
        EXPECT_EQ(a.X, FromBn(x.get()));
        EXPECT_EQ(a.Y, FromBn(y.get()));
        EXPECT_EQ(b.X, a.X);
        EXPECT_EQ(b.Y, a.Y);
      }
      THvECPoint r;
      EXPECT_EQ(test::CodeOf([&] { curve.MulPointSecret(p, n, r); }), THvErrorCode::sePointInfinitive);
      EXPECT_EQ(test::CodeOf([&] { curve.MulPoint(p, TBigInteger(0), r); }), THvErrorCode::sePointInfinitive);
    }
  }
  std::mt19937 FRng{20261215};
};

// P-256 and P-384 have fields of their own: the edges of their windows too (the
// generator's 4-bit comb: the top digit alone, a run of full digits, the top bit;
// a variable point's signed 5-bit digits: ±16 and ±15 in every position, with
// and without the carry from below, and a carry into the digit past the top).
TEST_F(PublicKeyOracle, OwnFieldMultiplesAgree) {
  const std::pair<THvECType, int> curves[] = {{THvECType::secp256r1, NID_X9_62_prime256v1},
                                              {THvECType::secp384r1, NID_secp384r1}};
  for (const auto& [type, nid] : curves) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    const THvECCryptography curve(type);
    const TBigInteger& n = curve.N();
    const int bits = 8 * curve.Size();
    // The 5-bit digit d in every window below the top bit.
    auto repeated = [&](int d) {
      TBigInteger v;
      for (int i = 0; 5 * (i + 1) < bits; ++i) v = v.Shl_(5).Add(TBigInteger(d));
      return v;
    };
    CheckMultiples(type, nid,
                   {TBigInteger(15), TBigInteger(16), TBigInteger(17), n.Minus(16), TBigInteger(1).Shl_(bits - 1),
                    TBigInteger(1).Shl_(bits - 4).Minus(1), TBigInteger(15).Shl_(bits - 4),
                    n.Shr_(4).Shl_(4), TBigInteger(31), TBigInteger(32), TBigInteger(33), repeated(15),
                    repeated(16), repeated(17), repeated(31), TBigInteger(1).Shl_(bits - 1).Minus(1),
                    n.Shr_(5).Shl_(5)},
                   60);
  }
}

// The fields' operations on the words of their elements, each field code (MULX/ADX
// for P-256 where the processor has it, and the portable one), against BN: values
// at the edges of the words and of p (sums and differences that land on p, 0 and
// just past 2^(64N), products of all-ones words, halves of odd values near p) and
// random ones.
TEST_F(PublicKeyOracle, OwnFieldOperationsAgree) {
  const std::pair<primecurve::TOwnField, THvECType> curves[] = {{primecurve::TOwnField::P256, THvECType::secp256r1},
                                                                {primecurve::TOwnField::P384, THvECType::secp384r1}};
  Owned<BN_CTX> ctx(BN_CTX_new());
  for (const auto& [field, type] : curves) {
    const TBigInteger p = THvECCryptography(type).P();
    const int bits = p.BitCount();
    SCOPED_TRACE(bits);
    const TBigInteger r = TBigInteger(1).Shl_(bits);
    const Owned<BIGNUM> bnP = ToBn(p), rInverse(BN_mod_inverse(nullptr, ToBn(r.Mod_(p)).get(), bnP.get(), ctx.get())),
        halfOfOne(BN_mod_inverse(nullptr, ToBn(TBigInteger(2)).get(), bnP.get(), ctx.get()));
    std::vector<TBigInteger> values = {TBigInteger(0), TBigInteger(1), TBigInteger(2), p.Minus(1), p.Minus(2),
                                       p.Shr_(1), p.Shr_(1).Add(1), r.Mod_(p), r.Minus(p).Minus(1),
                                       TBigInteger(1).Shl_(bits - 1), TBigInteger(1).Shl_(64).Minus(1),
                                       TBigInteger(1).Shl_(bits - 64).Minus(1), p.Minus(TBigInteger(1).Shl_(64))};
    for (int i = 0; i < 6; ++i) values.push_back(TBigInteger(test::RandomBytes(FRng, bits / 8)).Mod_(p));
    for (bool portable : {false, true}) {
      const bool previous = SetCryptoPortable(portable);
      SCOPED_TRACE(primecurve::KernelName(field));
      for (const TBigInteger& a : values) {
        for (const TBigInteger& b : values) {
          SCOPED_TRACE(a.ToString(16) + " " + b.ToString(16));
          const primecurve::TFieldResults ours = primecurve::FieldOperations(field, a, b);
          const Owned<BIGNUM> x = ToBn(a), y = ToBn(b);
          Owned<BIGNUM> product(BN_new()), square(BN_new()), sum(BN_new()), difference(BN_new()), half(BN_new());
          BN_mod_mul(product.get(), x.get(), y.get(), bnP.get(), ctx.get());
          BN_mod_mul(product.get(), product.get(), rInverse.get(), bnP.get(), ctx.get());
          BN_mod_mul(square.get(), x.get(), x.get(), bnP.get(), ctx.get());
          BN_mod_mul(square.get(), square.get(), rInverse.get(), bnP.get(), ctx.get());
          BN_mod_add(sum.get(), x.get(), y.get(), bnP.get(), ctx.get());
          BN_mod_sub(difference.get(), x.get(), y.get(), bnP.get(), ctx.get());
          BN_mod_mul(half.get(), x.get(), halfOfOne.get(), bnP.get(), ctx.get());
          EXPECT_EQ(ours.product, FromBn(product.get()));
          EXPECT_EQ(ours.square, FromBn(square.get()));
          EXPECT_EQ(ours.sum, FromBn(sum.get()));
          EXPECT_EQ(ours.difference, FromBn(difference.get()));
          EXPECT_EQ(ours.half, FromBn(half.get()));
        }
      }
      SetCryptoPortable(previous);
    }
  }
}

// Every entry of the generator's precomputed comb: j·16^i·G for each digit position
// i and digit j, the scalar with j alone at digit i.
TEST_F(PublicKeyOracle, OwnFieldCombEntriesAgree) {
  const std::pair<THvECType, int> curves[] = {{THvECType::secp256r1, NID_X9_62_prime256v1},
                                              {THvECType::secp384r1, NID_secp384r1}};
  for (const auto& [type, nid] : curves) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    const THvECCryptography curve(type);
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
    Owned<BN_CTX> ctx(BN_CTX_new());
    for (int i = 0; i < 2 * curve.Size(); ++i) {
      for (int j = 1; j < 16; ++j) {
        const TBigInteger k = TBigInteger(j).Shl_(4 * i);
        Owned<EC_POINT> product(EC_POINT_new(group.get()));
        ASSERT_EQ(EC_POINT_mul(group.get(), product.get(), ToBn(k).get(), nullptr, nullptr, ctx.get()), 1);
        Owned<BIGNUM> x(BN_new()), y(BN_new());
        EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), y.get(), ctx.get());
        THvECPoint ours;
        curve.MulPoint(curve.G(), k, ours);
        ASSERT_EQ(ours.X, FromBn(x.get())) << "digit " << j << " at " << i;
        ASSERT_EQ(ours.Y, FromBn(y.get())) << "digit " << j << " at " << i;
      }
    }
  }
}

// The other prime curves TLS and SSH offer go through the fixed-width ladder.
TEST_F(PublicKeyOracle, LadderCurveMultiplesAgree) {
  const std::pair<THvECType, int> curves[] = {{THvECType::secp521r1, NID_secp521r1},
                                              {THvECType::secp256k1, NID_secp256k1},
                                              {THvECType::secp224r1, NID_secp224r1}};
  for (const auto& [type, nid] : curves) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    CheckMultiples(type, nid, {}, 6);
  }
}

// The public point OpenSSL encodes for a key (04 ‖ X ‖ Y).
Bytes TheirPublicPoint(EVP_PKEY* key) {
  Bytes point(1 + 2 * 66);
  size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(), &length);
  point.resize(length);
  return point;
}

// ECDH secrets, public keys and ECDSA signatures both ways on keys OpenSSL made.
TEST_F(PublicKeyOracle, OwnFieldKeyAgreementAndSignaturesBothWays) {
  for (const char* curve : {"P-256", "P-384"}) {
    SCOPED_TRACE(curve);
    for (int round = 0; round < 12; ++round) {
      Owned<EVP_PKEY> theirA(EVP_EC_gen(curve)), theirB(EVP_EC_gen(curve));
      THvKey a, b;
      Import(theirA.get(), AA::aaEC, a);
      Import(theirB.get(), AA::aaEC, b);
      EXPECT_EQ(a.ECData().ECCryptography->EncodePointToOctetString(a.ECData().PublicPoint),
                TheirPublicPoint(theirA.get()));
      Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(theirA.get(), nullptr));
      EVP_PKEY_derive_init(ctx.get());
      EVP_PKEY_derive_set_peer(ctx.get(), theirB.get());
      Bytes secret(66);
      size_t length = secret.size();
      ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &length), 1);
      secret.resize(length);
      EXPECT_EQ(a.DeriveECSharedSecret(b.ECData().PublicPoint), secret);
      EXPECT_EQ(b.DeriveECSharedSecret(a.ECData().PublicPoint), secret);

      const Bytes hash = RandomHash();
      EXPECT_TRUE(TheirVerify(theirA.get(), hash, a.SignHash(hash, HA::haSHA2_256, PM::pmPKCS1), false));
      Bytes theirs = TheirSign(theirA.get(), hash, false);
      EXPECT_TRUE(a.VerifyHashSign(hash, theirs, HA::haSHA2_256, PM::pmPKCS1));
      EXPECT_FALSE(b.VerifyHashSign(hash, theirs, HA::haSHA2_256, PM::pmPKCS1));
      theirs[theirs.size() - 3] ^= 0x10;
      EXPECT_FALSE(a.VerifyHashSign(hash, theirs, HA::haSHA2_256, PM::pmPKCS1));
    }
  }
}

// Digests that are 0 modulo the order (0 itself and n) make u1 = 0 in the check:
// the sum is u2·Q alone.
TEST_F(PublicKeyOracle, EcdsaDigestsOfZeroResidue) {
  Owned<EVP_PKEY> theirs(EVP_EC_gen("P-256"));
  THvKey ours;
  Import(theirs.get(), AA::aaEC, ours);
  const Bytes n = ours.ECData().ECCryptography->N().GetBytes(32);
  for (const Bytes& hash : {Bytes(32, 0), n}) {
    EXPECT_TRUE(ours.VerifyHashSign(hash, TheirSign(theirs.get(), hash, false), HA::haSHA2_256, PM::pmPKCS1));
    EXPECT_TRUE(TheirVerify(theirs.get(), hash, ours.SignHash(hash, HA::haSHA2_256, PM::pmPKCS1), false));
  }
}

// PKCS #1 v1.5 is deterministic: our signature is OpenSSL's, byte for byte, and
// each side verifies the other's; a changed digest fails.
TEST_F(PublicKeyOracle, RsaSignaturesBothWays) {
  for (int bits : {1024, 2048, 2048, 3072}) {
    SCOPED_TRACE(bits);
    Owned<EVP_PKEY> theirs(EVP_RSA_gen(static_cast<unsigned>(bits)));
    THvKey ours;
    Import(theirs.get(), AA::aaRSA, ours);
    for (int i = 0; i < 4; ++i) {
      Bytes hash = RandomHash();
      const Bytes signature = ours.SignHash(hash, HA::haSHA2_256, PM::pmPKCS1);
      EXPECT_EQ(signature, TheirSign(theirs.get(), hash, true));
      EXPECT_TRUE(TheirVerify(theirs.get(), hash, signature, true));
      EXPECT_TRUE(ours.VerifyHashSign(hash, signature, HA::haSHA2_256, PM::pmPKCS1));
      hash[0] ^= 1;
      EXPECT_FALSE(ours.VerifyHashSign(hash, signature, HA::haSHA2_256, PM::pmPKCS1));
    }
  }
}

// Primes of unequal lengths, of an odd count of 32-bit limbs, and of exactly 16
// 64-bit words; forty signatures with one key, so the blinding pair is squared
// many times and drawn afresh.
TEST_F(PublicKeyOracle, RsaSignaturesWithUnevenPrimes) {
  for (const auto& [pBits, qBits] : {std::pair{1024, 1024}, {1000, 1048}, {1056, 992}, {1504, 1568}, {520, 1528}}) {
    SCOPED_TRACE(std::to_string(pBits) + "+" + std::to_string(qBits));
    Owned<EVP_PKEY> theirs = RsaKeyOfPrimes(pBits, qBits);
    ASSERT_TRUE(theirs);
    THvKey ours;
    Import(theirs.get(), AA::aaRSA, ours);
    const int signatures = pBits == 1024 ? 40 : 3;
    for (int i = 0; i < signatures; ++i) {
      const Bytes hash = RandomHash();
      const Bytes signature = ours.SignHash(hash, HA::haSHA2_256, PM::pmPKCS1);
      EXPECT_EQ(signature, TheirSign(theirs.get(), hash, true));
      EXPECT_TRUE(ours.VerifyHashSign(hash, TheirSign(theirs.get(), hash, true), HA::haSHA2_256, PM::pmPKCS1));
    }
  }
}

}  // namespace
}  // namespace tarnell
