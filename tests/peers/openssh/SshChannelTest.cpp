// Channels and user authentication of our SSH client against sshd: the
// receive window follows the application's reads, EOF leaves buffered data
// readable, the banner reaches its event, and refused logins say why.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/TdsUtils.h"
#include "peers/openssh/SshSession.h"

namespace tarnell::test {
namespace {

// Sends `size` patterned bytes to its one connection, then closes it.
class SenderServer {
 public:
  explicit SenderServer(int size) {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this, size] {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      Bytes data(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
      for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~SenderServer() {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    close(FListen);
  }
  int Port() const { return FPort; }

 private:
  int FListen = -1, FPort = 0;
  std::thread FThread;
};

TEST(SshChannel, WindowFollowsReadsAndEofKeepsBufferedData) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  constexpr int kSize = 4 * 1024 * 1024;
  SenderServer sender(kSize);
  TSshConnectionParameters p = DefaultParameters();
  SshSession session(sshd.Port(), p);
  auto channel = session.Direct(sender.Port());
  ASSERT_TRUE(channel->WaitForReady(10000));
  // Nothing read yet: the buffer fills to the window announced and stops.
  for (int i = 0; i < 500 && channel->InCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int last = -1;
  for (int i = 0; i < 100 && channel->InCount() != last; ++i) {
    last = channel->InCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(channel->InCount(), 0);
  EXPECT_LE(channel->InCount(), p._WindowSize);
  // Reading gives the window back; everything arrives, then EOF.
  Bytes got(kSize + 1);
  int total = 0;
  for (int tries = 0; total < kSize && tries < 1000000; ++tries) {
    const int n = channel->Read(got.data(), total, kSize + 1 - total, 1);
    if (n == 0 && channel->IsEOF() && channel->InCount() == 0) break;
    total += n;
  }
  ASSERT_EQ(total, kSize);
  for (int i = 0; i < kSize; i += 4093) ASSERT_EQ(got[static_cast<size_t>(i)], i % 251) << i;
  EXPECT_TRUE(channel->Readable(1, 2000) || channel->IsEOF());
  EXPECT_TRUE(channel->IsEOF());
  EXPECT_EQ(channel->Read(got.data(), 0, 10, 1), 0);
}

TEST(SshAuthentication, BannerReachesItsEvent) {
  const std::string banner = "/tmp/tarnell-ssh-banner.txt";
  std::ofstream(banner) << "Authorised use only\n";
  SshdServer sshd("Banner " + banner);
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  std::string seen;
  p._OnBanner = [&](const std::string& text) { seen += text; };
  SshSession session(sshd.Port(), p);
  EXPECT_EQ(seen, "Authorised use only\n");
  std::remove(banner.c_str());
}

TEST(SshAuthentication, RefusedLoginListsTheServersMethods) {
  SshdServer sshd("PasswordAuthentication no\nKbdInteractiveAuthentication no");
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  p._ClientKey = LoadKey(SshKeys::Get().File("other_rsa"));
  try {
    SshSession session(sshd.Port(), p);
    FAIL() << "logged in with a key sshd does not know";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seAuthenticationFailed);
    EXPECT_STREQ(e.what(), "Authentication failed \r\npublickey");
  }
}

}  // namespace
}  // namespace tarnell::test
