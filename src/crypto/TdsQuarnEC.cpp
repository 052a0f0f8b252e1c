/*
 * Computes on elliptic curves over prime and binary fields from a table of SEC 2 parameters, and
 * ends with a small prime sieve. A curve comes from a table row or from the caller's numbers; Init
 * then prepares the modulus and picks the arithmetic, so it has to follow any change of
 * parameters. Prime-field points are Jacobian, binary ones López–Dahab when a is 0 or 1 and affine
 * otherwise, with Z = 0 for infinity. Multiplication takes an affine point and uses a dedicated
 * primecurve routine, a signed-digit loop or, for secret scalars on prime curves, a ladder.
 * Products come back affine, so one at infinity raises an error.
 */
#include "crypto/TdsQuarnEC.h"

#include <cmath>

#include "crypto/HvBigIntegerMath.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

// The SEC 2 recommended curves (secp192r1, secp256r1 and secp384r1 are NIST
// P-192, P-256 and P-384), indexed by THvECType.
constexpr THvECParameters kCurves[kECTypeCount] = {
    {THvECType::secp160r1, 20, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC", "1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     "4A96B5688EF573284664698968C38BB913CBFC82",
     "23A628553168947D59DCC912042351377AC5FB32",
     "100000000000000000001F4C8F927AED3CA752257", "1.3.132.0.8", false},
    {THvECType::secp160r2, 20, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC70", "B4E134D3FB59EB8BAB57274904664D5AF50388BA",
     "52DCB034293A117E1F4FF11B30F7199D3144CE6D",
     "FEAFFEF2E331F296E071FA0DF9982CFEA7D43F2E",
     "100000000000000000000351EE786A818F3A1A16B", "1.3.132.0.30", false},
    {THvECType::secp160k1, 20, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73", "0", "7",
     "3B4C382CE37AA192A4019E763036F4F5DD4D7EBB",
     "938CF935318FDCED6BC28286531733C3F03C4FEE",
     "100000000000000000001B8FA16DFAB9ACA16B6B3", "1.3.132.0.9", false},
    {THvECType::secp192r1, 24, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC", "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "7192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", "1.2.840.10045.3.1.1", false},
    {THvECType::secp192k1, 24, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "0", "3",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
     "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", "1.3.132.0.31", false},
    {THvECType::secp224r1, 28, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE", "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", "1.3.132.0.33", false},
    {THvECType::secp224k1, 28, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "0", "5",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "10000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", "1.3.132.0.32", false},
    {THvECType::secp256r1, 32, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC", "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", "1.2.840.10045.3.1.7", false},
    {THvECType::secp256k1, 32, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", "0", "7",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", "1.3.132.0.10", false},
    {THvECType::secp384r1, 48, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC", "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", "1.3.132.0.34", false},
    {THvECType::secp521r1, 66, "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC", "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
     "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
     "11839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409", "1.3.132.0.35", false},
    {THvECType::sect163r1, 21, "800000000000000000000000000000000000000C9", "7B6882CAAEFA84F9554FF8428BD88E246D2782AE2", "713612DCDDCB40AAB946BDA29CA91F73AF958AFD9",
     "369979697AB43897789566789567F787A7876A654",
     "435EDB42EFAFB2989D51FEFCE3C80988F41FF883",
     "3FFFFFFFFFFFFFFFFFFFF48AAB689C29CA710279B", "1.3.132.0.2", true},
    {THvECType::sect163r2, 21, "800000000000000000000000000000000000000C9", "1", "20A601907B8C953CA1481EB10512F78744A3205FD",
     "3F0EBA16286A2D57EA0991168D4994637E8343E36",
     "D51FBC6C71A0094FA2CDD545B11C5C0C797324F1",
     "40000000000000000000292FE77E70C12A4234C33", "1.3.132.0.15", true},
    {THvECType::sect163k1, 21, "800000000000000000000000000000000000000C9", "1", "1",
     "2FE13C0537BBC11ACAA07D793DE4E6D5E5C94EEE8",
     "289070FB05D38FF58321F2E800536D538CCDAA3D9",
     "4000000000000000000020108A2E0CC0D99F8A5EF", "1.3.132.0.1", true},
    {THvECType::sect193r1, 25, "2000000000000000000000000000000000000000000008001", "17858FEB7A98975169E171F77B4087DE098AC8A911DF7B01", "FDFB49BFE6C3A89FACADAA7A1E5BBC7CC1C2E5D831478814",
     "1F481BC5F0FF84A74AD6CDF6FDEF4BF6179625372D8C0C5E1",
     "25E399F2903712CCF3EA9E3A1AD17FB0B3201B6AF7CE1B05",
     "1000000000000000000000000C7F34A778F443ACC920EBA49", "1.3.132.0.24", true},
    {THvECType::sect193r2, 25, "2000000000000000000000000000000000000000000008001", "163F35A5137C2CE3EA6ED8667190B0BC43ECD69977702709B", "C9BB9E8927D4D64C377E2AB2856A5B16E3EFB7F61D4316AE",
     "D9B67D192E0367C803F39E1A7E82CA14A651350AAE617E8F",
     "1CE94335607C304AC29E7DEFBD9CA01F596F927224CDECF6C",
     "10000000000000000000000015AAB561B005413CCD4EE99D5", "1.3.132.0.25", true},
    {THvECType::sect233r1, 30, "20000000000000000000000000000000000000004000000000000000001", "1", "66647EDE6C332C7F8C0923BB58213B333B20E9CE4281FE115F7D8F90AD",
     "FAC9DFCBAC8313BB2139F1BB755FEF65BC391F8B36F8F8EB7371FD558B",
     "1006A08A41903350678E58528BEBF8A0BEFF867A7CA36716F7E01F81052",
     "1000000000000000000000000000013E974E72F8A6922031D2603CFE0D7", "1.3.132.0.27", true},
    {THvECType::sect233k1, 30, "20000000000000000000000000000000000000004000000000000000001", "0", "1",
     "17232BA853A7E731AF129F22FF4149563A419C26BF50A4C9D6EEFAD6126",
     "1DB537DECE819B7F70F555A67C427A8CD9BF18AEB9B56E0C11056FAE6A3",
     "8000000000000000000000000000069D5BB915BCD46EFB1AD5F173ABDF", "1.3.132.0.26", true},
    {THvECType::sect239k1, 30, "800000000000000000004000000000000000000000000000000000000001", "0", "1",
     "29A0B6A887A983E9730988A68727A8B2D126C44CC2CC7B2A6555193035DC",
     "76310804F12E549BDB011C103089E73510ACB275FC312A5DC6B76553F0CA",
     "2000000000000000000000000000005A79FEC67CB6E91F1C1DA800E478A5", "1.3.132.0.3", true},
    {THvECType::sect283r1, 36, "800000000000000000000000000000000000000000000000000000000000000000010A1", "1", "27B680AC8B8596DA5A4AF8A19A0303FCA97FD7645309FA2A581485AF6263E313B79A2F5",
     "5F939258DB7DD90E1934F8C70B0DFEC2EED25B8557EAC9C80E2E198F8CDBECD86B12053",
     "3676854FE24141CB98FE6D4B20D02B4516FF702350EDDB0826779C813F0DF45BE8112F4",
     "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEF90399660FC938A90165B042A7CEFADB307", "1.3.132.0.17", true},
    {THvECType::sect283k1, 36, "800000000000000000000000000000000000000000000000000000000000000000010A1", "0", "1",
     "503213F78CA44883F1A3B8162F188E553CD265F23C1567A16876913B0C2AC2458492836",
     "1CCDA380F1C9E318D90F95D07E5426FE87E45C0E8184698E45962364E34116177DD2259",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE9AE2ED07577265DFF7F94451E061E163C61", "1.3.132.0.16", true},
    {THvECType::sect409r1, 52, "2000000000000000000000000000000000000000000000000000000000000000000000000000000008000000000000000000001", "1", "21A5C2C8EE9FEB5C4B9A753B7B476B7FD6422EF1F3DD674761FA99D6AC27C8A9A197B272822F6CD57A55AA4F50AE317B13545F",
     "15D4860D088DDB3496B0C6064756260441CDE4AF1771D4DB01FFE5B34E59703DC255A868A1180515603AEAB60794E54BB7996A7",
     "61B1CFAB6BE5F32BBFA78324ED106A7636B9C5A7BD198D0158AA4F5488D08F38514F1FDF4B4F40D2181B3681C364BA0273C706",
     "10000000000000000000000000000000000000000000000000001E2AAD6A612F33307BE5FA47C3C9E052F838164CD37D9A21173", "1.3.132.0.37", true},
    {THvECType::sect409k1, 52, "2000000000000000000000000000000000000000000000000000000000000000000000000000000008000000000000000000001", "0", "1",
     "60F05F658F49C1AD3AB1890F7184210EFD0987E307C84C27ACCFB8F9F67CC2C460189EB5AAAA62EE222EB1B35540CFE9023746",
     "1E369050B7C4E42ACBA1DACBF04299C3460782F918EA427E6325165E9EA10E3DA5F6C42E9C55215AA9CA27A5863EC48D8E0286B",
     "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE5F83B2D4EA20400EC4557D5ED3E3E7CA5B4B5C83B8E01E5FCF", "1.3.132.0.36", true},
    {THvECType::sect571r1, 72, "80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000425", "1", "2F40E7E2221F295DE297117B7F3D62F5C6A97FFCB8CEFF1CD6BA8CE4A9A18AD84FFABBD8EFA59332BE7AD6756A66E294AFD185A78FF12AA520E4DE739BACA0C7FFEFF7F2955727A",
     "303001D34B856296C16C0D40D3CD7750A93D1D2955FA80AA5F40FC8DB7B2ABDBDE53950F4C0D293CDD711A35B67FB1499AE60038614F1394ABFA3B4C850D927E1E7769C8EEC2D19",
     "37BF27342DA639B6DCCFFFEB73D69D78C6C27A6009CBBCA1980F8533921E8A684423E43BAB08A576291AF8F461BB2A8B3531D2F0485C19B16E2F1516E23DD3C1A4827AF1B8AC15B",
     "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE661CE18FF55987308059B186823851EC7DD9CA1161DE93D5174D66E8382E9BB2FE84E47", "1.3.132.0.39", true},
    {THvECType::sect571k1, 72, "80000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000425", "0", "1",
     "26EB7A859923FBC82189631F8103FE4AC9CA2970012D5D46024804801841CA44370958493B205E647DA304DB4CEB08CBBD1BA39494776FB988B47174DCA88C7E2945283A01C8972",
     "349DC807F4FBF374F4AEADE3BCA95314DD58CEC9F307A54FFC61EFC006D8A2C9D4979C0AC44AEA74FBEBBB9F772AEDCB620B01A7BA7AF1B320430C8591984F601CD4C143EF1C7A3",
     "20000000000000000000000000000000000000000000000000000000000000000000000131850E1F19A63E4B391A8DB917F4138B630D84BE5D639381E91DEB45CFE778F637C1001", "1.3.132.0.38", true},
};

TBigInteger Hex(std::string_view text) { return TBigInteger(text, 16); }

THvECPoint Infinity() { return THvECPoint{TBigInteger(0), TBigInteger(0), TBigInteger(0)}; }

// Z = 1 means that X and Y are already the affine coordinates, which some routines require and
// others use to skip multiplications.
bool IsOne(const TBigInteger& v) { return v.Equal(TBigInteger(1)); }

// A prime field on fixed-width 64-bit words for the ladder of secret scalars: the
// arithmetic allocates nothing per operation and runs the same word operations
// whatever the values (elements in Montgomery form; sums, differences and halves
// with masked corrections). One per scalar multiplication: its scratch is not shared.
class TLadderField {
 public:
  using Word = bigint::TMontgomeryModulus::Word;
  using Element = std::vector<Word>;

  explicit TLadderField(const TBigInteger& p)
      : FLimbs(p.GetData()),
        FModulus(FLimbs, bigint::MontgomerySquare(FLimbs)),
        FK(FModulus.Width()),
        FP(bigint::TBarrettModulus::ToWords(FLimbs, FK)) {}
  TLadderField(const TLadderField&) = delete;
  TLadderField& operator=(const TLadderField&) = delete;
  // The scratch still holds the difference from the last Add, which may derive from a secret
  // scalar.
  ~TLadderField() { SecureZero(FScratch.data(), FScratch.size() * sizeof(Word)); }

  Element Zero() const { return Element(FK, 0); }
  // v reduced modulo p, in Montgomery form.
  Element From(const TBigInteger& v, const TBigInteger& p) {
    // The remainder can carry the sign of v, so a negative one is moved up by p; ToWords and the
    // Montgomery conversion then get a value from 0 to p - 1.
    TBigInteger r = v.Mod_(p);
    if (r.IsNegative()) r = r.Add(p);
    Element a = bigint::TBarrettModulus::ToWords(r.GetData(), FK);
    FModulus.ToMontgomery(a.data(), a.data());
    return a;
  }
  // Undoes the Montgomery form. The limbs are passed on through reverse iterators because
  // FromWords and the TBigInteger constructor order them oppositely. Both temporaries are wiped
  // once the result has been built from them.
  TBigInteger ToInteger(const Element& a) {
    Element plain = Zero();
    FModulus.FromMontgomery(a.data(), plain.data());
    bigint::Limbs limbs = bigint::TBarrettModulus::FromWords(plain.data(), FK);
    TBigInteger result(std::vector<uint32_t>(limbs.rbegin(), limbs.rend()));
    SecureZero(plain.data(), plain.size() * sizeof(Word));
    SecureZero(limbs.data(), limbs.size() * sizeof(uint32_t));
    return result;
  }
  // Joins all the words before the one comparison, so the loop does not stop early at a nonzero
  // word. It relies on reduced elements: p itself would also stand for zero but would not be
  // recognised. Zero is zero in Montgomery form too, so no conversion is needed.
  bool IsZero(const Element& a) const {
    Word any = 0;
    for (Word w : a) any |= w;
    return any == 0;
  }

  // The product of two elements in Montgomery form is again in that form, so long chains of Mul,
  // Sqr, Add, Sub and Half need no conversion until ToInteger.
  void Mul(const Element& a, const Element& b, Element& r) { FModulus.MulMod(a.data(), b.data(), r.data()); }
  void Sqr(const Element& a, Element& r) { FModulus.SqrMod(a.data(), r.data()); }
  // r = a + b mod p for a, b < p; r may alias either.
  void Add(const Element& a, const Element& b, Element& r) const {
    Word carry = 0;
    for (size_t i = 0; i < FK; ++i) {
      // The 128-bit type holds two full words and a carry without loss; the high half of t is the
      // next carry.
      const Wide t = static_cast<Wide>(a[i]) + b[i] + carry;
      r[i] = static_cast<Word>(t);
      carry = static_cast<Word>(t >> 64);
    }
    // The sum less p is kept unless it borrowed without the sum having carried.
    Word borrow = 0;
    for (size_t i = 0; i < FK; ++i) {
      const Wide d = static_cast<Wide>(r[i]) - FP[i] - borrow;
      // When the subtraction goes below zero, d wraps around and its upper 64 bits are all ones,
      // so their lowest bit is the borrow for the next word.
      FScratch[i] = static_cast<Word>(d);
      borrow = static_cast<Word>(d >> 64) & 1;
    }
    // All ones selects the difference and zero keeps the sum. With p = 13, 9 + 7 = 16 leaves 3
    // without a borrow, so 3 is taken; 3 + 4 = 7 borrows, so 7 stays. A carry out of the top word
    // means that the sum exceeds p whatever the borrow says.
    const Word keep = 0 - (carry | (borrow ^ 1));
    for (size_t i = 0; i < FK; ++i) r[i] = (FScratch[i] & keep) | (r[i] & ~keep);
  }
  // r = a - b mod p for a, b < p; r may alias either.
  void Sub(const Element& a, const Element& b, Element& r) const {
    Word borrow = 0;
    for (size_t i = 0; i < FK; ++i) {
      const Wide d = static_cast<Wide>(a[i]) - b[i] - borrow;
      r[i] = static_cast<Word>(d);
      borrow = static_cast<Word>(d >> 64) & 1;
    }
    // After a borrow r holds a - b plus a full power of the word size, and adding p wraps it back
    // into range; the carry out is dropped on purpose. With p = 13, 3 - 9 becomes -6 + 13 = 7.
    // Without a borrow the mask is zero and the same additions change nothing.
    AddMasked(r, 0 - borrow);
  }
  // r = a / 2 mod p (p odd).
  void Half(const Element& a, Element& r) const {
    // An odd value cannot be halved directly, so p, which is odd too, is added first to make it
    // even. With p = 13, 5 becomes 18 and then 9, and 2 · 9 = 18 is 5 mod 13. The mask is computed
    // before AddMasked changes r, so r may be a itself.
    r = a;
    const Word top = AddMasked(r, 0 - (a[0] & 1));
    for (size_t i = 0; i < FK; ++i) {
      // a + p can need one bit more than the words hold; that carry moves into the top bit during
      // the shift, where it would otherwise be lost.
      const Word next = i + 1 < FK ? r[i + 1] : top;
      r[i] = (r[i] >> 1) | (next << 63);
    }
  }
  // Swaps a and b when `swap` is 1, touching both either way.
  static void Swap(Element& a, Element& b, Word swap) {
    // A swap of 1 gives a mask of all ones, and the XORs exchange the words; 0 gives a zero mask,
    // and the same XORs write back what was there. Any other value of swap would mix the two
    // elements.
    const Word mask = 0 - swap;
    for (size_t i = 0; i < a.size(); ++i) {
      const Word t = (a[i] ^ b[i]) & mask;
      a[i] ^= t;
      b[i] ^= t;
    }
  }

 private:
  using Wide = unsigned __int128;

  // r += p & mask; answers the carry out.
  Word AddMasked(Element& r, Word mask) const {
    Word carry = 0;
    for (size_t i = 0; i < FK; ++i) {
      const Wide t = static_cast<Wide>(r[i]) + (FP[i] & mask) + carry;
      r[i] = static_cast<Word>(t);
      carry = static_cast<Word>(t >> 64);
    }
    return carry;
  }

  // The order of these fields matters, because they are initialised in it: FModulus is built from
  // FLimbs, FK is read from FModulus, and FP and FScratch take their size from FK.
  bigint::Limbs FLimbs;
  bigint::TMontgomeryModulus FModulus;
  size_t FK;
  Element FP;
  // Add is const yet writes its trial difference here, hence mutable.
  mutable Element FScratch = Element(FK, 0);
};

// Jacobian points over TLadderField; Z = 0 is the point at infinity.
class TLadderCurve {
 public:
  // The coordinates are Montgomery-form elements with x = X/Z² and y = Y/Z³. Each has to have the
  // field's width before it is passed as a result, since the field routines write through its
  // words without resizing it.
  struct TPoint {
    TLadderField::Element X, Y, Z;
  };

  // The temporaries get their full width here, once, because the field operations write into
  // existing words.
  TLadderCurve(const TBigInteger& p, const TBigInteger& a) : FField(p), FA(FField.From(a, p)) {
    for (TLadderField::Element* t : {&T0, &T1, &T2, &T3, &T4, &T5, &T6, &T7}) *t = FField.Zero();
  }
  TLadderCurve(const TLadderCurve&) = delete;
  TLadderCurve& operator=(const TLadderCurve&) = delete;
  ~TLadderCurve() {
    for (TLadderField::Element* t : {&T0, &T1, &T2, &T3, &T4, &T5, &T6, &T7}) Wipe(*t);
  }
  // The words of secret-dependent values are wiped before they are freed.
  static void Wipe(TLadderField::Element& a) { SecureZero(a.data(), a.size() * sizeof(TLadderField::Word)); }
  static void Wipe(TPoint& p) {
    for (TLadderField::Element* e : {&p.X, &p.Y, &p.Z}) Wipe(*e);
  }
  TLadderField& Field() { return FField; }

  // r = 2q (also for the point at infinity and points of order two: Z comes out 0).
  void Double(const TPoint& q, TPoint& r) {
    TLadderField& f = FField;
    f.Sqr(q.X, T0);          // x²
    f.Add(T0, T0, T1);
    f.Add(T1, T0, T1);       // 3x²
    f.Sqr(q.Z, T2);
    f.Sqr(T2, T2);           // z⁴
    f.Mul(FA, T2, T2);
    f.Add(T1, T2, T1);       // m = 3x² + a·z⁴
    f.Add(q.Y, q.Y, T2);
    f.Mul(T2, q.Z, T7);      // z' = 2yz
    f.Sqr(q.Y, T3);          // y²
    f.Mul(q.X, T3, T4);
    f.Add(T4, T4, T4);
    f.Add(T4, T4, T4);       // s = 4xy²
    f.Sqr(T3, T3);
    f.Add(T3, T3, T3);
    f.Add(T3, T3, T3);
    f.Add(T3, T3, T3);       // t = 8y⁴
    f.Sqr(T1, T5);
    f.Sub(T5, T4, T5);
    f.Sub(T5, T4, T5);       // x' = m² - 2s
    f.Sub(T4, T5, T6);
    f.Mul(T1, T6, T6);
    // The result is written only from here on, after the last read of q, so r may be q itself;
    // MulPointSecret doubles r0 in place this way.
    f.Sub(T6, T3, r.Y);      // y' = m(s - x') - t
    r.X = T5;
    r.Z = T7;
  }

  // r = q + s; r may be neither input.
  void Add(const TPoint& q, const TPoint& s, TPoint& r) {
    TLadderField& f = FField;
    // The formulas below multiply by both Z values and would turn a sum with infinity into
    // infinity, so the other operand is returned as it is.
    if (f.IsZero(q.Z)) return void(r = s);
    if (f.IsZero(s.Z)) return void(r = q);
    f.Sqr(s.Z, T0);
    f.Mul(q.X, T0, T1);      // u0 = x0·z1²
    f.Mul(T0, s.Z, T0);
    f.Mul(q.Y, T0, T2);      // s0 = y0·z1³
    f.Sqr(q.Z, T0);
    f.Mul(s.X, T0, T3);      // u1 = x1·z0²
    f.Mul(T0, q.Z, T0);
    f.Mul(s.Y, T0, T4);      // s1 = y1·z0³
    f.Sub(T1, T3, T5);       // w = u0 - u1
    f.Sub(T2, T4, T6);       // r = s0 - s1
    // Equal scaled x coordinates mean the same point or its negative. If y agrees as well, the
    // addition formula would give zeros and the tangent formula of Double is needed. Otherwise the
    // sum is infinity, and setting Z to zero is enough to say so; X and Y keep whatever they held.
    if (f.IsZero(T5)) {
      if (f.IsZero(T6)) return Double(q, r);
      r.Z = f.Zero();
      return;
    }
    f.Add(T1, T3, T1);       // t = u0 + u1
    f.Add(T2, T4, T2);       // m = s0 + s1
    f.Mul(T5, q.Z, T0);
    f.Mul(T0, s.Z, r.Z);     // z = w·z0·z1
    f.Sqr(T5, T3);           // w²
    f.Mul(T1, T3, T1);       // t·w²
    f.Sqr(T6, T4);
    f.Sub(T4, T1, r.X);      // x = r² - t·w²
    f.Sub(T1, r.X, T1);
    f.Sub(T1, r.X, T1);      // v = t·w² - 2x
    f.Mul(T1, T6, T1);       // v·r
    f.Mul(T3, T5, T3);       // w³
    f.Mul(T2, T3, T2);       // m·w³
    f.Sub(T1, T2, T1);
    // The formula yields 2y, and halving modulo p avoids an inversion.
    f.Half(T1, r.Y);         // y = (v·r - m·w³) / 2
  }

 private:
  // FField is declared before FA because the constructor converts a into Montgomery form through
  // it.
  TLadderField FField;
  TLadderField::Element FA;
  // Working values of Double and Add, overwritten by each call. Add can hand over to Double midway
  // because it needs none of them afterwards.
  TLadderField::Element T0, T1, T2, T3, T4, T5, T6, T7;
};

}  // namespace

// The type is used directly as an index, so the rows of kCurves have to stay in the order of
// THvECType. The range check also stops values cast from numbers outside the enumeration.
const THvECParameters& ECParameters(THvECType type) {
  const int i = static_cast<int>(type);
  if (i < 0 || i >= kECTypeCount) RaiseHvError(THvErrorCode::seUnknownEllipticCurveId);
  return kCurves[i];
}

// Compares the dotted text exactly, row by row. An OID found in no row ends in the error, and the
// function relies on that call not returning.
THvECType OidToECType(std::string_view oid) {
  for (const THvECParameters& row : kCurves)
    if (row.OID == oid) return row.ECType;
  RaiseHvError(THvErrorCode::seUnknownEllipticCurveId);
}

std::string_view ECTypeToOid(THvECType type) { return ECParameters(type).OID; }

THvECCryptography::THvECCryptography(const THvECParameters& params)
    : FIsGF2m(params.IsGF2m), FECType(params.ECType), FSize(params.Size) {
  FModP = Hex(params.p);
  FA = Hex(params.a);
  FB = Hex(params.b);
  FN = Hex(params.n);
  // The base point is stored affine, with Z = 1, as MulPoint and the primecurve lookup in Init
  // require.
  FG = THvECPoint{Hex(params.Gx), Hex(params.Gy), TBigInteger(1)};
  Init();
}

void THvECCryptography::SetParameters(bool isGF2m, int size, const TBigInteger& p, const TBigInteger& a,
                                      const TBigInteger& b, const THvECPoint& g, const TBigInteger& n) {
  FIsGF2m = isGF2m;
  FSize = size;
  FECType = THvECType::secp160r1;
  FModP = p;
  FA = a;
  FB = b;
  FG = g;
  FN = n;
  // The preparation of the old modulus and the choice of arithmetic do not fit the new numbers, so
  // both are made again.
  Init();
}

// Derives from the parameters everything the arithmetic depends on. A zero modulus is refused
// first, since no reduction could be prepared for it.
void THvECCryptography::Init() {
  if (FModP.IsZero()) RaiseHvError(THvErrorCode::seECCryptographyNotInitialized);
  if (FIsGF2m) {
    FModP.PrepareForGF2mCalc();
    // At most one bit means that a is 0 or 1. The López–Dahab routines use a merely to decide
    // whether to XOR a term, so for a larger a they would compute on another curve; such curves
    // take AffineAddB.
    FLopezDahab = FA.BitCount() <= 1;
  } else {
    FModP.PrepareForBarrettReduction();
  }
  // The lookup covers p, a, b, n and the base point, so a curve set by numbers can get the
  // dedicated routines just as a table curve does. It passes G as X and Y alone, which is
  // meaningful only when Z is 1.
  FOwnField = !FIsGF2m && IsOne(FG.Z) ? primecurve::Find(FModP, FA, FB, FN, FG.X, FG.Y)
                                      : primecurve::TOwnField::None;
}

void THvECCryptography::Assign(const THvECCryptography* other) {
  if (other == nullptr) return;
  FIsGF2m = other->FIsGF2m;
  FECType = other->FECType;
  FSize = other->FSize;
  FModP = other->FModP;
  FA = other->FA;
  FB = other->FB;
  FN = other->FN;
  FG = other->FG;
  Init();
}

// Compares the numbers that define the curve. FECType and what Init derives are left out, so two
// objects can be equal although their types differ. The base points are compared by coordinates,
// so the same point with another Z counts as different.
bool THvECCryptography::Equals(const THvECCryptography& o) const {
  return FIsGF2m == o.FIsGF2m && FSize == o.FSize && FModP == o.FModP && FA == o.FA && FB == o.FB && FN == o.FN &&
         FG.X == o.FG.X && FG.Y == o.FG.Y && FG.Z == o.FG.Z;
}

// Puts X and Y into the curve equation as affine coordinates and does not read Z. A projective
// point has to go through ToAffine first, and infinity needs a test of its own.
bool THvECCryptography::IsPointBelongTo(const THvECPoint& pt) const {
  const TBigInteger& x = pt.X;
  const TBigInteger& y = pt.Y;
  if (!FIsGF2m) {
    const TBigInteger right = AddP(MulP(MulP(x, x), x), AddP(MulP(FA, x), FB));
    return MulP(y, y).Mod_(FModP) == right;
  }
  // y² + xy = x³ + ax² + b
  const TBigInteger x2 = SqrB(x);
  const TBigInteger left = SqrB(y).Xor_(MulB(x, y));
  const TBigInteger right = MulB(x2, x).Xor_(MulB(FA, x2)).Xor_(FB.Mod_GF2m(FModP));
  return left == right;
}

void THvECCryptography::Invert(THvECPoint& p) const {
  if (p.IsInfinity()) return;
  if (!FIsGF2m) {
    // The negative of a point has -y. The final reduction matters for y = 0, where p - 0 = p has
    // to become 0 again. It works for any Z, because changing the sign of Y changes the sign of
    // Y/Z³.
    p.Y = FModP.Minus(p.Y).Mod_(FModP);
    return;
  }
  // On a binary curve the negative of (x, y) is (x, x + y), which holds for affine coordinates, so
  // the point is converted first. The caller gets p back with Z = 1.
  ToAffine(p);
  p.Y = p.X.Xor_(p.Y);
}

// Callers have to respect the strictest of the three: the López–Dahab addition needs an affine q,
// and AffineAddB needs both operands affine. The result may be the same object as an operand,
// since each routine writes r after its last read.
void THvECCryptography::AddPoints(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const {
  if (!FIsGF2m) JacobianAdd(p, q, r);
  else if (FLopezDahab) LopezDahabAdd(p, q, r);
  else AffineAddB(p, q, r);
}

void THvECCryptography::DblPoint(const THvECPoint& p, THvECPoint& r) const {
  if (!FIsGF2m) JacobianDouble(p, r);
  else if (FLopezDahab) LopezDahabDouble(p, r);
  else AffineAddB(p, p, r);
}

// IEEE 1363 A.10.5, both operands Jacobian.
void THvECCryptography::JacobianAdd(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const {
  if (&p == &q || (p.X == q.X && p.Y == q.Y && p.Z == q.Z)) return JacobianDouble(p, r);
  if (p.IsInfinity()) return void(r = q);
  if (q.IsInfinity()) return void(r = p);
  const bool pOne = IsOne(p.Z), qOne = IsOne(q.Z);
  // Both points are brought to the common denominator Z0²·Z1² for x and Z0³·Z1³ for y. A factor of
  // 1 is skipped, which saves work when an affine table point is added.
  TBigInteger u0 = p.X, s0 = p.Y, u1 = q.X, s1 = q.Y;
  if (!qOne) {
    const TBigInteger z2 = MulP(q.Z, q.Z);
    u0 = MulP(p.X, z2);
    s0 = MulP(p.Y, MulP(z2, q.Z));
  }
  if (!pOne) {
    const TBigInteger z2 = MulP(p.Z, p.Z);
    u1 = MulP(q.X, z2);
    s1 = MulP(q.Y, MulP(z2, p.Z));
  }
  const TBigInteger w = SubP(u0, u1);
  const TBigInteger rr = SubP(s0, s1);
  if (w.IsZero()) {
    if (!rr.IsZero()) return void(r = Infinity());
    // The same point can arrive with different Z values, which the comparison at the top does not
    // notice; it shows here, where both scaled differences are zero.
    return JacobianDouble(p, r);
  }
  const TBigInteger t = AddP(u0, u1);
  const TBigInteger m = AddP(s0, s1);
  TBigInteger z = w;
  if (!pOne) z = MulP(z, p.Z);
  if (!qOne) z = MulP(z, q.Z);
  const TBigInteger w2 = MulP(w, w);
  const TBigInteger tw2 = MulP(t, w2);
  const TBigInteger x = SubP(MulP(rr, rr), tw2);
  const TBigInteger v = SubP(tw2, x.Add(x));
  TBigInteger y2 = SubP(MulP(v, rr), MulP(m, MulP(w2, w)));
  // Halves modulo p: an odd value gets p added, which makes it even without changing its residue.
  // With p = 11, 7 becomes 18 and then 9, and 2 · 9 = 18 is 7 mod 11.
  if (y2.IsOdd()) y2 = y2.Add(FModP);
  y2.Shr_1();
  r = THvECPoint{x, y2, z};
}

// IEEE 1363 A.10.4, any a.
void THvECCryptography::JacobianDouble(const THvECPoint& p, THvECPoint& r) const {
  // A point with y = 0 is its own negative, so its double is infinity.
  if (p.IsInfinity() || p.Y.IsZero()) return void(r = Infinity());
  const bool one = IsOne(p.Z);
  const TBigInteger x2 = MulP(p.X, p.X);
  TBigInteger m = x2.Add(x2).Add(x2);
  // With Z = 1 the term a·z⁴ is just a, and the products with Z fall away here and in z below.
  if (one) {
    m = AddP(m, FA);
  } else {
    const TBigInteger z2 = MulP(p.Z, p.Z);
    m = AddP(m, MulP(FA, MulP(z2, z2)));
  }
  const TBigInteger z = one ? AddP(p.Y, p.Y) : MulP(AddP(p.Y, p.Y), p.Z);
  const TBigInteger y2 = MulP(p.Y, p.Y);
  // The shift by 2 bits multiplies by 4, giving s = 4xy²; the shift by 3 below gives t = 8y⁴. Both
  // are reduced afterwards because a shift can exceed p.
  const TBigInteger s = MulP(p.X, y2).Shl_(2).Mod_(FModP);
  const TBigInteger x = SubP(MulP(m, m), s.Add(s));
  const TBigInteger t = MulP(y2, y2).Shl_(3).Mod_(FModP);
  const TBigInteger y = SubP(MulP(m, SubP(s, x)), t);
  r = THvECPoint{x, y, z};
}

// López–Dahab mixed addition: p projective, q affine, a = 0 or 1.
void THvECCryptography::LopezDahabAdd(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const {
  if (p.IsInfinity()) return void(r = q);
  if (q.IsInfinity()) return void(r = p);
  // The formulas leave out q's Z. This test comes after those for infinity, as a point at infinity
  // has Z = 0 and would be refused here.
  if (!IsOne(q.Z)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const TBigInteger z1sq = SqrB(p.Z);
  // Here x = X/Z and y = Y/Z². b is zero exactly when both points have the same x, and a, computed
  // below, when they have the same y. Addition and subtraction are both XOR in these fields.
  const TBigInteger b = MulB(q.X, p.Z).Xor_(p.X);
  TBigInteger c = MulB(p.Z, b);
  const TBigInteger a = MulB(q.Y, z1sq).Xor_(p.Y);
  if (b.IsZero()) {
    if (!a.IsZero()) return void(r = Infinity());
    // Doubles q rather than p: they are the same point, and q has the simpler coordinates.
    return LopezDahabDouble(q, r);
  }
  const TBigInteger z3 = SqrB(c);
  const TBigInteger d = MulB(c, a);
  // The curve's a is 0 or 1 here, so the product a·Z² is either nothing or Z² itself.
  if (!FA.IsZero()) c = c.Xor_(z1sq);
  const TBigInteger x3 = SqrB(a).Xor_(d).Xor_(MulB(SqrB(b), c));
  const TBigInteger y3 = MulB(d.Xor_(z3), x3.Xor_(MulB(q.X, z3))).Xor_(MulB(q.X.Xor_(q.Y), SqrB(z3)));
  r = THvECPoint{x3, y3, z3};
}

void THvECCryptography::LopezDahabDouble(const THvECPoint& p, THvECPoint& r) const {
  if (p.IsInfinity()) return void(r = Infinity());
  const TBigInteger x2 = SqrB(p.X);
  const TBigInteger z2 = SqrB(p.Z);
  const TBigInteger z3 = MulB(x2, z2);
  const TBigInteger bz4 = MulB(FB, SqrB(z2));
  const TBigInteger x3 = SqrB(x2).Xor_(bz4);
  TBigInteger inner = SqrB(p.Y).Xor_(bz4);
  if (!FA.IsZero()) inner = inner.Xor_(z3);
  const TBigInteger y3 = MulB(bz4, z3).Xor_(MulB(x3, inner));
  // z3 = x²z² is zero for x = 0, the point that is its own negative. Its double is returned in the
  // one form that Infinity gives.
  if (z3.IsZero()) return void(r = Infinity());
  r = THvECPoint{x3, y3, z3};
}

// Affine arithmetic for binary curves with any a.
void THvECCryptography::AffineAddB(const THvECPoint& p, const THvECPoint& q, THvECPoint& r) const {
  if (p.IsInfinity()) return void(r = q);
  if (q.IsInfinity()) return void(r = p);
  TBigInteger lambda, x3;
  if (p.X == q.X) {
    // With the same x, a different y means that the points are negatives of each other, and x = 0
    // marks a point that is its own negative. Both sums are infinity, and for x = 0 the division
    // in the next step would have no result.
    if (p.Y != q.Y || p.X.IsZero()) return void(r = Infinity());
    lambda = p.X.Xor_(p.Y.ModDiv_GF2m(p.X, FModP));
    x3 = SqrB(lambda).Xor_(lambda).Xor_(FA);
    r = THvECPoint{x3, SqrB(p.X).Xor_(MulB(lambda.Xor_(TBigInteger(1)), x3)), TBigInteger(1)};
    return;
  }
  lambda = p.Y.Xor_(q.Y).ModDiv_GF2m(p.X.Xor_(q.X), FModP);
  x3 = SqrB(lambda).Xor_(lambda).Xor_(p.X).Xor_(q.X).Xor_(FA);
  r = THvECPoint{x3, MulB(lambda, p.X.Xor_(x3)).Xor_(x3).Xor_(p.Y), TBigInteger(1)};
}

// Divides Z out at the cost of one inversion. On a prime curve with p = 13 and Z = 2, zi is 7 and
// zi² is 10, so X = 12 becomes 120 mod 13 = 3, which is 12 / 4. Infinity has no affine form and
// raises an error, and the multiplications rely on this to refuse such a result.
void THvECCryptography::ToAffine(THvECPoint& p) const {
  if (p.IsInfinity()) RaiseHvError(THvErrorCode::sePointInfinitive);
  if (IsOne(p.Z)) return;
  if (!FIsGF2m) {
    const TBigInteger zi = p.Z.ModInverse(FModP);
    const TBigInteger zi2 = MulP(zi, zi);
    p = THvECPoint{MulP(p.X, zi2), MulP(p.Y, MulP(zi2, zi)), TBigInteger(1)};
  } else {
    const TBigInteger zi = p.Z.ModInv_GF2m(FModP);
    p = THvECPoint{MulB(p.X, zi), MulB(p.Y, SqrB(zi)), TBigInteger(1)};
  }
}

void THvECCryptography::MulPointOwnField(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const {
  // The routine fills in X and Y alone, so Z is set to 1 beforehand. It has no way to express
  // infinity and answers false instead. p is used without its Z, which the callers have checked to
  // be 1.
  THvECPoint r{TBigInteger(), TBigInteger(), TBigInteger(1)};
  if (!primecurve::MulPoint(FOwnField, p.X, p.Y, k.Mod_(FN), r.X, r.Y))
    RaiseHvError(THvErrorCode::sePointInfinitive);
  res = std::move(r);
}

void THvECCryptography::MulPoint(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const {
  if (!IsOne(p.Z)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  if (FOwnField != primecurve::TOwnField::None) return MulPointOwnField(p, k, res);
  // Width-5 NAF digits of |k|, least significant first: 0 or odd in -15..15.
  std::vector<int> digits;
  // The sign is kept apart and applied to each digit below, so the loop always works on a value
  // that shrinks to zero.
  TBigInteger rest = k.Abs();
  while (!rest.IsZero()) {
    int d = 0;
    if (rest.IsOdd()) {
      // The low five bits are taken as a signed odd digit, which leaves rest divisible by 32, so
      // at least four zeros follow before another nonzero digit. For k = 27 the digit is 27 - 32 =
      // -5, rest becomes 32, and the digits are -5, 0, 0, 0, 0, 1: -5 + 32 = 27.
      d = static_cast<int>(rest.IntValue() & 31);
      if (d >= 16) d -= 32;
      rest = rest.Minus(TBigInteger(d));
    }
    digits.push_back(k.IsNegative() ? -d : d);
    rest.Shr_1();
  }
  // Odd multiples P, 3P, ..., 15P and their negatives; affine on binary curves.
  THvECPoint table[8], negated[8], twice;
  table[0] = p;
  DblPoint(p, twice);
  if (FIsGF2m && !twice.IsInfinity()) ToAffine(twice);
  for (int i = 1; i < 8; ++i) {
    // table[i] becomes (2i + 1)·P. The entries serve as second operands here and in the loop
    // below, where the binary addition needs them affine. A point of small order can give
    // infinity, which ToAffine would refuse, hence the tests around it.
    AddPoints(twice, table[i - 1], table[i]);
    if (FIsGF2m && !table[i].IsInfinity()) ToAffine(table[i]);
  }
  for (int i = 0; i < 8; ++i) {
    negated[i] = table[i];
    Invert(negated[i]);
  }
  THvECPoint acc = Infinity();
  for (size_t i = digits.size(); i-- > 0;) {
    if (!acc.IsInfinity()) DblPoint(acc, acc);
    const int d = digits[i];
    if (d == 0) continue;
    // Integer division maps an odd digit to its entry: 5 and -5 both give index 2, which holds 5P
    // and its negative.
    const THvECPoint& t = d > 0 ? table[d / 2] : negated[-d / 2];
    if (acc.IsInfinity()) acc = t;
    else AddPoints(acc, t, acc);
  }
  // A zero k leaves no digits and acc at infinity, as does a multiple of the point's order; both
  // end in the error of ToAffine.
  ToAffine(acc);
  res = acc;
}

void THvECCryptography::MulPointSecret(const THvECPoint& p, const TBigInteger& k, THvECPoint& res) const {
  if (FIsGF2m) return MulPoint(p, k, res);
  if (!IsOne(p.Z)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  if (FOwnField != primecurve::TOwnField::None) return MulPointOwnField(p, k, res);
  // The same multiple of a point of order n, with exactly bits(n) + 1 bits.
  TBigInteger scalar = k.Mod_(FN).Add(FN);
  // Adding n once may or may not reach the extra bit; adding it again where needed makes the
  // number of ladder steps independent of k. With n = 13, of 4 bits, k = 5 gives 18, which has 5
  // bits, while k = 2 gives 15 and then 28.
  if (scalar.BitCount() <= FN.BitCount()) scalar = scalar.Add(FN);
  TLadderCurve curve(FModP, FA);
  TLadderField& field = curve.Field();
  TLadderCurve::TPoint r0{field.From(p.X, FModP), field.From(p.Y, FModP), field.From(TBigInteger(1), FModP)};
  // r1 and sum start as zero elements to give them the field's width before Double and Add write
  // to them.
  TLadderCurve::TPoint r1{field.Zero(), field.Zero(), field.Zero()}, sum = r1;
  curve.Double(r0, r1);
  // The top bit is covered by starting with r0 = p and r1 = 2p. For n = 13 and k = 5 the scalar is
  // 18, binary 10010, and the pair of multiples runs 1, 2; then 2, 3; 4, 5; 9, 10; and 18, 19. r0
  // ends at 18p, which equals 5p for a point of order 13.
  for (int i = FN.BitCount() - 1; i >= 0; --i) {
    // r1 - r0 = p throughout: the bit chooses which one is doubled and which takes the sum.
    const TLadderField::Word bit = static_cast<TLadderField::Word>(scalar.GetBit(i) & 1);
    for (auto member : {&TLadderCurve::TPoint::X, &TLadderCurve::TPoint::Y, &TLadderCurve::TPoint::Z})
      TLadderField::Swap(r0.*member, r1.*member, bit);
    // The sum goes to a third point because Add may not write to an input, and it has to be taken
    // before r0 is doubled.
    curve.Add(r0, r1, sum);
    curve.Double(r0, r0);
    r1 = sum;
    // The second swap with the same bit puts the smaller multiple back into r0, as the next step
    // and the final result expect.
    for (auto member : {&TLadderCurve::TPoint::X, &TLadderCurve::TPoint::Y, &TLadderCurve::TPoint::Z})
      TLadderField::Swap(r0.*member, r1.*member, bit);
  }
  THvECPoint result{field.ToInteger(r0.X), field.ToInteger(r0.Y), field.ToInteger(r0.Z)};
  // The ladder points are wiped once the result has been read from them; the temporaries inside
  // curve are wiped by its destructor.
  for (TLadderCurve::TPoint* q : {&r0, &r1, &sum}) TLadderCurve::Wipe(*q);
  ToAffine(result);
  res = std::move(result);
}

// Computes u1·G + u2·p. The dedicated routine does both products in one call; the general way
// below does two multiplications and an addition.
void THvECCryptography::MulAddPoint(const TBigInteger& u1, const THvECPoint& p, const TBigInteger& u2,
                                     THvECPoint& res) const {
  if (!IsOne(p.Z)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  if (FOwnField != primecurve::TOwnField::None) {
    THvECPoint r{TBigInteger(), TBigInteger(), TBigInteger(1)};
    if (!primecurve::MulAddPoint(FOwnField, u1.Mod_(FN), p.X, p.Y, u2.Mod_(FN), r.X, r.Y))
      RaiseHvError(THvErrorCode::sePointInfinitive);
    res = std::move(r);
    return;
  }
  // When u1 is a multiple of n, u1·G is infinity and MulPoint would raise an error although the
  // sum is simply u2·p.
  if (u1.Mod_(FN).IsZero()) return MulPoint(p, u2, res);
  THvECPoint a, b;
  MulPoint(FG, u1, a);
  MulPoint(p, u2, b);
  // MulPoint returns affine points, so b meets the needs of the binary additions as a second
  // operand. If the two products cancel out, the sum is infinity and ToAffine raises the error.
  AddPoints(a, b, res);
  ToAffine(res);
}

void THvECCryptography::DecodePointFromOctetString(const Bytes& buf, int offset, int count, THvECPoint& point) const {
  // The signs are tested first because a negative int turns into a huge size_t; the sum is then
  // formed in size_t, where two ints cannot overflow on 64-bit platforms.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buf.size())
    RaiseHvError(THvErrorCode::seWrongECPointFormat);
  if (count == 1 && buf[static_cast<size_t>(offset)] == 0) {
    point = Infinity();
    return;
  }
  // Accepts the uncompressed form alone: the byte 4, then X and Y with FSize bytes each, so 65
  // bytes for secp256r1 and 133 for secp521r1. An empty input fails the length test before its
  // first byte is read.
  if (count != 2 * FSize + 1 || buf[static_cast<size_t>(offset)] != 4) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  THvECPoint pt{TBigInteger(buf, offset + 1, FSize), TBigInteger(buf, offset + 1 + FSize, FSize), TBigInteger(1)};
  // Coordinates must be reduced field elements: x + p would pass the curve equation too.
  const bool reduced = FIsGF2m ? pt.X.BitCount() < FModP.BitCount() && pt.Y.BitCount() < FModP.BitCount()
                               : pt.X.Less(FModP) && pt.Y.Less(FModP);
  // The caller's point is assigned after these tests, so it keeps its old value when the input is
  // refused.
  if (!reduced || !IsPointBelongTo(pt)) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  point = pt;
}

// Writes X and Y without looking at Z, so p has to be affine unless it is infinity, which becomes
// a single zero byte. The width FSize is given explicitly because the decoder above expects it for
// both coordinates, however small they are.
Bytes THvECCryptography::EncodePointToOctetString(const THvECPoint& p) const {
  if (p.IsInfinity()) return Bytes{0};
  Bytes out{4};
  const Bytes x = p.X.GetBytes(FSize), y = p.Y.GetBytes(FSize);
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

// ---- prime sieve ------------------------------------------------------------------

TPrimeSieve::TPrimeSieve(int maxValue) {
  // Bit i of the table stands for the odd number 2i + 3; even numbers are not stored. The size is
  // rounded down to whole 32-bit words: a maxValue of 131 gives m = 128, two words and 64 bits,
  // for the numbers 3 to 129. Below 67 the table is empty.
  const int m = std::max(maxValue, 4) - 3;
  FTable.assign(static_cast<size_t>(m / 64), 0);
  const int bits = static_cast<int>(FTable.size()) * 32;
  // Crossing out can stop here: a composite number in the table has a prime factor no larger than
  // its square root, and 2 · limit + 3 lies above the root of the largest entry.
  const int limit = static_cast<int>(std::lround(std::sqrt(static_cast<double>(bits))));
  for (int a = 0; a <= limit && a < bits; ++a) {
    if (Composite(a)) continue;
    const int step = 2 * a + 3;
    // A step of 2a + 3 bits moves on by twice the prime, from one odd multiple to the next. For a
    // = 0, the prime 3, i runs 3, 6, 9, which stand for 9, 15 and 21.
    for (int i = a + step; i < bits; i += step) FTable[static_cast<size_t>(i) / 32] |= 1u << (i % 32);
  }
}

int TPrimeSieve::AvailablePrimes() const {
  int count = 2;
  const int bits = static_cast<int>(FTable.size()) * 32;
  for (int i = 0; i < bits; ++i)
    if (!Composite(i)) ++count;
  return count;
}

// Returns the smallest prime above value that the table holds, or 0 when the table ends first, so
// a caller has to test for 0.
int TPrimeSieve::GetNextPrime(int value) const {
  if (value < 2) return 2;
  if (value == 2) return 3;
  const int bits = static_cast<int>(FTable.size()) * 32;
  // The division rounds down, so even values work as well: 8 starts at index 3, the number 9,
  // which is composite, and the answer is 11; 9 starts at index 4 and gives 11 at once.
  for (int i = (value - 3) / 2 + 1; i < bits; ++i)
    if (!Composite(i)) return 2 * i + 3;
  return 0;
}

}  // namespace tarnell
