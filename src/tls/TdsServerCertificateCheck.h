// The check of a TLS server's certificate: the chain in order and every link, the
// chain's root looked up in the trust store ("Root", then "CA", then "Trust"),
// the host name the client asked for against the certificate's names, the
// name constraints of every CA of the checked chain (the trust store's too)
// against the names below it, and the server's key usage against what the
// negotiated key exchange does with its key.
// A certificate of the trust store that issued the chain's top joins the chain
// and is checked as a CA the server sends: it signs only as a CA (basic
// constraints CA:TRUE, a key usage, where present, with keyCertSign), and a
// self-issued one's own signature must verify. A self-signed certificate of
// the server that the trust store (or the options' CA) holds itself is its own
// trust anchor, for itself alone: its validity and the host name are checked,
// not its CA marks. Findings are statuses; the options say which of them end
// the handshake.
#pragma once

#include <string>
#include <vector>

#include "crypto/TdsQuarnCertificate.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

class TServerCertificateCheck {
 public:
  TServerCertificateCheck() = delete;

  // The findings on `chain` (the server's order, its own certificate first; not owned).
  // An empty chain raises seCertificateNotExists; an empty host name is not checked.
  // `keyUse` is what the negotiated key exchange does with the server's key
  // (kfDigitalSignature: signs its parameters; kfKeyEncipherment: receives the
  // premaster secret): a key usage of the server's certificate, where it has
  // one, must allow it (csInvalidKeyUsage). A name outside a CA's name
  // constraints, or a constraint of a form not applied, is csInvalidNameConstraints.
  // OnRemoteCertificateValidation of the options, when set, may change the findings last.
  static THvCertificateStatusSet Verify(std::vector<THvCertificate*> chain, const THvSSLOptions& options,
                                        const std::string& hostName, THvKeyUsageFlag keyUse);
  // Raises the error of the gravest finding that the options do not forgive
  // (TrustServerCertificate forgives all of them). Its text goes on with what
  // was compared and the way on: for an untrusted root the certificate, its
  // issuer and the trust file looked in (and, for a chain that ends below a
  // root, that the server sent no certificate for that CA; for a self-signed
  // certificate of the server, that it is, and to trust that certificate
  // itself, also when a certificate of its name but another key is); for a name that
  // does not match the host name and the certificate's names; for the other
  // findings the certificate of the chain concerned, its issuer and the host
  // (validity: its dates; basic constraints and key usage: the signer that is
  // no CA and why, and the trust file it came from, with the certificate to
  // trust instead when that signer is the trusted top, or the server's key
  // usage and the use it lacks; name constraints: the name outside them, the
  // CA and its subtrees, or the form not applied; signature: the key it did
  // not verify with, a trust file's certificate whose own signature does not
  // verify, or the refused digest it was made over); and the options' setting
  // that skips the validation, when they name one. The text keeps within the
  // options' LongestRefusal: the names, paths and lists in it are shortened to
  // fit, the way on never.
  static void RaiseFirstError(THvCertificateStatusSet findings, const THvSSLOptions& options,
                              const std::vector<THvCertificate*>& chain, const std::string& hostName,
                              THvKeyUsageFlag keyUse);
  // Host name against the certificate by RFC 6125: DNS names of the subject alternative
  // name (the common name only when there are none) without regard to case, a "*" only
  // as the whole left-most label; an IP address only against iPAddress entries.
  static bool MatchesHostName(THvCertificate& leaf, const std::string& hostName);
  // One DNS name (or pattern) against a host name, as above.
  static bool MatchesDnsName(std::string_view pattern, std::string_view hostName);
};

}  // namespace tarnell
