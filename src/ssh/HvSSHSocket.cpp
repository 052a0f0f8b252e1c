#include "ssh/HvSSHSocket.h"

#include "crypto/TdsUtils.h"

namespace tarnell {

TPlainSocket::~TPlainSocket() {
  Close();
  // Closing again waits for the receive thread, which may still be leaving
  // OnReceive after closing the socket itself.
  FVio.Close();
}

void TPlainSocket::Write(const uint8_t* data, int offset, int length) {
  if (FVio.Write(data, offset, length) < length)
    throw SocketException(FVio.LastError(), FVio.LastErrorCode());
  // A transport that gathers writes (the HTTP tunnel) sends each packet now:
  // the answer is awaited on the receive thread, which posts nothing itself.
  FVio.Flush();
}

void TPlainSocket::RaiseReadError() {
  const WideString error = FVio.LastError();
  if (!error.empty()) throw SocketException(error, FVio.LastErrorCode());
  RaiseHvError(THvErrorCode::seSocketClosed);
}

TDataPacket& TPlainSocket::SyncRead(int count) {
  TDataPacket& d = FDataPacket;
  if (count < 1) {
    if (d.HasUnreadData()) return d;
    d.CheckAndRealloc(4096);
    const int n = FVio.ReadNoWait(d.Data.data(), d.WriteOffset, d.Free());
    if (n <= 0) RaiseReadError();
    d.WriteOffset += n;
    return d;
  }
  // Exactly the bytes asked for: the packet layer keeps its own buffer, so
  // nothing is left read ahead in the transport.
  d.CheckAndRealloc(count);
  for (int got = 0; got < count;) {
    const int n = FVio.ReadNoWait(d.Data.data(), d.WriteOffset, count - got);
    if (n <= 0) RaiseReadError();
    d.WriteOffset += n;
    got += n;
  }
  return d;
}

void TPlainSocket::RepeatAsyncRead() {
  FDataPacket.CheckAndRealloc(4096);
  FVio.BeginReceive(FDataPacket.Data.data(), FDataPacket.WriteOffset, FDataPacket.Free(), [this] { OnReceive(); });
}

void TPlainSocket::OnReceive() {
  std::lock_guard lock(FLock);
  try {
    const int n = FVio.EndReceive();
    if (n <= 0 || FClosed) {
      Close();
      return;
    }
    FDataPacket.WriteOffset += n;
    int need = 0;
    FHandler->OnData(FDataPacket, need);
    while (need > 0 && !FClosed) {
      SyncRead(need);
      FHandler->OnData(FDataPacket, need);
    }
    if (FClosed || !FVio.Connected()) {
      Close();
      return;
    }
    RepeatAsyncRead();
  } catch (const std::exception& e) {
    if (!FClosed) FHandler->OnError(e);
    Close();
  }
}

void TPlainSocket::Close() {
  if (FClosed.exchange(true)) return;
  // The transport first: a read blocked on the receive thread (which holds
  // the lock) returns.
  FVio.Close();
  std::lock_guard lock(FLock);
  try {
    FHandler->OnClosed();
  } catch (...) {
  }
}

}  // namespace tarnell
