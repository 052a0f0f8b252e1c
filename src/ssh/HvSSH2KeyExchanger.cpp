/*
 * Runs the client's side of an SSH key exchange from KEXINIT to NEWKEYS. SendKexInit offers the
 * algorithms, ProcessServerKexInit picks from both lists, StartMethod sends the chosen method's
 * first message, and that method's reply handler computes K and passes its own values to
 * FinishHash, which builds H and checks the host key. Only then are keys derived, one direction at
 * a time. FStatus names the message awaited: SyncKeyExchange drives the steps with blocking
 * receives, AsyncProcessPacket with one call per received message. The choices are stored in the
 * connection's info, where later steps read them back.
 */
#include "ssh/HvSSH2KeyExchanger.h"

#include "core/KdNeverDestroyed.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

using KE = THvKeyExchangeAlgorithm;
using Status = TKeyExchangeStatus;

// The 1024-bit MODP group of RFC 2409 (Oakley group 2) and the 2048-bit one of
// RFC 3526 (group 14); the generator of both is 2.
constexpr std::string_view kGroup1 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr std::string_view kGroup14 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Built on first use. The exchanger stores the address of the returned number in FDHGroupPrime, so
// it must stay in place between calls.
const TBigInteger& Group1Prime() {
  static const TKdNeverDestroyed<TBigInteger> p(kGroup1, 16);
  return *p;
}

const TBigInteger& Group14Prime() {
  static const TKdNeverDestroyed<TBigInteger> p(kGroup14, 16);
  return *p;
}

[[noreturn]] void Unexpected() { RaiseHvError(THvErrorCode::seUnexpectedPacketType); }

// A reader over a received message whose first byte must be `type`.
TSSH2DataReader Expect(const Bytes& payload, int length, uint8_t type) {
  TSSH2DataReader reader(payload, length);
  if (reader.ReadPacketType() != type) Unexpected();
  return reader;
}

// Refuses bytes left behind the last expected field, so a message with trailing data ends the
// exchange.
void ExpectEnd(const TSSH2DataReader& reader) {
  if (reader.Rest() != 0) RaiseHvError(THvErrorCode::seInvalidMessageLength);
}

std::string ReadText(TSSH2DataReader& reader) {
  const Bytes b = reader.ReadString();
  return std::string(b.begin(), b.end());
}

void WriteText(TSSHDataStream& s, std::string_view text) {
  s.WriteAsString(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
}

Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

THvECType CurveOf(std::string_view kexName) {
  if (kexName == "ecdh-sha2-nistp256") return THvECType::secp256r1;
  if (kexName == "ecdh-sha2-nistp384") return THvECType::secp384r1;
  if (kexName == "ecdh-sha2-nistp521") return THvECType::secp521r1;
  // Reached by a name that has the "ecdh-sha2-" prefix but names none of the three curves above.
  RaiseHvError(THvErrorCode::seInvalidKeyExchangeAlgorithm);
}

// An ECDSA signature in SSH form (two mpints) as r and s of the curve's size.
Bytes ECDSASignatureHalves(const Bytes& blob, const THvKey& key) {
  TSSH2DataReader reader(blob);
  const TBigInteger r = reader.ReadMPInt(), s = reader.ReadMPInt();
  // The size follows the group order, rounded up to whole bytes: 521 bits give 66 bytes, so r and
  // s together take 132.
  const int size = (key.ECData().ECCryptography->N().BitCount() + 7) / 8;
  // A value too long for its half yields an empty result, which VerifyHostKey treats as a failed
  // signature.
  if (r.BitCount() > size * 8 || s.BitCount() > size * 8) return {};
  Bytes halves = r.GetBytes(size);
  const Bytes sb = s.GetBytes(size);
  halves.insert(halves.end(), sb.begin(), sb.end());
  return halves;
}

}  // namespace

// An empty sessionID marks the connection's first exchange; FinishHash then sets it to H. A
// re-exchange has to pass the existing one, since it goes into every derived key.
TKeyExchanger::TKeyExchanger(TSsh2Connection& connection, const Bytes& sessionID)
    : FCon(connection), FDHGroupPrime(&Group1Prime()), FSessionID(sessionID) {}

TKeyExchanger::~TKeyExchanger() {
  SecureZero(FKBytes);
  x = TBigInteger();
  k = TBigInteger();
}

// The client's order decides: the first of its names that the server also lists wins, whatever the
// server prefers. Client "a,b,c" against server "c,b" gives "b". With no name in common it throws,
// and the message shows both lists.
std::string TKeyExchanger::ChooseAlgorithm(const std::string& client, const std::string& server, THvErrorCode code) {
  const std::vector<std::string> offered = SplitNameList(server);
  for (const std::string& name : SplitNameList(client))
    for (const std::string& s : offered)
      if (s == name) return name;
  throw EHvError::CreateFmt(std::string(HvErrorText(code)) + " (" + client + " <-> " + server + ")", {}, code);
}

void TKeyExchanger::Send(const TSSHDataStream& message) { FCon.SendPacket(message.Data().data(), message.DataLength()); }

void TKeyExchanger::SendKexInit() {
  const TSshConnectionParameters& p = FCon.Params();
  THvSSHConnectionInfo& info = FCon.Info();
  const std::string ciphersC = CipherNameList(info.CiphersClient), ciphersS = CipherNameList(info.CiphersServer);
  const std::string macs = HMACNameList(info.HMACAlgorithms);
  // An empty list could never match anything the server offers, so each is refused here with its
  // own error before any message is sent.
  if (p._KeyExchangeAlgorithms.empty()) RaiseHvError(THvErrorCode::seVerifyKeyExAlgFailed);
  if (p._HostkeyAlgorithms.empty()) RaiseHvError(THvErrorCode::seVerifyHostKeyFailed);
  if (ciphersC.empty() || ciphersS.empty()) RaiseHvError(THvErrorCode::seVerifyEncAlgFailed);
  if (macs.empty()) RaiseHvError(THvErrorCode::seVerifyMacAlgFailed);
  if (p._CompressionClientAlgorithms.empty() || p._CompressionServerAlgorithms.empty())
    RaiseHvError(THvErrorCode::seVerifyCompressAlgFailed);
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::KexInit);
  // The cookie makes each KEXINIT differ, and with it H, even when the same algorithms are offered
  // again.
  uint8_t cookie[16];
  FCon.Random().Random(cookie, sizeof cookie);
  s.WriteBuf(cookie, 0, sizeof cookie);
  // The first exchange asks for the server's extensions (RFC 8308): its
  // "server-sig-algs" name the signatures it takes for the client key. The
  // indicator is no method and is never chosen (the server's list holds
  // "ext-info-s").
  const std::string kex = p._KeyExchangeAlgorithms + (FCon.SessionID().empty() ? ",ext-info-c" : "");
  // The order is fixed by the protocol, client-to-server before server-to-client in each pair. The
  // MAC list appears twice because one setting serves both directions.
  for (const std::string* list : {&kex, &p._HostkeyAlgorithms, &ciphersC, &ciphersS, &macs, &macs,
                                  &p._CompressionClientAlgorithms, &p._CompressionServerAlgorithms})
    WriteText(s, *list);
  // The two language lists, one for each direction, are sent empty.
  WriteText(s, "");
  WriteText(s, "");
  // No guessed method message follows our KEXINIT; the zero after it is the reserved field.
  s.WriteBool(false);
  s.WriteInt32(0);
  // Kept byte for byte, because H covers this message exactly as it was sent.
  FClientInitPayload = s.ToByteArray();
  // Set before sending, so the state already fits when the answer arrives. When the server's
  // KEXINIT came first, StartMethod replaces it right after.
  FStatus = Status::sWAIT_INIT;
  // The hold starts before KEXINIT is sent; started later, another thread's message could slip out
  // in between.
  FCon.BeginKexOutput();
  Send(s);
}

void TKeyExchanger::ProcessServerKexInit(const Bytes& payload, int length) {
  // Just the first length bytes are the message; payload may be a longer buffer. The copy is
  // needed later for H.
  FServerInitPayload.assign(payload.begin(), payload.begin() + length);
  TSSH2DataReader r = Expect(payload, length, SshMsg::KexInit);
  r.Read(16);
  const TSshConnectionParameters& p = FCon.Params();
  THvSSHConnectionInfo& info = FCon.Info();
  // Each initialiser is completed before the next one begins, so these declarations read the lists
  // in wire order and must not be rearranged.
  const std::string kex = ReadText(r), hostKeys = ReadText(r);
  const std::string ciphersC = ReadText(r), ciphersS = ReadText(r), macsC = ReadText(r), macsS = ReadText(r);
  const std::string comprC = ReadText(r), comprS = ReadText(r);
  FKexName = ChooseAlgorithm(p._KeyExchangeAlgorithms, kex, THvErrorCode::seInvalidKeyExchangeAlgorithm);
  // From here on the info describes the newly agreed algorithms, although on a re-exchange the old
  // keys stay in use until each side's NEWKEYS. VerifyHostKey and CreateKeys read these fields.
  info.HostKeyAlgorithm = ChooseAlgorithm(p._HostkeyAlgorithms, hostKeys, THvErrorCode::seVerifyHostKeyFailed);
  using CF = CipherFactory;
  const THvErrorCode enc = THvErrorCode::seVerifyEncAlgFailed, mac = THvErrorCode::seVerifyMacAlgFailed;
  info.CipherClient = CF::SSH2NameToCipherAlgorithm(ChooseAlgorithm(CipherNameList(info.CiphersClient), ciphersC, enc));
  info.CipherServer = CF::SSH2NameToCipherAlgorithm(ChooseAlgorithm(CipherNameList(info.CiphersServer), ciphersS, enc));
  const std::string macs = HMACNameList(info.HMACAlgorithms);
  info.HMACClient = CF::SSH2NameToHMACAlgorithm(ChooseAlgorithm(macs, macsC, mac));
  info.HMACServer = CF::SSH2NameToHMACAlgorithm(ChooseAlgorithm(macs, macsS, mac));
  const THvErrorCode compr = THvErrorCode::seVerifyCompressAlgFailed;
  info.CompressionClient =
      CF::SSH2NameToCompressionAlgorithm(ChooseAlgorithm(p._CompressionClientAlgorithms, comprC, compr));
  info.CompressionServer =
      CF::SSH2NameToCompressionAlgorithm(ChooseAlgorithm(p._CompressionServerAlgorithms, comprS, compr));
  // One algorithm value stands for all the curves, so the names are caught by their prefix and the
  // curve is kept apart in FECType.
  if (FKexName.rfind("ecdh-sha2-", 0) == 0) {
    FKeyExchangeAlgorithm = KE::keECDHsha2;
    FECType = CurveOf(FKexName);
  } else {
    FKeyExchangeAlgorithm = CF::SSH2NameToKeyExchangeAlgorithm(FKexName);
    // For group exchange the pointer is set too but not used; those methods work with
    // FExchSafePrime.
    FDHGroupPrime = FKeyExchangeAlgorithm == KE::keDHGroup14Sha1 ? &Group14Prime() : &Group1Prime();
  }
  info.KeyExchangeAlgorithm = FKeyExchangeAlgorithm;
  ReadText(r);
  ReadText(r);
  const bool follows = r.ReadBool();
  r.ReadUInt32();
  ExpectEnd(r);
  // The steps after this take the next message as the answer to ours. A guessed packet sent behind
  // the server's KEXINIT would be misread as that answer, so the exchange ends instead.
  if (follows) RaiseHvError(THvErrorCode::seInvalidMessage);
}

// Needs the choice made by ProcessServerKexInit. Each sender also sets FStatus to the reply it
// waits for, which is how both drivers know what to process next.
void TKeyExchanger::StartMethod() {
  switch (FKeyExchangeAlgorithm) {
    case KE::keDHGroup1Sha1:
    case KE::keDHGroup14Sha1: SendDHInit(); break;
    case KE::keDHExchSha1:
    case KE::keDHExchSha256: SendGexRequest(); break;
    case KE::keECDHsha2: SendECDHInit(); break;
  }
}

// x from random bytes, e = g^x mod p.
void TKeyExchanger::MakeExponent(const TBigInteger& p, const TBigInteger& gen, int randomBytes) {
  // Callers pass 64 or 128 bytes, which gives a secret of at most 512 or 1024 bits.
  Bytes random(static_cast<size_t>(randomBytes));
  FCon.Random().Random(random, 0, randomBytes);
  x = TBigInteger(random);
  SecureZero(random);
  // Kept because ProcessGexReply hashes the generator along with the prime.
  g = gen;
  e = g.ModPow(x, p);
}

// The server's value must lie in 1 < f < p-1 (RFC 4253 section 8): 0, 1 and
// p-1 would force a shared secret the server alone chose.
void TKeyExchanger::CheckServerValue(const TBigInteger& value) const {
  const TBigInteger& p = FKeyExchangeAlgorithm == KE::keDHExchSha1 || FKeyExchangeAlgorithm == KE::keDHExchSha256
                             ? FExchSafePrime
                             : *FDHGroupPrime;
  // With p = 23, the values 2 to 21 pass, while 0, 1 and 22 or more are refused.
  if (value.LessOrEqual(TBigInteger(1)) || value.GreaterOrEqual(p.Minus(TBigInteger(1))))
    RaiseHvError(THvErrorCode::seInvalidMessage);
}

void TKeyExchanger::SendDHInit() {
  MakeExponent(*FDHGroupPrime, TBigInteger(2), 64);
  TSSH2DataStream s;
  // Message numbers are reused between methods: 30 also opens the elliptic-curve exchange, and 31
  // is a reply here and there but the group in a group exchange. Only the chosen method and
  // FStatus tell them apart.
  s.WritePacketType(30);
  s.Write(e);
  FStatus = Status::sWAIT_DH_REPLY;
  Send(s);
}

// The server's reply of both Diffie-Hellman methods: K_S, f and the
// signature; K = f^x mod p.
TKeyExchanger::TServerReply TKeyExchanger::ReadDHReply(const Bytes& payload, int length, uint8_t type,
                                                       const TBigInteger& p) {
  TSSH2DataReader r = Expect(payload, length, type);
  TServerReply reply;
  reply.HostKey = r.ReadString();
  f = r.ReadMPInt();
  reply.Signature = r.ReadString();
  ExpectEnd(r);
  // Must come before the power below, so that no secret is computed from a refused value.
  CheckServerValue(f);
  // Both sides reach the same number. With p = 23, g = 5 and x = 6 we send e = 8; a server secret
  // of 15 gives f = 19, and 19^6 mod 23 = 2 equals 8^15 mod 23.
  k = f.ModPow(x, p);
  return reply;
}

void TKeyExchanger::ProcessDHReply(const Bytes& payload, int length) {
  const TServerReply reply = ReadDHReply(payload, length, 31, *FDHGroupPrime);
  TSSH2DataStream h;
  h.Write(e);
  h.Write(f);
  FinishHash(h.ToByteArray(), reply.HostKey, reply.Signature);
}

// ProcessGexReply hashes these three sizes again in the same order, so a change here has to be
// made there as well, or H will differ from the server's.
void TKeyExchanger::SendGexRequest() {
  TSSH2DataStream s;
  s.WritePacketType(34);
  s.WriteInt32(kDHGroupSizeMin);
  s.WriteInt32(kDHGroupSizePreferred);
  s.WriteInt32(kDHGroupSizeMax);
  FStatus = Status::sWAIT_DHE_GROUP;
  Send(s);
}

// The group must be of the size asked for, with 1 < g < p-1.
void TKeyExchanger::ProcessGexGroup(const Bytes& payload, int length) {
  TSSH2DataReader r = Expect(payload, length, 31);
  FExchSafePrime = r.ReadMPInt();
  const TBigInteger gen = r.ReadMPInt();
  ExpectEnd(r);
  const int bits = FExchSafePrime.BitCount();
  // The size is checked before MakeExponent runs, which also bounds the cost of a power over
  // numbers the server picked.
  if (bits < kDHGroupSizeMin || bits > kDHGroupSizeMax || !FExchSafePrime.IsOdd() ||
      gen.LessOrEqual(TBigInteger(1)) || gen.GreaterOrEqual(FExchSafePrime.Minus(TBigInteger(1))))
    RaiseHvError(THvErrorCode::seInvalidMessage);
  // The exponent grows with the group: a 1536-bit prime gets 64 random bytes, one of 2048 bits or
  // more gets 128.
  MakeExponent(FExchSafePrime, gen, bits < 2048 ? 64 : 128);
  TSSH2DataStream s;
  s.WritePacketType(32);
  s.Write(e);
  FStatus = Status::sWAIT_DHE_REPLY;
  Send(s);
}

void TKeyExchanger::ProcessGexReply(const Bytes& payload, int length) {
  const TServerReply reply = ReadDHReply(payload, length, 33, FExchSafePrime);
  // The order is part of the protocol: the sizes asked for, the group received, then both public
  // values. Hashing the request and the group ties them to the server's signature.
  TSSH2DataStream h;
  h.WriteInt32(kDHGroupSizeMin);
  h.WriteInt32(kDHGroupSizePreferred);
  h.WriteInt32(kDHGroupSizeMax);
  h.Write(FExchSafePrime);
  h.Write(g);
  h.Write(e);
  h.Write(f);
  FinishHash(h.ToByteArray(), reply.HostKey, reply.Signature);
}

void TKeyExchanger::SendECDHInit() {
  // A fresh key pair for every exchange; a re-exchange does not reuse the earlier secret.
  FECKey = std::make_unique<THvKey>();
  FECKey->GenerateEC(FECType, &FCon.Random());
  // The encoded point is kept because H needs the same bytes that were sent.
  FClientKeyBuf = FECKey->ECData().ECCryptography->EncodePointToOctetString(FECKey->ECData().PublicPoint);
  TSSH2DataStream s;
  s.WritePacketType(30);
  s.WriteAsString(FClientKeyBuf);
  FStatus = Status::sWAIT_ECDH_REPLY;
  Send(s);
}

void TKeyExchanger::ProcessECDHReply(const Bytes& payload, int length) {
  TSSH2DataReader r = Expect(payload, length, 31);
  const Bytes hostKey = r.ReadString();
  const Bytes serverPoint = r.ReadString();
  const Bytes signature = r.ReadString();
  ExpectEnd(r);
  const THvECCryptography& curve = *FECKey->ECData().ECCryptography;
  THvECPoint q;
  // A point that cannot be decoded is reported like other malformed messages, not with the
  // decoder's own error.
  try {
    curve.DecodePointFromOctetString(serverPoint, 0, static_cast<int>(serverPoint.size()), q);
  } catch (const EHvError&) {
    RaiseHvError(THvErrorCode::seInvalidMessage);
  }
  // A point off the curve would leak bits of our secret (RFC 5656 section 3.1).
  if (q.IsInfinity() || !curve.IsPointBelongTo(q)) RaiseHvError(THvErrorCode::seInvalidMessage);
  // Made an integer because H and the key derivation take K as an mpint, not as the fixed-length
  // bytes of the coordinate.
  k = TBigInteger(FECKey->DeriveECSharedSecret(q));
  TSSH2DataStream h;
  h.WriteAsString(FClientKeyBuf);
  // Hashed as received instead of encoding q again, since the server signed over its own bytes.
  h.WriteAsString(serverPoint);
  FinishHash(h.ToByteArray(), hostKey, signature);
}

// The negotiated method fixes this hash, which serves for both H and the derived keys. The curve's
// size selects it for ECDH: up to 256 bits SHA-256, up to 384 SHA-384, above that SHA-512. The
// fixed groups and the older group exchange fall to SHA-1.
THvHashAlgorithm TKeyExchanger::HashAlgorithm() const {
  switch (FKeyExchangeAlgorithm) {
    case KE::keDHExchSha256: return THvHashAlgorithm::haSHA2_256;
    case KE::keECDHsha2: {
      const int bits = ECParameters(FECType).Size * 8;
      return bits <= 256 ? THvHashAlgorithm::haSHA2_256
                         : bits <= 384 ? THvHashAlgorithm::haSHA2_384 : THvHashAlgorithm::haSHA2_512;
    }
    default: return THvHashAlgorithm::haSHA1;
  }
}

Bytes TKeyExchanger::Hash(const Bytes& data) const { return CipherFactory::CreateHash(HashAlgorithm())->ComputeHash(data); }

// H over V_C, V_S, I_C, I_S, K_S, the method's own values and K.
void TKeyExchanger::FinishHash(const Bytes& exchangeData, const Bytes& hostKey, const Bytes& signature) {
  const TSshConnectionParameters& p = FCon.Params();
  TSSH2DataStream kStream;
  kStream.Write(k);
  // This is K in its encoded form, length included; DeriveKey starts every hash with these same
  // bytes.
  FKBytes = kStream.ToByteArray();
  TSSH2DataStream h;
  h.WriteAsString(TextBytes(p._ClientVersion));
  h.WriteAsString(TextBytes(p._ServerVersion));
  h.WriteAsString(FClientInitPayload);
  h.WriteAsString(FServerInitPayload);
  h.WriteAsString(hostKey);
  // Written without a length of its own: the method's values are already encoded field by field,
  // as is K.
  h.WriteBuf(exchangeData);
  h.WriteBuf(FKBytes);
  FHash = Hash(h.ToByteArray());
  // Throws when the signature or the key is refused, so no session ID is adopted and no keys are
  // made from an exchange that failed here.
  VerifyHostKey(hostKey, signature);
  // The session ID is the H of the first exchange and stays the same through later ones, although
  // each of those has a new H.
  if (FSessionID.empty()) FSessionID = FHash;
  if (FCon.SessionID().empty()) FCon.SetSessionID(FHash);
}

void TKeyExchanger::VerifyHostKey(const Bytes& hostKey, const Bytes& signature) {
  const std::string& negotiated = FCon.Info().HostKeyAlgorithm;
  TSSH2DataReader keyReader(hostKey);
  // Signature names and key types differ for RSA: an "rsa-sha2-256" signature belongs to a key
  // whose blob says "ssh-rsa".
  if (ReadText(keyReader) != KeyTypeOfSignature(negotiated)) RaiseHvError(THvErrorCode::seVerifyHostKeyFailed);
  TSSH2DataReader sigReader(signature);
  // The signature must carry the very name agreed on, so a server cannot answer with a weaker hash
  // than the one negotiated.
  if (ReadText(sigReader) != negotiated) RaiseHvError(THvErrorCode::seVerifyHostKeyFailed);
  Bytes sig = sigReader.ReadString();
  ExpectEnd(sigReader);
  THvKey key;
  key.SetSSHBlob(hostKey);
  const TSshSignatureScheme scheme = SignatureSchemeOf(negotiated);
  if (key.Algorithm() != scheme.Key) RaiseHvError(THvErrorCode::seVerifyHostKeyFailed);
  // The verifier is given r and s at fixed width, joined together, in place of the two mpints of
  // the SSH form.
  if (scheme.Key == THvAsymmetricAlgorithm::aaEC) sig = ECDSASignatureHalves(sig, key);
  if (sig.empty() || !key.VerifySign(FHash, sig, scheme.Hash, THvPaddingMode::pmPKCS1))
    RaiseHostKeyNotVerified("the server's signature by its " + SshKeyText(key) + " does not verify");
  // Comes last: by now the server has proved that it holds this key, and what remains is whether
  // it is the key expected.
  CheckHostKey(key);
}

// Every exchange, the first and each re-exchange, checks the presented key.
void TKeyExchanger::CheckHostKey(const THvKey& key) {
  const TSshConnectionParameters& p = FCon.Params();
  // Refusal is the default: with neither a configured key nor an application check, no key is
  // accepted.
  bool accept = false;
  if (p._ServerKey) {
    // A comparison that throws counts as a mismatch, and the application's check below still gets
    // its turn.
    try {
      p._ServerKey->SetReady(true);
      accept = p._ServerKey->Equals(key);
    } catch (const std::exception&) {
      accept = false;
    }
  }
  // The application's check may refuse with a text of its own (the file it compared with).
  if (!accept && p._OnServerKeyValidation) p._OnServerKeyValidation(key, accept);
  if (!accept) RaiseHostKeyNotVerified("the server's " + SshKeyText(key) + " is not the key expected");
}

// The first block is the hash of K, H, the letter and the session ID; further blocks hash K, H and
// all the key bytes so far. For 32 bytes with SHA-1, two blocks of 20 make 40, and the last 8 are
// cut off.
Bytes TKeyExchanger::DeriveKey(char letter, size_t n) const {
  Bytes input = FKBytes;
  input.insert(input.end(), FHash.begin(), FHash.end());
  input.push_back(static_cast<uint8_t>(letter));
  input.insert(input.end(), FSessionID.begin(), FSessionID.end());
  Bytes key = Hash(input);
  while (key.size() < n) {
    Bytes more = FKBytes;
    more.insert(more.end(), FHash.begin(), FHash.end());
    more.insert(more.end(), key.begin(), key.end());
    const Bytes next = Hash(more);
    key.insert(key.end(), next.begin(), next.end());
    SecureZero(more);
  }
  SecureZero(input);
  key.resize(n);
  return key;
}

void TKeyExchanger::CreateKeys(bool clientToServer) {
  const THvSSHConnectionInfo& info = FCon.Info();
  const THvSymmetricAlgorithm cipherAlg = clientToServer ? info.CipherClient : info.CipherServer;
  const THvHMACAlgorithm macAlg = clientToServer ? info.HMACClient : info.HMACServer;
  const THvCompressionAlgorithm compr = clientToServer ? info.CompressionClient : info.CompressionServer;
  // The letters alternate by direction: A, C and E give the client's IV, cipher key and MAC key,
  // B, D and F the server's.
  const char base = clientToServer ? 'A' : 'B';
  Bytes iv = DeriveKey(base, CipherFactory::GetBlockSize(cipherAlg));
  Bytes key = DeriveKey(static_cast<char>(base + 2), CipherFactory::GetKeySize(cipherAlg));
  Bytes macKey = DeriveKey(static_cast<char>(base + 4), CipherFactory::GetHMACSize(macAlg));
  auto cipher = CipherFactory::CreateCipher(cipherAlg, key, iv);
  auto mac = CipherFactory::CreateHMAC(macAlg, macKey);
  SecureZero(iv);
  SecureZero(key);
  SecureZero(macKey);
  std::unique_ptr<IHvCompression> compression;
  if (compr != THvCompressionAlgorithm::csaNone) compression = std::make_unique<THvZCompression>();
  // This variant starts compressing only after user authentication, so the connection is told to
  // hold the compressor back.
  const bool delayed = compr == THvCompressionAlgorithm::csaZLibOpenSSH;
  if (clientToServer)
    FCon.SendNewKeys(std::move(cipher), std::move(mac), std::move(compression), delayed);
  else
    FCon.SetIncomingKeys(std::move(cipher), std::move(mac), std::move(compression), delayed);
}

void TKeyExchanger::SendNewKeys() {
  // Set first, because CreateKeys sends our NEWKEYS and the server's may follow at once.
  FStatus = Status::sWAIT_NEWKEYS;
  CreateKeys(true);
}

void TKeyExchanger::ProcessNewKeys(const Bytes& payload, int length) {
  if (length != 1 || payload[0] != SshMsg::NewKeys) Unexpected();
  // Incoming keys change only here: everything up to and including the server's NEWKEYS is still
  // read with the old ones.
  CreateKeys(false);
  FStatus = Status::sFINISHED;
  FCon.KeyExchangeFinished();
}

// Each receive blocks until the next message, and any failure throws, so a return means that both
// directions have their new keys.
bool TKeyExchanger::SyncKeyExchange() {
  FStartedByHost = false;
  SendKexInit();
  Bytes m = FCon.SyncReceivePacket();
  ProcessServerKexInit(m, static_cast<int>(m.size()));
  StartMethod();
  m = FCon.SyncReceivePacket();
  switch (FStatus) {
    case Status::sWAIT_DH_REPLY: ProcessDHReply(m, static_cast<int>(m.size())); break;
    case Status::sWAIT_DHE_GROUP:
      ProcessGexGroup(m, static_cast<int>(m.size()));
      m = FCon.SyncReceivePacket();
      ProcessGexReply(m, static_cast<int>(m.size()));
      break;
    // Of the states StartMethod can leave behind, just the wait for the ECDH reply remains.
    default: ProcessECDHReply(m, static_cast<int>(m.size())); break;
  }
  SendNewKeys();
  m = FCon.SyncReceivePacket();
  ProcessNewKeys(m, static_cast<int>(m.size()));
  return true;
}

// Sends our KEXINIT and returns; the rest of the exchange runs through AsyncProcessPacket as the
// server's messages arrive.
void TKeyExchanger::StartReexchange() {
  FStartedByHost = false;
  SendKexInit();
}

void TKeyExchanger::AsyncProcessPacket(const Bytes& payload, int length) {
  switch (FStatus) {
    case Status::sINITIAL:
      // The server began this exchange. Its KEXINIT is already here, so ours goes out and the
      // method starts at once, without a wait in sWAIT_INIT.
      FStartedByHost = true;
      ProcessServerKexInit(payload, length);
      SendKexInit();
      StartMethod();
      break;
    case Status::sWAIT_INIT:
      ProcessServerKexInit(payload, length);
      StartMethod();
      break;
    case Status::sWAIT_DH_REPLY:
      ProcessDHReply(payload, length);
      SendNewKeys();
      break;
    // Moves FStatus on to sWAIT_DHE_REPLY itself; NEWKEYS has to wait for that reply.
    case Status::sWAIT_DHE_GROUP: ProcessGexGroup(payload, length); break;
    case Status::sWAIT_DHE_REPLY:
      ProcessGexReply(payload, length);
      SendNewKeys();
      break;
    case Status::sWAIT_ECDH_REPLY:
      ProcessECDHReply(payload, length);
      SendNewKeys();
      break;
    case Status::sWAIT_NEWKEYS: ProcessNewKeys(payload, length); break;
    case Status::sFINISHED: break;
  }
}

}  // namespace tarnell
