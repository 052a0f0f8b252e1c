// The per-command object that writes one request into its write stream and
// reads the server's response token by token from its read stream. The login
// reads its response through one of these too.
//
// Tokens handled here: ERROR, INFO, LOGINACK, ENVCHANGE and the DONE family.
// Result-set tokens (COLMETADATA, rows, RETURNVALUE, ...) are refused as not
// implemented until the result reader is built on top of this class.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sqlserver/TdsError.h"
#include "sqlserver/TdsMemoryStream.h"
#include "sqlserver/TdsTypes.h"

namespace tarnell {

class TTDSProtocol;
class TTDS7Protocol;

namespace TdsToken {
inline constexpr uint8_t COLMETADATA = 0x81;
inline constexpr uint8_t TABNAME = 0xA4;
inline constexpr uint8_t COLINFO = 0xA5;
inline constexpr uint8_t ORDER = 0xA9;
inline constexpr uint8_t ERROR = 0xAA;
inline constexpr uint8_t INFO = 0xAB;
inline constexpr uint8_t RETURNVALUE = 0xAC;
inline constexpr uint8_t LOGINACK = 0xAD;
inline constexpr uint8_t RETURNSTATUS = 0x79;
inline constexpr uint8_t ROW = 0xD1;
inline constexpr uint8_t NBCROW = 0xD2;
inline constexpr uint8_t ENVCHANGE = 0xE3;
inline constexpr uint8_t SSPI = 0xED;
inline constexpr uint8_t DONE = 0xFD;
inline constexpr uint8_t DONEPROC = 0xFE;
inline constexpr uint8_t DONEINPROC = 0xFF;
}  // namespace TdsToken

namespace TdsDoneStatus {
inline constexpr uint16_t More = 0x01;
inline constexpr uint16_t Error = 0x02;
inline constexpr uint16_t Count = 0x10;
inline constexpr uint16_t Attention = 0x20;
}  // namespace TdsDoneStatus

class TTDSCommandContext {
 public:
  explicit TTDSCommandContext(TTDSProtocol* protocol);
  virtual ~TTDSCommandContext();
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;

  TTDSReadMemoryStream& ReadStream() noexcept { return *FReadStream; }
  TTDSWriteMemoryStream& WriteStream() noexcept { return *FWriteStream; }
  TTDSProtocol* Protocol() const noexcept { return FProtocol; }
  virtual void SetProtocol(TTDSProtocol* value) { FProtocol = value; }
  void* Component() const noexcept { return FComponent; }
  void SetComponent(void* value) noexcept { FComponent = value; }

  // Sends the message in the write stream; a response is due afterwards.
  void SendPacket(uint8_t packetType, uint8_t status);

  // Reads one packet of the response into the read stream.
  virtual void ReadPacket(bool skipData);
  void ReadAllPackets();
  // Reads the whole response, then its tokens.
  void ReadResponse();
  void ParseResponse();
  // The token loop; server errors of class > 10 are reported after it.
  void ReadTokens();
  // Reads and drops the rest of the response.
  void FlushResponse();

  bool IsLastPacket() const noexcept { return FIsLastPacket; }
  uint16_t DoneStatus() const noexcept { return FDoneStatus; }
  int64_t RowsAffected() const noexcept { return FRowsAffected; }
  bool HasMoreResult() const noexcept { return FHasMoreResult; }
  uint8_t RecvPacketType() const noexcept { return FRecvPacketType; }
  // Server messages of class > 10 of the last token loop.
  const std::vector<TTDSServerErrorContext>& ServerErrors() const noexcept { return FServerErrorContextArray; }

 protected:
  TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSWriteMemoryStream> writeStream);

  virtual void ProcessToken(bool& stop) = 0;
  void ReadServerMessage(size_t tokenEnd);
  void ProcessDone();
  [[noreturn]] void RaiseUnknownToken() const;
  [[noreturn]] void RaiseNotImplementedToken() const;

  std::unique_ptr<TTDSReadMemoryStream> FReadStream;
  std::unique_ptr<TTDSWriteMemoryStream> FWriteStream;
  TTDSProtocol* FProtocol;
  void* FComponent = nullptr;
  std::vector<TTDSServerErrorContext> FServerErrorContextArray;
  const TTdsTypeToDetailsArray* FTdsTypeToDetails = &TdsTypeToDetails;
  uint8_t FSentPacketType = 0;
  uint8_t FRecvPacketType = 0;
  uint16_t FDoneStatus = 0;
  bool FIsLastPacket = true;
  uint8_t FCurrentToken = 0;
  int64_t FRowsAffected = 0;
  bool FWaitingCancelToken = false;
  bool FHasMoreResult = false;

 private:
  void DoReadData();
};

class TTDS7CommandContext : public TTDSCommandContext {
 public:
  explicit TTDS7CommandContext(TTDSProtocol* protocol);
  void SetProtocol(TTDSProtocol* value) override;

 protected:
  void ProcessToken(bool& stop) override;

 private:
  // Tokens with a 2-byte length: the handler's unread rest is skipped, and a
  // handler that read past the length is a protocol error.
  void ProcessLengthToken();

  TTDS7Protocol* FTds7Protocol = nullptr;
};

}  // namespace tarnell
