/*
 * Turns hello extensions into wire bytes and reads the peer's bytes back into the same objects.
 * One table ties wire codes to classes: an object finds its code through its row index, and
 * GetExtensionClass goes from a received code to a factory whose object then parses the data. On
 * sending, the list asks each extension for its framed bytes and puts a total length in front. The
 * parsers here check their span before they read a byte and replace what an earlier answer left.
 * The renegotiation extension also carries state from one handshake to the next: saved verify data
 * goes out, the answer is parsed, and Check compares the two.
 */
#include "tls/TdsHelloExtensions.h"

#include <string>

#include "core/KdCodePage.h"
#include "core/KdExceptions.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

// The row order is part of the contract: the Index argument each class gives to
// TTLSHelloExtensionOf is its row here. Signature algorithms pass 3, so 0x000D must stay in row 3.
// A row inserted in the middle shifts the codes of the classes after it, so a new extension goes
// at the end.
struct TypeRow {
  uint16_t Code;
  TTLSHelloExtensions::TExtensionFactory Make;
};

template <class T>
std::unique_ptr<TTLSHelloExtension> Make() {
  return std::make_unique<T>();
}

// Indexed by GetTypeIndex.
const TypeRow kTypes[] = {
    {0x0000, Make<TTLSServerNameExtension>},
    {0x0017, Make<TTLSExtendedMasterSecretExtension>},
    {0x0023, Make<TTLSSessionTicketExtension>},
    {0x000D, Make<TTLSSignatureAlgorithmsExtension>},
    {0x0005, Make<TTLSCertificateStatusRequestExtension>},
    {0x0012, Make<TTLSSignedCertificateTimestampExtension>},
    {0x0010, Make<TTLSApplicationLayerProtocolNegotiationExtension>},
    {0x7550, Make<TTLSChannelIdExtension>},
    {0x000B, Make<TTLSEllipticCurvePointFormatsExtension>},
    {0x000A, Make<TTLSEllipticCurvesExtension>},
    {0xFF01, Make<TTLSRenegotiationIndicationExtension>},
};

[[noreturn]] void WrongData() { RaiseHvError(THvErrorCode::seWrongExtensionData); }

[[noreturn]] void ListIndexError(int index) {
  throw Exception(u"List index out of bounds (" + W(std::to_string(index)) + u")");
}

// The extension data must lie within the buffer.
void CheckSpan(const Bytes& buffer, int offset, int count) {
  // Negative values are refused before the casts, which would turn them into huge sizes. The sum
  // is taken in size_t because two large ints could overflow int. An empty span at the very end of
  // the buffer passes.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > buffer.size())
    WrongData();
}

// Big-endian: bytes 0x01 0x2C give 300. There is no bounds check here, so callers first make sure
// that two bytes are left.
int Word(const Bytes& buffer, int at) { return buffer[static_cast<size_t>(at)] << 8 | buffer[static_cast<size_t>(at) + 1]; }

void PutWord(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

// ---- base ----

uint16_t TTLSHelloExtension::TypeCode() const { return kTypes[GetTypeIndex()].Code; }

// Not const, because EncodeData may change the object (the server name list does). The data is
// encoded once and its real size becomes the length field; an extension without data is still four
// bytes, such as 00 17 00 00.
Bytes TTLSHelloExtension::AsBytes() {
  const Bytes data = EncodeData();
  Bytes out;
  out.reserve(4 + data.size());
  PutWord(out, TypeCode());
  PutWord(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// ---- server name ----

Bytes TTLSServerNameExtension::EncodeData() {
  // This changes the object itself, so the empty name is still in ServerNames after sending. The
  // data is then 00 03 00 00 00: a list of three bytes holding type 0 and length 0.
  if (ServerNames.empty()) ServerNames.emplace_back();
  Bytes list;
  for (const WideString& name : ServerNames) {
    const std::string utf8 = Utf16ToUtf8(name);
    list.push_back(0);  // host_name
    PutWord(list, utf8.size());
    list.insert(list.end(), utf8.begin(), utf8.end());
  }
  Bytes out;
  PutWord(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

void TTLSServerNameExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  ServerNames.clear();
  if (count <= 1) return;  // the server's empty answer
  // The list length must fill the data exactly. For the name "a.b" the data is 00 06 00 00 03 61
  // 2E 62: count is 8 and the list length 6.
  if (Word(buffer, offset) != count - 2) WrongData();
  const int end = offset + count;
  int at = offset + 2;
  // Four bytes are a type, a two-byte length and at least one byte of name. A shorter tail ends
  // the loop without an error.
  while (end - at >= 4) {
    const int length = Word(buffer, at + 1);
    if (buffer[static_cast<size_t>(at)] != 0 || at + 3 + length > end) WrongData();
    const auto* name = reinterpret_cast<const char*>(buffer.data() + at + 3);
    ServerNames.push_back(Utf8ToUtf16(std::string_view(name, static_cast<size_t>(length))));
    at += 3 + length;
  }
}

// ---- extended master secret, session ticket ----

void TTLSExtendedMasterSecretExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  if (count != 0) WrongData();
}

TTLSSessionTicketExtension::~TTLSSessionTicketExtension() { SecureZero(FMasterSecret); }

void TTLSSessionTicketExtension::SetMasterSecret(const Bytes& secret) {
  // The old secret is wiped first, since the assignment may free or reuse its buffer. For the same
  // reason the argument must not be this object's own MasterSecret(), which would be zeroed before
  // it is copied.
  SecureZero(FMasterSecret);
  FMasterSecret = secret;
}

void TTLSSessionTicketExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  // The whole data is the ticket, with no inner length field. The lifetime hint, suite and master
  // secret are left as they were, and zero bytes give an empty ticket.
  FTicket.assign(buffer.begin() + offset, buffer.begin() + offset + count);
}

// ---- signature algorithms ----

THvHashAlgorithm TTLSSignatureAlgorithmsExtension::GetHash(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FPairs[static_cast<size_t>(index)].Hash;
}

THvSSLSignatureAlgorithm TTLSSignatureAlgorithmsExtension::GetSignature(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FPairs[static_cast<size_t>(index)].Signature;
}

Bytes TTLSSignatureAlgorithmsExtension::EncodeData() {
  Bytes out;
  // The length counts bytes, not pairs: two pairs are announced as 4.
  PutWord(out, 2 * FPairs.size());
  for (const auto& p : FPairs) {
    out.push_back(TCipherSuites::HashAlgorithmToCode(p.Hash));
    out.push_back(TCipherSuites::SignatureAlgorithmToCode(p.Signature));
  }
  return out;
}

void TTLSSignatureAlgorithmsExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  FPairs.clear();
  if (count < 2) return;
  const int length = Word(buffer, offset);
  // An odd length is refused because the loop reads two bytes per step; the check keeps the
  // signature byte at + 1 inside the span.
  if (length != count - 2 || length % 2 != 0) WrongData();
  for (int at = offset + 2; at < offset + count; at += 2) {
    FPairs.push_back({TCipherSuites::BufToHashAlgorithm(buffer, static_cast<size_t>(at)),
                      TCipherSuites::BufToSignatureAlgorithm(buffer, static_cast<size_t>(at) + 1)});
  }
}

// ---- application-layer protocol negotiation ----

Bytes TTLSApplicationLayerProtocolNegotiationExtension::EncodeData() {
  Bytes list;
  for (const std::string& name : ProtocolNames) {
    // A protocol name has a one-byte length on the wire.
    if (name.size() > 255) RaiseHvError(THvErrorCode::seInvalidInputArgs);
    // Each name follows its own length byte, so "h2" alone gives the data 00 03 02 68 32.
    list.push_back(static_cast<uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes out;
  PutWord(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

void TTLSApplicationLayerProtocolNegotiationExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  ProtocolNames.clear();
  // Two bytes or fewer hold no name, so the list stays empty without an error. Past this line the
  // name's length byte at offset + 2 can be read.
  if (count <= 2) return;
  const int length = buffer[static_cast<size_t>(offset) + 2];
  // The list must fill the data, but the first name may end before it does; names after it are
  // accepted and dropped. With 00 03 02 68 32, count is 5 and 3 + 2 just fits.
  if (Word(buffer, offset) != count - 2 || 3 + length > count) WrongData();
  const auto* name = reinterpret_cast<const char*>(buffer.data() + offset + 3);
  ProtocolNames.emplace_back(name, static_cast<size_t>(length));
}

// ---- EC point formats, elliptic curves ----

Bytes TTLSEllipticCurvePointFormatsExtension::EncodeData() {
  // The first byte holds the place of the format count, which is known only after the loop. A set
  // of 5 (bits 0 and 2) becomes 02 00 02.
  Bytes out{0};
  for (uint8_t code = 0; code < 3; ++code) {
    if (Contains(static_cast<THvECPointFormat>(code))) out.push_back(code);
  }
  out[0] = static_cast<uint8_t>(out.size() - 1);
  return out;
}

void TTLSEllipticCurvePointFormatsExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  ECPointFormats = 0;
  if (count <= 0) return;
  if (buffer[static_cast<size_t>(offset)] != count - 1) WrongData();
  for (int at = offset + 1; at < offset + count; ++at) {
    const uint8_t code = buffer[static_cast<size_t>(at)];
    // Codes from 3 up have no bit in the set and are skipped rather than refused, and a repeated
    // code sets the same bit again.
    if (code < 3) Include(static_cast<THvECPointFormat>(code));
  }
}

THvECType TTLSEllipticCurvesExtension::GetEllipticCurve(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FCurves[static_cast<size_t>(index)];
}

void TTLSEllipticCurvesExtension::SetEllipticCurve(int index, THvECType value) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  FCurves[static_cast<size_t>(index)] = value;
}

Bytes TTLSEllipticCurvesExtension::EncodeData() {
  Bytes out;
  PutWord(out, 2 * FCurves.size());
  for (THvECType curve : FCurves) PutWord(out, TCipherSuites::EllipticCurveCode(curve));
  return out;
}

void TTLSEllipticCurvesExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  FCurves.clear();
  if (count < 2) return;
  const int length = Word(buffer, offset);
  if (length != count - 2 || length % 2 != 0) WrongData();
  // A code that raises stops the loop, so the list then holds the curves read before it and not
  // the old contents.
  for (int at = offset + 2; at < offset + count; at += 2)
    FCurves.push_back(TCipherSuites::BufToEllipticCurve(buffer, static_cast<size_t>(at)));
}

// ---- renegotiation indication ----

TTLSRenegotiationIndicationExtension::~TTLSRenegotiationIndicationExtension() { Clear(); }

// Drops the verify data but leaves both flags alone, so known server support survives; Reset
// clears those as well.
void TTLSRenegotiationIndicationExtension::Clear() {
  for (Bytes* b : {&FSavedClientFinishedMessage, &FSavedServerFinishedMessage, &FReceivedClientFinishedMessage,
                   &FReceivedServerFinishedMessage}) {
    SecureZero(*b);
    b->clear();
  }
}

void TTLSRenegotiationIndicationExtension::Reset() {
  Clear();
  FRenegotiation = false;
  FIsServerSupport = false;
}

// Storing new verify data drops the answer received for the old one. Check must therefore run
// before this setter and its server counterpart record the next handshake's values.
void TTLSRenegotiationIndicationExtension::SetClientFinishedMessage(const Bytes& value) {
  FSavedClientFinishedMessage = value;
  FReceivedClientFinishedMessage.clear();
}

void TTLSRenegotiationIndicationExtension::SetServerFinishedMessage(const Bytes& value) {
  FSavedServerFinishedMessage = value;
  FReceivedServerFinishedMessage.clear();
}

Bytes TTLSRenegotiationIndicationExtension::EncodeData() {
  if (!FRenegotiation) return {0};
  // Only the client's half is sent: 12 bytes of verify data give 13 bytes, starting with 0x0C.
  Bytes out{static_cast<uint8_t>(FSavedClientFinishedMessage.size())};
  out.insert(out.end(), FSavedClientFinishedMessage.begin(), FSavedClientFinishedMessage.end());
  return out;
}

void TTLSRenegotiationIndicationExtension::Parse(const Bytes& buffer, int offset, int count) {
  CheckSpan(buffer, offset, count);
  if (!FRenegotiation) {
    if (count != 1 || buffer[static_cast<size_t>(offset)] != 0) RaiseHvError(THvErrorCode::seInvalidMessage);
    FIsServerSupport = true;
    return;
  }
  if (!FIsServerSupport) RaiseHvError(THvErrorCode::seRenegotiationDenied);
  // Empty data gives -1, which equals count - 1 and so passes the first test below; the second
  // test (length <= 1) is what refuses it.
  const int length = count > 0 ? buffer[static_cast<size_t>(offset)] : -1;
  if (length != count - 1 || length <= 1) RaiseHvError(THvErrorCode::seInvalidMessage);
  const auto first = buffer.begin() + offset + 1;
  // Both sides' verify data are taken to be equally long: a length of 24 splits into bytes 0 to 11
  // for the client and 12 to 23 for the server. The contents are not compared until Check.
  FReceivedClientFinishedMessage.assign(first, first + length / 2);
  FReceivedServerFinishedMessage.assign(first + length / 2, first + length);
}

void TTLSRenegotiationIndicationExtension::Check() const {
  const auto same = [](const Bytes& saved, const Bytes& received) {
    // Sizes are compared first because the constant-time comparison takes one length for both
    // buffers. Two empty values count as equal without handing over their data pointers, which may
    // be null.
    return saved.size() == received.size() &&
           (saved.empty() || ConstantTimeEquals(saved.data(), received.data(), saved.size()));
  };
  if (!same(FSavedClientFinishedMessage, FReceivedClientFinishedMessage) ||
      !same(FSavedServerFinishedMessage, FReceivedServerFinishedMessage))
    RaiseHvError(THvErrorCode::seInvalidRenegotiationInfo);
}

// ---- the list ----

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& source) {
  // Without this test, assigning a list to itself would destroy the items before they could be
  // cloned.
  if (&source == this) return;
  FList.Clear();
  for (int i = 0; i < source.Count(); ++i) FList.Add(source.Extensions(i)->Clone());
}

Bytes TTLSHelloExtensions::AsBytes() const {
  if (Count() == 0) return {};
  Bytes body;
  for (int i = 0; i < Count(); ++i) {
    // The items are gathered first because their total length goes in front. A lone extended
    // master secret extension gives 00 04 00 17 00 00.
    const Bytes item = Extensions(i)->AsBytes();
    body.insert(body.end(), item.begin(), item.end());
  }
  Bytes out;
  PutWord(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The reverse of TypeCode. The result must be tested for null before it is called.
TTLSHelloExtensions::TExtensionFactory TTLSHelloExtensions::GetExtensionClass(uint16_t extTypeCode) {
  for (const auto& row : kTypes) {
    if (row.Code == extTypeCode) return row.Make;
  }
  return nullptr;
}

}  // namespace tarnell
