/*
 * Carries numbered sessions over one transport that is reached through two callbacks. Writers wait
 * in WriteData for window space, then SendPacket builds and sends the packet under FSendLock.
 * There is no receiver thread: whichever caller lacks data or window space runs ReceiveOne, which
 * files the packet under its session and wakes the others through FChanged. FLock guards the
 * sessions and FReceiving, and is released around transport calls, so sessions must be looked up
 * again afterwards. The first recorded failure is final: CheckNotFailed raises it for later
 * operations and for waiters.
 */
#include "sqlserver/TdsSMPProtocol.h"

#include <algorithm>
#include <cstring>

namespace tarnell {

namespace {

// Least significant byte first, whatever the host's byte order: 0x00000110 is stored as 10 01 00
// 00.
void PutDWord(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetDWord(const uint8_t* at) {
  // Each byte is widened to unsigned before the shift; a plain uint8_t would promote to int, and a
  // high byte of 0x80 or more would reach the sign bit.
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

TSMPProtocol::TSMPProtocol(TSendData onSendData, TReceiveData onReceiveData)
    : FOnSendData(std::move(onSendData)), FOnReceiveData(std::move(onReceiveData)) {
  // The members are tested, not the parameters, which have been moved from by now.
  if (!FOnSendData || !FOnReceiveData) throw ESMPError("Invalid data callback methods");
}

TSMPProtocol::~TSMPProtocol() = default;

// ---- sessions ----

TSMPSession* TSMPProtocol::FindOrNull(uint16_t sessionID) const {
  for (const auto& session : FSessionList)
    if (session->FID == sessionID) return session.get();
  return nullptr;
}

TSMPSession& TSMPProtocol::Find(uint16_t sessionID) {
  TSMPSession* session = FindOrNull(sessionID);
  if (session == nullptr) throw ESMPError("Session ID is not found");
  return *session;
}

// The caller holds FLock. Any payload still queued is dropped with the session, and the id is
// remembered so that a late packet is reported as belonging to an ended session, not an unknown
// one.
void TSMPProtocol::Remove(uint16_t sessionID) {
  std::erase_if(FSessionList, [&](const auto& session) { return session->FID == sessionID; });
  FEndedSessions.insert(sessionID);
}

size_t TSMPProtocol::SessionCount() const {
  const std::lock_guard lock(FLock);
  return FSessionList.size();
}

bool TSMPProtocol::HasSession(uint16_t sessionID) const {
  const std::lock_guard lock(FLock);
  return FindOrNull(sessionID) != nullptr;
}

bool TSMPProtocol::Failed() const {
  const std::lock_guard lock(FLock);
  return FFailure != nullptr;
}

void TSMPProtocol::CheckNotFailed() const {
  if (FFailure) throw ESMPError(FFailure->Message(), FFailure->TransportFailure);
}

// Takes the lock if the caller has let it go, so it can be called from either state. An earlier
// failure wins over `error`, and every caller gets its own copy to catch. Clearing FReceiving
// while another thread is still reading does not let in a second reader, because the waiting loops
// check FFailure first.
void TSMPProtocol::Fail(std::unique_lock<std::mutex>& lock, const ESMPError& error) {
  if (!lock.owns_lock()) lock.lock();
  if (!FFailure) FFailure = std::make_unique<ESMPError>(error.Message(), error.TransportFailure);
  FReceiving = false;
  FChanged.notify_all();
  throw ESMPError(FFailure->Message(), FFailure->TransportFailure);
}

uint16_t TSMPProtocol::StartNewSession() {
  uint16_t id = 0;
  {
    const std::lock_guard lock(FLock);
    CheckNotFailed();
    // At most 65535 sessions, so the ids run from 0 to 65534 and the cast below cannot truncate.
    if (FSessionList.size() > 65534) throw ESMPError("The number of open sessions for the connection is exceeded");
    // The lowest free id: the first position whose session has a greater id.
    size_t at = 0;
    while (at < FSessionList.size() && FSessionList[at]->FID == at) ++at;
    // With ids 0, 1 and 3 open the scan stops at position 2, which is both the new id and the
    // place that keeps the list ordered.
    id = static_cast<uint16_t>(at);
    auto session = std::make_unique<TSMPSession>(id);
    session->FState = TSMPSessionState::ssEstablished;
    FSessionList.insert(FSessionList.begin() + static_cast<std::ptrdiff_t>(at), std::move(session));
    // A reused id must no longer count as ended.
    FEndedSessions.erase(id);
  }
  try {
    // Sent after the session is listed, because SendPacket looks it up to build the header, and
    // outside FLock, which SendPacket takes itself.
    SendPacket(id, SMPFlags::SYN, nullptr, 0);
  } catch (...) {
    const std::lock_guard lock(FLock);
    Remove(id);
    throw;
  }
  return id;
}

void TSMPProtocol::CloseSession(uint16_t sessionID) {
  {
    const std::lock_guard lock(FLock);
    CheckNotFailed();
    TSMPSession& session = Find(sessionID);
    if (session.FState != TSMPSessionState::ssEstablished && session.FState != TSMPSessionState::ssFinReceived)
      throw ESMPError("Session is not established");
  }
  SendPacket(sessionID, SMPFlags::FIN, nullptr, 0);
  const std::lock_guard lock(FLock);
  // FLock was free during the send, so a receiving thread may have removed the session meanwhile.
  TSMPSession* session = FindOrNull(sessionID);
  if (session == nullptr) return;
  // With the peer's FIN already in, both directions are finished; otherwise the session stays
  // listed until ProcessHeader sees that FIN.
  session->FState = session->FState == TSMPSessionState::ssFinReceived ? TSMPSessionState::ssClosed
                                                                      : TSMPSessionState::ssFinSent;
  if (session->FState == TSMPSessionState::ssClosed) Remove(sessionID);
  FChanged.notify_all();
}

void TSMPProtocol::CloseAllSessions() {
  // Ids are copied out first: CloseSession takes FLock itself and may erase entries from the list
  // being walked.
  std::vector<uint16_t> ids;
  {
    const std::lock_guard lock(FLock);
    for (const auto& session : FSessionList)
      if (session->FState == TSMPSessionState::ssEstablished || session->FState == TSMPSessionState::ssFinReceived)
        ids.push_back(session->FID);
  }
  try {
    for (uint16_t id : ids) CloseSession(id);
  } catch (...) {
    // The first failure ends the closing; the sessions go all the same.
    const std::lock_guard lock(FLock);
    FSessionList.clear();
    throw;
  }
  const std::lock_guard lock(FLock);
  FSessionList.clear();
}

// ---- sending ----

void TSMPProtocol::SendPacket(uint16_t sessionID, uint8_t flags, const uint8_t* payload, int count) {
  const std::lock_guard sendLock(FSendLock);
  // The length field counts the header too: a payload of 100 bytes gives 116, and a SYN, ACK or
  // FIN gives 16.
  const size_t length = HeaderSize + static_cast<size_t>(count);
  FSendBuffer.resize(length);
  uint8_t* header = FSendBuffer.data();
  {
    std::unique_lock lock(FLock);
    CheckNotFailed();
    TSMPSession& session = Find(sessionID);
    // Only DATA uses up a sequence number. The first DATA packet is 1, and the other kinds repeat
    // the number of the last DATA sent.
    if (flags == SMPFlags::DATA) ++session.FSeqNumForSend;
    header[0] = SMID;
    header[1] = flags;
    header[2] = static_cast<uint8_t>(sessionID);
    header[3] = static_cast<uint8_t>(sessionID >> 8);
    PutDWord(header + 4, static_cast<uint32_t>(length));
    PutDWord(header + 8, session.FSeqNumForSend);
    PutDWord(header + 12, session.FHighWaterForRecv);
    // Every packet announces the current receive window, so outgoing DATA also puts off the next
    // separate ACK.
    session.FLastHighWaterForRecv = session.FHighWaterForRecv;
  }
  if (count > 0) std::memcpy(header + HeaderSize, payload, static_cast<size_t>(count));
  int written = 0;
  try {
    written = FOnSendData(FSendBuffer.data(), 0, static_cast<int>(length));
  } catch (const Exception& e) {
    std::unique_lock lock(FLock);
    Fail(lock, ESMPError(e.Message(), true));
  }
  if (written < static_cast<int>(length)) {
    std::unique_lock lock(FLock);
    Fail(lock, ESMPError("Write error", true));
  }
}

void TSMPProtocol::WriteData(uint16_t sessionID, const uint8_t* buffer, int offset, int count) {
  // Without bytes no packet is sent and no sequence number is spent.
  if (count <= 0) return;
  {
    std::unique_lock lock(FLock);
    CheckNotFailed();
    if (Find(sessionID).FState != TSMPSessionState::ssEstablished) throw ESMPError("Session is not established");
    // The peer's window must admit the next sequence number; the packets that
    // arrive meanwhile (for any session) are filed.
    WaitUntil(lock, [&] {
      // Looked up on each round, since the session can be removed while the lock is released
      // between rounds.
      TSMPSession& session = Find(sessionID);
      if (session.FState != TSMPSessionState::ssEstablished) throw ESMPError("Session is not established");
      // With the initial window of 4, packets 1 to 4 pass at once; the fifth waits until the peer
      // announces at least 5.
      return session.FHighWaterForSend >= session.FSeqNumForSend + 1;
    });
  }
  SendPacket(sessionID, SMPFlags::DATA, buffer + offset, count);
}

// ---- receiving ----

template <class Ready>
void TSMPProtocol::WaitUntil(std::unique_lock<std::mutex>& lock, Ready&& ready) {
  for (;;) {
    CheckNotFailed();
    if (ready()) return;
    // A wake-up may concern any session, so the loop tests `ready` again. A packet received here
    // has no reader, so its payload is queued.
    if (FReceiving) FChanged.wait(lock);
    else ReceiveOne(lock, nullptr, nullptr, 0);
  }
}

// Gathers partial reads until `count` bytes are in. A count of 0 never calls the transport, which
// matters for packets without payload.
void TSMPProtocol::ReadExactly(uint8_t* buffer, int count) {
  int done = 0;
  while (done < count) {
    const int n = FOnReceiveData(buffer, done, count - done);
    if (n <= 0) throw ESMPError("Read error", true);
    done += n;
  }
}

bool TSMPProtocol::ProcessHeader(TSMPSession& session, uint8_t flags, uint32_t length, uint32_t sequence,
                                 uint32_t window) {
  if (session.FState == TSMPSessionState::ssFinReceived || session.FState == TSMPSessionState::ssClosed)
    throw ESMPError("Session is not established");
  // The peer's window may stay or grow but never shrink.
  if (window < session.FHighWaterForSend) throw ESMPError("HighWaterForSend is not valid");
  session.FHighWaterForSend = window;
  switch (flags) {
    case SMPFlags::ACK:
    case SMPFlags::FIN:
      if (length != HeaderSize) throw ESMPError("Length is not valid");
      // ACK and FIN carry the number of the last DATA packet without advancing it: after DATA 3
      // they must say 3.
      if (sequence != session.FSeqNumForRecv) throw ESMPError("Sequence number is not valid");
      if (flags == SMPFlags::ACK) return false;
      // This side's FIN went out first, so the peer's FIN completes the close and needs no answer.
      if (session.FState == TSMPSessionState::ssFinSent) {
        session.FState = TSMPSessionState::ssClosed;
        return false;
      }
      session.FState = TSMPSessionState::ssFinReceived;
      return true;
    case SMPFlags::DATA:
      // The lower bound comes first because the subtraction is unsigned and would wrap for a
      // length under 16. The upper bound limits what ReceiveOne allocates.
      if (length < HeaderSize || length - HeaderSize > MaxPayload) throw ESMPError("Length is not valid");
      // In order, and within the window this side granted.
      if (sequence != session.FSeqNumForRecv + 1 || sequence > session.FHighWaterForRecv)
        throw ESMPError("Sequence number is not valid");
      session.FSeqNumForRecv = sequence;
      return false;
    default: throw ESMPError("Flag is not valid");
  }
}

// `reader` is only compared with other pointers, never dereferenced, since its session may be gone
// once the lock has been released. Errors leave through Fail, whether or not the lock is held at
// that moment.
int TSMPProtocol::ReceiveOne(std::unique_lock<std::mutex>& lock, TSMPSession* reader, uint8_t* buffer, int count) {
  FReceiving = true;
  lock.unlock();
  try {
    uint8_t header[HeaderSize];
    ReadExactly(header, HeaderSize);
    const uint16_t sid = static_cast<uint16_t>(header[2] | (header[3] << 8));
    const uint8_t flags = header[1];
    const uint32_t length = GetDWord(header + 4);
    bool answerFin = false;
    bool direct = false;
    size_t payloadSize = 0;
    {
      lock.lock();
      if (header[0] != SMID) throw ESMPError("SMID is not valid");
      // Anything for a session that has ended is out of place, however it ended.
      if (FindOrNull(sid) == nullptr && FEndedSessions.contains(sid)) throw ESMPError("Session is not established");
      TSMPSession& session = Find(sid);
      answerFin = ProcessHeader(session, flags, length, GetDWord(header + 8), GetDWord(header + 12));
      if (flags == SMPFlags::DATA) {
        payloadSize = length - HeaderSize;
        // Bytes may bypass the queue only when it is empty; otherwise they would overtake older
        // data.
        direct = &session == reader && session.FReceivedPacketQueue.empty();
      }
      lock.unlock();
    }
    // Only this thread reads the transport: the payload follows its header.
    int delivered = 0;
    TSMPSession::TDataPacket rest;
    if (direct) {
      delivered = static_cast<int>(std::min<size_t>(payloadSize, static_cast<size_t>(count)));
      ReadExactly(buffer, delivered);
    }
    // What does not fit is kept: a payload of 1000 bytes with a `count` of 400 leaves 600 for the
    // queue.
    rest.Buffer.resize(payloadSize - static_cast<size_t>(delivered));
    ReadExactly(rest.Buffer.data(), static_cast<int>(rest.Buffer.size()));
    if (answerFin) {
      // The peer ended the session: it is answered at once, and it is over.
      SendPacket(sid, SMPFlags::FIN, nullptr, 0);
    }
    lock.lock();
    FReceiving = false;
    // Found anew, as the session may have been removed during the unlocked reads.
    if (TSMPSession* session = FindOrNull(sid)) {
      // The closed session stays listed so that its queued data can still be read; ReadData
      // removes it once the queue is empty.
      if (answerFin) session->FState = TSMPSessionState::ssClosed;
      if (flags == SMPFlags::DATA) {
        if (!rest.Buffer.empty()) session->FReceivedPacketQueue.push_back(std::move(rest));
        // Taken whole at once (or empty): consumed. An ACK, if due, goes
        // with the session's next read.
        else Consumed(*session);
      }
      // A session this side closed is gone once the peer's FIN has come.
      if (session->FState == TSMPSessionState::ssClosed && session != reader && flags == SMPFlags::FIN && !answerFin)
        Remove(sid);
    }
    FChanged.notify_all();
    return delivered;
  } catch (const ESMPError& e) {
    Fail(lock, e);
  } catch (const Exception& e) {
    Fail(lock, ESMPError(e.Message(), true));
  }
}

// Starting from 4, the first consumed packet raises the window to 5 and the second to 6, two above
// the announced 4, so an ACK is due.
bool TSMPProtocol::Consumed(TSMPSession& session) {
  ++session.FHighWaterForRecv;
  return session.FState == TSMPSessionState::ssEstablished &&
         session.FHighWaterForRecv - session.FLastHighWaterForRecv >= 2;
}

int TSMPProtocol::ReadData(uint16_t sessionID, uint8_t* buffer, int offset, int count) {
  std::unique_lock lock(FLock);
  int delivered = 0;
  bool ackDue = false;
  for (;;) {
    CheckNotFailed();
    TSMPSession& session = Find(sessionID);
    auto& queue = session.FReceivedPacketQueue;
    // The queue is tried before the state, so data that arrived ahead of the peer's FIN is still
    // delivered.
    if (!queue.empty()) {
      TSMPSession::TDataPacket& packet = queue.front();
      delivered = static_cast<int>(std::min<size_t>(packet.Buffer.size() - packet.Offset, static_cast<size_t>(count)));
      std::memcpy(buffer + offset, packet.Buffer.data() + packet.Offset, static_cast<size_t>(delivered));
      packet.Offset += static_cast<size_t>(delivered);
      // Only a packet read to its end widens the window: 1000 bytes read 400 at a time count as
      // consumed on the third read.
      if (packet.Offset == packet.Buffer.size()) {
        queue.pop_front();
        ackDue = Consumed(session);
      }
      break;
    }
    if (session.FState != TSMPSessionState::ssEstablished) break;
    if (FReceiving) {
      FChanged.wait(lock);
      continue;
    }
    // A payload taken whole is counted as consumed there.
    delivered = ReceiveOne(lock, &session, buffer + offset, count);
    // Zero means the packet was for another session or brought no data, so the loop looks again.
    if (delivered > 0) break;
  }
  TSMPSession& session = Find(sessionID);
  // A larger window is announced once it has grown by two packets.
  if (!ackDue) ackDue = session.FState == TSMPSessionState::ssEstablished &&
                        session.FHighWaterForRecv - session.FLastHighWaterForRecv >= 2;
  if (session.FState == TSMPSessionState::ssClosed && session.FReceivedPacketQueue.empty()) Remove(sessionID);
  // SendPacket locks FLock itself, and the mutex is not recursive.
  lock.unlock();
  if (ackDue) SendPacket(sessionID, SMPFlags::ACK, nullptr, 0);
  return delivered;
}

}  // namespace tarnell
