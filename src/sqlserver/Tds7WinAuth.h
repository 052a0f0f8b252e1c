// Windows authentication of the TDS login. There is no security package to
// ask on Linux: the NTLM tokens come from our own NTLMv2 client, with the
// credentials the connection names (see ResolveNtlmCredentials). The calls
// keep the shape of the security interface: each answers a status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/KdTypes.h"
#include "platform/NtlmClient.h"

namespace tarnell {

enum class TSecurityProvider : uint8_t { spNegotiate, spKerberos, spNTLM };
// "negotiate", "kerberos", "ntlm".
const char16_t* UsedProtocolName(TSecurityProvider provider);

// Statuses of the security calls.
namespace SspiStatus {
inline constexpr int32_t SEC_E_OK = 0;
inline constexpr int32_t SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr int32_t SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
inline constexpr int32_t SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr int32_t SEC_E_OUT_OF_SEQUENCE = static_cast<int32_t>(0x80090310);
}  // namespace SspiStatus

// The generic NTLM client: credentials and the security context.
class TKdNTLMAuth {
 public:
  TKdNTLMAuth();
  TKdNTLMAuth(const TKdNTLMAuth&) = delete;
  TKdNTLMAuth& operator=(const TKdNTLMAuth&) = delete;
  virtual ~TKdNTLMAuth();

  // Takes the credentials for `login` (DOMAIN\user or user) and `password`,
  // and the workstation name the messages carry.
  virtual int32_t Initialize(const WideString& login, const WideString& password, const WideString& workstation);
  TSecurityProvider UsedPackage() const noexcept { return FUsedPackage; }
  // Why the last call failed, for the error the login raises.
  const std::string& LastErrorText() const noexcept { return FLastErrorText; }

 protected:
  int32_t Fail(int32_t status, std::string text);

  TSecurityProvider FUsedPackage = TSecurityProvider::spNTLM;
  std::unique_ptr<TNtlmClient> FContext;
  std::string FLastErrorText;
};

// What the TDS login uses under Windows authentication: the first NTLM token
// for LOGIN7 and the answer to the server's challenge.
class TTDS7SSPI : public TKdNTLMAuth {
 public:
  // The NEGOTIATE token; SEC_I_CONTINUE_NEEDED when it is ready.
  int32_t FinishAuthentication(Bytes& outAuthData);
  // The AUTHENTICATE token for the server's CHALLENGE; SEC_E_OK when ready.
  int32_t ParseServerResponse(const Bytes& inAuthData, Bytes& outAuthData);

 private:
  bool FNegotiated = false;
};

}  // namespace tarnell
