/*
 * Creates, loads, compares, fingerprints and uses RSA, DSA and elliptic-curve keys. The public
 * calls check that the key is ready, take FLock and branch on FAlgorithm to the private methods,
 * which count on the lock being held. Some of those call SizeInBytes or IsPrivate, which lock
 * again, so FLock has to be re-entrant. Loading and generating start with Clear and set FReady
 * last. RSA signing and decryption both end in RSAPrivate, which shares the cached blinding pair
 * between calls.
 */
#include "crypto/TdsQuarnKey.h"

#include "core/MemUtils.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdRandom.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsASN1Compiler.h"

namespace tarnell {

// The blinding pair of RSA private operations: A = r^e and AInverse = r⁻¹ mod n.
struct TRSABlinding {
  // The input is multiplied by A before the exponentiation and the result by AInverse after it:
  // (c·r^e)^d·r⁻¹ = c^d mod n. The two must change together, or the factor r no longer cancels.
  TBigInteger A, AInverse;
  int Uses = 0;
};

namespace {

// Uses of one blinding pair, squared in between, before a fresh r is drawn.
constexpr int kBlindingUses = 32;

using AA = THvAsymmetricAlgorithm;
using HA = THvHashAlgorithm;

std::unique_ptr<TBigInteger> Own(const TBigInteger& v) { return std::make_unique<TBigInteger>(v); }
// Null stays null, so a copy of a public key has no private part either.
std::unique_ptr<TBigInteger> Copy(const std::unique_ptr<TBigInteger>& v) { return v ? Own(*v) : nullptr; }
// Two absent numbers count as equal, an absent and a present one do not.
bool Same(const std::unique_ptr<TBigInteger>& a, const std::unique_ptr<TBigInteger>& b) {
  return (!a && !b) || (a && b && *a == *b);
}

// Signing and decryption raise through this too, when a block or number does not fit the key.
[[noreturn]] void RaiseEncrypting(std::string_view reason) {
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seErrorEncryptingData), {reason},
                            THvErrorCode::seErrorEncryptingData);
}

Bytes Concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

Bytes Digest(HA hash, const Bytes& data) { return CipherFactory::CreateHash(hash)->ComputeHash(data); }

// k⁻¹ modulo a prime q as k^(q-2): the fixed-time exponentiation, for a secret
// k (a nonce), where the extended Euclid's steps would follow its bits. A key
// whose q is not prime (k^(q-2) is then no inverse) takes the Euclid's.
TBigInteger SecretInverse(const TBigInteger& k, const TBigInteger& q) {
  // For a prime q, k·k^(q-2) = k^(q-1) = 1. With q = 7 and k = 3: 3^5 = 243 = 5 mod 7, and 3·5 =
  // 15 = 1 mod 7.
  const TBigInteger inverse = k.ModPow(q.Minus(2), q);
  return k.ModMul(inverse, q) == TBigInteger(1) ? inverse : k.ModInverse(q);
}

// A uniform number in [1, n - 1] by rejection sampling.
TBigInteger RandomBelow(const TBigInteger& n, THvRandom& random) {
  // Just enough octets for n, with the surplus top bits masked off. For a 521-bit n that is 66
  // octets and a mask of 0x01 on the first, so at least about half of the draws fall below n.
  const int bits = n.BitCount();
  Bytes buffer(static_cast<size_t>((bits + 7) / 8));
  for (;;) {
    random.Random(buffer.data(), static_cast<ptrdiff_t>(buffer.size()));
    if (bits % 8 != 0) buffer[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    TBigInteger v(buffer);
    // The value may become a private key or a blinding factor, so its octets are not left in freed
    // memory.
    SecureZero(buffer.data(), buffer.size());
    // Values from n up are drawn again, not reduced, which would favour small results. With n = 5
    // the three bits give 0 to 7; reducing 5, 6 and 7 would make 0, 1 and 2 twice as likely.
    if (!v.IsZero() && v.Less(n)) return v;
  }
}

// The DigestInfo prefix of a PKCS #1 v1.5 signature.
Bytes DigestInfoPrefix(HA hash) {
  const char* hex;
  switch (hash) {
    // With no hash named, the caller's data goes into the padding as it is, without an algorithm
    // identifier.
    case HA::haNone: return {};
    case HA::haMD2: hex = "3020300c06082a864886f70d020205000410"; break;
    case HA::haMD4: hex = "3020300c06082a864886f70d020405000410"; break;
    case HA::haMD5: hex = "3020300c06082a864886f70d020505000410"; break;
    case HA::haSHA1: hex = "3021300906052b0e03021a05000414"; break;
    case HA::haSHA2_224: hex = "302d300d06096086480165030402040500041c"; break;
    case HA::haSHA2_256: hex = "3031300d060960864801650304020105000420"; break;
    case HA::haSHA2_384: hex = "3041300d060960864801650304020205000430"; break;
    case HA::haSHA2_512: hex = "3051300d060960864801650304020305000440"; break;
    default: RaiseHvError(THvErrorCode::seInvalidHashAlgorithm);
  }
  const std::string_view text(hex);
  Bytes out(text.size() / 2);
  HexToBytes(text, out.data(), out.size());
  return out;
}

// Hashes without a case of their own, haNone included, use HMAC-SHA-256. The choice decides which
// nonce is derived, not whether the signature verifies, so a verifier need not know it.
THvHMACAlgorithm NonceMac(HA hash) {
  switch (hash) {
    case HA::haSHA1: return THvHMACAlgorithm::hmacSHA1;
    case HA::haSHA2_224: return THvHMACAlgorithm::hmacSHA2_224;
    case HA::haSHA2_384: return THvHMACAlgorithm::hmacSHA2_384;
    case HA::haSHA2_512: return THvHMACAlgorithm::hmacSHA2_512;
    default: return THvHMACAlgorithm::hmacSHA2_256;
  }
}

// The leftmost bits of a hash as an integer, as many as the order has.
TBigInteger Bits2Int(const Bytes& data, const TBigInteger& q) {
  TBigInteger v(data);
  // The excess is counted from the octets, so leading zero bits count as well. A 32-octet hash
  // with a 160-bit order is shifted right by 96; a 20-octet hash with a 256-bit order is used
  // whole. The result can still be q or more, so callers reduce it or test it.
  const int excess = static_cast<int>(data.size()) * 8 - q.BitCount();
  return excess > 0 ? v.Shr_(excess) : v;
}

// The nonce of RFC 6979 section 3.2 for private value x, order q and hash h1;
// `attempt` > 0 gives the later candidates (after an r or s of zero).
TBigInteger DeterministicNonce(const TBigInteger& x, const TBigInteger& q, const Bytes& h1, HA hash, int attempt) {
  const int rlen = (q.BitCount() + 7) / 8;
  // Both inputs take a fixed rlen octets, leading zeros included; another width would give other
  // nonces than RFC 6979.
  Bytes xOctets = x.GetBytes(rlen);
  const Bytes hOctets = Bits2Int(h1, q).Mod_(q).GetBytes(rlen);
  const THvHMACAlgorithm mac = NonceMac(hash);
  const size_t hlen = CipherFactory::GetHMACSize(mac);
  Bytes v(hlen, 0x01), k(hlen, 0x00);
  auto hmac = [&](const Bytes& key, const Bytes& data) { return CipherFactory::CreateHMAC(mac, key)->ComputeHash(data); };
  const Bytes zero{0x00}, one{0x01};
  // Key and hash both feed the HMAC state, so the same message under the same key repeats its
  // nonce, while another message gets a different one. Two messages sharing a nonce would reveal
  // the private key.
  k = hmac(k, Concat({&v, &zero, &xOctets, &hOctets}));
  v = hmac(k, v);
  k = hmac(k, Concat({&v, &one, &xOctets, &hOctets}));
  v = hmac(k, v);
  SecureZero(xOctets.data(), xOctets.size());
  // `found` counts the usable candidates. Each call replays the sequence from its start, so
  // attempt 1 passes over the first usable candidate and returns the second.
  for (int found = 0;;) {
    Bytes t;
    // An order longer than the MAC needs several rounds: for 521 bits and HMAC-SHA-512, rlen is
    // 66, two rounds give 128 octets, and these are cut to 66. Bits2Int then drops the 7 surplus
    // bits.
    while (t.size() < static_cast<size_t>(rlen)) {
      v = hmac(k, v);
      t.insert(t.end(), v.begin(), v.end());
    }
    t.resize(static_cast<size_t>(rlen));
    const TBigInteger candidate = Bits2Int(t, q);
    SecureZero(t.data(), t.size());
    // A candidate outside [1, q - 1] is skipped, not reduced, because a biased nonce gives away
    // bits of the private key. The `&&` chain raises `found` just for candidates in range.
    if (!candidate.IsZero() && candidate.Less(q) && found++ == attempt) return candidate;
    k = hmac(k, Concat({&v, &zero}));
    v = hmac(k, v);
  }
}

}  // namespace

// Hashes the seed followed by a counter and joins the digests until `length` is reached. 223
// octets with SHA-256 take seven digests, 224 octets, of which the last one is dropped.
Bytes MGF1(const Bytes& seed, size_t length, HA hash) {
  auto digest = CipherFactory::CreateHash(hash);
  Bytes out;
  Bytes block = seed;
  block.resize(seed.size() + 4);
  for (uint32_t counter = 0; out.size() < length; ++counter) {
    // The counter is written big-endian into the four octets reserved behind the seed, so the
    // block is reused from round to round.
    for (int i = 0; i < 4; ++i) block[seed.size() + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    const Bytes part = digest->ComputeHash(block);
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(length);
  return out;
}

Bytes EncodeDSSSignature(const TBigInteger& r, const TBigInteger& s) {
  THvASN1Compiler c;
  c.Parse(R"(SEQ {"R" INT, "S" INT})");
  c.ValueByName("R").SetAsBigInteger(r.GetBytes());
  c.ValueByName("S").SetAsBigInteger(s.GetBytes());
  return c.Build();
}

void DecodeDSSSignature(const Bytes& der, TBigInteger& r, TBigInteger& s) {
  THvASN1Compiler c;
  bool matched = false;
  // A parser error and a mismatch end in the same seWrongDataFormat below; r and s are still
  // untouched at that point.
  try {
    matched = c.Parse(R"(SEQ {"R" INT, "S" INT})", der);
  } catch (const EHvError&) {
  }
  // Exactly one DER element, nothing after it.
  if (!matched || c.Root().GetOffset() + c.Root().Size() != static_cast<int64_t>(der.size()))
    RaiseHvError(THvErrorCode::seWrongDataFormat);
  r = TBigInteger(c.ValueByName("R").AsBigInteger());
  s = TBigInteger(c.ValueByName("S").AsBigInteger());
  // The top bit of the first content octet is the sign of a DER INTEGER; a positive 128 is written
  // 00 80. By now r and s are already assigned, so a caller that catches the error must not use
  // them.
  if ((c.ValueByName("R").AsBytes()[0] & 0x80) != 0 || (c.ValueByName("S").AsBytes()[0] & 0x80) != 0)
    RaiseHvError(THvErrorCode::seWrongDataFormat);  // negative
}

// ---- life ---------------------------------------------------------------------

THvKey::THvKey() = default;
// TRSABlinding is a complete type only here, which the code that frees FBlinding needs.
THvKey::~THvKey() = default;

bool THvKey::Ready() const {
  std::lock_guard lock(FLock);
  return FReady;
}

// The caller holds FLock. The blinding pair must go with the key, since it fits one modulus and
// exponent; kept, it would spoil the next key's private operations. FAlgorithm and the PSS and
// OAEP parameters stay as they are.
void THvKey::Clear() {
  FBlinding.reset();
  FDSAData = THvDSAData{};
  FRSAData = THvRSAData{};
  FECData = THvECData{};
  FReady = false;
}

// Setting false wipes the key; setting true succeeds just when the key is ready already.
void THvKey::SetReady(bool value) {
  std::lock_guard lock(FLock);
  if (value == FReady) return;
  if (value) RaiseHvError(THvErrorCode::seStorageNoSet);  // no storage to load from
  Clear();
}

void THvKey::CheckReady() const {
  if (!Ready()) RaiseHvError(THvErrorCode::seKeyNotReady);
}

// The length of the modulus p for DSA, of n for RSA (2048 bits give 256) and the curve's own size
// for EC; 0 when no key is loaded.
int THvKey::SizeInBytes() const {
  // The RSA methods come here with FLock already held by the same thread.
  std::lock_guard lock(FLock);
  if (!FReady) return 0;
  switch (FAlgorithm) {
    case AA::aaDSA: return (FDSAData.P->BitCount() + 7) / 8;
    case AA::aaRSA: return (FRSAData.PublicModulus->BitCount() + 7) / 8;
    default: return FECData.ECCryptography->Size();
  }
}

bool THvKey::IsPrivate() const {
  std::lock_guard lock(FLock);
  if (!FReady) return false;
  switch (FAlgorithm) {
    case AA::aaDSA: return FDSAData.X != nullptr;
    case AA::aaRSA: return FRSAData.D != nullptr;
    default: return FECData.PrivateKoef != nullptr;
  }
}

void THvKey::Assign(const THvKey& source) {
  // Assigning a key to itself would otherwise clear it before the copy.
  if (&source == this) return;
  // Taking both locks in one step avoids a deadlock when two threads assign two keys to each
  // other.
  std::scoped_lock lock(FLock, source.FLock);
  Clear();
  FAlgorithm = source.FAlgorithm;
  const THvDSAData& d = source.FDSAData;
  // The values are matched by position, so their order here must follow the members of THvDSAData;
  // the same holds for THvRSAData below.
  FDSAData = THvDSAData{Copy(d.X), Copy(d.G), Copy(d.P), Copy(d.Q), Copy(d.Y)};
  const THvRSAData& r = source.FRSAData;
  FRSAData = THvRSAData{Copy(r.D),  Copy(r.P),  Copy(r.Q),  Copy(r.Qinv), Copy(r.DP),
                        Copy(r.DQ), Copy(r.PublicExponent), Copy(r.PublicModulus)};
  if (source.FECData.ECCryptography) {
    FECData.ECCryptography = std::make_unique<THvECCryptography>();
    FECData.ECCryptography->Assign(source.FECData.ECCryptography.get());
  }
  FECData.PrivateKoef = Copy(source.FECData.PrivateKoef);
  FECData.PublicPoint = source.FECData.PublicPoint;
  FPSSParams.Assign(&source.FPSSParams);
  FOAEPParams.Assign(&source.FOAEPParams);
  // A source that is not ready gives a key that is not ready. The blinding pair is not copied;
  // this key draws its own at its next private operation.
  FReady = source.FReady;
}

// ---- generation ------------------------------------------------------------------

void THvKey::Generate(AA algorithm, int bitCount, THvRandom* random) {
  if (algorithm == AA::aaEC) RaiseHvError(THvErrorCode::seUseGenerateECMethod);
  // 2048 passes, while 1000 is refused, as are zero and negative counts.
  if (bitCount <= 0 || bitCount % 128 != 0) RaiseHvError(THvErrorCode::seBitCountMultiple);
  THvRandom& rand = random ? *random : GlobalRandom();
  std::lock_guard lock(FLock);
  // If generation throws after this, the key is left not ready instead of keeping its old value.
  Clear();
  if (algorithm == AA::aaRSA) GenerateRSA(bitCount, rand);
  else GenerateDSA(bitCount, rand);
}

void THvKey::GenerateRSA(int bitCount, THvRandom& random) {
  const TBigInteger e(65537);
  const TBigInteger one(1);
  for (;;) {
    const TBigInteger p = TBigInteger::GenPseudoPrime(bitCount / 2, 64, random);
    const TBigInteger q = TBigInteger::GenPseudoPrime(bitCount / 2, 64, random);
    const TBigInteger phi = p.Minus(one).Mul(q.Minus(one));
    // The private exponent is the inverse of e modulo phi, which exists just when the two share no
    // factor.
    if (p == q || !p.gcd(q).Equal(one) || !e.gcd(phi).Equal(one)) continue;
    const TBigInteger n = p.Mul(q);
    // The product of two 1024-bit primes can have 2047 bits; such a pair is thrown away.
    if (n.BitCount() != bitCount) continue;  // the modulus has the size asked for
    FRSAData.PublicExponent = Own(e);
    FRSAData.PublicModulus = Own(n);
    FRSAData.D = Own(e.ModInverse(phi));
    FRSAData.P = Own(p);
    FRSAData.Q = Own(q);
    // q⁻¹ mod p, not p⁻¹ mod q: the recombination in RSAPrivate relies on this direction.
    FRSAData.Qinv = Own(q.ModInverse(p));
    break;
  }
  // Needs D, P, Q and Qinv in place and derives DP and DQ from them.
  CompleteRSAData();
  FAlgorithm = AA::aaRSA;
  FReady = true;
}

void THvKey::GenerateDSA(int bitCount, THvRandom& random) {
  // Domain parameters: q of 160 bits, p = 1 (mod 2q) of bitCount bits, found by
  // sieving candidates with the primes below 16000 before the probabilistic test.
  const TPrimeSieve sieve(16000);
  std::vector<uint32_t> primes;
  // The list starts after 2, as candidates are 1 mod 2q and so odd.
  for (int prime = 2; (prime = sieve.GetNextPrime(prime)) != 0;) primes.push_back(static_cast<uint32_t>(prime));
  const TBigInteger one(1);
  const TBigInteger q = TBigInteger::GenPseudoPrime(160, 50, random);
  const TBigInteger q2 = q.Shl_(1);
  std::vector<uint64_t> step(primes.size()), residue(primes.size());
  // Moving from one candidate to the next adds 2q, so its residue modulo each small prime grows by
  // this fixed step and needs no long division. For prime 7, residue 5 and step 3, the residues
  // run 5, 1, 4, 0, and the fourth candidate is dropped.
  for (size_t i = 0; i < primes.size(); ++i) step[i] = q2.Mod_(TBigInteger(int64_t{primes[i]})).LongValue();
  TBigInteger p;
  for (bool found = false; !found;) {
    TBigInteger x;
    x.GenRandomBits(bitCount, random);
    x.SetBit(bitCount - 1);
    // Rounds x down to a multiple of 2q and adds 1, so that q divides p0 - 1. The rounding can
    // lose the top bit, which the next line checks.
    const TBigInteger p0 = x.Minus(x.Mod_(q2)).Add(one);
    if (p0.BitCount() < bitCount) continue;
    for (size_t i = 0; i < primes.size(); ++i) residue[i] = p0.Mod_(TBigInteger(int64_t{primes[i]})).LongValue();
    for (uint32_t i = 0; i < (1u << 24) && !found; ++i) {
      bool composite = false;
      for (size_t s = 0; s < primes.size(); ++s) {
        // One subtraction is enough, since residue and step are each below the prime and their sum
        // is below twice the prime.
        if (residue[s] >= primes[s]) residue[s] -= primes[s];
        // The loop goes on after a hit, because the remaining residues must still advance to the
        // next candidate.
        if (residue[s] == 0) composite = true;
        residue[s] += step[s];
      }
      if (composite) continue;
      const TBigInteger candidate = p0.Add(q2.Mul(TBigInteger(int64_t{i})));
      // Past the wanted size, the inner loop ends and a new starting point is drawn.
      if (candidate.BitCount() > bitCount) break;
      if (candidate.IsProbablePrime(50)) {
        p = candidate;
        found = true;
      }
    }
  }
  const TBigInteger e = p.Minus(one).Div_(q);
  TBigInteger g;
  do {
    TBigInteger h;
    h.GenRandomBits(p.BitCount(), random);
    // h^((p-1)/q) has an order that divides q, so any result above 1 generates the subgroup of
    // order q. With p = 23 and q = 11 the exponent is 2: h = 5 gives 2, which is kept, and h = 22
    // gives 1, which is drawn again.
    g = h.Mod_(p).ModPow(e, p);
  } while (g.LessOrEqual(one));
  const TBigInteger x = RandomBelow(q, random);
  FDSAData.P = Own(p);
  FDSAData.Q = Own(q);
  FDSAData.G = Own(g);
  FDSAData.X = Own(x);
  FDSAData.Y = Own(g.ModPow(x, p));
  FAlgorithm = AA::aaDSA;
  FReady = true;
}

void THvKey::GenerateEC(THvECType type, THvRandom* random) {
  THvRandom& rand = random ? *random : GlobalRandom();
  std::lock_guard lock(FLock);
  Clear();
  FECData.ECCryptography = std::make_unique<THvECCryptography>(type);
  const THvECCryptography& curve = *FECData.ECCryptography;
  const TBigInteger d = RandomBelow(curve.N(), rand);  // uniform in [1, n - 1]
  // The public point is d·G. MulPointSecret is the call used wherever the scalar is secret, in
  // signing and key agreement too.
  curve.MulPointSecret(curve.G(), d, FECData.PublicPoint);
  FECData.PrivateKoef = Own(d);
  FAlgorithm = AA::aaEC;
  FReady = true;
}

void THvKey::TakeRSAData(THvRSAData data) {
  // RSAPrivate dereferences the CRT values without testing them, so a private key must bring the
  // whole set. Without D the data is a public key and may lack them.
  const bool incompletePrivate = data.D && (!data.P || !data.Q || !data.Qinv || !data.DP || !data.DQ);
  // Tested before Clear, so refused data leaves the present key in place.
  if (!data.PublicModulus || !data.PublicExponent || incompletePrivate) RaiseHvError(THvErrorCode::seBrokenKey);
  std::lock_guard lock(FLock);
  Clear();
  FRSAData = std::move(data);
  FAlgorithm = AA::aaRSA;
  FReady = true;
}

void THvKey::CompleteRSAData() {
  THvRSAData& r = FRSAData;
  if (!r.D) return;
  if (!r.P || !r.Q || !r.Qinv) RaiseHvError(THvErrorCode::seBrokenKey);
  const TBigInteger one(1);
  // Accepts either direction of the inverse and swaps the primes for the other one. P = 5, Q = 11
  // and Qinv = 9 fail the first test (99 mod 5 = 4) but pass the second (45 mod 11 = 1), so P
  // becomes 11 and Q becomes 5.
  if (!r.Qinv->Mul(*r.Q).Mod_(*r.P).Equal(one)) {
    if (!r.Qinv->Mul(*r.P).Mod_(*r.Q).Equal(one)) RaiseHvError(THvErrorCode::seBrokenKey);
    std::swap(r.P, r.Q);
  }
  // Each exponent belongs to its prime, so both are computed after a possible swap.
  r.DP = Own(r.D->Mod_(r.P->Minus(one)));
  r.DQ = Own(r.D->Mod_(r.Q->Minus(one)));
}

// ---- comparison and fingerprints ----------------------------------------------------

bool THvKey::Equals(const THvKey& other) const {
  // A key that is not ready raises an error here instead of comparing as unequal.
  CheckReady();
  other.CheckReady();
  std::scoped_lock lock(FLock, other.FLock);
  if (FAlgorithm != other.FAlgorithm) return false;
  // Private parts count just when both keys have them, so a private key equals its own public key.
  const bool both = IsPrivate() && other.IsPrivate();
  switch (FAlgorithm) {
    case AA::aaDSA: {
      const THvDSAData &a = FDSAData, &b = other.FDSAData;
      return Same(a.G, b.G) && Same(a.P, b.P) && Same(a.Q, b.Q) && Same(a.Y, b.Y) && (!both || Same(a.X, b.X));
    }
    case AA::aaRSA: {
      const THvRSAData &a = FRSAData, &b = other.FRSAData;
      // DP and DQ are left out, as CompleteRSAData derives them from D, P and Q.
      return Same(a.PublicExponent, b.PublicExponent) && Same(a.PublicModulus, b.PublicModulus) &&
             (!both || (Same(a.D, b.D) && Same(a.P, b.P) && Same(a.Q, b.Q) && Same(a.Qinv, b.Qinv)));
    }
    default: {
      const THvECData &a = FECData, &b = other.FECData;
      return a.ECCryptography->Equals(*b.ECCryptography) && a.PublicPoint.X == b.PublicPoint.X &&
             a.PublicPoint.Y == b.PublicPoint.Y && a.PublicPoint.Z == b.PublicPoint.Z &&
             (!both || Same(a.PrivateKoef, b.PrivateKoef));
    }
  }
}

// Writes public values alone, so a private key and its public key share one blob and one
// fingerprint. The order of the fields is fixed by the SSH format: p, q, g, y for DSA, and e
// before n for RSA.
Bytes THvKey::GetSSHBlob() const {
  CheckReady();
  std::lock_guard lock(FLock);
  TSSH2DataStream blob;
  switch (FAlgorithm) {
    case AA::aaDSA:
      blob.WriteAStr(u"ssh-dss");
      for (const auto* v : {&FDSAData.P, &FDSAData.Q, &FDSAData.G, &FDSAData.Y}) blob.Write(**v);
      break;
    case AA::aaRSA:
      blob.WriteAStr(u"ssh-rsa");
      blob.Write(*FRSAData.PublicExponent);
      blob.Write(*FRSAData.PublicModulus);
      break;
    default: {
      const THvECCryptography& curve = *FECData.ECCryptography;
      const char16_t* name = curve.Equals(THvECCryptography(THvECType::secp256r1))   ? u"nistp256"
                             : curve.Equals(THvECCryptography(THvECType::secp384r1)) ? u"nistp384"
                             : curve.Equals(THvECCryptography(THvECType::secp521r1)) ? u"nistp521"
                                                                                     : nullptr;
      // A curve other than these three has no name here, so its key has neither blob nor
      // fingerprint.
      if (name == nullptr) RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
      blob.WriteAStr(u"ecdsa-sha2-" + WideString(name));
      blob.WriteAStr(name);
      blob.WriteAsString(curve.EncodePointToOctetString(FECData.PublicPoint));
    }
  }
  return blob.ToByteArray();
}

Bytes THvKey::GetFingerprint(HA hash) const { return Digest(hash, GetSSHBlob()); }

std::string THvKey::GetFingerprintText(HA hash) const { return Utf16ToUtf8(BytesToHex(GetFingerprint(hash), u":")); }

// ---- RSA primitives -----------------------------------------------------------------

TBigInteger THvKey::RSAPublic(const TBigInteger& m) const {
  return m.ModPowPublic(*FRSAData.PublicExponent, *FRSAData.PublicModulus);
}

// The pair for the next private operation: a fresh r (an r without an inverse,
// sharing a factor with n, is drawn again) or the last pair squared, which
// leaves (r²)^e and (r²)⁻¹.
const TRSABlinding& THvKey::NextBlinding() const {
  // Changes FBlinding although the method is const, so FLock must be held. The returned reference
  // serves for the current operation; the next call changes or replaces the pair.
  const TBigInteger& n = *FRSAData.PublicModulus;
  // A drawn pair serves 32 operations: once as drawn, then 31 times after a squaring.
  if (FBlinding && FBlinding->Uses < kBlindingUses) {
    FBlinding->A = FBlinding->A.ModMul(FBlinding->A, n);
    FBlinding->AInverse = FBlinding->AInverse.ModMul(FBlinding->AInverse, n);
  } else {
    auto fresh = std::make_unique<TRSABlinding>();
    for (bool drawn = false; !drawn;) {
      const TBigInteger r = RandomBelow(n, GlobalRandom());
      try {
        fresh->AInverse = r.ModInverse(n);
        fresh->A = r.ModPowPublic(*FRSAData.PublicExponent, n);
        drawn = true;
      } catch (const EHvError&) {
      }
    }
    FBlinding = std::move(fresh);
  }
  ++FBlinding->Uses;
  return *FBlinding;
}

TBigInteger THvKey::RSAPrivate(const TBigInteger& c) const {
  const THvRSAData& k = FRSAData;
  const TBigInteger& n = *k.PublicModulus;
  // The result is below n, so a larger c could not pass the comparison at the end.
  if (!c.Less(n)) RaiseEncrypting("Invalid message length");
  // Blinding: the exponentiations see c·r^e, never c itself.
  const TRSABlinding& blinding = NextBlinding();
  const TBigInteger blinded = c.ModMul(blinding.A, n);
  // Two exponentiations with half-length moduli and exponents take far less work than one modulo
  // n.
  const auto [m1, m2] = TBigInteger::ModPowPair(blinded, *k.DP, *k.P, blinded, *k.DQ, *k.Q);
  // Joins the two halves as m2 + h·Q. With P = 11, Q = 5, Qinv = 9, m1 = 1 and m2 = 2: h = -9 mod
  // 11 = 2 and the result is 12, which is 1 mod 11 and 2 mod 5. The difference can be negative, so
  // Mod_ has to return a value from 0 to P - 1.
  const TBigInteger h = k.Qinv->Mul(m1.Minus(m2)).Mod_(*k.P);
  const TBigInteger m = m2.Add(h.Mul(*k.Q)).ModMul(blinding.AInverse, n);
  // A fault in the computation would hand out a value that factors the modulus.
  if (!RSAPublic(m).Equal(c)) RaiseHvError(THvErrorCode::seBrokenKey);
  return m;
}

Bytes THvKey::SignRSA(const Bytes& hash, HA hashAlg, THvPaddingMode padding) {
  const THvRSAData& key = FRSAData;
  const int k = SizeInBytes();
  Bytes em;
  if (padding == THvPaddingMode::pmPKCS1) {
    const Bytes prefix = DigestInfoPrefix(hashAlg);
    const Bytes t = Concat({&prefix, &hash});
    // The 11 octets are 00 01, at least eight of FF, and the 00 before the DigestInfo.
    if (k - static_cast<int>(t.size()) < 11) RaiseEncrypting("Message too long");
    em.assign(static_cast<size_t>(k), 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    // For a 256-octet modulus and SHA-256, t has 51 octets: the separator lands at index 204, and
    // FF fills 2 to 203.
    em[static_cast<size_t>(k) - t.size() - 1] = 0x00;
    std::copy(t.begin(), t.end(), em.end() - static_cast<ptrdiff_t>(t.size()));
  } else if (padding == THvPaddingMode::pmPSS) {
    const HA pssHash = hashAlg == HA::haNone ? FPSSParams.HashAlgorithm : hashAlg;
    // One bit less than the modulus keeps the encoded number below n. A 2048-bit key gives 256
    // octets here as well, but a 1025-bit key gives 128 while k is 129.
    const int emBits = key.PublicModulus->BitCount() - 1;
    const size_t emLen = static_cast<size_t>((emBits + 7) / 8);
    const size_t hLen = hash.size();
    const size_t sLen = static_cast<size_t>(std::max(FPSSParams.SaltLength, 0));
    // The two extra octets are the 01 before the salt and the closing BC.
    if (emLen < sLen + hLen + 2) RaiseEncrypting("Invalid salt length");
    Bytes salt(sLen);
    GlobalRandom().Random(salt.data(), static_cast<ptrdiff_t>(sLen));
    const Bytes zeros(8, 0);
    const Bytes h = Digest(pssHash, Concat({&zeros, &hash, &salt}));
    Bytes db(emLen - hLen - 1, 0);
    // Data block: zeros, 01, salt. With 256 octets and a 32-octet hash and salt it has 223 octets,
    // the 01 at index 190 and the salt behind it.
    db[emLen - sLen - hLen - 2] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<ptrdiff_t>(sLen));
    const Bytes mask = MGF1(h, db.size(), FPSSParams.MaskGenHashAlgorithm);
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    // Clears the bits above emBits after masking; for 2048 bits that is one bit, mask 0x7F.
    db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - static_cast<size_t>(emBits)));
    const Bytes bc{0xBC};
    em = Concat({&db, &h, &bc});
  } else {
    RaiseHvError(THvErrorCode::seImproperPaddingMode);
  }
  // GetBytes(k) restores leading zeros, so a signature has the length VerifyRSA insists on.
  return RSAPrivate(TBigInteger(em)).GetBytes(k);
}

bool THvKey::VerifyRSA(const Bytes& hash, const Bytes& signature, HA hashAlg, THvPaddingMode padding) const {
  // Unsupported padding is a caller's error and raises, whereas a signature that does not match
  // returns false.
  if (padding != THvPaddingMode::pmPKCS1 && padding != THvPaddingMode::pmPSS)
    RaiseHvError(THvErrorCode::seImproperPaddingMode);
  const TBigInteger& n = *FRSAData.PublicModulus;
  const size_t k = static_cast<size_t>(SizeInBytes());
  // Exactly k octets holding a value below n: no short, long or aliased signatures.
  if (signature.size() != k) return false;
  const TBigInteger s(signature);
  if (!s.Less(n)) return false;
  const Bytes em = RSAPublic(s).GetBytes(static_cast<int>(k));
  if (padding == THvPaddingMode::pmPKCS1) {
    // Build the one valid encoding and compare it whole.
    const Bytes prefix = DigestInfoPrefix(hashAlg);
    const Bytes t = Concat({&prefix, &hash});
    if (k < t.size() + 11) return false;
    Bytes expected(k, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[k - t.size() - 1] = 0x00;
    std::copy(t.begin(), t.end(), expected.end() - static_cast<ptrdiff_t>(t.size()));
    return em == expected;
  }
  const HA pssHash = hashAlg == HA::haNone ? FPSSParams.HashAlgorithm : hashAlg;
  const int emBits = n.BitCount() - 1;
  const size_t emLen = static_cast<size_t>((emBits + 7) / 8);
  const Bytes encoded(em.end() - static_cast<ptrdiff_t>(emLen), em.end());
  // When the encoding is one octet shorter than the modulus, the octet cut off must be zero.
  if (emLen < k && em[0] != 0) return false;
  const size_t hLen = hash.size();
  const size_t sLen = static_cast<size_t>(std::max(FPSSParams.SaltLength, 0));
  if (emLen < hLen + sLen + 2 || encoded.back() != 0xBC) return false;
  // Splits the encoding into data block, hash and BC: indexes 0 to 222, 223 to 254 and 255 for a
  // 2048-bit key with SHA-256.
  Bytes db(encoded.begin(), encoded.end() - static_cast<ptrdiff_t>(hLen) - 1);
  const Bytes h(encoded.end() - static_cast<ptrdiff_t>(hLen) - 1, encoded.end() - 1);
  const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * emLen - static_cast<size_t>(emBits)));
  if ((db[0] & ~topMask) != 0) return false;
  const Bytes mask = MGF1(h, db.size(), FPSSParams.MaskGenHashAlgorithm);
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
  // These bits were zero before the XOR, which filled them with mask bits; the signer cleared them
  // after masking.
  db[0] &= topMask;
  // The padding length follows from FPSSParams.SaltLength, so a signature made with another salt
  // length is rejected.
  const size_t psLen = emLen - hLen - sLen - 2;
  for (size_t i = 0; i < psLen; ++i)
    if (db[i] != 0) return false;
  if (db[psLen] != 0x01) return false;
  const Bytes salt(db.end() - static_cast<ptrdiff_t>(sLen), db.end());
  const Bytes zeros(8, 0);
  return Digest(pssHash, Concat({&zeros, &hash, &salt})) == h;
}

// ---- DSA and ECDSA ----------------------------------------------------------------------

Bytes THvKey::SignDSA(const Bytes& hash, HA hashAlg) const {
  const THvDSAData& k = FDSAData;
  const TBigInteger& q = *k.Q;
  const TBigInteger e = Bits2Int(hash, q);
  for (int attempt = 0;; ++attempt) {
    // The nonce is deterministic, so a retry must pass a higher attempt, or it would meet the same
    // zero again.
    const TBigInteger nonce = DeterministicNonce(*k.X, q, hash, hashAlg, attempt);
    const TBigInteger r = k.G->ModPow(nonce, *k.P).Mod_(q);
    if (r.IsZero()) continue;
    // s = nonce⁻¹·(e + x·r) mod q, the equation VerifyDSA solves back for the nonce.
    const TBigInteger s = SecretInverse(nonce, q).Mul(e.Add(k.X->Mul(r))).Mod_(q);
    if (s.IsZero()) continue;
    // r and s right-aligned in fields as long as the hash (or the order when longer).
    const int field = std::max(static_cast<int>(hash.size()), (q.BitCount() + 7) / 8);
    const Bytes rb = r.GetBytes(field), sb = s.GetBytes(field);
    return Concat({&rb, &sb});
  }
}

namespace {

// r and s from DER, or from two equal halves.
bool SplitSignature(const Bytes& signature, TBigInteger& r, TBigInteger& s) {
  try {
    DecodeDSSSignature(signature, r, s);
    return true;
  } catch (const EHvError&) {
  }
  // Reached when the signature is not DER. Both numbers are assigned afresh below, whatever the
  // failed decoding left in them.
  if (signature.empty() || signature.size() % 2 != 0) return false;
  const int half = static_cast<int>(signature.size() / 2);
  r = TBigInteger(signature, 0, half);
  s = TBigInteger(signature, half, half);
  return true;
}

// Tested before s is inverted, as zero has no inverse; values of q or more would be second
// spellings of the same signature.
bool InOrderRange(const TBigInteger& v, const TBigInteger& q) { return !v.IsZero() && !v.IsNegative() && v.Less(q); }

}  // namespace

bool THvKey::VerifyDSA(const Bytes& hash, const Bytes& signature) const {
  const THvDSAData& k = FDSAData;
  const TBigInteger& q = *k.Q;
  TBigInteger r, s;
  if (!SplitSignature(signature, r, s) || !InOrderRange(r, q) || !InOrderRange(s, q)) return false;
  const TBigInteger w = s.ModInverse(q);
  const TBigInteger u1 = Bits2Int(hash, q).Mul(w).Mod_(q);
  const TBigInteger u2 = r.Mul(w).Mod_(q);
  // With w = s⁻¹, g^(e·w)·y^(r·w) = g^(w·(e + x·r)) = g^nonce, so v repeats the signer's r. The
  // reduction modulo p must come before the one modulo q.
  const TBigInteger v = k.G->ModPowPublic(u1, *k.P).Mul(k.Y->ModPowPublic(u2, *k.P)).Mod_(*k.P).Mod_(q);
  return v == r;
}

Bytes THvKey::SignECDSA(const Bytes& hash, HA hashAlg) const {
  const THvECCryptography& curve = *FECData.ECCryptography;
  const TBigInteger& n = curve.N();
  const TBigInteger e = Bits2Int(hash, n);
  for (int attempt = 0;; ++attempt) {
    const TBigInteger nonce = DeterministicNonce(*FECData.PrivateKoef, n, hash, hashAlg, attempt);
    THvECPoint point;
    curve.MulPointSecret(curve.G(), nonce, point);
    // r is the point's x coordinate reduced by the order n, not by the field's prime; VerifyECDSA
    // reduces the same way.
    const TBigInteger r = point.X.Mod_(n);
    if (r.IsZero()) continue;
    const TBigInteger s = SecretInverse(nonce, n).Mul(e.Add(FECData.PrivateKoef->Mul(r))).Mod_(n);
    if (s.IsZero()) continue;
    // DER here, unlike the fixed fields of SignDSA; SplitSignature reads both forms.
    return EncodeDSSSignature(r, s);
  }
}

bool THvKey::VerifyECDSA(const Bytes& hash, const Bytes& signature) const {
  const THvECCryptography& curve = *FECData.ECCryptography;
  const TBigInteger& n = curve.N();
  TBigInteger r, s;
  if (!SplitSignature(signature, r, s) || !InOrderRange(r, n) || !InOrderRange(s, n)) return false;
  const TBigInteger w = s.ModInverse(n);
  const TBigInteger u1 = Bits2Int(hash, n).Mul(w).Mod_(n);
  const TBigInteger u2 = r.Mul(w).Mod_(n);
  try {
    THvECPoint sum;
    // u1·G + u2·PublicPoint gives back the signer's nonce·G when the signature is genuine.
    curve.MulAddPoint(u1, FECData.PublicPoint, u2, sum);
    return sum.X.Mod_(n) == r;
  } catch (const EHvError&) {
    return false;  // the point at infinity
  }
}

// ---- entry points ---------------------------------------------------------------------------

Bytes THvKey::Sign(const Bytes& data, HA hash, THvPaddingMode padding) {
  // With haNone the data itself is signed, as if it were the hash.
  return SignHash(hash == HA::haNone ? data : Digest(hash, data), hash, padding);
}

bool THvKey::VerifySign(const Bytes& data, const Bytes& signature, HA hash, THvPaddingMode padding) {
  return VerifyHashSign(hash == HA::haNone ? data : Digest(hash, data), signature, hash, padding);
}

Bytes THvKey::SignHash(const Bytes& hash, HA hashAlg, THvPaddingMode padding) {
  CheckReady();
  if (!IsPrivate()) RaiseHvError(THvErrorCode::seCannotSignData);
  // Held for the whole signature, since RSA signing updates the shared blinding pair. The padding
  // mode matters for RSA alone.
  std::lock_guard lock(FLock);
  switch (FAlgorithm) {
    case AA::aaDSA: return SignDSA(hash, hashAlg);
    case AA::aaRSA: return SignRSA(hash, hashAlg, padding);
    default: return SignECDSA(hash, hashAlg);
  }
}

bool THvKey::VerifyHashSign(const Bytes& hash, const Bytes& signature, HA hashAlg, THvPaddingMode padding) {
  CheckReady();
  std::lock_guard lock(FLock);
  switch (FAlgorithm) {
    case AA::aaDSA: return VerifyDSA(hash, signature);
    case AA::aaRSA: return VerifyRSA(hash, signature, hashAlg, padding);
    default: return VerifyECDSA(hash, signature);
  }
}

Bytes THvKey::Encrypt(const Bytes& data, THvPaddingMode padding) {
  CheckReady();
  if (FAlgorithm == AA::aaDSA) RaiseHvError(THvErrorCode::seDSACannotEncrypt);
  if (FAlgorithm == AA::aaEC) RaiseHvError(THvErrorCode::seECCannotEncrypt);
  std::lock_guard lock(FLock);
  const size_t k = static_cast<size_t>(SizeInBytes());
  Bytes em;
  if (padding == THvPaddingMode::pmPKCS2) {
    if (data.size() + 11 > k) RaiseEncrypting("Message too long");
    // What remains after 00 02, the 00 separator and the data: 221 octets for a 32-octet message
    // and a 256-octet modulus.
    Bytes ps(k - data.size() - 3);
    GlobalRandom().Random(ps.data(), static_cast<ptrdiff_t>(ps.size()));
    // A zero octet would end the padding early at decryption, so each one is drawn again.
    for (auto& b : ps)
      while (b == 0) GlobalRandom().Random(&b, 1);
    const Bytes head{0x00, 0x02}, zero{0x00};
    em = Concat({&head, &ps, &zero, &data});
  } else if (padding == THvPaddingMode::pmOAEP) {
    const Bytes& lHash = FOAEPParams.GetEmptyStrHash();
    const size_t hLen = lHash.size();
    // For a 2048-bit key with SHA-256 the message can have at most 256 - 64 - 2 = 190 octets.
    if (data.size() + 2 * hLen + 2 > k) RaiseEncrypting("Message too long");
    Bytes db(k - hLen - 1, 0);
    std::copy(lHash.begin(), lHash.end(), db.begin());
    // Data block: label hash, zeros, 01, message. The 01 marks where the message starts, so it may
    // itself begin with zeros.
    db[db.size() - data.size() - 1] = 0x01;
    std::copy(data.begin(), data.end(), db.end() - static_cast<ptrdiff_t>(data.size()));
    Bytes seed(hLen);
    GlobalRandom().Random(seed.data(), static_cast<ptrdiff_t>(hLen));
    const Bytes dbMask = MGF1(seed, db.size(), FOAEPParams.MaskGenHashAlgorithm);
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
    // The seed is masked from the already masked data block; Decrypt therefore recovers the seed
    // first and the block second.
    const Bytes seedMask = MGF1(db, hLen, FOAEPParams.MaskGenHashAlgorithm);
    for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
    const Bytes zero{0x00};
    em = Concat({&zero, &seed, &db});
  } else if (padding == THvPaddingMode::pmNone) {
    if (data.size() != k) RaiseEncrypting("Invalid message length");
    em = data;
    // A number from n up would come back from decryption reduced modulo n, not as it was.
    if (!TBigInteger(em).Less(*FRSAData.PublicModulus)) RaiseEncrypting("Invalid message length");
  } else {
    RaiseHvError(THvErrorCode::seImproperPaddingMode);
  }
  return RSAPublic(TBigInteger(em)).GetBytes(static_cast<int>(k));
}

Bytes THvKey::Decrypt(const Bytes& data, THvPaddingMode padding) {
  CheckReady();
  if (FAlgorithm == AA::aaDSA) RaiseHvError(THvErrorCode::seDSACannotEncrypt);
  if (FAlgorithm == AA::aaEC) RaiseHvError(THvErrorCode::seECCannotEncrypt);
  if (!IsPrivate()) RaiseHvError(THvErrorCode::seCannotDecryptData);
  // Refused before the costly private operation.
  if (padding != THvPaddingMode::pmPKCS2 && padding != THvPaddingMode::pmOAEP && padding != THvPaddingMode::pmNone)
    RaiseHvError(THvErrorCode::seImproperPaddingMode);
  std::lock_guard lock(FLock);
  const size_t k = static_cast<size_t>(SizeInBytes());
  if (data.size() != k) RaiseEncrypting("Invalid message length");
  const Bytes em = RSAPrivate(TBigInteger(data)).GetBytes(static_cast<int>(k));
  // Without padding the whole block is returned, leading zeros included.
  if (padding == THvPaddingMode::pmNone) return em;
  // One failure for every malformed block, whichever check fails.
  bool good = k >= 12 && em[0] == 0;
  Bytes block = em;  // the unmasked block; the message is its tail from `start`
  size_t start = 0;
  if (padding == THvPaddingMode::pmPKCS2) {
    good = good && em[1] == 2;
    size_t zero = 0;
    // The scan runs to the end even after the first zero is found. It starts at 2, so an index of
    // 0 can stand for none found.
    for (size_t i = 2; i < k; ++i)
      if (em[i] == 0 && zero == 0) zero = i;
    // A separator at index 10 leaves indexes 2 to 9 for the padding.
    good = good && zero >= 10;  // at least eight padding octets
    start = zero + 1;
  } else {
    const Bytes& lHash = FOAEPParams.GetEmptyStrHash();
    const size_t hLen = lHash.size();
    good = good && k > 2 * hLen + 2;
    // Slicing needs the block to be long enough, so the length is settled first.
    if (good) {
      Bytes seed(em.begin() + 1, em.begin() + 1 + static_cast<ptrdiff_t>(hLen));
      Bytes db(em.begin() + 1 + static_cast<ptrdiff_t>(hLen), em.end());
      const Bytes seedMask = MGF1(db, hLen, FOAEPParams.MaskGenHashAlgorithm);
      for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
      const Bytes dbMask = MGF1(seed, db.size(), FOAEPParams.MaskGenHashAlgorithm);
      for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
      good = ConstantTimeEquals(db.data(), lHash.data(), hLen);
      size_t one = 0;
      for (size_t i = hLen; i < db.size(); ++i) {
        // The first 01 after the label hash ends the zeros; the octets behind it are message and
        // are not tested. A nonzero octet other than 01 before it spoils the block.
        if (one == 0 && db[i] == 1) one = i;
        if (one == 0 && db[i] != 0) good = false;
      }
      good = good && one != 0;
      start = one + 1;
      block = std::move(db);
    }
  }
  // Telling a caller which check failed would help in recovering messages from altered
  // ciphertexts.
  if (!good) RaiseHvError(THvErrorCode::seIPCorruptData);
  // A separator in the last place makes `start` the block's end and gives an empty message.
  return Bytes(block.begin() + static_cast<ptrdiff_t>(start), block.end());
}

Bytes THvKey::DeriveECSharedSecret(const THvECPoint& peer) const {
  CheckReady();
  std::lock_guard lock(FLock);
  if (FAlgorithm != AA::aaEC || !FECData.PrivateKoef) RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
  const THvECCryptography& curve = *FECData.ECCryptography;
  // A point off the curve would move the multiplication to another group, where the result can
  // reveal parts of the private scalar.
  if (!curve.IsPointBelongTo(peer)) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  THvECPoint shared;
  curve.MulPointSecret(peer, *FECData.PrivateKoef, shared);
  // Padded to the curve's size, so both sides get the same octets even when x has leading zeros.
  return shared.X.GetBytes(curve.Size());
}

}  // namespace tarnell
