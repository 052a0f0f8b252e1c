// The session layer byte for byte: SMP packets as the published session
// multiplex protocol lays them out (16-byte little-endian header: SMID 0x53,
// flags, SID, length, sequence number, window), scripted on the peer's side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "sqlserver/TdsSMPProtocol.h"

using namespace tarnell;

namespace {

enum : uint8_t { SYN = 0x01, ACK = 0x02, FIN = 0x04, DATA = 0x08 };

// Runs `action` when the scope ends, on every way out.
class TScopeExit {
 public:
  explicit TScopeExit(std::function<void()> action) : FAction(std::move(action)) {}
  ~TScopeExit() { FAction(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  std::function<void()> FAction;
};

Bytes Header(uint8_t flags, uint16_t sid, uint32_t length, uint32_t seq, uint32_t window, uint8_t smid = 0x53) {
  Bytes h = {smid, flags, static_cast<uint8_t>(sid), static_cast<uint8_t>(sid >> 8)};
  for (uint32_t v : {length, seq, window})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return h;
}

Bytes Data(uint16_t sid, uint32_t seq, uint32_t window, const std::string& payload) {
  Bytes p = Header(DATA, sid, static_cast<uint32_t>(16 + payload.size()), seq, window);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A multiplexer whose peer is a script: what it sends is recorded, what it
// reads comes from `incoming` (then the transport ends).
struct Scripted {
  Bytes sent;
  std::deque<uint8_t> incoming;
  TSMPProtocol smp{[this](const uint8_t* b, int offset, int count) {
                     sent.insert(sent.end(), b + offset, b + offset + count);
                     return count;
                   },
                   [this](uint8_t* b, int offset, int count) {
                     int n = 0;
                     while (n < count && !incoming.empty()) {
                       b[offset + n++] = incoming.front();
                       incoming.pop_front();
                     }
                     return n;
                   }};
  void Feed(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  Bytes TakeSent() { return std::exchange(sent, {}); }
  std::string Read(uint16_t sid, int count) {
    std::string out(static_cast<size_t>(count), '\0');
    const int n = smp.ReadData(sid, reinterpret_cast<uint8_t*>(out.data()), 0, count);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  void Write(uint16_t sid, const std::string& text) {
    smp.WriteData(sid, reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
  }
};

std::string ErrorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const ESMPError& e) {
    return Utf16ToUtf8(e.Message());
  }
  return "no error";
}

TEST(TSMPProtocol, CallbacksAreRequired) {
  EXPECT_EQ(ErrorOf([] { TSMPProtocol smp(nullptr, [](uint8_t*, int, int) { return 0; }); }),
            "Invalid data callback methods");
}

TEST(TSMPProtocol, SessionsOpenWithSynAtTheLowestFreeId) {
  Scripted s;
  for (uint16_t expected = 0; expected < 4; ++expected) EXPECT_EQ(s.smp.StartNewSession(), expected);
  EXPECT_EQ(s.TakeSent(), Join({Header(SYN, 0, 16, 0, 4), Header(SYN, 1, 16, 0, 4), Header(SYN, 2, 16, 0, 4),
                                Header(SYN, 3, 16, 0, 4)}));
  // Session 2 closes (FIN both ways); the next session takes its id.
  s.smp.CloseSession(2);
  EXPECT_EQ(s.TakeSent(), Header(FIN, 2, 16, 0, 4));
  s.Feed(Join({Header(FIN, 2, 16, 0, 4), Data(0, 1, 4, "x")}));
  EXPECT_EQ(s.Read(0, 10), "x");
  EXPECT_FALSE(s.smp.HasSession(2));
  EXPECT_EQ(s.smp.StartNewSession(), 2);
  EXPECT_EQ(s.smp.StartNewSession(), 4);
}

TEST(TSMPProtocol, DataWaitsForThePeersWindow) {
  Scripted s;
  s.smp.StartNewSession();
  s.TakeSent();
  for (int i = 1; i <= 4; ++i) s.Write(0, "p" + std::to_string(i));
  // The fifth packet is beyond the window of 4: it goes once an ACK raises it.
  s.Feed(Header(ACK, 0, 16, 0, 6));
  s.Write(0, "p5");
  EXPECT_EQ(s.TakeSent(), Join({Data(0, 1, 4, "p1"), Data(0, 2, 4, "p2"), Data(0, 3, 4, "p3"), Data(0, 4, 4, "p4"),
                                Data(0, 5, 4, "p5")}));
  // Without a window the writer gets the transport's end, not a hang.
  s.Write(0, "p6");
  EXPECT_EQ(ErrorOf([&] { s.Write(0, "p7"); }), "Read error");
}

TEST(TSMPProtocol, ReadsInPiecesAndRaisesItsWindowPerConsumedPacket) {
  Scripted s;
  s.smp.StartNewSession();
  s.TakeSent();
  s.Feed(Join({Data(0, 1, 4, "hello"), Data(0, 2, 4, "world")}));
  EXPECT_EQ(s.Read(0, 3), "hel");
  EXPECT_EQ(s.TakeSent(), Bytes{}) << "nothing consumed whole yet";
  EXPECT_EQ(s.Read(0, 10), "lo");
  EXPECT_EQ(s.Read(0, 10), "world");
  // Two packets consumed: the window goes from 4 to 6, announced in an ACK.
  EXPECT_EQ(s.TakeSent(), Header(ACK, 0, 16, 0, 6));
  // The next DATA carries the window too (no ACK needed for it).
  s.Write(0, "ok");
  EXPECT_EQ(s.TakeSent(), Data(0, 1, 6, "ok"));
}

TEST(TSMPProtocol, PeerFinIsAnsweredAndEndsTheSession) {
  Scripted s;
  s.smp.StartNewSession();
  s.TakeSent();
  s.Feed(Header(FIN, 0, 16, 0, 4));
  EXPECT_EQ(s.Read(0, 10), "");
  EXPECT_EQ(s.TakeSent(), Header(FIN, 0, 16, 0, 4));
  EXPECT_EQ(s.smp.SessionCount(), 0u);
}

TEST(TSMPProtocol, DataForAnEndedSessionIsRefused) {
  Scripted s;
  s.smp.StartNewSession();
  s.smp.StartNewSession();
  s.Feed(Join({Header(FIN, 1, 16, 0, 4)}));
  EXPECT_EQ(s.Read(1, 10), "");  // session 1 ended and is gone
  s.Feed(Data(1, 1, 4, "late"));
  EXPECT_EQ(ErrorOf([&] { s.Read(0, 10); }), "Session is not established");
}

TEST(TSMPProtocol, ProtocolViolationsFailTheWholeMultiplexer) {
  struct Case {
    const char* what;
    Bytes incoming;  // for session 1, received while session 0 is read
    const char* error;
  };
  const Case cases[] = {
      {"bad SMID", Header(ACK, 1, 16, 0, 4, 0x54), "SMID is not valid"},
      {"unknown session", Header(ACK, 9, 16, 0, 4), "Session ID is not found"},
      {"unknown flag", Header(0x10, 1, 16, 0, 4), "Flag is not valid"},
      {"ACK with a payload", Header(ACK, 1, 20, 0, 4), "Length is not valid"},
      {"window moved back", Header(ACK, 1, 16, 0, 3), "HighWaterForSend is not valid"},
      {"sequence out of order", Data(1, 2, 4, "x"), "Sequence number is not valid"},
      {"window overrun",
       Join({Data(1, 1, 4, "a"), Data(1, 2, 4, "b"), Data(1, 3, 4, "c"), Data(1, 4, 4, "d"), Data(1, 5, 4, "e")}),
       "Sequence number is not valid"},
      {"DATA after FIN", Join({Header(FIN, 1, 16, 0, 4), Data(1, 1, 4, "late")}), "Session is not established"},
      {"DATA shorter than its header", Header(DATA, 1, 15, 1, 4), "Length is not valid"},
      {"DATA of 4 GB", Header(DATA, 1, 0xFFFFFFFF, 1, 4), "Length is not valid"},
      {"transport ends", Bytes{0x53, 0x02}, "Read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    s.smp.StartNewSession();
    s.smp.StartNewSession();
    s.Feed(c.incoming);
    EXPECT_EQ(ErrorOf([&] { s.Read(0, 100); }), c.error);
    EXPECT_TRUE(s.smp.Failed());
    // The other session reports the same failure at once.
    EXPECT_EQ(ErrorOf([&] { s.Write(1, "more"); }), c.error);
    EXPECT_EQ(ErrorOf([&] { s.Read(1, 1); }), c.error);
  }
}

// Two threads read their sessions while the peer answers them out of turn.
TEST(TSMPProtocol, ConcurrentReadersGetTheirOwnData) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Declared first, so it runs last: the pair is closed once every thread below has ended.
  const TScopeExit closePair([&] {
    ::close(fds[0]);
    ::close(fds[1]);
  });
  // Writes after a shut-down fail instead of raising SIGPIPE.
  TSMPProtocol smp([&](const uint8_t* b, int o, int c) { return static_cast<int>(::send(fds[0], b + o, c, MSG_NOSIGNAL)); },
                   [&](uint8_t* b, int o, int c) { return static_cast<int>(::read(fds[0], b + o, c)); });
  smp.StartNewSession();
  smp.StartNewSession();
  constexpr int Packets = 200;
  auto reader = [&](uint16_t sid) {
    std::string all;
    char buffer[64];
    while (all.size() < Packets * 4u) {
      const int n = smp.ReadData(sid, reinterpret_cast<uint8_t*>(buffer), 0, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  };
  auto r0 = std::async(std::launch::async, reader, 0);
  auto r1 = std::async(std::launch::async, reader, 1);
  // The peer: session 1 first, then both in turn; the window is honoured by
  // reading the ACKs (each raises it by 2).
  std::jthread peer([&] {
    // However the peer stops (a failed check included), the readers see the stream end.
    const TScopeExit endOfStream([&] { ::shutdown(fds[1], SHUT_WR); });
    uint32_t window[2] = {4, 4};
    uint32_t seq[2] = {0, 0};
    auto send = [&](uint16_t sid, const std::string& text) {
      while (seq[sid] + 1 > window[sid]) {
        uint8_t h[16];
        size_t got = 0;
        while (got < 16) {
          const ssize_t n = ::read(fds[1], h + got, 16 - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        const uint16_t from = static_cast<uint16_t>(h[2] | (h[3] << 8));
        if (h[1] == ACK && from < 2) std::memcpy(&window[from], h + 12, 4);
      }
      const Bytes p = Data(sid, ++seq[sid], 4, text);
      ASSERT_EQ(::send(fds[1], p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
    };
    uint8_t syn[32];
    ASSERT_EQ(::read(fds[1], syn, 32), 32);
    for (int i = 0; i < Packets; ++i) {
      send(1, "b" + std::to_string(100 + i));
      send(0, "a" + std::to_string(100 + i));
    }
  });
  // On every way out (a failed check in the peer, a reader's error) the blocked reads on
  // both ends return before the peer is joined and the readers are waited for.
  const TScopeExit wakeAll([&] {
    ::shutdown(fds[0], SHUT_RDWR);
    ::shutdown(fds[1], SHUT_RDWR);
  });
  std::string a, b;
  for (int i = 0; i < Packets; ++i) {
    a += "a" + std::to_string(100 + i);
    b += "b" + std::to_string(100 + i);
  }
  EXPECT_EQ(r0.get(), a);
  EXPECT_EQ(r1.get(), b);
}

}  // namespace
