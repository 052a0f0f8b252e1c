// The TDS 7.x login on a freshly opened transport (PRELOGIN, LOGIN7 with SQL
// Server or Windows authentication) and the tokens that the login and the
// session state produce: LOGINACK, ENVCHANGE and SSPI.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlserver/TdsCommandContext.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsTypes.h"
#include "sqlserver/Tds7WinAuth.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsSecureController.h"

namespace tarnell {

// A transaction whose 8-byte descriptor the server reports through ENVCHANGE.
class TTDS7TransactionContext {
 public:
  int64_t TransactionId = 0;
  int32_t OpenResultCount = 0;
};

class TTDS7Protocol : public TTDSProtocol {
 public:
  static constexpr size_t MaxLoginStringLength = 128;
  static constexpr uint32_t ClientProgVer = 0x0683F2F8;

  // Negotiated encryption (EncryptionUsed).
  static constexpr uint8_t EncryptLoginOnly = 0;
  static constexpr uint8_t EncryptSession = 1;
  static constexpr uint8_t EncryptNone = 2;

  TTDS7Protocol();
  ~TTDS7Protocol() override;

  // The whole login; a normal return means the login response was read and
  // acknowledged. On any failure the transport is closed.
  void Connect(const TTDSConnectionSettings& settings, bool encrypt, TServerInfoEvent onServerInfo,
               TServerErrorEvent onServerError, TSocketErrorEvent onSocketError) override;
  bool CancelSupportedByProtocol() const override { return true; }
  // While a TLS session runs, TDS packets travel inside its records.
  int ReadFromVio(uint8_t* buffer, int offset, int count) override;
  int WriteToVio(const uint8_t* buffer, int offset, int count) override;
  void FreeVio() override;

  // Token handlers, called by the token loop with the response stream.
  void ProcessLoginAck(TTDSReadMemoryStream& stream);
  void ProcessEnvChange(TTDSReadMemoryStream& stream);
  // The server's NTLM challenge: answered with an SSPI message, after which
  // the login response goes on.
  void ProcessSSPIToken(TTDSReadMemoryStream& stream, uint16_t count);

  const WideString& ClientInterfaceName() const noexcept { return FClientInterfaceName; }
  void SetClientInterfaceName(WideString value) { FClientInterfaceName = std::move(value); }
  TTDS7TransactionContext* CurrentTransactionContext() const noexcept { return FCurrentTransactionContext; }
  // Switches only between none and one context; other assignments are ignored.
  // A new context takes over the descriptor of a transaction the server
  // reported while there was none.
  void SetCurrentTransactionContext(TTDS7TransactionContext* value);
  int64_t RetainedTransactionId() const noexcept { return FRetainedTransactionId; }
  uint8_t EncryptionUsed() const noexcept { return FEncryptionUsed; }
  const TTDSCollation& ServerCollation() const noexcept { return FServerCollation; }
  TTDS7CommandContext& LoginContext() noexcept { return *FLoginContext; }

 protected:
  void SendPreLogin(bool encrypt);
  void ReadPreLoginResponse(TTDSReadMemoryStream& stream);
  void SendLogin7(const TTDSConnectionSettings& settings);
  bool HoldsUnreadInput() const override;

 private:
  void Login(bool encrypt);
  Bytes ReadTransactionDescriptor(TTDSReadMemoryStream& stream);
  void ApplyPacketSize(const WideString& text);
  void StartWindowsAuthentication();
  // TLS inside TDS: the handshake's records ride in PRELOGIN packets; afterwards the
  // session's records go straight to the transport.
  void StartSSLSession();
  void StopSSLSession();
  void SendHandshakeData(const Bytes& data);
  int ReceiveHandshakeData(uint8_t* buffer, int offset, int count);
  [[noreturn]] void RaiseSspiError(int32_t status);

  std::unique_ptr<TTDS7CommandContext> FLoginContext;
  std::unique_ptr<TTDS7SSPI> FWinSSPI;  // during a login with Windows authentication
  enum class TSecuritySession : uint8_t { ssNone, ssSSL };
  TSecuritySession FSecuritySession = TSecuritySession::ssNone;
  // The TLS session and what it is built from (the options must outlive the controller).
  std::unique_ptr<TTLSHelloExtensions> FClientHelloExtensions, FServerHelloExtensions;
  std::unique_ptr<THvSSLOptions> FSSLOptions;
  std::unique_ptr<TSecureController> FController;
  TTDSCollation FServerCollation;
  uint8_t FEncryptionUsed = EncryptNone;
  WideString FClientInterfaceName;
  TTDS7TransactionContext* FCurrentTransactionContext = nullptr;
  bool FODBCMode = true;
  WideString FNewPassword;  // a password change; nothing sets it yet
  int64_t FRetainedTransactionId = 0;
  bool FLoginAcknowledged = false;
  bool FMarsAccepted = false;  // the server's PRELOGIN answer
};

}  // namespace tarnell
