#include "ssh/HvSSHChannel.h"

#include <climits>

#include "crypto/TdsUtils.h"

namespace tarnell {

THvSSHChannel::~THvSSHChannel() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void THvSSHChannel::CheckInactive() const {
  if (FStream && !FStream->IsClosed()) RaiseHvError(THvErrorCode::seClientOpened);
}

void THvSSHChannel::CheckDirect() const {
  if (!FDirect) RaiseHvError(THvErrorCode::seNotDirectChannel);
}

void THvSSHChannel::SetClient(THvSSHClient* client) {
  Disconnect();
  FClient = client;
}

void THvSSHChannel::SetDirect(bool value) {
  CheckInactive();
  FDirect = value;
}

void THvSSHChannel::SetDestHost(const std::string& value) {
  CheckInactive();
  FDestHost = value;
}

void THvSSHChannel::SetDestPort(int value) {
  CheckInactive();
  FDestPort = value;
}

int THvSSHChannel::ChannelTimeout() const {
  return FTimeout > INT_MAX / 1000 ? INT_MAX : FTimeout * 1000;
}

void THvSSHChannel::SetTimeout(int seconds) {
  FTimeout = seconds;
  if (FStream) FStream->SetTimeout(ChannelTimeout());
}

bool THvSSHChannel::Connected() {
  if (!FStream || FStream->IsClosed()) return false;
  return FStream->Ready() || FStream->WaitForReady(ChannelTimeout());
}

void THvSSHChannel::Connect() {
  if (!FClient) RaiseHvError(THvErrorCode::seClientNotDefined);
  FClient->Connect();
  TSsh2Connection* connection = FClient->Connection();
  if (!connection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  Disconnect();
  FStream = TSsh2Channel::Create(*connection, THvChannelType::ctForwardedLocalToRemote);
  FStream->SetTimeout(ChannelTimeout());
  FStream->OpenDirect(FDestHost, FDestPort);
  if (FStream->WaitForReady(ChannelTimeout())) return;
  const std::string error = FStream->ErrorMsg();
  Disconnect();
  if (error.empty()) RaiseHvError(THvErrorCode::seConnectionTimeout);
  throw EHvError::CreateFmt("%s", {error}, THvErrorCode::seOpenChannelError);
}

void THvSSHChannel::Disconnect() {
  if (!FStream) return;
  const std::shared_ptr<TSsh2Channel> stream = std::move(FStream);
  try {
    stream->Close();
  } catch (const SocketException&) {
  }
  stream->Dispose();
}

int THvSSHChannel::ReadBuffer(uint8_t* buffer, int offset, int count) {
  CheckDirect();
  if (!buffer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  return FStream ? FStream->Read(buffer, offset, count, count) : 0;
}

int THvSSHChannel::ReadNoWait(uint8_t* buffer, int offset, int count) {
  CheckDirect();
  if (!buffer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  return FStream ? FStream->Read(buffer, offset, count, 1) : 0;
}

int THvSSHChannel::WriteBuffer(const uint8_t* buffer, int offset, int count) {
  CheckDirect();
  if (!buffer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  if (!FStream || FStream->IsClosed() || !FStream->Ready()) return 0;
  return FStream->Transmit(buffer, offset, count);
}

int THvSSHChannel::InCount() {
  CheckDirect();
  return FStream ? FStream->InCount() : 0;
}

bool THvSSHChannel::Readable(int count, int milliseconds) { return FStream && FStream->Readable(count, milliseconds); }

}  // namespace tarnell
