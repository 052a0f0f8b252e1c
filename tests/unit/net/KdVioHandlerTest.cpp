// The handler transport over a plain channel made of a real TCP transport.
#include <gtest/gtest.h>

#include "net/KdVioHandler.h"
#include "net/KdVioTcp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

// State of one connection. The handler methods receive only a TKdIOHandle pointer and downcast it
// unchecked, so every handle passed to them must come from PlainHandler::Connect, which fills vio
// before returning.
struct PlainHandle : TKdIOHandle {
  std::unique_ptr<TKdVioTcp> vio;
  bool secure = false;
};

// A channel without security: what a TLS or SSH handler does around its own
// protocol, minus the protocol.
class PlainHandler : public TKdIOHandler {
 public:
  WideString HandlerType() const override { return u"plain"; }
  std::unique_ptr<TKdIOHandle> Connect(const WideString& server, int port, const THttpOptions* httpOptions,
                                       const TSSLOptions* sslOptions, const TSSHOptions* sshOptions) override {
    seenSsl = sslOptions ? sslOptions->CA : u"<none>";
    seenProxy = httpOptions ? httpOptions->ProxyOptions.Hostname : u"<none>";
    auto handle = std::make_unique<PlainHandle>();
    handle->vio = std::make_unique<TKdVioTcp>(nullptr, WideString(), server, port, TIPVersion::ivIPv4);
    // If this throws, the local unique_ptr frees the half-built handle and the caller gets none.
    handle->vio->Connect();
    return handle;
  }
  void Disconnect(TKdIOHandle* handle) override {
    // Counts calls, not open connections closed: a repeated call for the same handle counts again,
    // and still dereferences the handle.
    ++disconnects;
    Vio(handle).Close();
  }
  int ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override {
    return Vio(handle).ReadNoWait(buffer, offset, count);
  }
  int Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override {
    return Vio(handle).Read(buffer, offset, count);
  }
  int Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) override {
    return Vio(handle).Write(buffer, offset, count);
  }
  bool WaitForData(TKdIOHandle* handle, int milliseconds) override { return Vio(handle).WaitForData(milliseconds); }
  int GetTimeout(TKdIOHandle* handle) override { return Vio(handle).Timeout(); }
  void SetTimeout(TKdIOHandle* handle, int value) override { Vio(handle).SetTimeout(value); }
  void SetHandleSecure(TKdIOHandle* handle, bool value) override { static_cast<PlainHandle*>(handle)->secure = value; }
  bool IsHandleSecure(TKdIOHandle* handle) override { return static_cast<PlainHandle*>(handle)->secure; }

  WideString seenSsl, seenProxy;
  int disconnects = 0;

 private:
  static TKdVioTcp& Vio(TKdIOHandle* handle) { return *static_cast<PlainHandle*>(handle)->vio; }
};

void Echo(int fd) {
  char buffer[4096];
  // recv may return fewer bytes than were sent, so just the n received go back. Zero (the peer
  // closed) or a negative result (an error) ends the loop.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    if (!test::WriteAllFd(fd, buffer, static_cast<size_t>(n))) return;
}

}  // namespace

TEST(KdVioHandler, ForwardsToTheChannel) {
  LoopbackServer server(Echo);
  ASSERT_TRUE(server.Ok());
  // Declared before vio so that it is destroyed after it: the transport holds a plain pointer and
  // calls Disconnect from its destructor.
  PlainHandler handler;
  THttpOptions http;
  http.ProxyOptions.Hostname = u"proxy.example";
  TSSLOptions ssl;
  ssl.CA = u"ca.pem";
  auto vio = std::make_unique<TKdVioHandler>(u"127.0.0.1", server.Port(), &handler, &http, &ssl, nullptr,
                                             TIPVersion::ivIPv4);
  http.ProxyOptions.Hostname = u"changed";  // the transport keeps its own copies
  ssl.CA = u"changed";

  uint8_t buffer[8] = {};
  EXPECT_EQ(vio->ReadNoWait(buffer, 0, 8), 0);  // no handle yet
  EXPECT_FALSE(vio->WaitForData(0));
  EXPECT_FALSE(vio->IsSecure());
  // Set while there is no handle to pass it to, so the transport has to remember the 7 until
  // Connect.
  vio->SetTimeout(7);
  EXPECT_EQ(vio->Timeout(), 7);

  vio->Connect();
  EXPECT_EQ(handler.seenSsl, u"ca.pem");
  EXPECT_EQ(handler.seenProxy, u"proxy.example");
  EXPECT_EQ(vio->Timeout(), 7);  // handed to the channel once it exists
  vio->SetReceiveTimeout(3);
  EXPECT_EQ(vio->ReceiveTimeout(), 3);
  vio->SetIsSecure(true);
  EXPECT_TRUE(vio->IsSecure());

  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(vio->Write(data, 0, 5), 5);
  // The echo comes back from another socket, so its arrival must be awaited. The 30 s are an upper
  // limit, not a delay.
  ASSERT_TRUE(vio->WaitForData(30000));
  // A non-zero offset shows that it is honoured: the five bytes land in buffer[1] to buffer[5].
  // Written from buffer[0] instead, the comparison below would see "ello" and a zero byte.
  ASSERT_EQ(vio->Read(buffer, 1, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 5), "hello");

  try {
    vio->BeginReceive(buffer, 0, 8, {});
    // Reached only when BeginReceive returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "the handler transport offered an asynchronous receive";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Input/Output error");
  }
  EXPECT_THROW(vio->WriteNoWait(data, 0, 5), EAssertionFailed);
  EXPECT_THROW(vio->Renegotiate(), EAssertionFailed);  // the channel did not supply it

  EXPECT_TRUE(vio->Connected());
  vio->Close();
  EXPECT_EQ(handler.disconnects, 1);
  EXPECT_FALSE(vio->Connected());
  vio.reset();  // the destructor disconnects again; harmless
  EXPECT_EQ(handler.disconnects, 2);
}

TEST(KdVioHandler, NeedsAHandler) {
  // The null handler is the third argument. The constructor itself must throw, before any Connect.
  EXPECT_THROW(TKdVioHandler(u"h", 1, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4), EAssertionFailed);
}

TEST(KdVioOptions, CopiesAndEquality) {
  THttpOptions a;
  a.Enabled = true;
  a.Url = u"https://example/tunnel.php";
  a.ProxyOptions = {u"proxy", 3128, u"u", u"p"};
  THttpOptions b;
  b.Assign(a);
  EXPECT_EQ(b.ProxyOptions.Port, 3128);
  EXPECT_TRUE(b.Equals(&a));
  b.Enabled = false;  // not compared
  EXPECT_TRUE(b.Equals(&a));
  // Differs from the copied "p" only in case, so a comparison that ignored case would still report
  // equality.
  b.ProxyOptions.Password = u"P";  // compared exactly
  EXPECT_FALSE(b.Equals(&a));
  // Null is a valid argument and compares as unequal.
  EXPECT_FALSE(a.Equals(nullptr));

  TSSHOptions ssh;
  ssh.Port = 22;
  ssh.ClientKey = u"id";
  TSSHOptions sshCopy;
  sshCopy.Assign(ssh);
  EXPECT_EQ(sshCopy.ClientKey, u"id");
  EXPECT_EQ(sshCopy.Port, 22);
}
