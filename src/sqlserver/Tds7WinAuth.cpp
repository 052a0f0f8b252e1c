/*
 * Runs the NTLM exchange of the login on one client object. Initialize creates it,
 * FinishAuthentication takes the first token from it, and ParseServerResponse turns the server's
 * challenge into the final token and then drops it. The calls must come in that order. A call out
 * of turn, or an exception inside Initialize or ParseServerResponse, comes back as a status, with
 * its text kept in FLastErrorText.
 */
#include "sqlserver/Tds7WinAuth.h"

#include "core/KdExceptions.h"

namespace tarnell {

const char16_t* UsedProtocolName(TSecurityProvider provider) {
  switch (provider) {
    case TSecurityProvider::spNegotiate: return u"negotiate";
    case TSecurityProvider::spKerberos: return u"kerberos";
    case TSecurityProvider::spNTLM: break;
  }
  return u"ntlm";
}

TKdNTLMAuth::TKdNTLMAuth() = default;
TKdNTLMAuth::~TKdNTLMAuth() = default;

int32_t TKdNTLMAuth::Fail(int32_t status, std::string text) {
  FLastErrorText = std::move(text);
  return status;
}

int32_t TKdNTLMAuth::Initialize(const WideString& login, const WideString& password, const WideString& workstation) {
  try {
    FContext = std::make_unique<TNtlmClient>(ResolveNtlmCredentials(login, password), workstation);
    return SspiStatus::SEC_E_OK;
  } catch (const Exception& e) {
    return Fail(SspiStatus::SEC_E_NO_CREDENTIALS, e.what());
  }
}

int32_t TTDS7SSPI::FinishAuthentication(Bytes& outAuthData) {
  if (!FContext) return Fail(SspiStatus::SEC_E_NO_CREDENTIALS, "Windows authentication was not initialised");
  outAuthData = FContext->Negotiate();
  FNegotiated = true;
  return SspiStatus::SEC_I_CONTINUE_NEEDED;
}

int32_t TTDS7SSPI::ParseServerResponse(const Bytes& inAuthData, Bytes& outAuthData) {
  outAuthData.clear();
  if (!FNegotiated || !FContext)
    return Fail(SspiStatus::SEC_E_OUT_OF_SEQUENCE, "The server sent an NTLM challenge the login did not ask for");
  try {
    outAuthData = FContext->Authenticate(inAuthData);
    // FNegotiated stays true, so it is the empty FContext that makes a second challenge fail as
    // out of sequence.
    FContext.reset();  // the exchange is over: its keys go
    return SspiStatus::SEC_E_OK;
  } catch (const Exception& e) {
    return Fail(SspiStatus::SEC_E_INVALID_TOKEN, e.what());
  }
}

}  // namespace tarnell
