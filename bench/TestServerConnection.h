// What the record-set benchmarks share: a connection to the in-process test
// server and the process's peak resident size.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

#include "TdsTestServer.h"
#include "core/KdProps.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell::bench {

// Connects to `server` as TARNELL_TEST_USER/TARNELL_TEST_PASSWORD (the test
// server's own login when unset), with the largest packets.
inline void ConnectToTestServer(TMSSQLConnection& connection, const tds::TdsTestServer& server) {
  const char* user = std::getenv("TARNELL_TEST_USER");
  const char* password = std::getenv("TARNELL_TEST_PASSWORD");
  connection.SetProp(propProvider, int32_t(TMSProvider::prDirect));
  connection.SetProp(propServer, WideString(u"127.0.0.1"));
  connection.SetProp(propPort, int32_t(server.port()));
  connection.SetProp(propUsername, Utf8ToUtf16(user && *user ? user : "tarnell"));
  connection.SetProp(propPassword, Utf8ToUtf16(password && *password ? password : "Tarnell-Test-1"));
  connection.SetProp(propPacketSize, int32_t{32767});
  connection.Connect(u"");
}

// Peak resident set size of the process in MB.
inline double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

}  // namespace tarnell::bench
