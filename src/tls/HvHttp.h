// The secure library's HTTP request: the HTTP client (net/KdHttp.h) with the
// TLS client's own option bundle and certificate-validation event, which it
// hands to a TLS channel of its own for https addresses; and the passing of a
// TLS session ticket from one pooled connection to another.
#pragma once

#include <memory>
#include <string>

#include "net/KdHttp.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsSSLIOHandler.h"

namespace tarnell {

class THvHttpWebRequest : public TKdHttpWebRequest {
 public:
  explicit THvHttpWebRequest(std::string url);

  // Hands the options and the event to the request's TLS channel, then asks.
  std::unique_ptr<TKdHttpWebResponse> GetResponse();

  // The TLS settings of https requests (in place of the inherited SSLOptions).
  THvSSLClientOptions ClientOptions;
  THvRemoteCertificateValidation OnServerCertificateValidation;

 private:
  // Shared with the connections made for the request, which may outlive it in a pool.
  std::shared_ptr<TKdSSLIOHandler> FHandler = std::make_shared<TKdSSLIOHandler>();
};

// The TLS client a connection runs over, null for a plain one.
THvSSLClient* SecureConnectionClient(THvSecureConnection& connection);

// Lets `connection` resume the TLS session of `source` with the ticket source's
// server sent: no source seInvalidInputArgs, a plain connection
// seConnectionNotSecure, a plain source seSourceConnectionNotSecure; a source
// whose server sent no ticket changes nothing.
void AssignSecureSessionTicket(THvSecureConnection& connection, THvSecureConnection* source);

}  // namespace tarnell
