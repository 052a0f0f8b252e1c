/*
 * Covers the ASN.1 layer from object identifiers up to certificates: the identifier table,
 * distinguished names, attributes, algorithm parameters, extensions, and the PEM wrapping.
 * Hand-written DER is parsed and the decoded values and display texts are compared, or objects are
 * built and their encoding is checked octet by octet. Order is a recurring theme, because DER
 * sorts the members of a SET OF while a SEQUENCE keeps the order it was given. Malformed input
 * must end in a specific error code and leave the object unready.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsOids.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnExtensions.h"
#include "crypto/TdsQuarnNames.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ToHex;
using DT = THvASN1DataType;

using test::CodeOf;

TEST(OIdTable, Lookups) {
  EXPECT_TRUE(OIdTableIsSorted());
  EXPECT_GT(OIdTableSize(), 200u);
  EXPECT_EQ(OIdToName("2.5.4.3"), "CN");
  EXPECT_EQ(OIdToName("1.2.840.113549.1.1.11"), "sha256RSA");
  EXPECT_EQ(OIdToName("2.5.29.37"), "Enhanced Key Usage");
  // An unknown identifier gives an empty name rather than an exception, and so does an empty name
  // looked up the other way.
  EXPECT_EQ(OIdToName("1.2.3.4"), "");
  // Names are matched without regard to case.
  EXPECT_EQ(NameToOId("cn"), "2.5.4.3");
  EXPECT_EQ(NameToOId("md5"), "0.2.262.1.10.1.3.2");
  EXPECT_EQ(NameToOId(""), "");
}

TEST(OIds, ValueNameAndReadOnly) {
  THvOId oid("2.5.4.10");
  EXPECT_EQ(oid.FriendlyName(), "O");
  oid.SetValue("1.2.3.4");
  EXPECT_EQ(oid.FriendlyName(), "O");  // an unknown OID keeps the previous name
  // The link works in both directions: setting a known name replaces the dotted value.
  oid.SetFriendlyName("OU");
  EXPECT_EQ(oid.Value(), "2.5.4.11");
  int before = 0, after = 0;
  THvASNUtils::SetOIdBeforeChange(oid, [&](THvOId&) { ++before; });
  THvASNUtils::SetOIdAfterChange(oid, [&](THvOId&) { ++after; });
  // The callbacks were attached after the earlier changes, so only this one is counted, once
  // before and once after.
  oid.SetValue("2.5.4.3");
  EXPECT_EQ(before + after, 2);
  THvASN1AlgorithmIdentifier id;
  THvASNUtils::SetReadOnly(id, true);
  // The lock makes the whole initialisation fail; the same call succeeds once it is lifted.
  EXPECT_EQ(CodeOf([&] { id.InitAsRSA(); }), THvErrorCode::seChangingReadOnlyObject);
  THvASNUtils::SetReadOnly(id, false);
  id.InitAsRSA();
  EXPECT_EQ(id.Algorithm().FriendlyName(), "RSA");
  // RSA identifiers carry an explicit ASN.1 NULL as parameters, encoded 05 00, rather than leaving
  // them out.
  EXPECT_EQ(ToHex(id.Parameters()), "0500");
}

// CN=a / O=b + OU=c
const char* kSubject = "30 26 31 0a 30 08 06 03 55 04 03 0c 01 61 31 18 30 08 06 03 55 04 0a 13 01 62"
                       " 30 0c 06 03 55 04 0b 0c 05 63 63 63 63 63";

// The compiler c is destroyed on return, so callers depend on the parsed name being usable without
// it.
THvDistinguishedName ParseName(const Bytes& der) {
  THvASN1Compiler c;
  EXPECT_TRUE(c.Parse(kDistinguishedNameTemplate, der));
  THvDistinguishedName name;
  name.Parse(&c.Root());
  return name;
}

TEST(DistinguishedNames, AccessorsAndText) {
  const THvDistinguishedName name = ParseName(FromHex(kSubject));
  // Count gives the relative names and ValueCount the attributes in them. The second relative name
  // holds both O and OU, hence 2 and 3.
  EXPECT_EQ(name.Count(), 2);
  EXPECT_EQ(name.ValueCount(), 3);
  // The index runs through all attributes in one sequence: 0 is CN, 1 is O, 2 is OU.
  EXPECT_EQ(name.Names(2), "OU");
  // A lookup takes the dotted form or the friendly name in any case.
  EXPECT_EQ(name.Values("2.5.4.11"), "ccccc");
  EXPECT_EQ(name.Values("ou"), "ccccc");
  EXPECT_EQ(name.IndexOfOId("O"), 1);
  EXPECT_EQ(name.ToString(), "CN=a, O=b, OU=ccccc");
  // A plain try block is used because the message is checked too: it has to name the identifier
  // that was not found.
  try {
    name.Values("2.5.4.7");
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seDistinguishedNameNotFound);
    EXPECT_NE(std::string(e.what()).find("2.5.4.7"), std::string::npos);
  }
  EXPECT_THROW(name.Names(3), EHvError);
  // The encoding is the original DER.
  EXPECT_EQ(ToHex(name.Encode()), ToHex(FromHex(kSubject)));
}

// DER orders the members of a SET OF: a relative name built with OU before O
// is written with O first.
TEST(DistinguishedNames, BuiltSetsAreInDerOrder) {
  THvRelativeDistinguishedName rdn;
  rdn.Add(std::make_unique<THvASN1Attribute>("2.5.4.11", DT::dtUTF8String, std::string_view("ccccc")));
  rdn.Add(std::make_unique<THvASN1Attribute>("2.5.4.10", DT::dtPrintableString, std::string_view("b")));
  // The encoded members are compared as octet strings. O begins 30 08 and OU begins 30 0c, so O
  // goes first although it was added second.
  EXPECT_EQ(ToHex(rdn.Encode()),
            ToHex(FromHex("31 18 30 08 06 03 55 04 0a 13 01 62 30 0c 06 03 55 04 0b 0c 05 63 63 63 63 63")));
}

TEST(DistinguishedNames, Equality) {
  const THvDistinguishedName name = ParseName(FromHex(kSubject));
  // The relative names swapped: not equal.
  const THvDistinguishedName swapped = ParseName(FromHex(
      "30 26 31 18 30 08 06 03 55 04 0a 13 01 62 30 0c 06 03 55 04 0b 0c 05 63 63 63 63 63"
      " 31 0a 30 08 06 03 55 04 03 0c 01 61"));
  // A distinguished name is a SEQUENCE, so the position of each relative name is part of its
  // meaning.
  EXPECT_FALSE(name.Equals(&swapped));
  // The attributes inside one relative name swapped: equal.
  const THvDistinguishedName inner = ParseName(FromHex(
      "30 26 31 0a 30 08 06 03 55 04 03 0c 01 61 31 18 30 0c 06 03 55 04 0b 0c 05 63 63 63 63 63"
      " 30 08 06 03 55 04 0a 13 01 62"));
  // A relative name is a SET, whose members have no order, so equality must not go by position.
  EXPECT_TRUE(name.Equals(&inner));
  THvDistinguishedName copy;
  copy.Assign(&name);
  EXPECT_TRUE(copy.Equals(&name));
}

TEST(Attributes, PKCS7AttributesRoundTrip) {
  THvPKCS7Attributes list;
  THvPKCS7Attribute& email = list.AddNew();
  email.SetOId(THvOId("1.2.840.113549.1.9.1"));
  email.AddValue(std::string_view("a@example.com"), DT::dtIA5String);
  THvPKCS7Attribute& name = list.AddNew();
  name.SetOId(THvOId("2.5.4.3"));
  name.AddValue(std::string_view("x"), DT::dtUTF8String);
  name.AddValue(std::string_view("y"), DT::dtPrintableString);
  const Bytes der = list.Encode();
  THvASN1Compiler c;
  // An assertion, since the lines after it would read from a tree that was never parsed.
  ASSERT_TRUE(c.Parse(list.GetTemplate(), der));
  THvPKCS7Attributes back;
  back.Parse(c.Root());
  ASSERT_EQ(back.Count(), 2);
  // DER order: the shorter attribute (CN) first.
  const THvPKCS7Attribute& first = *back.Items(0);
  EXPECT_EQ(first.OId().FriendlyName(), "CN");
  ASSERT_EQ(first.ValueCount(), 2);
  // The values of one attribute are a SET as well: x with tag 0c sorts before y with tag 13, so
  // reading index 1 and then 0 gives yx.
  EXPECT_EQ(first.Values(1).AsString() + first.Values(0).AsString(), "yx");
  EXPECT_EQ(back.Items(1)->Values(0).AsString(), "a@example.com");
  EXPECT_EQ(back.Items(1)->Values(0).ASN1DataType(), DT::dtIA5String);
}

TEST(ParameterSets, PSSAndOAEP) {
  THvPSSParams pss;
  // DER leaves out fields that hold their defaults; with all of them at default the result is no
  // octets at all, not an empty SEQUENCE.
  EXPECT_TRUE(pss.Encode().empty());
  pss.HashAlgorithm = pss.MaskGenHashAlgorithm = THvHashAlgorithm::haSHA2_256;
  pss.SaltLength = 32;
  const Bytes encoded = pss.Encode();
  THvPSSParams back;
  back.Decode(encoded);
  EXPECT_EQ(back.HashAlgorithm, THvHashAlgorithm::haSHA2_256);
  EXPECT_EQ(back.MaskGenHashAlgorithm, THvHashAlgorithm::haSHA2_256);
  // The salt length appears in the expected encoding as 02 01 20, which is 32 in hex. The trailer
  // field is at its default and therefore absent.
  EXPECT_EQ(back.SaltLength, 32);
  EXPECT_EQ(ToHex(encoded),
            "3030a00d300b0609608648016503040201a11a301806092a864886f70d010108300b0609608648016503040201a203020120");

  THvOAEPParams oaep;
  // MaskGenAlgorithm naming something other than MGF1.
  const Bytes otherMask = FromHex("300fa10d300b06092a864886f70d010109");
  EXPECT_EQ(CodeOf([&] { oaep.Decode(otherMask); }), THvErrorCode::seUnknownMGFId);
  // Missing input and wrong structure have separate codes: 04 00 is proper DER, but for an empty
  // OCTET STRING and not a SEQUENCE.
  EXPECT_EQ(CodeOf([&] { oaep.Decode(Bytes{}); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(CodeOf([&] { oaep.Decode(FromHex("0400")); }), THvErrorCode::seWrongDataFormat);
  // The default hash is SHA-1, and these are its 20 octets for empty input. After the change to
  // SHA-256 the result must follow and have 32.
  EXPECT_EQ(ToHex(oaep.GetEmptyStrHash()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  oaep.SetHashAlgorithm(THvHashAlgorithm::haSHA2_256);
  EXPECT_EQ(oaep.GetEmptyStrHash().size(), 32u);
}

// The holder owns the extension, so the returned reference dies with the next successful call on
// the same holder. Finish all checks on one extension before making another. If decoding throws,
// the assignment never happens and the holder keeps what it had.
const THvCertificateExtension& Make(std::unique_ptr<THvCertificateExtension>& holder, const char* oid, const char* hex) {
  holder = THvCertificateExtension::CreateFor(oid, FromHex(hex), false);
  return *holder;
}

TEST(Extensions, DecodedValuesAndTexts) {
  std::unique_ptr<THvCertificateExtension> e;
  // Casting a reference also tests the type: it throws if CreateFor chose another class for this
  // identifier. The empty SEQUENCE means not an authority and no path limit.
  auto& bc0 = dynamic_cast<const THvCertBasicConstraintsExtension&>(Make(e, "2.5.29.19", "3000"));
  EXPECT_FALSE(bc0.CertificateAuthority);
  EXPECT_FALSE(bc0.HasPathLengthConstraint);
  // Here 01 01 ff is TRUE and 02 01 00 a path length of 0, which is a real limit and must not be
  // confused with none.
  auto& bc = dynamic_cast<const THvCertBasicConstraintsExtension&>(Make(e, "2.5.29.19", "30060101ff020100"));
  EXPECT_TRUE(bc.CertificateAuthority);
  EXPECT_EQ(bc.ToString(), "Subject Type=CA; Path Length Constraint=0");
  // In the BIT STRING, 05 counts the unused bits and a0 is 1010 0000, so bits 0 and 2 are set.
  auto& ku = dynamic_cast<const THvCertKeyUsageExtension&>(Make(e, "2.5.29.15", "030205a0"));
  EXPECT_EQ(ku.ToString(), "Digital Signature, Key Encipherment");
  // Two octets with 7 unused bits set bit 0 and bit 8; the latter lies in the second octet and is
  // lost if only the first is read.
  auto& ku2 = dynamic_cast<const THvCertKeyUsageExtension&>(Make(e, "2.5.29.15", "0303078080"));
  EXPECT_TRUE(ku2.Has(THvKeyUsageFlag::kfDecipherOnly));
  EXPECT_TRUE(ku2.Has(THvKeyUsageFlag::kfDigitalSignature));
  auto clone = ku2.Clone();
  EXPECT_EQ(dynamic_cast<THvCertKeyUsageExtension&>(*clone).KeyUsages, ku2.KeyUsages);
  // An OCTET STRING in place of the BIT STRING is refused, even though its content looks like
  // usage flags.
  EXPECT_EQ(CodeOf([&] { Make(e, "2.5.29.15", "0401a0"); }), THvErrorCode::seWrongCertContext);
  EXPECT_EQ(CodeOf([&] { Make(e, "2.5.29.19", "30030201ff"); }), THvErrorCode::seWrongCertContext);  // negative pathLen

  // Tag 82 marks a DNS name and 87 an IP address, whose octets are shown in hex and not in dotted
  // decimal.
  auto& san = dynamic_cast<const THvCertAlternativeNameExtension&>(
      Make(e, "2.5.29.17", "301c8209612e6578616d706c658209622e6578616d706c658704c0a80001"));
  ASSERT_EQ(san.GeneralNames.Count(), 3);
  EXPECT_EQ(san.GeneralNames.Items(1)->Name(), "DNSName");
  EXPECT_EQ(san.GeneralNames.Items(1)->Value(), "b.example");
  EXPECT_EQ(san.GeneralNames.Items(2)->ToString(), "IPAddress=c0 a8 00 01");
  EXPECT_EQ(san.ToString(), "DNSName=a.example; DNSName=b.example; IPAddress=c0 a8 00 01");
  EXPECT_EQ(san.GeneralNames.FindByName("ipaddress"), san.GeneralNames.Items(2));
  // The first octet of the identifier, 2a, is 42 = 40·1 + 2 and stands for 1.2; 03 and 04 follow
  // as they are.
  auto& policies = dynamic_cast<const THvCertPoliciesExtension&>(Make(e, "2.5.29.32", "3007300506032a0304"));
  EXPECT_EQ(policies.ToString(), "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3.4; \r\n");
  // An undecoded extension keeps its octets.
  EXPECT_EQ(Make(e, "1.2.3.4", "0a0b").ToString(), "0a 0b");
  EXPECT_FALSE(e->IsDecoded());
}

}  // namespace
}  // namespace tarnell

namespace tarnell {
namespace {

TEST(Certificates, EmptyCertificate) {
  THvCertificate cert;
  EXPECT_EQ(CodeOf([&] { cert.Subject(); }), THvErrorCode::seStorageNoSet);
  EXPECT_EQ(CodeOf([&] { cert.ExportTo(THvCertificateEncoding::cfPEM); }), THvErrorCode::seCertificateNotReady);
  EXPECT_EQ(CodeOf([&] { cert.SetRawData(Bytes{}); }), THvErrorCode::seWrongCertContext);
  // The PEM framing and base64 are valid, but MAA= decodes to 30 00, an empty SEQUENCE, which is
  // no certificate.
  EXPECT_EQ(CodeOf([&] { cert.ImportFrom(test::Ascii("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n")); }),
            THvErrorCode::seWrongCertContext);
  EXPECT_FALSE(cert.Ready());
}

TEST(Certificates, PemLines) {
  const Bytes pem = MakePemBlock(Bytes(100, 0xAB), "CERTIFICATE");
  const std::string text(pem.begin(), pem.end());
  EXPECT_EQ(text.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  // The header with its line break takes 28 characters, and the first base64 line is full at 64.
  // The 100 octets give 136 characters, so the lines hold 64, 64 and 8.
  EXPECT_EQ(text.find('\n', 28), 28u + 64);
  EXPECT_EQ(*FindPemBlock(pem, "CERTIFICATE"), Bytes(100, 0xAB));
  // The label must match in full; a shared ending is not enough.
  EXPECT_FALSE(FindPemBlock(pem, "X509 CERTIFICATE").has_value());
}

}  // namespace
}  // namespace tarnell
