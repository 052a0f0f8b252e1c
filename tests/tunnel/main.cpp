// tunnel-test-server: the command-line front of the tunnel test server.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "TunnelServer.h"

namespace {

// Set by the handler and polled by the wait loop in main; volatile sig_atomic_t is a type a signal
// handler may write. The handler does nothing else, so the shutdown in stop() runs on the main
// thread.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: tunnel-test-server [options]\n"
    "  --port N            TCP port on 127.0.0.1 (default 0: an ephemeral port, printed)\n"
    "  --target-port N     the only port tunnels may reach (default: any loopback port)\n"
    "  --user U --password P   require Basic authentication\n"
    "  --tls-cert F --tls-key F  serve https with this certificate chain and key (PEM)\n"
    "  --reply sized|chunked|close  how replies carry their body (default sized)\n"
    "  --idle S            idle seconds announced to the client (default 60)\n"
    "  --fail-503 N        answer every N-th request with 503\n"
    "  --redirect N        redirect every N-th request\n"
    "  --slow MS           delay every reply\n"
    "  --error-on-write T  answer writes with ER:T\n";

}  // namespace

int main(int argc, char** argv) {
  // Ties the server to the process that launched it: SIGTERM arrives when the parent dies. If the
  // parent died before prctl() took effect no signal would come, so a changed getppid() ends the
  // process here.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;

  tunnel::TunnelConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Every option but --help takes a value, so one left without it at the end is a usage error,
    // with exit status 2 like an unknown option.
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string v = argv[++i];
    // atoi() gives 0 for text that is no number, which for --port means an ephemeral port. A
    // --reply value other than chunked or close means sized.
    if (a == "--port") config.port = std::atoi(v.c_str());
    else if (a == "--target-port") config.targetPort = std::atoi(v.c_str());
    else if (a == "--user") config.user = v;
    else if (a == "--password") config.password = v;
    else if (a == "--tls-cert") config.tlsCert = v;
    else if (a == "--tls-key") config.tlsKey = v;
    else if (a == "--reply") config.replyForm = v == "chunked" ? tunnel::ReplyForm::Chunked
                                              : v == "close"   ? tunnel::ReplyForm::CloseDelimited
                                                               : tunnel::ReplyForm::Sized;
    else if (a == "--idle") config.idleSeconds = std::atoi(v.c_str());
    else if (a == "--fail-503") config.fail503Every = std::atoi(v.c_str());
    else if (a == "--redirect") config.redirectEvery = std::atoi(v.c_str());
    else if (a == "--slow") config.slowMs = std::atoi(v.c_str());
    else if (a == "--error-on-write") config.errorOnWrite = v;
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  tunnel::TunnelServer server(config);
  server.start();
  // Printed after start(), once an ephemeral port is known; endl flushes, so a launcher reading a
  // pipe gets the line at once.
  std::cout << server.url() << std::endl;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  while (!gStop) pause();
  server.stop();
  return 0;
}
