/*
 * Carries a request's TLS settings into the handler that makes its secure connections, then lets
 * the base class perform the request. Separately, it finds the TLS client beneath a connection and
 * uses that to pass a session ticket from one connection to another.
 */
#include "tls/HvHttp.h"

#include "net/KdVioHandler.h"

namespace tarnell {

THvHttpWebRequest::THvHttpWebRequest(std::string url) : TKdHttpWebRequest(std::move(url)) {}

std::unique_ptr<TKdHttpWebResponse> THvHttpWebRequest::GetResponse() {
  // A handler already lent to pooled connections keeps its settings: new
  // settings go to a new handler.
  if (FHandler.use_count() > 1) FHandler = std::make_shared<TKdSSLIOHandler>();
  // Taken only after the possible replacement above, so the settings land in the handler this
  // request will use.
  TKdSSLIOHandler& handler = *FHandler;
  handler.CipherSuites = ClientOptions.CipherSuites;
  handler.Protocols = ClientOptions.Protocols;
  handler.Storage = ClientOptions.Storage;
  handler.CertName = ClientOptions.ClientCertificateName;
  handler.CACertName = ClientOptions.CACertificateName;
  handler.OnServerCertificateValidation = OnServerCertificateValidation;
  handler.SecurityOptions().SetUseSecureSessionResumption(ClientOptions.UseSecureSessionResumption);
  // These three flags travel through the inherited SSLOptions, so values set there directly are
  // overwritten on each call.
  SSLOptions.IgnoreServerCertificateValidity = ClientOptions.IgnoreServerCertificateValidity;
  SSLOptions.IgnoreServerCertificateConstraints = ClientOptions.IgnoreServerCertificateConstraints;
  SSLOptions.TrustServerCertificate = ClientOptions.TrustServerCertificate;
  IOHandler = FHandler.get();
  // The line above stores a bare pointer; this shares ownership, so the handler can outlast the
  // request.
  IOHandlerOwner = FHandler;
  return TKdHttpWebRequest::GetResponse();
}

// A null at either step, or an object of another type, makes the cast give null, which callers
// take as "not secure".
THvSSLClient* SecureConnectionClient(THvSecureConnection& connection) {
  auto* vio = dynamic_cast<TKdVioHandler*>(connection.Vio());
  return vio != nullptr ? dynamic_cast<THvSSLClient*>(vio->Handle()) : nullptr;
}

void AssignSecureSessionTicket(THvSecureConnection& connection, THvSecureConnection* source) {
  // Checked first because the source is dereferenced below. If both connections are plain, the
  // error names the receiving one.
  if (source == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  THvSSLClient* client = SecureConnectionClient(connection);
  if (client == nullptr) RaiseHvError(THvErrorCode::seConnectionNotSecure);
  THvSSLClient* sourceClient = SecureConnectionClient(*source);
  if (sourceClient == nullptr) RaiseHvError(THvErrorCode::seSourceConnectionNotSecure);
  if (sourceClient->ServerHelloExtensions().FindExtensionByClass<TTLSSessionTicketExtension>() != nullptr)
    client->AssignSessionTicket(*sourceClient);
}

}  // namespace tarnell
