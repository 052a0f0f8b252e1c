// Elliptic curves over prime fields GF(p) and binary fields GF(2^m): point
// arithmetic (Jacobian coordinates on prime curves, López–Dahab on binary
// curves with a = 0 or 1, affine otherwise), scalar multiplication by a
// width-5 NAF, the on-curve test and the SEC 1 octet-string form of points;
// the table of the SEC 2 named curves. TPrimeSieve: a bit table of small odd
// primes for DSA parameter generation.
//
// MulPoint's work depends on the scalar (a width-5 NAF); secret scalars go
// through MulPointSecret, whose sequence of point operations does not. P-256
// and P-384 (by their parameters, whatever the ECType) have fields of their own
// and a fixed-window multiplication that serves both (TdsQuarnPrimeCurve).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/KdStrings.h"
#include "crypto/HvBigInteger.h"
#include "crypto/TdsQuarnPrimeCurve.h"

namespace tarnell {

enum class THvECType : uint8_t {
  secp160r1,
  secp160r2,
  secp160k1,
  secp192r1,
  secp192k1,
  secp224r1,
  secp224k1,
  secp256r1,
  secp256k1,
  secp384r1,
  secp521r1,
  sect163r1,
  sect163r2,
  sect163k1,
  sect193r1,
  sect193r2,
  sect233r1,
  sect233k1,
  sect239k1,
  sect283r1,
  sect283k1,
  sect409r1,
  sect409k1,
  sect571r1,
  sect571k1
};
inline constexpr int kECTypeCount = 25;

// One row of the curve table; numbers are hexadecimal texts. For a binary curve
// p is the reduction polynomial (bit i for the term x^i).
struct THvECParameters {
  THvECType ECType;
  int Size;  // bytes of a field element
  std::string_view p, a, b, Gx, Gy, n;
  std::string_view OID;
  bool IsGF2m;
};

const THvECParameters& ECParameters(THvECType type);
// The curve of an OID (seUnknownEllipticCurveId when none) and back.
THvECType OidToECType(std::string_view oid);
std::string_view ECTypeToOid(THvECType type);

// Projective coordinates; affine points have Z = 1, the point at infinity is all zero.
struct THvECPoint {
  TBigInteger X, Y, Z;
  bool IsInfinity() const { return Z.IsZero(); }
};

class THvECCryptography {
 public:
  // Empty: filled later through Assign or explicit parameters (SetParameters).
  THvECCryptography() = default;
  explicit THvECCryptography(const THvECParameters& params);
  explicit THvECCryptography(THvECType type) : THvECCryptography(ECParameters(type)) {}
  THvECCryptography(const THvECCryptography&) = delete;
  THvECCryptography& operator=(const THvECCryptography&) = delete;

  // Explicit domain parameters (ECType stays secp160r1).
  void SetParameters(bool isGF2m, int size, const TBigInteger& p, const TBigInteger& a, const TBigInteger& b,
                     const THvECPoint& g, const TBigInteger& n);
  void Assign(const THvECCryptography* other);
  bool Equals(const THvECCryptography& other) const;

  THvECType ECType() const { return FECType; }
  int Size() const { return FSize; }
  bool IsGF2m() const { return FIsGF2m; }
  const TBigInteger& P() const { return FModP; }
  const TBigInteger& A() const { return FA; }
  const TBigInteger& B() const { return FB; }
  const TBigInteger& N() const { return FN; }
  const THvECPoint& G() const { return FG; }

  // For an affine point.
  bool IsPointBelongTo(const THvECPoint& point) const;
  // k·P in affine form; P must be affine (seInvalidInputArgs), a result at
  // infinity raises sePointInfinitive.
  void MulPoint(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const;
  // k·P for a secret k (a private key, a nonce): on prime curves a Montgomery
  // ladder over a scalar of fixed length (k mod n plus n or 2n), one addition
  // and one doubling per bit whatever the bits are (P-256 and P-384: their own
  // fixed window); binary curves use MulPoint.
  void MulPointSecret(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const;
  // u1·G + u2·P for public scalars (a signature check) and an affine P, affine
  // (sePointInfinitive when the sum is the point at infinity).
  void MulAddPoint(const TBigInteger& u1, const THvECPoint& p, const TBigInteger& u2, THvECPoint& res) const;
  // SEC 1 uncompressed form only: 04 ‖ X ‖ Y, or 00 for infinity.
  void DecodePointFromOctetString(const Bytes& buf, int offset, int count, THvECPoint& point) const;
  Bytes EncodePointToOctetString(const THvECPoint& p) const;

 private:
  void Init();
  void Invert(THvECPoint& p) const;
  void AddPoints(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const;
  void DblPoint(const THvECPoint& p, THvECPoint& r) const;
  void ToAffine(THvECPoint& p) const;
  void MulPointOwnField(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const;

  // Prime field.
  TBigInteger MulP(const TBigInteger& a, const TBigInteger& b) const { return a.ModMul(b, FModP); }
  TBigInteger SubP(const TBigInteger& a, const TBigInteger& b) const { return a.Minus(b).Mod_(FModP); }
  TBigInteger AddP(const TBigInteger& a, const TBigInteger& b) const { return a.Add(b).Mod_(FModP); }
  void JacobianAdd(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const;
  void JacobianDouble(const THvECPoint& p, THvECPoint& r) const;
  // Binary field.
  TBigInteger MulB(const TBigInteger& a, const TBigInteger& b) const { return a.ModMul_GF2m(b, FModP); }
  TBigInteger SqrB(const TBigInteger& a) const { return a.ModSqr_GF2m(FModP); }
  void LopezDahabAdd(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const;
  void LopezDahabDouble(const THvECPoint& p, THvECPoint& r) const;
  void AffineAddB(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const;

  bool FIsGF2m = false;
  bool FLopezDahab = false;
  primecurve::TOwnField FOwnField = primecurve::TOwnField::None;
  THvECType FECType = THvECType::secp160r1;
  int FSize = 0;
  TBigInteger FModP, FA, FB, FN;
  THvECPoint FG;
};

class TPrimeSieve {
 public:
  explicit TPrimeSieve(int maxValue);
  // 2 plus the zero bits of the table (one more than the primes it yields).
  int AvailablePrimes() const;
  // The smallest prime above `value`; 0 when the table ends first.
  int GetNextPrime(int value) const;

 private:
  bool Composite(int index) const { return (FTable[static_cast<size_t>(index) / 32] >> (index % 32)) & 1; }
  std::vector<uint32_t> FTable;
};

}  // namespace tarnell
