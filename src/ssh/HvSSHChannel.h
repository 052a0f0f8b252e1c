// THvSSHChannel: the channel component an application uses over a connected
// THvSSHClient; in Direct mode a "direct-tcpip" channel to DestHost:DestPort
// with blocking, time-limited reads and writes.
#pragma once

#include <memory>
#include <string>

#include "ssh/HvSSH2Channel.h"
#include "ssh/HvSSHClient.h"

namespace tarnell {

class THvSSHChannel {
 public:
  THvSSHChannel() = default;
  ~THvSSHChannel();
  THvSSHChannel(const THvSSHChannel&) = delete;
  THvSSHChannel& operator=(const THvSSHChannel&) = delete;

  THvSSHClient* Client() const { return FClient; }
  void SetClient(THvSSHClient* client);
  bool Direct() const { return FDirect; }
  void SetDirect(bool value);
  const std::string& DestHost() const { return FDestHost; }
  void SetDestHost(const std::string& value);
  int DestPort() const { return FDestPort; }
  void SetDestPort(int value);
  // Seconds; the SSH channel waits that many milliseconds (the largest int on overflow).
  int Timeout() const { return FTimeout; }
  void SetTimeout(int seconds);

  bool Connected();
  void Connect();
  void Disconnect();

  // Waits until count bytes are buffered or the time-out passes; answers what
  // is buffered, up to count.
  int ReadBuffer(uint8_t* buffer, int offset, int count);
  // The same, but waits only for the first byte.
  int ReadNoWait(uint8_t* buffer, int offset, int count);
  int WriteBuffer(const uint8_t* buffer, int offset, int count);
  int InCount();
  bool Readable(int count, int milliseconds);
  TSsh2Channel* Stream() const { return FStream.get(); }

 private:
  void CheckInactive() const;
  void CheckDirect() const;
  int ChannelTimeout() const;

  THvSSHClient* FClient = nullptr;
  bool FDirect = false;
  std::string FDestHost;
  int FDestPort = 0;
  int FTimeout = 15;
  std::shared_ptr<TSsh2Channel> FStream;
};

}  // namespace tarnell
