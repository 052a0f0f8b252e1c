// User authentication (RFC 4252, keyboard-interactive RFC 4256), run on the
// connecting thread after the service request.
#include <algorithm>

#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2Connection.h"

namespace tarnell {

namespace {

using Step = TUserAuthenticationRequest;
using Auth = THvSSHAuthentication;

void WriteText(TSSHDataStream& s, std::string_view text) {
  s.WriteAsString(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
}

std::string ReadText(TSSH2DataReader& reader) {
  const Bytes b = reader.ReadString();
  return std::string(b.begin(), b.end());
}

// The method name of a kind of login.
std::string_view MethodName(Auth type) {
  switch (type) {
    case Auth::atPublicKey: return "publickey";
    case Auth::atPassword: return "password";
    default: return "keyboard-interactive";
  }
}

// An ECDSA signature (DER) in SSH form: mpint r, mpint s.
Bytes SshECDSASignature(const Bytes& der) {
  TBigInteger r, s;
  DecodeDSSSignature(der, r, s);
  TSSH2DataStream out;
  out.Write(r);
  out.Write(s);
  return out.ToByteArray();
}

}  // namespace

void TSsh2Connection::Authenticate() {
  FUserAuthFailureError.clear();
  FClientKeyAlgorithm.clear();
  FCurAuthenticationRequest = Step::arGetBanner;
  bool failed = false;
  while (FCurAuthenticationRequest != Step::arFinish) {
    // No method left that the server names: its last refusal stands.
    if (!SendAuthRequest()) {
      failed = true;
      break;
    }
    failed = ReadAuthReply();
  }
  if (!failed) return;
  // One line, with the methods that can continue: "Authentication failed; publickey,password".
  const std::string_view head = HvErrorText(THvErrorCode::seAuthenticationFailed);
  throw EHvError::CreateFmt(std::string(head.substr(0, head.find_last_not_of(' ') + 1)) + "; " + FUserAuthFailureError,
                            {}, THvErrorCode::seAuthenticationFailed);
}

// Only a method the server names in its last refusal can succeed (RFC 4252
// section 5.1); "none" is refused before any other method is chosen.
bool TSsh2Connection::ServerOffers(std::string_view method) const {
  const std::vector<std::string> methods = SplitNameList(FUserAuthFailureError);
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// The signature names to offer the client key under, in turn: the key's
// own, SHA-2 first for RSA (RFC 8332), narrowed to the server's
// "server-sig-algs" when those name any of them.
std::vector<std::string> TSsh2Connection::ClientKeyAlgorithms() const {
  const std::vector<std::string> names = SignatureNamesOf(*FParams._ClientKey);
  if (!FServerSigAlgs) return names;
  std::vector<std::string> taken;
  for (const std::string& name : names)
    if (std::find(FServerSigAlgs->begin(), FServerSigAlgs->end(), name) != FServerSigAlgs->end())
      taken.push_back(name);
  return taken.empty() ? names : taken;
}

Bytes TSsh2Connection::PublicKeySignature(const std::string& algorithm, const Bytes& blob) {
  TSSH2DataStream data;
  data.WriteAsString(FSessionID);
  data.WritePacketType(SshMsg::UserAuthRequest);
  WriteText(data, FParams._UserName);
  WriteText(data, "ssh-connection");
  WriteText(data, "publickey");
  data.WriteBool(true);
  WriteText(data, algorithm);
  data.WriteAsString(blob);
  const TSshSignatureScheme scheme = SignatureSchemeOf(algorithm);
  Bytes signature = FParams._ClientKey->Sign(data.ToByteArray(), scheme.Hash, THvPaddingMode::pmPKCS1);
  if (scheme.Key == THvAsymmetricAlgorithm::aaEC) signature = SshECDSASignature(signature);
  TSSH2DataStream out;
  WriteText(out, algorithm);
  out.WriteAsString(signature);
  return out.ToByteArray();
}

bool TSsh2Connection::SendAuthRequest() {
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::UserAuthRequest);
  WriteText(s, FParams._UserName);
  WriteText(s, "ssh-connection");
  const auto password = [&] {
    WriteText(s, "password");
    s.WriteBool(false);
    WriteText(s, FParams._Password);
  };
  switch (FCurAuthenticationRequest) {
    case Step::arGetBanner:
      WriteText(s, "none");
      FCurAuthenticationRequest = Step::arAuthentication;
      break;
    case Step::arAuthentication:
      FCurAuthenticationRequest = Step::arFinish;
      if (FParams._AuthType == Auth::atPublicKey) {
        if (!FParams._ClientKey) RaiseHvError(THvErrorCode::sePrivateKeyNotFound);
        FParams._ClientKey->SetReady(true);
        if (!ServerOffers("publickey")) return false;
        if (FClientKeyAlgorithm.empty()) {
          FClientKeyFallbacks = ClientKeyAlgorithms();
          if (FClientKeyFallbacks.empty()) RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
          FClientKeyAlgorithm = FClientKeyFallbacks.front();
          FClientKeyFallbacks.erase(FClientKeyFallbacks.begin());
        }
        WriteText(s, "publickey");
        s.WriteBool(false);
        WriteText(s, FClientKeyAlgorithm);
        s.WriteAsString(FParams._ClientKey->GetSSHBlob());
        break;
      }
      // A server that takes passwords only through keyboard-interactive (PAM)
      // gets the password there.
      if (FParams._AuthType == Auth::atPassword && !ServerOffers("password"))
        FParams._AuthType = Auth::atKeyboardInteractive;
      if (!ServerOffers(MethodName(FParams._AuthType))) return false;
      if (FParams._AuthType == Auth::atPassword) {
        password();
      } else {
        WriteText(s, "keyboard-interactive");
        WriteText(s, "");
        WriteText(s, "");
      }
      break;
    case Step::arSignKey: {
      const Bytes blob = FParams._ClientKey->GetSSHBlob();
      WriteText(s, "publickey");
      s.WriteBool(true);
      WriteText(s, FClientKeyAlgorithm);
      s.WriteAsString(blob);
      s.WriteAsString(PublicKeySignature(FClientKeyAlgorithm, blob));
      FCurAuthenticationRequest = Step::arReAuthentication;
      break;
    }
    case Step::arReAuthentication:
      FCurAuthenticationRequest = Step::arFinish;
      if (!ServerOffers("password")) return false;
      FParams._AuthType = Auth::atPassword;
      password();
      break;
    case Step::arFinish: return false;
  }
  TransmitPacket(s);
  return true;
}

// What a refusal leaves to try on the same connection: the client key under
// its next signature name (a server may take only "rsa-sha2-512", or only
// "ssh-rsa"), or a refused password once more through keyboard-interactive.
void TSsh2Connection::NextAttemptAfterRefusal() {
  if (FCurAuthenticationRequest != Step::arFinish) return;
  if (FParams._AuthType == Auth::atPublicKey && !FClientKeyFallbacks.empty()) {
    FClientKeyAlgorithm = FClientKeyFallbacks.front();
    FClientKeyFallbacks.erase(FClientKeyFallbacks.begin());
    FCurAuthenticationRequest = Step::arAuthentication;
  } else if (FParams._AuthType == Auth::atPassword && ServerOffers("keyboard-interactive")) {
    FParams._AuthType = Auth::atKeyboardInteractive;
    FCurAuthenticationRequest = Step::arAuthentication;
  }
}

bool TSsh2Connection::ReadAuthReply() {
  for (;;) {
    const Bytes reply = SyncReceivePacket();
    TSSH2DataReader r(reply);
    switch (r.ReadPacketType()) {
      case SshMsg::UserAuthFailure:
        FUserAuthFailureError = ReadText(r);
        NextAttemptAfterRefusal();
        return true;
      case SshMsg::UserAuthSuccess:
        StartDelayedCompression();
        FCurAuthenticationRequest = Step::arFinish;
        return false;
      case SshMsg::UserAuthBanner:
        if (FParams._OnBanner) FParams._OnBanner(ReadText(r));
        continue;
      case SshMsg::UserAuthInfoRequest:
        if (FParams._AuthType == Auth::atPublicKey) {
          ReadText(r);
          r.ReadString();
          FCurAuthenticationRequest = Step::arSignKey;
          return false;
        }
        if (FParams._AuthType == Auth::atKeyboardInteractive) {
          const std::string name = ReadText(r), instruction = ReadText(r);
          ReadText(r);
          const uint32_t count = r.ReadUInt32();
          if (count > static_cast<uint32_t>(r.Rest())) RaiseHvError(THvErrorCode::seInvalidMessage);
          std::vector<std::string> prompts;
          for (uint32_t i = 0; i < count; ++i) {
            prompts.push_back(ReadText(r));
            r.ReadBool();
          }
          std::vector<std::string> responses(count);
          if (FParams._OnAuthenticationPrompt) FParams._OnAuthenticationPrompt(name, instruction, prompts, responses);
          responses.resize(count);
          TSSH2DataStream s;
          s.WritePacketType(SshMsg::UserAuthInfoResponse);
          s.WriteInt32(count);
          for (const std::string& response : responses) WriteText(s, response);
          TransmitPacket(s);
          continue;
        }
        RaiseHvError(THvErrorCode::seUnexpectedPacketType);
      default: RaiseHvError(THvErrorCode::seUnexpectedPacketType);
    }
  }
}

}  // namespace tarnell
