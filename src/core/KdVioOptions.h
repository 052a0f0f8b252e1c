// The settings of the tunnels, of TLS and of the HTTP proxy that a connection
// carries from its connection string to the transports. Plain values: copying
// (or Assign) copies every field, nested proxy options included.
#pragma once

#include "core/KdExceptions.h"
#include "core/KdStrings.h"

namespace tarnell {

class TProxyOptions {
 public:
  void Assign(const TProxyOptions& source) { *this = source; }
  bool operator==(const TProxyOptions&) const = default;

  WideString Hostname;  // empty: no proxy
  int Port = 0;
  WideString Username;
  WideString Password;
};

class THttpOptions {
 public:
  void Assign(const THttpOptions& source) { *this = source; }
  // Same tunnel: every field but Enabled is equal.
  bool Equals(const THttpOptions* other) const;

  bool Enabled = false;
  WideString Url;
  WideString Username;
  WideString Password;
  bool TrustServerCertificate = false;
  TProxyOptions ProxyOptions;
};

class TSSLOptions {
 public:
  void Assign(const TSSLOptions& source) { *this = source; }

  bool Enabled = false;
  WideString CA;    // certificate text or file
  WideString Cert;
  WideString Key;
  WideString Cipher;  // kept for the connection string; no transport reads it
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  WideString IdentityDNSName;  // set by the HTTP client to the host of its request
  // The setting a certificate refusal names as the way to skip the check ("" names none).
  std::string SkipValidationSetting;
  // The longest text of a certificate refusal: less than LongestOwnMessage
  // when the caller gives the refusal as the reason of a message of its own.
  size_t LongestRefusal = LongestOwnMessage;
};

class TSSHOptions {
 public:
  void Assign(const TSSHOptions& source) { *this = source; }

  bool Enabled = false;
  WideString Hostname;
  int Port = 0;
  WideString Username;
  WideString Password;
  WideString ClientKey;  // key file
  WideString ServerKey;  // key file
  WideString Path;       // key storage folder
};

inline bool THttpOptions::Equals(const THttpOptions* other) const {
  return other && Url == other->Url && Username == other->Username && Password == other->Password &&
         TrustServerCertificate == other->TrustServerCertificate && ProxyOptions == other->ProxyOptions;
}

}  // namespace tarnell
