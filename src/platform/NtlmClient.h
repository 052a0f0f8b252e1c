// Our own NTLM client (NTLMv2 with extended session security), standing in for
// the operating system's security package: the NEGOTIATE, CHALLENGE and
// AUTHENTICATE messages of the published NTLM authentication protocol, over
// the library's MD4, MD5, HMAC and RC4. LM and NTLMv1 responses are never sent.
#pragma once

#include <cstdint>

#include "core/KdTypes.h"

namespace tarnell {

// Who logs in. Every copy of the secrets is wiped when the object goes.
struct TNtlmCredentials {
  WideString Domain;
  WideString User;
  WideString Password;

  TNtlmCredentials() = default;
  TNtlmCredentials(WideString domain, WideString user, WideString password);
  TNtlmCredentials(const TNtlmCredentials& other) = default;
  TNtlmCredentials(TNtlmCredentials&& other) noexcept;
  TNtlmCredentials& operator=(TNtlmCredentials other) noexcept;
  ~TNtlmCredentials();
  void Wipe() noexcept;
};

// The credentials Windows authentication logs in with, in place of the logon
// session's: a login of the form DOMAIN\user with its password; otherwise the
// line of the credential file named by NTLM_USER_FILE (DOMAIN:user:password per
// line) for the login's user, or for the process's user when no login is given.
// The file must belong to the process's user and be closed to everyone else.
// Raises an error naming both sources when neither gives a password.
TNtlmCredentials ResolveNtlmCredentials(const WideString& login, const WideString& password);

// NTOWFv2: HMAC-MD5 keyed by MD4 of the password over the upper-cased user
// name followed by the domain (both UTF-16LE).
Bytes NtlmResponseKeyV2(const TNtlmCredentials& credentials);

class TNtlmClient {
 public:
  // Message flags of the protocol used here.
  enum : uint32_t {
    NegotiateUnicode = 0x00000001,
    NegotiateOem = 0x00000002,
    RequestTarget = 0x00000004,
    NegotiateSign = 0x00000010,
    NegotiateSeal = 0x00000020,
    NegotiateNtlm = 0x00000200,
    NegotiateAlwaysSign = 0x00008000,
    NegotiateExtendedSessionSecurity = 0x00080000,
    NegotiateTargetInfo = 0x00800000,
    NegotiateVersion = 0x02000000,
    Negotiate128 = 0x20000000,
    NegotiateKeyExchange = 0x40000000,
    Negotiate56 = 0x80000000,
  };
  // What the client offers: Unicode, NTLMv2 keys with extended session
  // security and target information, signing and sealing, 128-bit keys
  // exchanged under RC4 (the usual offer of a Windows client; TDS itself
  // signs and seals nothing with these keys).
  static constexpr uint32_t ClientFlags = NegotiateUnicode | RequestTarget | NegotiateSign | NegotiateSeal |
                                          NegotiateNtlm | NegotiateAlwaysSign |
                                          NegotiateExtendedSessionSecurity | NegotiateTargetInfo |
                                          NegotiateVersion | Negotiate128 | NegotiateKeyExchange | Negotiate56;
  // Options of the offer that the server may decline; the AUTHENTICATE
  // message carries the offer less those it declined.
  static constexpr uint32_t DeclinableFlags = NegotiateSign | NegotiateSeal | NegotiateAlwaysSign |
                                              NegotiateVersion | Negotiate128 | NegotiateKeyExchange | Negotiate56;

  // The values a real exchange draws from the clock and the random source;
  // tests fix them to reproduce a published example.
  struct TExchangeInputs {
    uint64_t Time = 0;       // 100 ns since 1601-01-01, when the server sends no time stamp
    Bytes ClientChallenge;   // 8 bytes
    Bytes RandomSessionKey;  // 16 bytes
  };

  TNtlmClient(TNtlmCredentials credentials, WideString workstation);
  TNtlmClient(const TNtlmClient&) = delete;
  TNtlmClient& operator=(const TNtlmClient&) = delete;
  ~TNtlmClient();

  // The first message: the flags the client supports, no names.
  Bytes Negotiate() const;
  // The answer to the server's CHALLENGE. Raises a clear error for a
  // malformed challenge or one that offers no NTLMv2 (no target information).
  Bytes Authenticate(const Bytes& challenge);
  Bytes Authenticate(const Bytes& challenge, const TExchangeInputs& inputs);

  // Keys of the finished exchange (empty before it).
  const Bytes& SessionBaseKey() const { return FSessionBaseKey; }
  const Bytes& ExportedSessionKey() const { return FExportedSessionKey; }
  // The version the messages carry when the version flag is agreed.
  void SetVersion(const uint8_t (&version)[8]);

 private:
  TNtlmCredentials FCredentials;
  WideString FWorkstation;
  uint8_t FVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 15};  // 6.1.7601, NTLM revision 15
  Bytes FSessionBaseKey;
  Bytes FExportedSessionKey;
};

}  // namespace tarnell
