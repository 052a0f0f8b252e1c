// Session multiplexing for multiple active result sets: every TDS packet of a
// MARS connection travels as the payload of a DATA packet of its command's
// session, and the responses of all sessions arrive interleaved on the one
// transport. Each session has its own sequence numbers and receive window, so
// a session whose reader stops only stops its own data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "sqlserver/TdsError.h"

namespace tarnell {

// A broken session protocol (or a transport that failed under it): the
// connection is out of step with the server and must be dropped.
class ESMPError : public ETDSProtocolError {
 public:
  explicit ESMPError(std::string_view message, bool transportFailure = false)
      : ETDSProtocolError(message), TransportFailure(transportFailure) {}
  ESMPError(WideString message, bool transportFailure)
      : ETDSProtocolError(std::move(message)), TransportFailure(transportFailure) {}
  // The transport gave out (its own error says more than this one).
  bool TransportFailure;
};

enum class TSMPSessionState : uint8_t { ssEstablished, ssFinReceived, ssFinSent, ssClosed };

namespace SMPFlags {
inline constexpr uint8_t SYN = 0x01;
inline constexpr uint8_t ACK = 0x02;
inline constexpr uint8_t FIN = 0x04;
inline constexpr uint8_t DATA = 0x08;
}  // namespace SMPFlags

// A MARS session of a connection, held by one command context at a time.
// Shared with the contexts, which may outlive the multiplexer.
struct TSMPSessionInfo {
  TSMPSessionInfo(int sid, uint64_t generation) : SID(sid), Generation(generation) {}
  const int SID;
  const uint64_t Generation;  // which multiplexer of the protocol it belongs to
  // True once the session's last response has been read whole.
  std::atomic<bool> IsLastPacket{true};
  std::atomic<bool> InUse{true};
};

class TSMPProtocol;

// One session; every field is guarded by the owner's lock.
class TSMPSession {
 public:
  static constexpr uint32_t InitialWindow = 4;

  explicit TSMPSession(uint16_t id) : FID(id) {}
  uint16_t ID() const noexcept { return FID; }

  // Payload received ahead of its reader (the SSH layer has a packet of the
  // same name: this one is the session's).
  struct TDataPacket {
    Bytes Buffer;
    size_t Offset = 0;
  };

 private:
  friend class TSMPProtocol;
  uint32_t FSeqNumForSend = 0;
  uint32_t FHighWaterForSend = InitialWindow;
  uint32_t FSeqNumForRecv = 0;
  uint32_t FHighWaterForRecv = InitialWindow;
  uint32_t FLastHighWaterForRecv = InitialWindow;
  TSMPSessionState FState = TSMPSessionState::ssClosed;
  uint16_t FID;
  std::deque<TDataPacket> FReceivedPacketQueue;  // oldest first
};

// The multiplexer. Safe to use from several threads: one thread at a time
// reads the transport and files what it receives under the session it
// belongs to; the others wait for their own data. Nothing is written to the
// transport while the session lock is held, and writes never wait for reads:
// a reader that is slow only holds back its own session.
class TSMPProtocol {
 public:
  static constexpr int HeaderSize = 16;
  static constexpr uint8_t SMID = 0x53;
  // Larger DATA payloads are refused: a TDS packet is at most 32767 bytes.
  static constexpr uint32_t MaxPayload = 1u << 20;

  // (buffer, offset, count) -> bytes transferred; a read answers fewer bytes
  // than asked only when the transport failed.
  using TSendData = std::function<int(const uint8_t* buffer, int offset, int count)>;
  using TReceiveData = std::function<int(uint8_t* buffer, int offset, int count)>;

  TSMPProtocol(TSendData onSendData, TReceiveData onReceiveData);
  ~TSMPProtocol();
  TSMPProtocol(const TSMPProtocol&) = delete;
  TSMPProtocol& operator=(const TSMPProtocol&) = delete;

  // Opens a session (SYN) at the lowest free id and answers it.
  uint16_t StartNewSession();
  // Sends FIN; the session goes when the peer's FIN has come too.
  void CloseSession(uint16_t sessionID);
  void CloseAllSessions();
  // Sends `count` bytes as one DATA packet, waiting for the peer's window.
  void WriteData(uint16_t sessionID, const uint8_t* buffer, int offset, int count);
  // Delivers at most `count` bytes of the session's data, waiting for some;
  // 0 when the session has ended.
  int ReadData(uint16_t sessionID, uint8_t* buffer, int offset, int count);

  size_t SessionCount() const;
  bool HasSession(uint16_t sessionID) const;
  // The first failure: from then on every call raises it again.
  bool Failed() const;

 private:
  TSMPSession& Find(uint16_t sessionID);
  TSMPSession* FindOrNull(uint16_t sessionID) const;
  void Remove(uint16_t sessionID);
  // Under the lock: raises the recorded failure, if any.
  void CheckNotFailed() const;
  // Under the lock, which is let go while the transport is read: receives
  // one packet and files it. A payload for `reader` goes straight into
  // `buffer` (up to `count` bytes) when nothing of that session is queued;
  // answers the bytes delivered there.
  int ReceiveOne(std::unique_lock<std::mutex>& lock, TSMPSession* reader, uint8_t* buffer, int count);
  // Under the lock: checks a received header against the session and takes
  // it in; answers true when a FIN must be sent back.
  bool ProcessHeader(TSMPSession& session, uint8_t flags, uint32_t length, uint32_t sequence, uint32_t window);
  // Under the lock: waits until `ready` holds, receiving packets itself when
  // no other thread does.
  template <class Ready>
  void WaitUntil(std::unique_lock<std::mutex>& lock, Ready&& ready);
  // Under the lock: the failure is recorded, every waiter wakes, and it is raised.
  [[noreturn]] void Fail(std::unique_lock<std::mutex>& lock, const ESMPError& error);
  // Under the lock: the window grows by one consumed packet; answers whether
  // an ACK is due.
  bool Consumed(TSMPSession& session);
  // Writes one packet (header and payload in one send) under the send lock;
  // the header is built from the session under the lock, so the headers of
  // one session reach the wire in the order they were built.
  void SendPacket(uint16_t sessionID, uint8_t flags, const uint8_t* payload, int count);
  void ReadExactly(uint8_t* buffer, int count);

  TSendData FOnSendData;
  TReceiveData FOnReceiveData;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  // Taken before FLock, never the other way round.
  std::mutex FSendLock;
  Bytes FSendBuffer;  // under FSendLock
  bool FReceiving = false;
  std::unique_ptr<ESMPError> FFailure;
  std::vector<std::unique_ptr<TSMPSession>> FSessionList;  // ordered by id
  std::set<uint16_t> FEndedSessions;  // ids of sessions that have ended and not been reused
};

}  // namespace tarnell
