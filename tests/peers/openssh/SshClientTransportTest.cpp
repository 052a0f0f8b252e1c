// How the client component reaches sshd: the TCP socket's options (local
// address, keep-alive, buffer sizes), an HTTP proxy asked with CONNECT, and
// the HTTP tunnel (tests/tunnel) relaying to sshd.
#include <gtest/gtest.h>

#include <mutex>

#include "TunnelServer.h"
#include "crypto/TdsUtils.h"
#include "peers/openssh/SshSession.h"

namespace tarnell::test {
namespace {

// Checks that the route to sshd is the one the options ask for and that data survives it. Each
// test sets its options first, then connects with LogIn or, in the last one, by loading settings,
// inspects the live connection, and sends an echo through a Direct channel. ConnectProxy stands
// between client and sshd in one of them and keeps the request head it was sent for the test to
// compare.
class SshClientTransport : public SshClientTest {
 protected:
  SshClientTransport() : SshClientTest(false) {}

  // 256 KiB each way through a Direct channel to the echo server.
  void ExpectEcho() {
    THvSSHChannel channel;
    OpenDirect(channel, Client, Echo.Port());
    EXPECT_TRUE(EchoRoundTrip(*channel.Stream(), 256 * 1024));
    channel.Disconnect();
  }
};

TEST_F(SshClientTransport, SocketOptions) {
  THvSSHClientOptions& options = Client.Options();
  // The blanks around the address must be dropped, as LocalIP is compared with the bare form
  // below.
  options.SetBindAddress(" 127.0.0.2 ");
  options.TCPKeepAlive = false;
  options.SetSocketReceiveBufferSize(40000);
  options.SetSocketSendBufferSize(50000);
  LogIn(Client, Sshd.Port());
  auto* tcp = dynamic_cast<TKdVioTcp*>(Client.Vio());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(Client.ClientInfo().LocalIP, "127.0.0.2") << "bound to the address asked for";
  EXPECT_NE(Client.ClientInfo().LocalPort, Sshd.Port()) << "at a port of the system's choice";
  EXPECT_EQ(Client.ClientInfo().RemotePort, Sshd.Port());
  EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 0);
  // Linux doubles what it is given.
  EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_RCVBUF), 80000);
  EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_SNDBUF), 100000);
  EXPECT_THROW(options.SetBindAddress("127.0.0.3"), EHvError) << "fixed while connected";
  // The buffer sizes change at once, even while connected.
  options.SetSocketReceiveBufferSize(60000);
  EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_RCVBUF), 120000);
  ExpectEcho();
  Client.Disconnect();

  // This comes after Disconnect because SetBindAddress throws while the client is connected.
  options.TCPKeepAlive = true;
  options.SetBindAddress("");
  LogIn(Client, Sshd.Port());
  // Fetched again after the second login, so the check does not rest on the first connection's
  // pointer.
  tcp = dynamic_cast<TKdVioTcp*>(Client.Vio());
  EXPECT_EQ(tcp->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Client.ClientInfo().LocalIP, "127.0.0.1");
}

// An HTTP proxy on loopback: reads the CONNECT head, connects the target
// (loopback only) and relays both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    FListen = ListenOnLoopback(FPort);
    // Started last: the thread uses FListen, the lock and the relay list, which all exist by now.
    FThread = std::thread([this] { Accept(); });
  }
  // The shutdown wakes an accept that is still waiting. FThread is joined before the loop because
  // Accept adds to FRelays. The relays end only when their connections do, so a test must
  // disconnect the client before the proxy leaves scope.
  ~ConnectProxy() {
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FThread.join();
    for (std::thread& t : FRelays) t.join();
  }
  int Port() const { return FPort; }
  std::string Head() {
    std::lock_guard lock(FLock);
    return FHead;
  }

 private:
  // Serves a single connection, then the thread ends.
  void Accept() {
    const int fd = accept(FListen, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    // Read one byte at a time so that nothing behind the blank line is taken; those bytes belong
    // to the relayed stream, and Relay would never see them.
    char c;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    {
      std::lock_guard lock(FLock);
      FHead = head;
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.x"
    const size_t colon = head.find(':');
    const int target = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
    const int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The prefix is tested first, so a request for another host is refused without any connect.
    if (head.rfind("CONNECT 127.0.0.1:", 0) != 0 || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      send(fd, "HTTP/1.0 403 Forbidden\r\n\r\n", 26, MSG_NOSIGNAL);
      close(up);
      close(fd);
      return;
    }
    const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    // One thread for each direction; the descriptors are captured by value because Accept returns
    // while the relays still run.
    FRelays.emplace_back([fd, up] { Relay(fd, up); });
    FRelays.emplace_back([fd, up] { Relay(up, fd); });
  }
  static void Relay(int from, int to) {
    char buffer[65536];
    ssize_t n;
    while ((n = recv(from, buffer, sizeof buffer, 0)) > 0)
      if (send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    // Closes just the sending half, passing the end of the stream on while the opposite relay can
    // still deliver.
    shutdown(to, SHUT_WR);
  }

  int FListen = -1, FPort = 0;
  std::mutex FLock;
  std::string FHead;
  std::thread FThread;
  std::vector<std::thread> FRelays;
};

TEST_F(SshClientTransport, ThroughAnHttpProxy) {
  ConnectProxy proxy;
  THttpOptions http;
  // Enabled and Url stay untouched here, unlike in the tunnel test, so LogIn still names sshd's
  // own port as the target.
  http.ProxyOptions.Hostname = u"127.0.0.1";
  http.ProxyOptions.Port = proxy.Port();
  http.ProxyOptions.Username = u"relay";
  http.ProxyOptions.Password = u"pr0xy";
  Client.SetHttpOptions(http);
  LogIn(Client, Sshd.Port());
  ExpectEcho();
  const std::string head = proxy.Head();
  EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + std::to_string(Sshd.Port()) + " HTTP/1.", 0), 0u) << head;
  // ConnectProxy answers 200 without looking at credentials, so a successful login alone would not
  // show that they were sent.
  EXPECT_NE(head.find("Proxy-Authorization: Basic cmVsYXk6cHIweHk="), std::string::npos) << head;
  Client.Disconnect();
}

TEST_F(SshClientTransport, ThroughTheHttpTunnel) {
  tunnel::TunnelConfig config;
  config.targetPort = Sshd.Port();
  config.user = "relay";
  config.password = "tunnel-pw";
  tunnel::TunnelServer server(config);
  server.start();
  THttpOptions http;
  http.Enabled = true;
  http.Url = W(server.url());
  http.Username = u"relay";
  http.Password = u"tunnel-pw";
  Client.SetHttpOptions(http);
  LogIn(Client, Sshd.Port());
  EXPECT_EQ(dynamic_cast<TKdVioTcp*>(Client.Vio()), nullptr);
  EXPECT_EQ(Client.ClientInfo().RemotePort, 0) << "no socket of its own";
  // The socket options only store their values over the tunnel.
  Client.Options().SetSocketReceiveBufferSize(70000);
  EXPECT_EQ(Client.Options().SocketReceiveBufferSize(), 70000);
  ExpectEcho();
  Client.Disconnect();
  const tunnel::TunnelStats stats = server.stats();
  // The statistics are const, so at() is used; a missing action throws and fails the test.
  EXPECT_EQ(stats.actions.at('c'), 1);
  EXPECT_GT(stats.actions.at('w'), 3) << "each SSH packet posted as it is written";
  server.stop();
}

// Loaded settings that say "Connected=True" connect once all are applied;
// a connected client saves that line.
TEST_F(SshClientTransport, LoadedSettingsConnect) {
  // Key and host key handler must be in place before LoadOptions, since that call itself connects.
  Client.ClientKey = LoadKey(SshKeys::Get().File("client_rsa"));
  Client.OnServerKeyValidate = [](const THvKey&, bool& accept) { accept = true; };
  // "Connected=True" stands first on purpose of the check: connecting at that line would happen
  // before host, port and user are set.
  Client.LoadOptions({"Connected=True", "HostName=127.0.0.1", "Port=" + std::to_string(Sshd.Port()),
                      "User=" + CurrentUser(), "Authentication=PublicKey"});
  ASSERT_TRUE(Client.Connected());
  const auto lines = Client.SaveOptions();
  EXPECT_EQ(lines.back(), "Connected=True");
  EXPECT_THROW(Client.LoadOptions({"Port=22"}), EHvError) << "settings are fixed while connected";
  ExpectEcho();
}

}  // namespace
}  // namespace tarnell::test
