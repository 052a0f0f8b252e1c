// Certificate import (DER or PEM) and every field a TLS client reads from a
// server's certificate, its key and its checks against itself.
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"
#include "fuzz/FuzzTarget.h"

// Imports the input into one certificate object, then runs each read and check on it behind its
// own catch, so a refusal by one does not keep the later ones from running.
TARNELL_FUZZ_TARGET(certificate) {
  using namespace tarnell;
  THvCertificate cert;
  try {
    cert.ImportFrom(Bytes(data, data + size));
  } catch (const Exception&) {
    return;
  }
  auto attempt = [](auto&& step) {
    try {
      // Only Exception counts as a refusal; a throw of another type escapes the target.
      step();
    } catch (const Exception&) {
    }
  };
  attempt([&] { cert.Subject(); });
  attempt([&] { cert.Issuer(); });
  attempt([&] { cert.SubjectName().ToString(); });
  attempt([&] { cert.IssuerName().Encode(); });
  attempt([&] { cert.NotBefore(); });
  attempt([&] { cert.NotAfter(); });
  attempt([&] { cert.SerialNumber(); });
  attempt([&] { cert.Version(); });
  attempt([&] { cert.SignatureAlgorithm(); });
  attempt([&] {
    const THvExtensions& extensions = cert.Extensions();
    // One catch covers the whole loop, so the first extension that throws ends the walk.
    for (int i = 0; i < extensions.Count(); ++i) extensions.Items(i)->ToString();
  });
  attempt([&] { cert.Key().GetFingerprint(THvHashAlgorithm::haSHA2_256); });
  attempt([&] { cert.VerifySignature(cert); });
  attempt([&] {
    THvCertificateStatusSet status = 0;
    cert.VerifyCertificate(nullptr, status);
  });
  attempt([&] { cert.ExportTo(THvCertificateEncoding::cfPEM); });
}
