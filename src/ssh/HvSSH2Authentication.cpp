// User authentication (RFC 4252, keyboard-interactive RFC 4256), run on the
// connecting thread after the service request.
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

// The signature name a client key is offered under first: SHA-2 for RSA
// (RFC 8332; servers refuse SHA-1 by default), the curve's for EC.
std::string FirstSignatureName(const THvKey& key) {
  switch (key.Algorithm()) {
    case THvAsymmetricAlgorithm::aaRSA: return "rsa-sha2-256";
    case THvAsymmetricAlgorithm::aaDSA: return "ssh-dss";
    default: {
      const Bytes blob = key.GetSSHBlob();
      TSSH2DataReader r(blob);
      return ReadText(r);
    }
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
  FCurAuthenticationRequest = Step::arGetBanner;
  bool failed = false;
  do {
    SendAuthRequest();
    failed = ReadAuthReply();
  } while (FCurAuthenticationRequest != Step::arFinish);
  if (!failed) return;
  // One line, with the methods that can continue: "Authentication failed; publickey,password".
  const std::string_view head = HvErrorText(THvErrorCode::seAuthenticationFailed);
  throw EHvError::CreateFmt(std::string(head.substr(0, head.find_last_not_of(' ') + 1)) + "; " + FUserAuthFailureError,
                            {}, THvErrorCode::seAuthenticationFailed);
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

void TSsh2Connection::SendAuthRequest() {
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
        if (FClientKeyAlgorithm.empty()) FClientKeyAlgorithm = FirstSignatureName(*FParams._ClientKey);
        WriteText(s, "publickey");
        s.WriteBool(false);
        WriteText(s, FClientKeyAlgorithm);
        s.WriteAsString(FParams._ClientKey->GetSSHBlob());
      } else if (FParams._AuthType == Auth::atPassword) {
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
      FParams._AuthType = Auth::atPassword;
      password();
      FCurAuthenticationRequest = Step::arFinish;
      break;
    case Step::arFinish: break;
  }
  TransmitPacket(s);
}

bool TSsh2Connection::ReadAuthReply() {
  for (;;) {
    const Bytes reply = SyncReceivePacket();
    TSSH2DataReader r(reply);
    switch (r.ReadPacketType()) {
      case SshMsg::UserAuthFailure:
        FUserAuthFailureError = ReadText(r);
        // An RSA key offered with a SHA-2 signature to a server that knows
        // only "ssh-rsa": offer it once more under that name.
        if (FParams._AuthType == Auth::atPublicKey && FCurAuthenticationRequest == Step::arFinish &&
            FClientKeyAlgorithm == "rsa-sha2-256") {
          FClientKeyAlgorithm = "ssh-rsa";
          FCurAuthenticationRequest = Step::arAuthentication;
        }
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
