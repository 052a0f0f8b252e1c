// tds-tls-relay: the command-line front of the TLS-terminating relay, for trying
// other clients (isql, pyodbc, FreeTDS's tsql) through it by hand.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "TlsRelay.h"

namespace {

// sig_atomic_t is the type a signal handler may portably write, and volatile makes the loop in
// main read it again after each wakeup.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: tds-tls-relay --target-port N --tls-cert F --tls-key F [options]\n"
    "  --target-port N     the TDS server on 127.0.0.1\n"
    "  --tls-cert F --tls-key F  the relay's certificate chain and key (PEM)\n"
    "  --cut fixed|primes|half   records of --size bytes, of prime sizes, or ending in the\n"
    "                      middle of each packet (default fixed)\n"
    "  --size N            bytes a record for --cut fixed (default 16384)\n"
    "  --version 1.0|1.1|1.2     that TLS version alone (default: up to 1.2)\n"
    "  --ciphers LIST      an OpenSSL cipher list\n"
    "  --split-flight yes  the first handshake flight as two PRELOGIN messages, the first\n"
    "                      holding the ServerHello's record\n"
    "The relay's port is printed.\n";

}  // namespace

int main(int argc, char** argv) {
  // The parent is noted before the death signal is armed: a parent that dies before the prctl call
  // would trigger no signal. The changed getppid result then shows it, and the process exits with
  // 1 and is not left running on its own.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;

  relay::RelayConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so a last argument with nothing after it prints the usage to
    // stderr and exits with 2; --help is the exception and exits with 0.
    if (a == "--help" || i + 1 >= argc) {
      (a == "--help" ? std::cout : std::cerr) << kUsage;
      return a == "--help" ? 0 : 2;
    }
    const std::string v = argv[++i];
    if (a == "--target-port") config.targetPort = std::atoi(v.c_str());
    else if (a == "--tls-cert") config.tlsCert = v;
    else if (a == "--tls-key") config.tlsKey = v;
    else if (a == "--cut") config.cut = v == "primes" ? relay::Cut::Primes
                                      : v == "half"   ? relay::Cut::HalfPacket
                                                      : relay::Cut::Fixed;
    else if (a == "--size") config.size = std::atoi(v.c_str());
    else if (a == "--version") config.version = v;
    else if (a == "--ciphers") config.ciphers = v;
    else if (a == "--split-flight") config.splitFlight = v == "yes";
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  relay::TlsRelay relay(config);
  relay.start();
  // The port is known only after start. std::endl flushes it, so a program reading through a pipe
  // gets it while this process goes on to wait.
  std::cout << relay.port() << std::endl;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  while (!gStop) pause();
  relay.stop();
  return 0;
}
