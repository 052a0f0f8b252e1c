// The server side of NTLMv2 for Windows authentication logins: the CHALLENGE
// answering a client's NEGOTIATE and the check of its AUTHENTICATE, computed
// with OpenSSL (MD4 from its legacy provider, HMAC-MD5).
#pragma once
#include <string>

#include "TdsBuffer.h"

namespace tds {

class NtlmAcceptor {
 public:
  // `account` is DOMAIN\user; names compare without regard to ASCII case.
  NtlmAcceptor(std::string account, std::string password);

  // The CHALLENGE for a NEGOTIATE; throws ProtocolError for anything else.
  Bytes challenge(const Bytes& negotiate);
  // Checks an AUTHENTICATE against the last challenge. `presented` gets the
  // DOMAIN\user the client named; false when the account or the NTLMv2 proof
  // does not match (or the message is no NTLMv2 answer).
  bool verify(const Bytes& authenticate, std::string& presented) const;

 private:
  std::string domain_, user_, password_;
  Bytes serverChallenge_;
};

}  // namespace tds
