// The secure library's threads and utilities: the exception clone rule, the worker
// thread's exception hand-over, the timer, comma-separated collections, the splitter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioTcp.h"
#include "tls/HvThread.h"
#include "unit/Eventually.h"

namespace tarnell {
namespace {

// Carries the same code as the plain EHvError case below, so a lost code in the clone can only
// come from the class being a derived one.
class EDerivedHvError : public EHvError {
 public:
  EDerivedHvError() : EHvError(THvErrorCode::seSocketClosed) {}
};

class EDerivedSocketError : public SocketException {
 public:
  EDerivedSocketError() : SocketException("derived", 5) {}
};

// What a clone raises: its class, text and code.
struct TRaised {
  // Kind names the catch clause that took the exception, not its dynamic type.
  std::string Kind, Text;
  // Stays -1 for a plain Exception, from which no code is read.
  int Code = -1;
};

// Rethrows the pointer and lets the catch clauses sort it. A clause also takes derived classes, so
// an EDerivedHvError left as it was would be reported as "EHvError" and fail the case that expects
// "Exception". The pointer must not be null, and an exception outside the three classes leaves the
// function.
TRaised Raise(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const EHvError& x) {
    return {"EHvError", x.what(), static_cast<int>(x.ErrorCode())};
  } catch (const SocketException& x) {
    return {"SocketException", x.what(), x.ErrorCode()};
  } catch (const Exception& x) {
    return {"Exception", x.what(), -1};
  }
}

TEST(HvThread, CloneRuleKeepsExactClassesOnly) {
  // Three outcomes: an exact EHvError or SocketException keeps class, text and code; a class
  // derived from either becomes an Exception with the text alone; so does anything else, down to a
  // std::runtime_error.
  struct Case {
    std::exception_ptr Source;
    TRaised Expected;
  } cases[] = {
      {std::make_exception_ptr(EHvError(THvErrorCode::seSocketClosed)),
       {"EHvError", "Socket closed. Cannot receive data", static_cast<int>(THvErrorCode::seSocketClosed)}},
      {std::make_exception_ptr(SocketException("refused", 111)), {"SocketException", "refused", 111}},
      {std::make_exception_ptr(EDerivedHvError()), {"Exception", "Socket closed. Cannot receive data", -1}},
      {std::make_exception_ptr(EDerivedSocketError()), {"Exception", "derived", -1}},
      {std::make_exception_ptr(EConvertError("bad number")), {"Exception", "bad number", -1}},
      {std::make_exception_ptr(std::runtime_error("std")), {"Exception", "std", -1}},
  };
  for (const Case& c : cases) {
    const TRaised got = Raise(CloneThreadException(c.Source));
    EXPECT_EQ(got.Kind, c.Expected.Kind) << c.Expected.Text;
    EXPECT_EQ(got.Text, c.Expected.Text);
    EXPECT_EQ(got.Code, c.Expected.Code) << c.Expected.Text;
  }
  EXPECT_EQ(CloneThreadException(nullptr), nullptr);
}

class TFailingWorker : public THvThreadWrapper {
 public:
  // The thread runs this class's Execute, so it is stopped while the derived part still exists; in
  // the base destructor the object is no longer a TFailingWorker.
  ~TFailingWorker() override { Stop(); }

 protected:
  void Execute() override {
    Sleep(10);
    throw SocketException("lost", 104);
  }
};

class TLoopingWorker : public THvThreadWrapper {
 public:
  ~TLoopingWorker() override { Stop(); }
  // Written by the worker's thread while the test polls it, hence atomic.
  std::atomic<int> Rounds{0};

 protected:
  // Sleep answering false is the loop's only way out, so Stop depends on it.
  void Execute() override {
    while (Sleep(5)) ++Rounds;
  }
};

TEST(HvThread, WorkerHandsItsErrorOverAndStopsWhenAsked) {
  std::atomic<bool> handed{false};
  TRaised raised;
  {
    // The inner block ends the worker before raised is checked, while both variables its handler
    // refers to are still alive.
    TFailingWorker worker;
    worker.OnException = [&](THvThreadWrapper&, std::exception_ptr e) {
      // Stored before the flag is set: raised is a plain struct, and the atomic flag makes it
      // visible to the test's thread.
      raised = Raise(e);
      handed = true;
    };
    worker.Start();
    EXPECT_TRUE(test::Eventually([&] { return handed.load(); }));
  }
  ASSERT_TRUE(handed);
  EXPECT_EQ(raised.Kind, "SocketException");
  EXPECT_EQ(raised.Code, 104);

  TLoopingWorker looping;
  looping.Start();
  EXPECT_TRUE(test::Eventually([&] { return looping.Rounds >= 2; }));
  looping.Stop();  // wakes the sleep: no kill, no wait for a long time-out
  EXPECT_FALSE(looping.Running());
  EXPECT_GE(looping.Rounds, 2);
}

// A worker that asks at once whether it runs on itself (a handler stopping its own worker
// does): the answer is yes from the first instruction of Execute on.
class TSelfAwareWorker : public THvThreadWrapper {
 public:
  ~TSelfAwareWorker() override { Stop(); }
  // -1 means not answered yet. The test waits for 0 or 1, so a wrong answer shows up as such and
  // not as a time-out.
  std::atomic<int> Answer{-1};

 protected:
  void Execute() override { Answer = IsCurrentThread() ? 1 : 0; }
};

TEST(HvThread, WorkerKnowsItselfFromItsStart) {
  // A wrong answer would depend on how the two threads are scheduled, so a single start could miss
  // it.
  for (int round = 0; round < 200; ++round) {
    TSelfAwareWorker worker;
    worker.Start();
    EXPECT_TRUE(test::Eventually([&] { return worker.Answer >= 0; }));
    ASSERT_EQ(worker.Answer, 1) << "round " << round;
  }
}

TEST(HvThread, TimerFiresWhileEnabledOnly) {
  // Declared before the timer and so destroyed after it: the handler refers to this counter.
  std::atomic<int> ticks{0};
  THvTimer timer;
  timer.SetInterval(10);
  timer.SetOnTimer([&] { ++ticks; });
  EXPECT_FALSE(timer.Enabled());  // the handler alone starts nothing
  // Five intervals of 10 ms, enough for a running timer to have ticked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks, 0);
  timer.SetEnabled(true);
  EXPECT_TRUE(test::Eventually([&] { return ticks >= 3; }));
  EXPECT_GE(ticks, 3);
  timer.SetEnabled(false);
  // Read after the timer is disabled; the comparison below holds only if no tick is still under
  // way when SetEnabled returns.
  const int stopped = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ticks, stopped);
}

// Stores its text unchanged, so the trimming seen in the next test is the collection's work.
class TTextItem : public THvCollectionItem {
 public:
  std::string Text;
  std::string AsString() const override { return Text; }
  void SetAsString(const std::string& value) override { Text = value; }
};

TEST(HvThread, CollectionReadsAndWritesCommaSeparatedText) {
  THvCollection items([] { return std::make_unique<TTextItem>(); });
  int changes = 0;
  items.OnChanged = [&](const THvCollection&) { ++changes; };
  EXPECT_EQ(items.AsString(), "");
  // Blanks around an item go, but the empty place between two commas stays an item, which makes
  // four.
  items.SetAsString(" one , two ,, four  ");
  ASSERT_EQ(items.Count(), 4);
  EXPECT_EQ(items.Item(0).AsString(), "one");
  EXPECT_EQ(items.Item(1).AsString(), "two");
  EXPECT_EQ(items.Item(2).AsString(), "");
  EXPECT_EQ(items.Item(3).AsString(), "four");
  EXPECT_EQ(items.AsString(), "one,two,,four");
  // Compared with itself later, so the test does not fix how many notifications the first
  // assignment raises.
  const int before = changes;
  items.SetAsString("one,two,,four");  // the same text changes nothing
  EXPECT_EQ(changes, before);
}

TEST(HvThread, SplitTextAndBigEndianReader) {
  // Empty text gives one empty part, not none, and a trailing comma gives a last empty one. Unlike
  // the collection, the splitter keeps blanks.
  EXPECT_EQ(SplitText("", ','), std::vector<std::string>{""});
  EXPECT_EQ(SplitText("a,b,", ','), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(SplitText(" a ,b", ','), (std::vector<std::string>{" a ", "b"}));
  const Bytes data{0x00, 0x01, 0x02, 0x03, 0xFE};
  // Offset 1 takes the last four of the five bytes; offset 2 leaves only three, and offset 9 lies
  // past the end.
  EXPECT_EQ(ReadUInt32BE(data, 1), 0x010203FEu);
  EXPECT_THROW(ReadUInt32BE(data, 2), EHvError);
  EXPECT_THROW(ReadUInt32BE(data, 9), EHvError);
}

TEST(HvThread, TcpServerThreadAcceptsUntilTerminated) {
  std::atomic<int> accepted{0};
  std::atomic<bool> before{false}, after{false};
  std::string received;
  THvTCPServerThread::TEvents events;
  events.BeforeExecute = [&](THvTCPServerThread&) { before = true; };
  events.AfterExecute = [&](THvTCPServerThread&) { after = true; };
  // The transport is handed over by unique_ptr, so the connection ends when this handler returns.
  events.AfterAccept = [&](THvTCPServerThread&, std::unique_ptr<TKdVioTcp> transport) {
    uint8_t buffer[8] = {};
    const int n = transport->Read(buffer, 0, 4);
    received.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    // Counted last, because the test reads the received text once this is no longer 0.
    ++accepted;
  };
  auto server = std::make_unique<THvTCPServerThread>(4, true, 5, TIPVersion::ivIPv4, 0, u"127.0.0.1", events);
  ASSERT_GT(server->Port(), 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd, "ping", 4, 0), 4);
  // Waits at most 500 times 10 ms, about five seconds, and only then closes the client's end.
  for (int i = 0; i < 500 && accepted == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(fd);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(received, "ping");
  EXPECT_TRUE(before);
  server.reset();  // terminates and joins: the wait for connections is bounded
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace tarnell
