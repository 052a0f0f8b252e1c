// HTTP proxies between the driver and the tunnel script: tinyproxy and squid on
// loopback, each with a configuration of the test's own that closes connections
// idle for a few seconds, as proxies and load balancers do.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/LocalDaemon.h"

namespace tarnell::test {

enum class TProxyKind { Tinyproxy, Squid };

inline const char* ProxyName(TProxyKind kind) { return kind == TProxyKind::Tinyproxy ? "tinyproxy" : "squid"; }

class THttpProxy {
 public:
  // A proxy that takes CONNECT to any port and closes a connection idle for `idleSeconds`.
  THttpProxy(TProxyKind kind, int idleSeconds) {
    char pattern[] = "/tmp/tarnell-proxy-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      FWhy = "no folder for the proxy";
      return;
    }
    FDir = pattern;
    chmod(FDir.c_str(), 0777);  // squid started by root works as a user of its own
    FPort = FreeLoopbackPort();
    const std::string config = FDir + "/proxy.conf";
    std::ofstream out(config);
    std::vector<std::string> argv;
    if (kind == TProxyKind::Tinyproxy) {
      // Without a ConnectPort line every port may be reached.
      out << "Port " << FPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout " << idleSeconds
          << "\nMaxClients 64\nLogLevel Info\n";
      argv = {"/usr/bin/tinyproxy", "-d", "-c", config};
    } else {
      // read_timeout closes an idle CONNECT tunnel, client_idle_pconn_timeout an idle request connection.
      out << "http_port 127.0.0.1:" << FPort << "\nhttp_access allow all\nread_timeout " << idleSeconds
          << " seconds\nclient_idle_pconn_timeout " << idleSeconds << " seconds\ncache deny all\ncache_mem 8 MB\n"
          << "pinger_enable off\naccess_log none\ncache_log " << FDir << "/cache.log\npid_filename " << FDir
          << "/squid.pid\ncoredump_dir " << FDir << "\nshutdown_lifetime 0 seconds\n";
      argv = {"/usr/sbin/squid", "-N", "-f", config};
    }
    out.close();
    FDaemon = std::make_unique<TLocalDaemon>(argv, FDir + "/proxy.log", FPort, 20000);
  }
  ~THttpProxy() {
    if (FDaemon) FDaemon->Kill();
    FDaemon.reset();
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  THttpProxy(const THttpProxy&) = delete;
  THttpProxy& operator=(const THttpProxy&) = delete;

  bool Started() const { return FDaemon && FDaemon->Started(); }
  std::string Why() const { return FDaemon ? FDaemon->Why() : FWhy; }
  int Port() const { return FPort; }

 private:
  std::string FDir, FWhy;
  int FPort = 0;
  std::unique_ptr<TLocalDaemon> FDaemon;
};

// Skips the test with the reason when the proxy cannot run here; under CI=true it fails instead.
#define PROXY_REQUIRED(proxy, kind)                                                    \
  do {                                                                                 \
    if (!(proxy).Started()) {                                                          \
      if (UnderCi()) FAIL() << ProxyName(kind) << " did not start: " << (proxy).Why(); \
      GTEST_SKIP() << ProxyName(kind) << " cannot start here: " << (proxy).Why();      \
    }                                                                                  \
  } while (0)

}  // namespace tarnell::test
