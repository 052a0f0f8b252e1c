// Datagram transport: one datagram per Write and per Read, sent to the host
// (or broadcast) at the transport's port. Reads and writes answer -1 on
// failure with the reason in LastError; neither raises.
#pragma once

#include "net/KdVioSocket.h"

namespace tarnell {

class TKdVioUdp : public TKdVioSocket {
 public:
  TKdVioUdp(WideString hostname, int port, TIPVersion ipVersion);
  ~TKdVioUdp() override;

  // Set before CreateSocket: the socket may broadcast and Write sends to the
  // broadcast address of its family.
  bool IsBroadcast() const noexcept { return FIsBroadcast; }
  void SetIsBroadcast(bool value) { FIsBroadcast = value; }

  void CreateSocket();
  // Refused: a datagram socket has no connection.
  void Connect() override;
  int Write(const uint8_t* buffer, int offset, int count) override;
  // Waits up to ReceiveTimeout seconds for one datagram: 0 when none came.
  int Read(uint8_t* buffer, int offset, int count) override;
  // Read, also telling whether the datagram came from the host's address.
  int ReadFromHost(uint8_t* buffer, int offset, bool& fromHost, int count);
  int ReadNoWait(uint8_t* buffer, int offset, int count) override;
  int WriteNoWait(const uint8_t* buffer, int offset, int count) override;

 protected:
  void AfterClose() override;

 private:
  // The host's address, resolved on first use; false when it does not resolve.
  bool ResolveHostAddress(int& code);
  int Fail(std::string_view prefix, int code);

  bool FIsBroadcast = false;
  int FFamily = 0;  // of the socket
  TSockAddr FHostAddrInfo;
  TSockAddr FFromAddr;  // sender of the last datagram received
};

}  // namespace tarnell
