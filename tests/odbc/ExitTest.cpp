// A process that exits while a call of its own, or a thread of the driver's,
// is inside the driver: exit_app, straight into the driver and through
// unixODBC, over TCP, TLS and the https tunnel. The call waits in the driver
// for an answer the test holds (a relay that keeps the server's bytes, a
// tunnel server that leaves the keep-alive's new connection unserved); the
// program calls exit(0); once the exit has run every exit handler and
// finaliser (libexit_last.so says so), the test lets the held call go on,
// over whatever the exit left, and waits for it to end. (The finalisers run
// in the order the libraries were loaded, dependencies after their users:
// exit_app opens libexit_last.so just before it exits.) So every such call
// meets a finished exit, not one that a race may or may not reach: nothing
// it uses may have been freed (under the sanitizer build any read of freed
// memory ends the program with a report), its rows are read whole and its
// handles freed, and the program ends with status 0. A call left held (not
// let go) must not keep the exit waiting: nothing joins the driver's threads
// or waits on the network at exit. And unixODBC, which unloads a driver once
// its last connection closes unless told not to (DontDLClose), loads it again
// for the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "TunnelServer.h"
#include "odbc/AnswerHoldProxy.h"
#include "odbc/OdbcTestSupport.h"

extern char** environ;

namespace tarnell::test {
namespace {

using Clock = std::chrono::steady_clock;
// A bound only a broken run reaches: the states waited for come at once or never.
constexpr auto kBound = std::chrono::minutes(1);
constexpr int kChildControl = 100;  // the control socket's descriptor in the program

// exit_app as a child process, spoken to over its control socket.
class TExitApp {
 public:
  TExitApp(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const std::string& errorFile) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
    FControl = sockets[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], kChildControl);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(sockets[1]);
  }
  ~TExitApp() {
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FControl >= 0) ::close(FControl);
  }
  TExitApp(const TExitApp&) = delete;
  TExitApp& operator=(const TExitApp&) = delete;

  bool Started() const { return FPid > 0; }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::send(FControl, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())) << line;
  }
  // The program's next line; "<end>" once it has ended, "<silent>" when nothing came within the bound.
  std::string Hear(Clock::duration bound = kBound) {
    std::string line;
    const Clock::time_point until = Clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd watched{FControl, POLLIN, 0};
      if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) <= 0) return "<silent>";
      char c = 0;
      if (::read(FControl, &c, 1) != 1) return "<end>";
      if (c == '\n') return line;
      line += c;
    }
  }
  // Polls `state` until it holds; false when the program ended or spoke first, or the bound passed.
  bool WaitFor(const std::function<bool()>& state) {
    const Clock::time_point until = Clock::now() + kBound;
    while (!state()) {
      pollfd watched{FControl, POLLIN, 0};
      if (Clock::now() > until || ::poll(&watched, 1, 10) != 0) return false;
    }
    return true;
  }
  // The wait status once the program has ended.
  int Wait() {
    int status = -1;
    ::waitpid(FPid, &status, 0);
    FReaped = true;
    return status;
  }

 private:
  int FControl = -1;
  pid_t FPid = -1;
  bool FReaped = false;
};

enum class TWay { Tcp, Tls, HttpsTunnel };
enum class THeld {
  Nothing,             // no call held: the program's own course
  Answer,              // the server's answer to the call
  KeepAliveConnection  // the tunnel keep-alive's new connection, in its TLS handshake
};

struct TExitCase {
  const char* Name;
  const char* Loader;  // "direct": the driver's library opened by the program; "dm": unixODBC's
  TWay Way;
  const char* Action;  // exit_app's: fetch, connect, idle, reload
  bool Autocommit;
  THeld Held;
  bool Released;  // the held call goes on after the exit's teardown (else it stays held until the end)
};

void PrintTo(const TExitCase& c, std::ostream* out) { *out << c.Name; }

class ExitWithWorkInFlight : public ::testing::TestWithParam<TExitCase> {
 protected:
  static void SetUpTestSuite() {
    Dir = (std::filesystem::temp_directory_path() / ("tarnell-exit-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(Dir);
    ASSERT_TRUE(MakeTestCertificates(Dir));
    // No DontDLClose: unixODBC unloads the driver when its last connection closes.
    std::ofstream(Dir + "/odbcinst.ini") << "[Tarnell]\nDriver = " << TARNELL_DRIVER_PATH << "\nThreading = 0\n";
    std::ofstream(Dir + "/odbc.ini") << "";
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.logPath = Dir + "/server.log";
    config.encryption = 0;  // TLS for the login, or the whole session when the client asks
    config.tlsCert = Dir + "/server.pem";
    config.tlsKey = Dir + "/server.key";
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
  }
  static void TearDownTestSuite() {
    Server->stop();
    Server.reset();
    std::filesystem::remove_all(Dir);
  }

  // The parent's environment with the private ODBC configuration and the test CA as the trust file.
  static std::vector<std::string> Environment() {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string text(*variable);
      if (text.rfind("ODBCSYSINI=", 0) != 0 && text.rfind("ODBCINI=", 0) != 0 && text.rfind("SSL_CERT_FILE=", 0) != 0)
        environment.push_back(text);
    }
    environment.push_back("ODBCSYSINI=" + Dir);
    environment.push_back("ODBCINI=" + Dir + "/odbc.ini");
    environment.push_back("SSL_CERT_FILE=" + Dir + "/ca.pem");
    environment.push_back("TARNELL_EXIT_CONTROL=" + std::to_string(kChildControl));
    environment.push_back(std::string("TARNELL_EXIT_LAST=") + TARNELL_EXIT_LAST);
    // A thread still inside a call when the process exits keeps what it holds;
    // glibc's dlerror buffer of such a thread (unixODBC loading the driver) is
    // one of them, not a leak of ours. Use after free is what this test watches.
    std::ofstream(Dir + "/lsan.supp") << "leak:_dlerror_run\n";
    environment.push_back("LSAN_OPTIONS=suppressions=" + Dir + "/lsan.supp");
    return environment;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  static std::string Dir;
  static std::unique_ptr<tds::TdsTestServer> Server;
};

std::string ExitWithWorkInFlight::Dir;
std::unique_ptr<tds::TdsTestServer> ExitWithWorkInFlight::Server;

TEST_P(ExitWithWorkInFlight, NothingInUseIsFreedAndNothingWaits) {
  const TExitCase& c = GetParam();
  TAnswerHoldProxy proxy(Server->port());
  tunnel::TunnelConfig tunnelConfig;
  tunnelConfig.targetPort = proxy.Port();
  tunnelConfig.tlsCert = Dir + "/server.pem";
  tunnelConfig.tlsKey = Dir + "/server.key";
  // Announced to the driver, whose keep-alive then asks after a second of silence; the
  // server closes a connection idle for half a second (as proxies close idle ones), so
  // each keep-alive opens a new one.
  tunnelConfig.idleSeconds = 2;
  tunnelConfig.keepAliveMs = 500;
  tunnel::TunnelServer tunnel(tunnelConfig);
  tunnel.start();

  std::string text = "DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(proxy.Port()) +
                     ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell;";
  if (c.Way == TWay::Tls) text += "Encrypt=yes;";
  if (c.Way == TWay::HttpsTunnel) text += "Use Http=yes;Http Url=" + tunnel.url() + ";";
  const std::string library = std::string(c.Loader) == "direct" ? TARNELL_DRIVER_PATH : "libodbc.so.2";
  const std::string errors = Dir + "/" + c.Name + ".stderr";
  TExitApp app({TARNELL_EXIT_APP, c.Loader, library, text, c.Action, c.Autocommit ? "on" : "off"}, Environment(),
               errors);
  ASSERT_TRUE(app.Started());

  if (c.Held == THeld::Nothing) {
    EXPECT_EQ(app.Hear(), "worker ok");
  } else {
    ASSERT_EQ(app.Hear(), "ready") << ReadFile(errors);
    const int keepAlivesBefore = tunnel.stats().actions['l'];
    if (c.Held == THeld::Answer)
      proxy.Hold();
    else
      tunnel.holdNewConnections(true);
    app.Say("go");
    if (c.Held == THeld::Answer)
      ASSERT_TRUE(proxy.WaitHeld());
    else
      ASSERT_TRUE(app.WaitFor([&] { return tunnel.heldConnections() > 0; }))
          << tunnel.stats().connections << " connections, " << tunnel.stats().actions['l'] << " keep-alives\n"
          << ReadFile(errors);
    app.Say("exit");
    ASSERT_EQ(app.Hear(), "torn-down") << ReadFile(errors);
    if (c.Released) {
      if (c.Held == THeld::Answer) {
        proxy.Release();
        EXPECT_EQ(app.Hear(), "worker ok") << ReadFile(errors);
      } else {
        tunnel.holdNewConnections(false);
        // The keep-alive's request came through its connection's handshake.
        EXPECT_TRUE(app.WaitFor([&] { return tunnel.stats().actions['l'] > keepAlivesBefore; }))
            << ReadFile(errors);
      }
    }
  }
  if (c.Held == THeld::Nothing) {
    ASSERT_EQ(app.Hear(), "torn-down") << ReadFile(errors);
  }
  app.Say("done");
  EXPECT_EQ(app.Hear(), "<end>");
  const int status = app.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "")
      << "\n"
      << ReadFile(errors);
  tunnel.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Exit, ExitWithWorkInFlight,
    ::testing::Values(
        // A statement whose answer is held, its rows read once the exit is over.
        TExitCase{"FetchStraightIntoTheDriver", "direct", TWay::Tcp, "fetch", true, THeld::Answer, true},
        TExitCase{"FetchThroughUnixOdbc", "dm", TWay::Tcp, "fetch", false, THeld::Answer, true},
        TExitCase{"TlsFetchThroughUnixOdbc", "dm", TWay::Tls, "fetch", true, THeld::Answer, true},
        TExitCase{"TunnelFetchThroughUnixOdbc", "dm", TWay::HttpsTunnel, "fetch", false, THeld::Answer, true},
        // A connect whose pre-login answer is held: the TLS handshake, the certificate
        // check against the trust file and the login run once the exit is over.
        TExitCase{"TlsConnectStraightIntoTheDriver", "direct", TWay::Tls, "connect", false, THeld::Answer, true},
        TExitCase{"TlsConnectThroughUnixOdbc", "dm", TWay::Tls, "connect", true, THeld::Answer, true},
        // No application thread at all: the tunnel's keep-alive opens a TLS connection.
        TExitCase{"TunnelKeepAliveHandshake", "dm", TWay::HttpsTunnel, "idle", true, THeld::KeepAliveConnection,
                  true},
        // Held calls left held: the exit ends all the same.
        TExitCase{"FetchLeftHeld", "direct", TWay::Tcp, "fetch", false, THeld::Answer, false},
        TExitCase{"TunnelKeepAliveLeftInItsHandshake", "direct", TWay::HttpsTunnel, "idle", false,
                  THeld::KeepAliveConnection, false},
        // unixODBC unloads the driver after the last connection and loads it again.
        TExitCase{"ReloadAfterTheLastConnection", "dm", TWay::Tcp, "reload", false, THeld::Nothing, false},
        TExitCase{"ReloadAfterTheLastConnectionAutocommit", "dm", TWay::Tls, "reload", true, THeld::Nothing, false}),
    [](const ::testing::TestParamInfo<TExitCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarnell::test
