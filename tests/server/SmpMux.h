// The server side of session multiplexing (MARS): after a PRELOGIN that
// agreed to it, every TDS packet travels as the payload of an SMP DATA packet
// of its session. The connection's one thread reads the client's SMP packets,
// opens sessions on SYN, answers FIN with FIN, and hands out each request
// once its session has delivered it whole; a response is queued in its
// session and sent as far as the client's window for that session allows, so
// requests of several sessions run interleaved while a client that stops
// reading one session only stops that session.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "TdsChannel.h"

namespace tds {

class SmpMux {
 public:
  // Deliberate protocol faults on every session but the first (for the
  // client's error handling): a skipped sequence number, DATA beyond the
  // client's window, or DATA after the server's own FIN.
  enum class Fault { None, Sequence, Window, DataAfterFin };
  static Fault ParseFault(const std::string& text);  // throws std::invalid_argument

  struct Request {
    uint16_t sid = 0;
    Message message;
  };

  SmpMux(TdsChannel& channel, Fault fault, std::function<void(const std::string&)> log)
      : ch_(channel), fault_(fault), log_(std::move(log)) {}

  // Reads SMP packets until a session has delivered a whole message.
  Request next();
  // One TDS packet of a response: queued in its session, sent as its window allows.
  void send(uint16_t sid, const uint8_t* p, size_t n);
  // After an attention: the response bytes not sent yet are dropped.
  void dropQueued(uint16_t sid);

 private:
  static constexpr uint32_t kInitialWindow = 4;
  struct Session {
    uint32_t seqSend = 0, peerWindow = kInitialWindow;
    uint32_t seqRecv = 0, window = kInitialWindow, announced = kInitialWindow;
    Bytes in;        // payload bytes not yet cut into TDS packets
    Message building;
    bool started = false;
    std::deque<Bytes> out;  // TDS packets waiting for the client's window
    bool faulted = false;
    bool held = false;  // data waits for the client's window
  };

  void readPacket();
  void receiveData(uint16_t sid, Session& s, Bytes payload);
  void sendHeader(uint16_t sid, Session& s, uint8_t flags, const uint8_t* payload, size_t n);
  void flush(uint16_t sid, Session& s);

  TdsChannel& ch_;
  Fault fault_;
  std::function<void(const std::string&)> log_;
  std::map<uint16_t, Session> sessions_;
  std::deque<Request> ready_;
};

}  // namespace tds
