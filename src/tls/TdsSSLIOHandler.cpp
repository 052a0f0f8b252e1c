/*
 * Turns calls on an opaque handle into calls on the THvSSLClient behind it, with Client checking
 * the type on the way. Connect comes first: Configure fills a new client while it is still closed,
 * because its settings refuse changes once connected, and the caller then owns the handle. Suites,
 * protocols and switches are copied at that moment, so changing them on the handler affects later
 * connections only. FSSLClient borrows the client connected last, for IsSecure, until Disconnect
 * drops it.
 */
#include "tls/TdsSSLIOHandler.h"

#include "core/KdExceptions.h"
#include "crypto/HvQuarnStorages.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"
#include "net/KdSecureConnection.h"
#include "tls/TdsSSLIOHandlerFactory.h"

namespace tarnell {

namespace {

// A PEM text in the option itself, else the name of a file.
bool IsPemText(const std::string& value) { return value.find("-----BEGIN") != std::string::npos; }

// Adds a certificate read from `source` to the storage as "<prefix><count>" and answers
// the storage's own object.
THvCertificate& AddCertificate(THvStorage& storage, const std::string& prefix, const std::string& source) {
  THvCertificate certificate;
  if (IsPemText(source))
    certificate.ImportFrom(Bytes(source.begin(), source.end()));
  else
    certificate.ImportFrom(source);
  // The count covers certificates under every prefix: in an empty storage a CA becomes "cacert1"
  // and a client certificate added after it "cert2".
  const std::string name = prefix + std::to_string(storage.GetNames(THvStorageItem::siCertificate).size() + 1);
  storage.AddCertificate(name, certificate);
  // Looked up again because Configure may still import a key into the certificate, and that must
  // reach the stored object, not the local one.
  return storage.CertificateByName(name);
}

std::string CertificateName(THvStorage& storage, THvCertificate& certificate) {
  // Matches by address, not content, so only a reference to the storage's own object finds its
  // name.
  for (const std::string& name : storage.GetNames(THvStorageItem::siCertificate))
    if (storage.FindCertificate(name) == &certificate) return name;
  return {};
}

}  // namespace

TKdSSLIOHandler::TKdSSLIOHandler() = default;

std::unique_ptr<TKdIOHandler> NewSSLIOHandler() { return std::make_unique<TKdSSLIOHandler>(); }

THvSSLClient& TKdSSLIOHandler::Client(TKdIOHandle* handle) {
  // A null handle fails the cast just as one of another type does, so both raise EInvalidCast.
  auto* client = dynamic_cast<THvSSLClient*>(handle);
  if (client == nullptr) throw EInvalidCast("Invalid class typecast");
  return *client;
}

bool TKdSSLIOHandler::IsSecure() const { return FSSLClient != nullptr && FSSLClient->IsSecure(); }

void TKdSSLIOHandler::Configure(THvSSLClient& client, const TSSLOptions* sslOptions) {
  client.CipherSuites().SetAlgorithms(CipherSuites);
  client.SetProtocols(Protocols);
  client.SetDisableInsertEmptyFragment(DisableInsertEmptyFragment);
  client.ClientHelloExtensions().Assign(FClientHelloExtensions);
  client.SecurityOptions().Assign(FSecurityOptions);
  // These overwrite what Assign just copied, false and empty values included; the hello-extension
  // switches stay the handler's.
  if (sslOptions != nullptr) {
    client.SecurityOptions().IgnoreServerCertificateValidity = sslOptions->IgnoreServerCertificateValidity;
    client.SecurityOptions().IgnoreServerCertificateConstraints = sslOptions->IgnoreServerCertificateConstraints;
    client.SecurityOptions().TrustServerCertificate = sslOptions->TrustServerCertificate;
    client.SecurityOptions().IdentityDNSName = sslOptions->IdentityDNSName;
    client.SecurityOptions().SkipValidationSetting = sslOptions->SkipValidationSetting;
    client.SecurityOptions().LongestRefusal = sslOptions->LongestRefusal;
  }
  if (Storage != nullptr) {
    client.SetStorage(Storage);
    client.SetCACertName(CACertName);
    client.SetCertName(CertName);
  } else {
    // The client owns this storage, so certificates loaded from the options live no longer than
    // the client needs them.
    client.SetOwnedStorage(std::make_unique<THvMemoryStorage>());
  }
  if (sslOptions == nullptr) return;
  THvStorage& storage = *client.Storage();
  // A CA name set on the handler wins, and the options' CA is then not read. Otherwise the CA goes
  // into whichever storage the client uses, which may be the handler's own.
  if (client.CACertName().empty() && !sslOptions->CA.empty())
    client.SetCACertName(CertificateName(storage, AddCertificate(storage, "cacert", Utf16ToUtf8(sslOptions->CA))));
  if (client.CertName().empty() && !sslOptions->Cert.empty()) {
    THvCertificate& own = AddCertificate(storage, "cert", Utf16ToUtf8(sslOptions->Cert));
    const std::string key = Utf16ToUtf8(sslOptions->Key);
    // Without a Key option the certificate keeps whatever its own import gave it.
    if (!key.empty()) {
      if (IsPemText(key))
        own.Key().ImportFrom(Bytes(key.begin(), key.end()), {});
      else
        own.Key().ImportFrom(key, {});
    }
    client.SetCertName(CertificateName(storage, own));
  }
}

std::unique_ptr<TKdIOHandle> TKdSSLIOHandler::Connect(const WideString& server, int port,
                                                      const THttpOptions* httpOptions, const TSSLOptions* sslOptions,
                                                      const TSSHOptions*) {
  auto client = std::make_unique<THvSSLClient>();
  if (httpOptions != nullptr) client->SetHttpOptions(*httpOptions);
  client->SetHostName(server);
  client->SetPort(port);
  Configure(*client, sslOptions);
  // The wrapper makes this handler the sender in place of the client. It captures the handler,
  // which must therefore outlive the client.
  if (OnServerCertificateValidation)
    client->OnServerCertificateValidation = [this](void*, THvCertificate& leaf,
                                                   const std::vector<THvCertificate*>& list, uint16_t& errors) {
      OnServerCertificateValidation(this, leaf, list, errors);
    };
  client->Connect();
  // Set only once the transport is open: a Connect that throws destroys the client and leaves the
  // earlier pointer as it was.
  FSSLClient = client.get();
  return client;
}

void TKdSSLIOHandler::Disconnect(TKdIOHandle* handle) {
  Client(handle).Disconnect();
  // Closing an older handle leaves the pointer to the newer connection in place.
  if (FSSLClient == handle) FSSLClient = nullptr;
}

void TKdSSLIOHandler::SetHandleSecure(TKdIOHandle* handle, bool value) {
  try {
    Client(handle).SetIsSecure(value);
  } catch (const EHvError& e) {
    // The peer's close before the handshake ended (a read that met the end of
    // the stream) fails as a close under any request of the HTTP client does,
    // so the client can tell whose close it was.
    if (e.ErrorCode() == THvErrorCode::seSocketClosed) throw EPeerClosed(PeerClosedMessage);
    throw;
  }
}
bool TKdSSLIOHandler::IsHandleSecure(TKdIOHandle* handle) { return Client(handle).IsSecure(); }
void TKdSSLIOHandler::Renegotiate(TKdIOHandle* handle) { Client(handle).Renegotiate(); }

int TKdSSLIOHandler::ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) {
  return Client(handle).ReadNoWait(buffer, offset, count);
}

int TKdSSLIOHandler::Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) {
  return Client(handle).ReadBuffer(buffer, offset, count);
}

int TKdSSLIOHandler::Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) {
  return Client(handle).WriteBuffer(buffer, offset, count);
}

bool TKdSSLIOHandler::WaitForData(TKdIOHandle* handle, int millisecondsTimeout) {
  return Client(handle).WaitForData(millisecondsTimeout);
}

bool TKdSSLIOHandler::HasUnaskedInput(TKdIOHandle* handle) { return Client(handle).HasUnaskedInput(); }
bool TKdSSLIOHandler::PeerClosed(TKdIOHandle* handle, int& errorCode) {
  return Client(handle).PeerClosed(errorCode);
}

// Seconds, unlike the milliseconds of WaitForData; Configure sets none, so a new handle starts at
// the client's 15.
int TKdSSLIOHandler::GetTimeout(TKdIOHandle* handle) { return Client(handle).Timeout(); }
void TKdSSLIOHandler::SetTimeout(TKdIOHandle* handle, int value) { Client(handle).SetTimeout(value); }

}  // namespace tarnell
