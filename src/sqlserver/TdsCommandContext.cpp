#include "sqlserver/TdsCommandContext.h"

#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsProtocol.h"

namespace tarnell {

// ---- TTDSCommandContext ----

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol)
    : TTDSCommandContext(protocol, std::make_unique<TTDSWriteMemoryStream>()) {}

TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSWriteMemoryStream> writeStream)
    : FReadStream(std::make_unique<TTDSReadMemoryStream>([this](TTDSReadMemoryStream&) { DoReadData(); })),
      FWriteStream(std::move(writeStream)),
      FProtocol(protocol) {}

TTDSCommandContext::~TTDSCommandContext() = default;

void TTDSCommandContext::SendPacket(uint8_t packetType, uint8_t status) {
  FSentPacketType = packetType;
  FIsLastPacket = false;
  FProtocol->WritePackets(packetType, status, -1, FComponent, *FWriteStream);
}

void TTDSCommandContext::ReadPacket(bool skipData) {
  try {
    FRecvPacketType = FProtocol->ReadTdsPacket(*FReadStream, -1, skipData, FComponent);
    FIsLastPacket = FProtocol->EndOfMessageRead();
  } catch (...) {
    FIsLastPacket = true;
    throw;
  }
}

void TTDSCommandContext::DoReadData() {
  // Past the end of the response there is nothing to wait for: a token that
  // runs on is the server's fault, not a reason to block.
  if (FIsLastPacket) RaiseProtocolError("Unexpected end of the server's response");
  ReadPacket(false);
}

void TTDSCommandContext::ReadAllPackets() {
  do ReadPacket(false);
  while (!FIsLastPacket);
}

void TTDSCommandContext::ReadResponse() {
  FReadStream->Reset();
  ReadAllPackets();
  ParseResponse();
}

void TTDSCommandContext::ParseResponse() {
  FHasMoreResult = false;
  ReadTokens();
}

void TTDSCommandContext::ReadTokens() {
  FServerErrorContextArray.clear();
  bool stop = false;
  while ((!stop && (!FIsLastPacket || FReadStream->Unread() > 0)) || FWaitingCancelToken) {
    FCurrentToken = FReadStream->ReadByte();
    ProcessToken(stop);
  }
  if (!FServerErrorContextArray.empty() && FProtocol->OnServerError())
    FProtocol->OnServerError()(FServerErrorContextArray, FComponent);
}

void TTDSCommandContext::FlushResponse() {
  while (!FIsLastPacket) ReadPacket(true);
}

void TTDSCommandContext::ReadServerMessage(size_t tokenEnd) {
  TTDSServerErrorContext message;
  message.ErrorCode = FReadStream->ReadDWord();
  message.ErrorState = FReadStream->ReadInt8();
  message.SeverityClass = FReadStream->ReadByte();
  message.MsgText = FReadStream->ReadUS_VARCHAR();
  message.ServerName = FReadStream->ReadB_VARCHAR();
  message.ProcName = FReadStream->ReadB_VARCHAR();
  // The line number is 2 bytes before TDS 7.2 and 4 bytes after. In answer to a
  // login the version is not settled until LOGINACK (an older server answers a
  // newer request in its own form), so the width is what the token length leaves.
  const size_t consumed = FReadStream->Consumed();
  const size_t lineWidth = tokenEnd > consumed ? tokenEnd - consumed : 0;
  if (lineWidth == 4)
    message.LineNumber = FReadStream->ReadInt32();
  else if (lineWidth == 2)
    message.LineNumber = FReadStream->ReadInt16();
  else
    RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " has a line number of " + std::to_string(lineWidth) +
                       " bytes");
  if (message.SeverityClass > 10)
    FServerErrorContextArray.push_back(std::move(message));
  else if (FProtocol->OnServerInfo())
    FProtocol->OnServerInfo()(message, FComponent);
}

void TTDSCommandContext::ProcessDone() {
  const uint16_t status = FReadStream->ReadWord();
  FReadStream->ReadWord();  // current command
  const int64_t rowCount =
      FProtocol->TdsVersion() < TdsVersions::TDS72 ? FReadStream->ReadInt32() : FReadStream->ReadInt64();
  FDoneStatus = status;
  if (status & TdsDoneStatus::Count) FRowsAffected = static_cast<int32_t>(rowCount);
  FHasMoreResult = (status & TdsDoneStatus::More) != 0;
  if (status & TdsDoneStatus::Attention) FWaitingCancelToken = false;
}

void TTDSCommandContext::RaiseUnknownToken() const {
  RaiseProtocolError("Unknown Token " + HexText(FCurrentToken, 2));
}

void TTDSCommandContext::RaiseNotImplementedToken() const {
  RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " Not implemented yet");
}

// ---- TTDS7CommandContext ----

TTDS7CommandContext::TTDS7CommandContext(TTDSProtocol* protocol)
    : TTDSCommandContext(protocol, std::make_unique<TTDS7WriteMemoryStream>()) {
  FTdsTypeToDetails = &Tds7TypeToDetails;
  SetProtocol(protocol);
}

void TTDS7CommandContext::SetProtocol(TTDSProtocol* value) {
  TTDSCommandContext::SetProtocol(value);
  FTds7Protocol = dynamic_cast<TTDS7Protocol*>(value);
  KD_ASSERT(value == nullptr || FTds7Protocol != nullptr, "a TDS 7 context needs a TDS 7 protocol");
}

void TTDS7CommandContext::ProcessToken(bool& /*stop*/) {
  const uint8_t token = FCurrentToken;
  if (token <= 0x21) RaiseProtocolError("Token " + HexText(token, 2) + " below minimal");
  switch ((token >> 4) & 0x03) {
    case 2:
      ProcessLengthToken();
      return;
    case 3:
      if (token == TdsToken::DONE || token == TdsToken::DONEPROC || token == TdsToken::DONEINPROC) {
        ProcessDone();
        return;
      }
      if (token == TdsToken::RETURNSTATUS) RaiseNotImplementedToken();
      RaiseUnknownToken();
    case 1:
      if (token == TdsToken::ROW || token == TdsToken::NBCROW || token == 0xD3) RaiseNotImplementedToken();
      RaiseUnknownToken();
    default:
      if (token == TdsToken::COLMETADATA || token == 0x88) RaiseNotImplementedToken();
      RaiseUnknownToken();
  }
}

void TTDS7CommandContext::ProcessLengthToken() {
  const uint16_t length = FReadStream->ReadWord();
  const size_t end = FReadStream->Consumed() + length;
  switch (FCurrentToken) {
    case TdsToken::ERROR:
    case TdsToken::INFO:
      ReadServerMessage(end);
      break;
    case TdsToken::LOGINACK:
      FTds7Protocol->ProcessLoginAck(*FReadStream);
      break;
    case TdsToken::ENVCHANGE:
      FTds7Protocol->ProcessEnvChange(*FReadStream);
      break;
    case TdsToken::SSPI:
    case TdsToken::TABNAME:
    case TdsToken::COLINFO:
    case TdsToken::ORDER:
    case TdsToken::RETURNVALUE:
    case 0x22:
    case 0xA6:
    case 0xA7:
    case 0xA8:
    case 0xE2:
      RaiseNotImplementedToken();
    default:
      RaiseUnknownToken();
  }
  const size_t consumed = FReadStream->Consumed();
  if (consumed > end)
    RaiseProtocolError("Token " + HexText(FCurrentToken, 2) + " is longer than its length " + std::to_string(length));
  FReadStream->SkipReadData(end - consumed);
}

}  // namespace tarnell
