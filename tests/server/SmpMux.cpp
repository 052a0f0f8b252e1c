/*
 * Lets several TDS conversations share one channel. next() drives all reading: it calls readPacket
 * until a request is complete, and readPacket updates the session's counters and passes DATA
 * payloads to receiveData, which cuts them into TDS packets and joins those into messages. Output
 * goes through send into the session's queue, and flush moves it on while the client's window has
 * room. Because an incoming ACK or DATA also calls flush, a held response resumes only while
 * next() is being called.
 */
#include "SmpMux.h"

#include <stdexcept>

namespace tds {

namespace {

constexpr size_t kHeader = 16;
constexpr uint8_t kSmid = 0x53;
enum : uint8_t { kSyn = 0x01, kAck = 0x02, kFin = 0x04, kData = 0x08 };
constexpr size_t kMaxPayload = 32768 + 8;
constexpr size_t kTdsHeader = 8;

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SmpMux::Fault SmpMux::ParseFault(const std::string& text) {
  if (text == "sequence") return Fault::Sequence;
  if (text == "window") return Fault::Window;
  if (text == "data-after-fin") return Fault::DataAfterFin;
  throw std::invalid_argument("unknown SMP fault " + text);
}

SmpMux::Request SmpMux::next() {
  while (ready_.empty()) readPacket();
  Request r = std::move(ready_.front());
  ready_.pop_front();
  return r;
}

void SmpMux::readPacket() {
  uint8_t h[kHeader];
  ch_.wireRead(h, kHeader);
  const uint16_t sid = static_cast<uint16_t>(h[2] | (h[3] << 8));
  const uint8_t flags = h[1];
  const uint32_t length = U32(h + 4), seq = U32(h + 8), window = U32(h + 12);
  if (h[0] != kSmid) throw ProtocolError("SMP packet without its SMID");
  if (flags == kSyn) {
    // The length field counts the header too: a SYN has exactly 16, a DATA packet with 100 payload
    // bytes has 116.
    if (length != kHeader) throw ProtocolError("SMP SYN with a payload");
    if (!sessions_.emplace(sid, Session{}).second) throw ProtocolError("SMP SYN for an open session " + std::to_string(sid));
    sessions_[sid].peerWindow = window;
    log_("syn " + std::to_string(sid));
    return;
  }
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) throw ProtocolError("SMP packet for an unknown session " + std::to_string(sid));
  Session& s = it->second;
  if (window < s.peerWindow) throw ProtocolError("SMP window moved back");
  s.peerWindow = window;
  switch (flags) {
    case kAck:
      // ACK and FIN repeat the last DATA sequence number received; DATA alone takes the next one.
      if (length != kHeader || seq != s.seqRecv) throw ProtocolError("SMP ACK out of step");
      flush(sid, s);
      return;
    case kFin:
      if (length != kHeader || seq != s.seqRecv) throw ProtocolError("SMP FIN out of step");
      // The client ends the session: whatever it did not read is dropped.
      sendHeader(sid, s, kFin, nullptr, 0);
      sessions_.erase(it);
      log_("fin " + std::to_string(sid));
      return;
    case kData: {
      // The first test keeps the unsigned subtraction in the second from wrapping.
      if (length < kHeader || length - kHeader > kMaxPayload) throw ProtocolError("SMP DATA length " + std::to_string(length));
      if (seq != s.seqRecv + 1 || seq > s.window) throw ProtocolError("SMP DATA sequence " + std::to_string(seq) + " out of order or beyond the window");
      s.seqRecv = seq;
      Bytes payload(length - kHeader);
      ch_.wireRead(payload.data(), payload.size());
      receiveData(sid, s, std::move(payload));
      return;
    }
    default: throw ProtocolError("SMP flags " + std::to_string(flags));
  }
}

void SmpMux::receiveData(uint16_t sid, Session& s, Bytes payload) {
  s.in.insert(s.in.end(), payload.begin(), payload.end());
  // Taken in at once: the window grows, announced every second packet.
  ++s.window;
  while (s.in.size() >= kTdsHeader) {
    // The TDS length has its high byte first, unlike the SMP fields, and includes the 8 header
    // bytes.
    const size_t len = static_cast<size_t>((s.in[2] << 8) | s.in[3]);
    if (len < kTdsHeader || len > 32768) throw ProtocolError("packet length " + std::to_string(len) + " in session " + std::to_string(sid));
    // An incomplete packet stays in s.in until a later DATA packet brings the rest.
    if (s.in.size() < len) break;
    if (!s.started) {
      s.building = Message{};
      s.building.type = s.in[0];
      s.building.firstStatus = s.in[1];
      s.started = true;
    }
    const bool last = (s.in[1] & kEndOfMessage) != 0;
    s.building.payload.insert(s.building.payload.end(), s.in.begin() + kTdsHeader, s.in.begin() + static_cast<long>(len));
    s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(len));
    if (last) {
      s.started = false;
      ready_.push_back({sid, std::move(s.building)});
    }
  }
  flush(sid, s);
  // The flush above comes first because its DATA headers announce the window as well. Without such
  // output, the first packet raises window from 4 to 5 and sends nothing; the second makes it 6,
  // and an ACK announces that.
  if (s.window - s.announced >= 2) sendHeader(sid, s, kAck, nullptr, 0);
}

void SmpMux::sendHeader(uint16_t sid, Session& s, uint8_t flags, const uint8_t* payload, size_t n) {
  Bytes packet(kHeader + n);
  // Raised before the header is filled, so the first DATA packet carries 1, while ACK and FIN
  // carry the current number.
  if (flags == kData) ++s.seqSend;
  packet[0] = kSmid;
  packet[1] = flags;
  packet[2] = static_cast<uint8_t>(sid);
  packet[3] = static_cast<uint8_t>(sid >> 8);
  PutU32(packet.data() + 4, static_cast<uint32_t>(kHeader + n));
  PutU32(packet.data() + 8, s.seqSend);
  PutU32(packet.data() + 12, s.window);
  s.announced = s.window;
  if (n) std::copy(payload, payload + n, packet.begin() + kHeader);
  ch_.wireWrite(packet.data(), packet.size());
}

void SmpMux::send(uint16_t sid, const uint8_t* p, size_t n) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;  // the client closed the session: nobody reads it
  it->second.out.emplace_back(p, p + n);
  flush(sid, it->second);
}

void SmpMux::dropQueued(uint16_t sid) {
  // The sequence numbers stay as they are, since the dropped packets had not been given any yet.
  if (auto it = sessions_.find(sid); it != sessions_.end()) it->second.out.clear();
}

void SmpMux::flush(uint16_t sid, Session& s) {
  // Session 0 is exempt from faults; another session gets its fault once, at its first DATA that
  // may go out.
  const bool faulty = fault_ != Fault::None && sid != 0;
  while (!s.out.empty() && (s.seqSend + 1 <= s.peerWindow || (faulty && fault_ == Fault::Window))) {
    if (faulty && !s.faulted) {
      s.faulted = true;
      log_("fault " + std::to_string(sid));
      // With seqSend at 0 this makes it 1, and the DATA below goes out as 2.
      if (fault_ == Fault::Sequence) ++s.seqSend;
      if (fault_ == Fault::DataAfterFin) sendHeader(sid, s, kFin, nullptr, 0);
    }
    const Bytes packet = std::move(s.out.front());
    s.out.pop_front();
    sendHeader(sid, s, kData, packet.data(), packet.size());
  }
  // Logged once each time a session's data stops at the client's window.
  const bool held = !s.out.empty();
  if (held && !s.held) log_("window " + std::to_string(sid) + " closed");
  s.held = held;
}

}  // namespace tds
