// Hello extensions: the bytes of each extension, the list's block, and the
// refusals of malformed server answers.
#include "tls/TdsHelloExtensions.h"

#include <gtest/gtest.h>

#include "TlsTestUtil.h"
#include "core/KdExceptions.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::ErrorCodeOf;
using test::FromHex;
using test::ToHex;

// Parses the whole of `hex` as extension data.
template <class T>
THvErrorCode ParseHex(T& extension, const std::string& hex) {
  const Bytes data = FromHex(hex);
  // The count passed is the size of the decoded data, so a refusal seen through this helper comes
  // from the contents and not from a range past the buffer. seSuccess stands for a parse that
  // threw nothing.
  return ErrorCodeOf([&] { extension.Parse(data, 0, static_cast<int>(data.size())); });
}

TEST(HelloExtensions, ListBlock) {
  TTLSHelloExtensions list;
  EXPECT_TRUE(list.AsBytes().empty());
  list.Emplace<TTLSExtendedMasterSecretExtension>();
  // Two bytes of list length (4), then type 0x0017 and a zero data length. The empty list above
  // gives no bytes at all, not a zero length field.
  EXPECT_EQ(ToHex(list.AsBytes()), "000400170000");
  auto* names = list.Emplace<TTLSServerNameExtension>();
  names->ServerNames = {u"db.example"};
  // The lengths nest: the 10-byte name plus type and length bytes is 13 (0x0d), with the list
  // length 15 (0x0f), with the extension header 19, and with the 4 bytes of the first extension 23
  // (0x17). Extensions go out in the order they were added.
  EXPECT_EQ(ToHex(list.AsBytes()), "0017" "00170000" "0000000f000d00000a64622e6578616d706c65");
  EXPECT_EQ(list.FindExtensionByClass<TTLSServerNameExtension>(), names);
  EXPECT_EQ(list.FindExtensionByClass<TTLSSessionTicketExtension>(), nullptr);

  TTLSHelloExtensions copy;
  // Gives the target a member of its own, so the count of 2 below shows that Assign replaces the
  // contents and does not append.
  copy.Emplace<TTLSChannelIdExtension>();
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 2);
  auto* copied = copy.FindExtensionByClass<TTLSServerNameExtension>();
  ASSERT_NE(copied, nullptr);
  // Another object with equal contents: the copy owns its extensions, so changing one list leaves
  // the other alone.
  EXPECT_NE(copied, names);
  EXPECT_EQ(copied->ServerNames, names->ServerNames);
  EXPECT_EQ(copy.AsBytes(), list.AsBytes());
}

TEST(HelloExtensions, TypeTable) {
  EXPECT_NE(dynamic_cast<TTLSChannelIdExtension*>(TTLSHelloExtensions::GetExtensionClass(0x7550)().get()), nullptr);
  // An unknown type code gives an empty factory, which a caller must test for before calling it.
  EXPECT_EQ(TTLSHelloExtensions::GetExtensionClass(0x0015), nullptr);
  // The order matters: the position of a code in this array is the GetTypeIndex the loop expects,
  // so 0x0010 must report 6. A new type needs its code here at its index and a higher loop bound.
  const uint16_t codes[] = {0x0000, 0x0017, 0x0023, 0x000D, 0x0005, 0x0012, 0x0010, 0x7550, 0x000B, 0x000A, 0xFF01};
  for (int index = 0; index < 11; ++index) {
    auto extension = TTLSHelloExtensions::GetExtensionClass(codes[index])();
    EXPECT_EQ(extension->GetTypeIndex(), index);
    EXPECT_EQ(extension->TypeCode(), codes[index]);
  }
}

TEST(HelloExtensions, ServerName) {
  TTLSServerNameExtension empty;
  // With no names set, one empty host name is encoded: list length 3, name type 0, name length 0.
  EXPECT_EQ(ToHex(empty.EncodeData()), "0003000000");
  // Encoding has a side effect: the empty name it wrote stays in the list.
  EXPECT_EQ(empty.ServerNames.size(), 1u);
  TTLSServerNameExtension two;
  two.ServerNames = {u"a", u"\u00e9"};  // UTF-8 on the wire
  // List length 9 is (1 + 2 + 1) + (1 + 2 + 2). The name length counts UTF-8 bytes, so the single
  // character U+00E9 has length 2.
  EXPECT_EQ(ToHex(two.EncodeData()), "0009" "00" "0001" "61" "00" "0002" "c3a9");
  TTLSServerNameExtension parsed;
  EXPECT_EQ(ParseHex(parsed, "0009000001610000026161"), THvErrorCode::seSuccess);
  EXPECT_EQ(parsed.ServerNames, (std::vector<WideString>{u"a", u"aa"}));
  // The server's empty answer clears the list.
  EXPECT_EQ(ParseHex(parsed, ""), THvErrorCode::seSuccess);
  EXPECT_TRUE(parsed.ServerNames.empty());
  // The list claims 4 bytes but 3 follow.
  EXPECT_EQ(ParseHex(parsed, "0004000005"), THvErrorCode::seWrongExtensionData);        // list length
  // The list length of 5 is right here; it is the name length of 5 that has just 2 bytes left.
  EXPECT_EQ(ParseHex(parsed, "00050000056161"), THvErrorCode::seWrongExtensionData);    // name runs past
  EXPECT_EQ(ParseHex(parsed, "000401000161"), THvErrorCode::seWrongExtensionData);      // not host_name
}

TEST(HelloExtensions, FixedAndOpaqueOnes) {
  TTLSExtendedMasterSecretExtension ems;
  EXPECT_EQ(ParseHex(ems, ""), THvErrorCode::seSuccess);
  EXPECT_EQ(ParseHex(ems, "00"), THvErrorCode::seWrongExtensionData);
  TTLSCertificateStatusRequestExtension status;
  EXPECT_EQ(ToHex(status.AsBytes()), "000500050100000000");
  // The answer's contents are not examined, so even bytes that form no valid structure are
  // accepted.
  EXPECT_EQ(ParseHex(status, "ffff"), THvErrorCode::seSuccess);
  TTLSSignedCertificateTimestampExtension sct;
  EXPECT_EQ(ToHex(sct.AsBytes()), "00120000");
  TTLSSessionTicketExtension ticket;
  EXPECT_EQ(ToHex(ticket.AsBytes()), "00230000");
  EXPECT_EQ(ParseHex(ticket, "0102"), THvErrorCode::seSuccess);
  // The parsed ticket is kept as opaque bytes and sent back unchanged behind a new header.
  EXPECT_EQ(ToHex(ticket.AsBytes()), "002300020102");
  // Extension data beyond the buffer is refused before anything is read.
  const Bytes two{1, 2};
  // Offset 1 plus count 5 ends at 6, past the 2 bytes of the buffer.
  EXPECT_EQ(ErrorCodeOf([&] { ticket.Parse(two, 1, 5); }), THvErrorCode::seWrongExtensionData);
}

TEST(HelloExtensions, SignatureAlgorithms) {
  TTLSSignatureAlgorithmsExtension sig;
  sig.Add(THvHashAlgorithm::haSHA2_256, THvSSLSignatureAlgorithm::ssaRSA);
  sig.Add(THvHashAlgorithm::haSHA1, THvSSLSignatureAlgorithm::ssaECDSA);
  // The hash code comes before the signature code in a pair: 04 01 is SHA-256 with RSA, 02 03 is
  // SHA-1 with ECDSA.
  EXPECT_EQ(ToHex(sig.EncodeData()), "000404010203");
  // Three pairs: 04 01, 05 01 and 09 03. The unknown hash code 9 does not drop its pair, so
  // indexes still match the positions on the wire.
  EXPECT_EQ(ParseHex(sig, "0006040105010903"), THvErrorCode::seSuccess);
  ASSERT_EQ(sig.Count(), 3);
  EXPECT_EQ(sig.GetHash(1), THvHashAlgorithm::haSHA2_384);
  EXPECT_EQ(sig.GetHash(2), THvHashAlgorithm::haNone);  // unknown codes
  EXPECT_EQ(sig.GetSignature(2), THvSSLSignatureAlgorithm::ssaECDSA);
  EXPECT_THROW(sig.GetHash(3), Exception);
  EXPECT_EQ(ParseHex(sig, "00050401"), THvErrorCode::seWrongExtensionData);
  EXPECT_EQ(ParseHex(sig, "00030401ff"), THvErrorCode::seWrongExtensionData);  // odd
  // One byte is too short for the list length; it is taken as an empty list and clears the pairs
  // parsed before.
  EXPECT_EQ(ParseHex(sig, "00"), THvErrorCode::seSuccess);
  EXPECT_EQ(sig.Count(), 0);
}

TEST(HelloExtensions, Alpn) {
  TTLSApplicationLayerProtocolNegotiationExtension alpn;
  alpn.ProtocolNames = {"h2", "http/1.1"};
  // Length 12 is (1 + 2) + (1 + 8): each name carries a one-byte length.
  EXPECT_EQ(ToHex(alpn.EncodeData()), "000c" "026832" "08687474702f312e31");
  EXPECT_EQ(ParseHex(alpn, "0003026832"), THvErrorCode::seSuccess);
  EXPECT_EQ(alpn.ProtocolNames, std::vector<std::string>{"h2"});
  // Here the name length of 5 runs past the list; in the next case the list length of 4 runs past
  // the data.
  EXPECT_EQ(ParseHex(alpn, "0003056832"), THvErrorCode::seWrongExtensionData);
  EXPECT_EQ(ParseHex(alpn, "0004026832"), THvErrorCode::seWrongExtensionData);
  // One byte more than a one-byte name length can express (255), so it must be refused when
  // encoding.
  alpn.ProtocolNames = {std::string(256, 'x')};
  EXPECT_EQ(ErrorCodeOf([&] { alpn.EncodeData(); }), THvErrorCode::seInvalidInputArgs);
}

TEST(HelloExtensions, CurvesAndPointFormats) {
  TTLSEllipticCurvePointFormatsExtension formats;
  formats.Include(THvECPointFormat::ecpfUncompressed);
  EXPECT_EQ(ToHex(formats.EncodeData()), "0100");
  EXPECT_EQ(ParseHex(formats, "03020700"), THvErrorCode::seSuccess);  // code 7 is skipped
  EXPECT_TRUE(formats.Contains(THvECPointFormat::ecpfUncompressed));
  EXPECT_TRUE(formats.Contains(THvECPointFormat::ecpfAnsiX962CompressedChar2));
  EXPECT_FALSE(formats.Contains(THvECPointFormat::ecpfAnsiX962CompressedPrime));
  // The count says 2 formats but one byte follows.
  EXPECT_EQ(ParseHex(formats, "0200"), THvErrorCode::seWrongExtensionData);

  TTLSEllipticCurvesExtension curves;
  curves.Add(THvECType::secp256r1);
  curves.Add(THvECType::secp384r1);
  EXPECT_EQ(ToHex(curves.EncodeData()), "000400170018");
  curves.SetEllipticCurve(1, THvECType::secp521r1);
  EXPECT_EQ(curves.GetEllipticCurve(1), THvECType::secp521r1);
  // Setting replaces an existing entry; index 2 is one past the end and does not append.
  EXPECT_THROW(curves.SetEllipticCurve(2, THvECType::secp521r1), Exception);
  EXPECT_EQ(ParseHex(curves, "000200 01"), THvErrorCode::seSuccess);
  EXPECT_EQ(curves.GetEllipticCurve(0), THvECType::sect163k1);
  // An unknown curve code fails the whole parse with an error of its own, unlike unknown hash
  // codes, which are kept as haNone, and unknown point formats, which are skipped.
  EXPECT_EQ(ParseHex(curves, "0002001d"), THvErrorCode::seInvalidEllipticCurveName);
  EXPECT_EQ(ParseHex(curves, "00030017"), THvErrorCode::seWrongExtensionData);
}

TEST(HelloExtensions, RenegotiationInfo) {
  TTLSRenegotiationIndicationExtension info;
  EXPECT_EQ(ToHex(info.EncodeData()), "00");
  // No verify data exists in a first handshake, so a non-empty answer is refused, and the failed
  // parse leaves server support unset.
  EXPECT_EQ(ParseHex(info, "0100"), THvErrorCode::seInvalidMessage);
  EXPECT_FALSE(info.IsServerSupport());
  EXPECT_EQ(ParseHex(info, "00"), THvErrorCode::seSuccess);
  EXPECT_TRUE(info.IsServerSupport());

  // After a handshake: the client's and server's verify data are saved, then sent and checked.
  info.SetClientFinishedMessage(FromHex("0a0b0c"));
  info.SetServerFinishedMessage(FromHex("1a1b1c"));
  info.Renegotiate();
  // The client sends its own verify data alone, 3 bytes here; the server's answer must hold the
  // client's and then the server's, 6 bytes.
  EXPECT_EQ(ToHex(info.EncodeData()), "030a0b0c");
  EXPECT_EQ(ParseHex(info, "060a0b0c1a1b1c"), THvErrorCode::seSuccess);
  EXPECT_EQ(ErrorCodeOf([&] { info.Check(); }), THvErrorCode::seSuccess);
  // Parse checks just the length, so a wrong last byte (1d for 1c) still succeeds. Check does the
  // comparison and has to follow Parse.
  EXPECT_EQ(ParseHex(info, "060a0b0c1a1b1d"), THvErrorCode::seSuccess);
  EXPECT_EQ(ErrorCodeOf([&] { info.Check(); }), THvErrorCode::seInvalidRenegotiationInfo);
  EXPECT_EQ(ParseHex(info, "050a0b0c1a1b1c"), THvErrorCode::seInvalidMessage);  // length byte
  EXPECT_EQ(ParseHex(info, "0100"), THvErrorCode::seInvalidMessage);            // not above 1

  TTLSRenegotiationIndicationExtension unsupported;
  // Renegotiating without an earlier answer that showed server support is denied, even when the
  // answer itself is well formed.
  unsupported.Renegotiate();
  EXPECT_EQ(ParseHex(unsupported, "00"), THvErrorCode::seRenegotiationDenied);
  // A copy carries the saved state.
  auto copy = info.Clone();
  EXPECT_EQ(ToHex(copy->EncodeData()), "030a0b0c");
}

}  // namespace
}  // namespace tarnell
