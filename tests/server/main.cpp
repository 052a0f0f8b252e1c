// tds-test-server: the command-line front of the TDS test server.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "SmpMux.h"
#include "SqlTypes.h"
#include "TdsTestServer.h"

namespace {

// Turns the command line into a ServerConfig and runs one TdsTestServer until it is asked to stop.
// Settings start from the environment, options then override them in the order given, and a bad
// value ends the program before a server exists. The signal handler has no argument to reach the
// server through, so main publishes its address in this pointer while it runs.
tds::TdsTestServer* gServer = nullptr;

// The null check covers a signal that arrives after main has cleared the pointer.
void OnSignal(int) {
  if (gServer) gServer->requestStop();
}

// Printed to standard output for --help, and to standard error after an unknown option or a
// missing value. The option chain in main is separate from this text, so a new option has to be
// added to both.
const char kUsage[] =
    "usage: tds-test-server [options]\n"
    "  --port N             TCP port on 127.0.0.1 (0 = an ephemeral port; default 0)\n"
    "  --port-file F        write the bound port to F once listening\n"
    "  --user U             login name (default tarnell, or $TARNELL_TEST_USER)\n"
    "  --password P         password (default Tarnell-Test-1, or $TARNELL_TEST_PASSWORD)\n"
    "  --ntlm-user D\\U      accept Windows authentication (NTLMv2) for DOMAIN\\user\n"
    "  --ntlm-password P    that account's password\n"
    "  --browser-port N     answer SQL Server Browser requests on UDP port N\n"
    "  --instance NAME      an instance the Browser lists (repeatable; default MSSQLSERVER)\n"
    "  --tds-version V      highest TDS version offered: 7.0, 7.1, 7.2, 7.3, 7.4 (default 7.4)\n"
    "  --db NAME=PATH       a database in a SQLite file, or NAME=:memory: (repeatable;\n"
    "                       the first is the default; default tarnell=:memory:, and master)\n"
    "  --log F              append every request to F (JSON lines)\n"
    "  --raw F              run the reply script F on every connection (fault injection)\n"
    "  --encryption E       PRELOGIN ENCRYPTION answer: off, on, required or none (default none)\n"
    "  --tls-stream         TLS from the first byte of every connection (needs --tls-cert, --tls-key)\n"
    "  --tls-cert F         the TLS certificate chain (PEM; needed unless the answer is none)\n"
    "  --tls-key F          its private key (PEM)\n"
    "  --tls-max-version V  highest TLS version: 1.0, 1.1 or 1.2\n"
    "  --mars on|off        agree to MARS when the client asks (default on)\n"
    "  --smp-fault F        break SMP on every MARS session but the first: sequence, window or data-after-fin\n"
    "  --without-procedure P  lack the catalog procedure P (repeatable), as a server of another make\n"
    "  --without-browse-tokens  results under SET NO_BROWSETABLE ON name no tables (no TABNAME, COLINFO)\n"
    "  --time-day-end       round a time up to 24:00:00, not 00:00:00, as a server of another make\n"
    "  --help               this text\n"
    "Stops on SIGTERM or SIGINT, and when its parent process ends.\n";

}  // namespace

// Exit codes: 0 after a stop or --help, 1 when the parent is already gone or the server throws, 2
// for a bad command line.
int main(int argc, char** argv) {
  // A test server must not outlive the test that started it.
  pid_t parent = getppid();
  // The kernel sends this signal only for a parent that ends after the call, hence the parent id
  // read before it and compared again after it. Until the handlers below are installed, SIGTERM
  // simply ends the process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;  // the parent ended before the request took effect

  tds::ServerConfig config = tds::ServerConfig::fromEnvironment();
  bool sawInstance = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop's own ++i then
    // steps past both. With "--port 5000" at i = 1 it returns argv[2] and leaves i at 2. Call it
    // once per option, since each call consumes an argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tds-test-server: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--port") {
      config.port = std::atoi(value().c_str());
    } else if (a == "--port-file") {
      config.portFile = value();
    } else if (a == "--user") {
      config.user = value();
    } else if (a == "--password") {
      config.password = value();
    } else if (a == "--ntlm-user") {
      config.ntlmAccount = value();
    } else if (a == "--ntlm-password") {
      config.ntlmPassword = value();
    } else if (a == "--browser-port") {
      config.browserPort = std::atoi(value().c_str());
    } else if (a == "--instance") {
      // The first --instance drops the preset list and later ones add to it, so "--instance A
      // --instance B" leaves just A and B.
      if (!sawInstance) config.instances.clear();
      sawInstance = true;
      config.instances.push_back(value());
    } else if (a == "--tds-version") {
      std::string v = value();
      config.tdsVersion = tds::ParseTdsVersion(v);
      // A zero version stands for text that ParseTdsVersion does not know.
      if (!config.tdsVersion) {
        std::cerr << "tds-test-server: unknown TDS version " << v << "\n";
        return 2;
      }
    } else if (a == "--db") {
      std::string v = value();
      auto eq = v.find('=');
      // Splits at the first '=', and both sides must be non-empty: "a", "=x" and "a=" are refused,
      // while "a=b=c" gives the name "a" and the path "b=c".
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        std::cerr << "tds-test-server: --db needs NAME=PATH or NAME=:memory:\n";
        return 2;
      }
      config.databases.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (a == "--log") {
      config.logPath = value();
    } else if (a == "--encryption") {
      const std::string v = value();
      // 2 is the value for "none" and also the fallback for unknown words, so the next check
      // compares the text again to tell them apart.
      config.encryption = v == "off" ? 0 : v == "on" ? 1 : v == "required" ? 3 : 2;
      if (config.encryption == 2 && v != "none") {
        std::cerr << "tds-test-server: --encryption takes off, on, required or none\n";
        return 2;
      }
    } else if (a == "--tls-cert") {
      config.tlsCert = value();
    } else if (a == "--tls-key") {
      config.tlsKey = value();
    } else if (a == "--tls-max-version") {
      config.tlsMaxVersion = value();
    } else if (a == "--tls-stream") {
      config.tlsStream = true;
    } else if (a == "--raw") {
      config.rawScript = value();
    } else if (a == "--mars") {
      const std::string v = value();
      if (v != "on" && v != "off") {
        std::cerr << "tds-test-server: --mars takes on or off\n";
        return 2;
      }
      config.mars = v == "on";
    } else if (a == "--smp-fault") {
      config.smpFault = value();
      try {
        // Called just for the exception it throws on a bad name; the config keeps the text itself.
        tds::SmpMux::ParseFault(config.smpFault);
      } catch (const std::exception& e) {
        std::cerr << "tds-test-server: " << e.what() << "\n";
        return 2;
      }
    } else if (a == "--without-procedure") {
      config.absentProcedures.push_back(value());
    } else if (a == "--without-browse-tokens") {
      config.browseTokens = false;
    } else if (a == "--time-day-end") {
      // Set through a free function and not through the config, so it is in force before the
      // server is constructed.
      tds::SetTimeKeepsDayEnd(true);
    } else {
      std::cerr << "tds-test-server: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }

  try {
    tds::TdsTestServer server(config);
    // The pointer is set before the handlers are installed, and those before start(), so a signal
    // during startup already reaches the server.
    gServer = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a socket whose client has gone would otherwise kill the process; with the signal
    // ignored the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    server.start();
    std::cerr << "tds-test-server: listening on 127.0.0.1:" << server.port() << "\n";
    server.waitForStop();
    // Cleared while the server still exists, because it is destroyed at the end of this block and
    // a later signal must find null.
    gServer = nullptr;
  } catch (const std::exception& e) {
    std::cerr << "tds-test-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
