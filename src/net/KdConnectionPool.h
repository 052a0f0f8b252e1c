// Pools of HTTP client connections: one pool per distinct set of connection
// parameters, each a ring of idle connections with a limit on connections in
// use, trimmed every 30 seconds by the manager's validation thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/KdSync.h"
#include "net/KdSecureConnection.h"

namespace tarnell {

class THvConnectionPoolManager;

class THvConnectionPool {
 public:
  THvConnectionPool(THvConnectionPoolManager* manager, const THvSecureConnectionParameters& parameters);
  ~THvConnectionPool();  // closes every idle connection
  THvConnectionPool(const THvConnectionPool&) = delete;
  THvConnectionPool& operator=(const THvConnectionPool&) = delete;

  // Waits for a free slot (at most BusyWaitMs, then "Maximum connections
  // reached in pool"); an idle connection or a new, unconnected one.
  THvSecureConnection* GetConnection();
  // Answers whether the connection went back to the ring (else it was discarded).
  bool PutConnection(THvSecureConnection* connection);
  void Invalidate();
  // Closes the idle connections; those in use are closed as they come back.
  void Close();
  int TotalConnectionsCount();
  int PooledConnectionsCount();
  int TakenConnectionsCount();
  const THvSecureConnectionParameters& Parameters() const noexcept { return FConnectionParameters; }
  // One validation pass (the manager's thread runs it every 30 seconds).
  void Validate();

  // How long a taker waits for a busy pool; 30 seconds, shorter in tests.
  static void SetBusyWaitMs(uint32_t value) noexcept;

 private:
  // The oldest idle connection, null when none; with a stamp wanted it also
  // answers its return stamp and counts it as in use.
  THvSecureConnection* TakeIdle(int* stamp = nullptr);
  void StoreIdle(THvSecureConnection* connection, int stamp);
  bool IsAlive(THvSecureConnection* connection);  // the liveness check, refreshing its pool version
  bool LifetimeOver(THvSecureConnection* connection) const;
  bool IdleTooLong(THvSecureConnection* connection) const;
  void Discard(THvSecureConnection* connection);
  void ReleaseSlot();

  THvSecureConnectionParameters FConnectionParameters;
  THvConnectionPoolManager* FManager;
  std::vector<THvSecureConnection*> FPooledConnections;
  int FPooledConnectionsCount = 0;
  int FHead = 0;
  int FTail = 0;
  std::vector<int> FVersions;
  int FVersion = 0;
  int FStatistics[8] = {};
  int FDoomedConnectionsCount = 0;
  std::atomic<int> FInvalidateVersion{0};
  std::atomic<bool> FClosed{false};
  TEvent hBusy{true, true};
  std::mutex FLockPooled;
  std::mutex FLockTaken;
  std::mutex FLockVersion;
  int FTakenConnectionsCount = 0;
};

class THvConnectionPoolManager {
 public:
  // A connection for these parameters from their pool (created when new).
  static THvSecureConnection* GetConnection(const THvSecureConnectionParameters& parameters);
  // Frees every pool of the manager, if there is one.
  static void Clear();
  // Closes the pools of a connection group (Close above), e.g. when the one
  // user of the group is done and its connections must not outlive it.
  static void ClosePools(const std::string& groupName);
  static bool Exists();
  // Runs one validation of every pool now (what the thread does every 30 s).
  static void ValidateNow();
  static int PoolCount();

  THvConnectionPoolManager();
  // The process's one manager lives until the process ends.
  ~THvConnectionPoolManager() = delete;

 private:
  void ValidateAll();
  void ValidateThread();

  std::vector<std::unique_ptr<THvConnectionPool>> FPools;  // under FLockGet
  std::mutex FLockGet;
  std::mutex FLockList;
  std::thread FValidateThread;  // last: starts once the fields above exist
};

}  // namespace tarnell
