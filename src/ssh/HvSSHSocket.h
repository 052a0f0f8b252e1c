// The socket side of an SSH connection: synchronous reads into the packet
// buffer while connecting, then an asynchronous receive whose completion feeds
// the packet handler on the transport's receive thread.
#pragma once

#include <atomic>
#include <mutex>

#include "net/KdVio.h"
#include "ssh/HvSSH2DataHandler.h"

namespace tarnell {

class TPlainSocket {
 public:
  // The transport stays the caller's.
  TPlainSocket(TKdVio& vio, TDataHandler& handler) : FVio(vio), FHandler(&handler) {}
  ~TPlainSocket();
  TPlainSocket(const TPlainSocket&) = delete;
  TPlainSocket& operator=(const TPlainSocket&) = delete;

  void Write(const uint8_t* data, int offset, int length);
  // count < 1: what is buffered, else one read of what has arrived; count >= 1:
  // reads until count more bytes arrived.
  TDataPacket& SyncRead(int count);
  void RepeatAsyncRead();
  void Close();
  bool Closed() const { return FClosed; }
  TDataPacket& DataPacket() { return FDataPacket; }

 private:
  void OnReceive();
  [[noreturn]] void RaiseReadError();

  TDataPacket FDataPacket;
  std::recursive_mutex FLock;
  TKdVio& FVio;
  TDataHandler* FHandler;
  std::atomic<bool> FClosed{false};
};

}  // namespace tarnell
