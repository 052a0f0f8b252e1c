// The vocabulary: protocol versions, compression methods, options, the suite
// table and the code and name tables.
#include "tls/TdsCipherSuites.h"

#include <gtest/gtest.h>

#include <set>

#include "TlsTestUtil.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsSSLTypes.h"
#include "tls/TdsTls12Handshake.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using P = THvSSLProtocol;
using A = THvSSLCipherAlgorithm;
using test::ErrorCodeOf;
using test::ToHex;
using V = TProtocolVersionClass;

TEST(TlsVocabulary, ProtocolVersions) {
  // Not in version order, so the lowest and highest cannot simply be the first and last listed.
  const THvSSLProtocols login{P::spTls1, P::spTls11, P::spSsl3};
  EXPECT_EQ(V::ToString(V::GetMinProtocol(login)), "3.0");
  EXPECT_EQ(V::ToString(V::GetMaxProtocol(login)), "3.2");
  // An empty set raises nothing: both ends fall back to 3.0.
  EXPECT_EQ(V::ToString(V::GetMinProtocol({})), "3.0");
  EXPECT_EQ(V::ToString(V::GetMaxProtocol({})), "3.0");
  EXPECT_EQ(V::ToString(V::GetMaxProtocol({P::spSsl3})), "3.0");
  EXPECT_EQ(V::ToString(V::GetMinProtocol({P::spTls12, P::spTls11})), "3.2");
  // Major and minor stand side by side as decimal digits: 3 and 3 give 33.
  EXPECT_EQ(V::GetVersionInt({3, 3}), 33);
  // Minors 0 to 3 are SSL 3.0, TLS 1.0, TLS 1.1 and TLS 1.2. The empty set supports none of them.
  for (uint8_t minor = 0; minor < 4; ++minor) {
    EXPECT_TRUE(V::SupportsProtocol({P::spSsl3, P::spTls1, P::spTls11, P::spTls12}, {3, minor}));
    EXPECT_FALSE(V::SupportsProtocol({}, {3, minor}));
  }
  // 3.4 is TLS 1.3, which is refused even with all four of these protocols enabled.
  EXPECT_FALSE(V::SupportsProtocol({P::spSsl3, P::spTls1, P::spTls11, P::spTls12}, {3, 4}));
  EXPECT_FALSE(V::SupportsProtocol(login, {3, 3}));
  // Bit n stands for member n.
  EXPECT_EQ(THvSSLProtocols({P::spTls1, P::spSsl3}).Bits(), 0x09);
}

TEST(TlsVocabulary, CompressionMethods) {
  EXPECT_EQ(TCompressionAlgorithm::GetCompressionAlgorithmBytes(THvCompression::csNone), Bytes{0});
  // Allowed and required give the same bytes: the offer alone does not tell the two settings
  // apart.
  EXPECT_EQ(TCompressionAlgorithm::GetCompressionAlgorithmBytes(THvCompression::csAllowed), (Bytes{0, 1}));
  EXPECT_EQ(TCompressionAlgorithm::GetCompressionAlgorithmBytes(THvCompression::csRequired), (Bytes{0, 1}));
  // The second argument of IsUsedCompression is an offset into this list: offset 1 holds method 0
  // (none), offset 2 holds method 1 (compressed), offset 3 holds the unknown method 2, and offset
  // 4 is past the end. The last two raise different errors.
  const Bytes methods{7, 0, 1, 2};
  EXPECT_FALSE(TCompressionAlgorithm::IsUsedCompression(methods, 1));
  EXPECT_TRUE(TCompressionAlgorithm::IsUsedCompression(methods, 2));
  EXPECT_EQ(ErrorCodeOf([&] { TCompressionAlgorithm::IsUsedCompression(methods, 3); }),
            THvErrorCode::seInvalidCompressionAlgorithm);
  EXPECT_EQ(ErrorCodeOf([&] { TCompressionAlgorithm::IsUsedCompression(methods, 4); }),
            THvErrorCode::seInvalidInputArgs);
}

TEST(TlsVocabulary, OptionsDefaultsAndAssignSharesTheLists) {
  THvSSLOptions options({P::spTls12});
  EXPECT_TRUE(options.AllowedCipherAlgorithms.empty());
  EXPECT_EQ(options.Compression, THvCompression::csNone);
  EXPECT_EQ(options.Entity, TConnectionEnd::ceClient);
  // Joined with "or", so one flag that starts out true fails the check.
  EXPECT_FALSE(options.TrustServerCertificate || options.DisableInsertEmptyFragment || options.MutualAuthentication);
  EXPECT_EQ(options.Timeout, 0);

  TTLSHelloExtensions client, server;
  options.ClientHelloExtensions = &client;
  options.ServerHelloExtensions = &server;
  options.AllowedCipherAlgorithms = {A::caRSA_AES_128_GCM_SHA256};
  options.Timeout = 5;
  // Starts without protocols, so the set compared below can only have come from Assign.
  THvSSLOptions copy({});
  copy.Assign(options);
  // The same address: the copy points to the caller's extension lists, which therefore must
  // outlive both option objects.
  EXPECT_EQ(copy.ClientHelloExtensions, &client);
  EXPECT_EQ(copy.ServerHelloExtensions, &server);
  EXPECT_EQ(copy.Protocols, options.Protocols);
  EXPECT_EQ(copy.Timeout, 5);
  // The suite list is a copy of its own.
  options.AllowedCipherAlgorithms.push_back(A::caNone);
  EXPECT_EQ(copy.AllowedCipherAlgorithms.size(), 1u);
}

TEST(TlsVocabulary, SuiteCodesAndNames) {
  // Four bytes with the code written at offset 1, so that a write outside its two bytes would show
  // in the zeros on either side.
  Bytes buffer(4);
  TCipherSuites::CipherAlgorithmToBuf(A::caECDHE_RSA_AES_256_GCM_SHA384, buffer, 1);
  EXPECT_EQ(ToHex(buffer), "00c03000");
  EXPECT_EQ(TCipherSuites::BufToCipherAlgorithm(buffer, 1), A::caECDHE_RSA_AES_256_GCM_SHA384);
  // A code that is not in the table gives caNone and no error; only a buffer too short for two
  // bytes raises, as offset 3 of 4 does next.
  EXPECT_EQ(TCipherSuites::BufToCipherAlgorithm({0xC0, 0x2B}, 0), A::caNone);
  EXPECT_EQ(ErrorCodeOf([&] { TCipherSuites::BufToCipherAlgorithm(buffer, 3); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(ErrorCodeOf([&] { TCipherSuites::CipherAlgorithmToBuf(A::caNone, buffer, 3); }),
            THvErrorCode::seInvalidInputArgs);

  // The lookup accepts lower case, and hyphens in place of underscores.
  EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm("ecdhe-rsa-aes-128-gcm-sha256"), A::caECDHE_RSA_AES_128_GCM_SHA256);
  // The table's name has a CBC that the member's name lacks, and the lookup knows only the table's
  // form: the name without it is refused below.
  EXPECT_EQ(TCipherSuites::CipherAlgorithmToName(A::caECDHE_RSA_RC4_128_SHA), "ECDHE_RSA_RC4_128_CBC_SHA");
  EXPECT_EQ(ErrorCodeOf([] { TCipherSuites::NameToCipherAlgorithm("ECDHE_RSA_RC4_128_SHA"); }),
            THvErrorCode::seInvalidCipherAlgorithm);
  // Every name and code leads back to its member.
  for (int i = 0; i < kCipherAlgorithmCount; ++i) {
    const auto a = static_cast<A>(i);
    // Two members sharing a name or a code would fail here, since the lookup can return only one
    // of them. The cast needs the members to be numbered from 0 without gaps.
    EXPECT_EQ(TCipherSuites::NameToCipherAlgorithm(TCipherSuites::CipherAlgorithmToName(a)), a);
    Bytes code(2);
    TCipherSuites::CipherAlgorithmToBuf(a, code, 0);
    EXPECT_EQ(TCipherSuites::BufToCipherAlgorithm(code, 0), a);
  }
  EXPECT_TRUE(TCipherSuites::IsDHE(A::caDHE_RSA_DES_56_CBC_SHA) && TCipherSuites::IsDHE(A::caDHE_RSA_AES_256_GCM_SHA384));
  // An ECDHE suite must not count as DHE, although its name contains those letters.
  EXPECT_FALSE(TCipherSuites::IsDHE(A::caECDHE_RSA_RC4_128_SHA));
  EXPECT_TRUE(TCipherSuites::IsECDHE(A::caECDHE_RSA_RC4_128_SHA) &&
              TCipherSuites::IsECDHE(A::caECDHE_RSA_AES_256_GCM_SHA384));
}

TEST(TlsVocabulary, TheLoginsSuitesLeaveRc4OutUnderTls11) {
  // The SQL Server login's list; the ClientHello offers those its highest protocol allows.
  const A login[] = {A::caRSA_AES_256_CBC_SHA,       A::caRSA_AES_128_CBC_SHA,      A::caRSA_AES_256_CBC_SHA256,
                     A::caRSA_AES_128_CBC_SHA256,    A::caRSA_RC4_128_SHA,          A::caRSA_RC4_128_MD5,
                     A::caRSA_3DES_168_CBC_SHA,      A::caDHE_RSA_AES_256_CBC_SHA,  A::caDHE_RSA_AES_128_CBC_SHA,
                     A::caDHE_RSA_AES_256_CBC_SHA256, A::caDHE_RSA_AES_128_CBC_SHA256, A::caDHE_RSA_3DES_168_CBC_SHA};
  Bytes codes;
  for (A a : login) {
    if (!TCipherSuites::Definition(a).SupportedProtocols.Contains(P::spTls11)) continue;
    // Grown first, because CipherAlgorithmToBuf writes into bytes that already exist and raises
    // when two do not fit.
    codes.resize(codes.size() + 2);
    TCipherSuites::CipherAlgorithmToBuf(a, codes, codes.size() - 2);
  }
  // Twenty bytes are ten of the twelve suites, in the list's order; the two RC4 ones are gone. The
  // CBC suites with SHA256 stay, as the table allows them under TLS 1.1.
  EXPECT_EQ(ToHex(codes), "0035002f003d003c000a00390033006b00670016");
  // Answers the suite asked for when its code is among the offered ones. RC4 was filtered out
  // above, so asking for it raises.
  EXPECT_EQ(TCipherSuites::GetCipherSuiteAlgorithm(codes, A::caRSA_3DES_168_CBC_SHA), A::caRSA_3DES_168_CBC_SHA);
  EXPECT_EQ(ErrorCodeOf([&] { TCipherSuites::GetCipherSuiteAlgorithm(codes, A::caRSA_RC4_128_SHA); }),
            THvErrorCode::seVerifyEncAlgFailed);
}

// The TLS channel (whole-stream TLS, the https tunnel) offers what the
// encryption inside TDS offers: no 3DES (Sweet32), no RC4.
TEST(TlsVocabulary, TheChannelsSuitesAreTheLogins) {
  const THvSSLCipherAlgorithms& channel = DefaultSSLClientCipherSuites();
  const THvSSLCipherAlgorithms login = TTls12HandshakeLayer::OfferedSuites({});
  // Compared as sets, so the two lists may differ in order. The sizes are compared as well because
  // a set would hide a suite listed twice in one of them.
  EXPECT_EQ(std::set<A>(channel.begin(), channel.end()), std::set<A>(login.begin(), login.end()));
  EXPECT_EQ(channel.size(), login.size());
  for (A a : channel) EXPECT_EQ(TCipherSuites::CipherAlgorithmToName(a).find("3DES"), std::string::npos);
}

TEST(TlsVocabulary, SuiteTableFacts) {
  const auto& gcm = TCipherSuites::Definition(A::caRSA_AES_256_GCM_SHA384);
  EXPECT_EQ(gcm.CipherMode, TCipherMode::cmGCM);
  // In bytes: 32 for a 256-bit key.
  EXPECT_EQ(gcm.KeyMaterialLength, 32);
  EXPECT_EQ(gcm.HashAlgorithm, THvHashAlgorithm::haSHA2_384);
  EXPECT_EQ(gcm.SupportedProtocols, THvSSLProtocols({P::spTls12}));
  const auto& export40 = TCipherSuites::Definition(A::caRSA_DES_40_CBC_SHA);
  EXPECT_TRUE(export40.Exportable);
  // An export suite has two key lengths: 5 bytes (40 bits) of key material, expanded to the 8
  // bytes that DES takes as its key. KeysFor in RecordTestUtil.h fills the expanded length.
  EXPECT_EQ(export40.KeyMaterialLength, 5);
  EXPECT_EQ(export40.ExpandedKeyLength, 8);
  EXPECT_EQ(TCipherSuites::Definition(A::caECDHE_RSA_RC4_128_SHA).SupportedProtocols, THvSSLProtocols({P::spSsl3}));
  EXPECT_FALSE(TCipherSuites::Definition(A::caECDHE_RSA_AES_128_CBC_SHA256).SupportedProtocols.Contains(P::spSsl3));
  // caNone has a table entry but nothing to create a cipher with, so callers must rule it out
  // first, as TRecordPair does before it arms its layers.
  EXPECT_EQ(TCipherSuites::Definition(A::caNone).CreateCipher, nullptr);
}

TEST(TlsVocabulary, CurveHashAndSignatureCodes) {
  Bytes buffer(2);
  TCipherSuites::EllipticCurveToBuf(THvECType::secp256r1, buffer, 0);
  // 0x0017 is 23, the curve's code, with the high byte first.
  EXPECT_EQ(ToHex(buffer), "0017");
  EXPECT_EQ(TCipherSuites::BufToEllipticCurve({0x00, 0x01}, 0), THvECType::sect163k1);
  EXPECT_EQ(TCipherSuites::BufToEllipticCurve({0x00, 0x19}, 0), THvECType::secp521r1);
  // 0x1D is 29, beyond the codes 1 to 25 covered below. An unknown curve raises, unlike an unknown
  // suite, hash or signature code.
  EXPECT_EQ(ErrorCodeOf([] { TCipherSuites::BufToEllipticCurve({0x00, 0x1D}, 0); }),
            THvErrorCode::seInvalidEllipticCurveName);
  EXPECT_EQ(ErrorCodeOf([] { TCipherSuites::BufToEllipticCurve({0x00}, 0); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(TCipherSuites::ECTypeToOid(THvECType::secp384r1), "1.3.132.0.34");
  EXPECT_EQ(TCipherSuites::OidToECType("1.2.840.10045.3.1.7"), THvECType::secp256r1);
  EXPECT_EQ(ErrorCodeOf([] { TCipherSuites::OidToECType("1.2.3"); }), THvErrorCode::seUnknownEllipticCurveId);
  // Codes 1..25 each name one curve, and back.
  for (uint16_t code = 1; code <= 25; ++code) {
    // The high byte can stay 0, as the codes end at 25.
    const Bytes wire{0, static_cast<uint8_t>(code)};
    EXPECT_EQ(TCipherSuites::EllipticCurveCode(TCipherSuites::BufToEllipticCurve(wire, 0)), code);
  }

  // Each byte equals its offset, so reading at i decodes code i. Code 0 (none) and the unknown 7
  // both give haNone.
  const Bytes hashes{0, 1, 2, 3, 4, 5, 6, 7};
  const THvHashAlgorithm expected[] = {THvHashAlgorithm::haNone,     THvHashAlgorithm::haMD5,
                                       THvHashAlgorithm::haSHA1,     THvHashAlgorithm::haSHA2_224,
                                       THvHashAlgorithm::haSHA2_256, THvHashAlgorithm::haSHA2_384,
                                       THvHashAlgorithm::haSHA2_512, THvHashAlgorithm::haNone};
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(TCipherSuites::BufToHashAlgorithm(hashes, i), expected[i]);
  // MD4 has no code of its own and gives 0, the same as no hash, so a 0 cannot be turned back into
  // the algorithm.
  EXPECT_EQ(TCipherSuites::HashAlgorithmToCode(THvHashAlgorithm::haMD4), 0);
  EXPECT_EQ(TCipherSuites::HashAlgorithmToCode(THvHashAlgorithm::haSHA2_384), 5);
  // One past the last of the eight bytes: a bad offset raises, while an unknown code does not.
  EXPECT_EQ(ErrorCodeOf([&] { TCipherSuites::BufToHashAlgorithm(hashes, 8); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(TCipherSuites::BufToSignatureAlgorithm({3}, 0), THvSSLSignatureAlgorithm::ssaECDSA);
  // An unknown signature code gives ssaNone, so the caller has to check for it.
  EXPECT_EQ(TCipherSuites::BufToSignatureAlgorithm({4}, 0), THvSSLSignatureAlgorithm::ssaNone);
}

}  // namespace
}  // namespace tarnell
