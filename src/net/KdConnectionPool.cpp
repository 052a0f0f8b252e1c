#include "net/KdConnectionPool.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/KdCleanThread.h"
#include "core/KdDateUtils.h"
#include "core/KdFork.h"

namespace tarnell {

namespace {

constexpr uint32_t ValidateIntervalMs = 30000;
std::atomic<uint32_t> BusyWaitMs{30000};

std::mutex ManagerLock;  // guards the manager's creation
// Made on first need and never freed: its thread, pools and idle connections
// stay as they are when the process exits, where a tunnel's keep-alive thread
// may still take a connection from its pool (docs/architecture.md, "Exit").
THvConnectionPoolManager* Manager = nullptr;
std::atomic<bool> ManagerExists{false};

// A child made by fork has none of the manager's thread, and the idle
// connections are the parent's (a close sent from the child would end the
// parent's session): the child abandons the manager, never freeing it, and
// makes its own on first need.
void ForgetManagerInChild() noexcept {
  KdKeepAbandoned(Manager);
  Manager = nullptr;
  ManagerExists = false;
  RenewAfterFork(ManagerLock);
}

void WatchForks() {
  static const bool watching = [] {
    KdAtFork({TKdForkOrder::foPoolManager, []() noexcept { ManagerLock.lock(); },
              []() noexcept { ManagerLock.unlock(); }, &ForgetManagerInChild});
    return true;
  }();
  static_cast<void>(watching);
}

}  // namespace

// ---- THvConnectionPool ----

void THvConnectionPool::SetBusyWaitMs(uint32_t value) noexcept { BusyWaitMs = value; }

THvConnectionPool::THvConnectionPool(THvConnectionPoolManager* manager, const THvSecureConnectionParameters& parameters)
    : FConnectionParameters(parameters),
      FManager(manager),
      FPooledConnections(static_cast<size_t>(std::max(parameters.MaxPoolSize, 1)), nullptr),
      FVersions(FPooledConnections.size(), 0) {}

THvConnectionPool::~THvConnectionPool() {
  while (THvSecureConnection* connection = TakeIdle()) {
    try {
      connection->Disconnect();
      connection->Release();
    } catch (...) {
    }
  }
}

int THvConnectionPool::PooledConnectionsCount() {
  std::lock_guard guard(FLockPooled);
  return FPooledConnectionsCount;
}

int THvConnectionPool::TakenConnectionsCount() {
  std::lock_guard guard(FLockTaken);
  return FTakenConnectionsCount;
}

int THvConnectionPool::TotalConnectionsCount() {
  std::lock_guard pooled(FLockPooled);
  std::lock_guard taken(FLockTaken);
  return FPooledConnectionsCount + FTakenConnectionsCount;
}

void THvConnectionPool::Invalidate() { ++FInvalidateVersion; }

void THvConnectionPool::Close() {
  FClosed = true;
  while (THvSecureConnection* connection = TakeIdle()) Discard(connection);
}

THvSecureConnection* THvConnectionPool::TakeIdle(int* stamp) {
  std::lock_guard guard(FLockPooled);
  if (FPooledConnectionsCount == 0) return nullptr;
  const auto head = static_cast<size_t>(FHead);
  THvSecureConnection* connection = std::exchange(FPooledConnections[head], nullptr);
  if (stamp != nullptr) {
    *stamp = FVersions[head];
    std::lock_guard taken(FLockTaken);  // the validation walk counts it as in use
    ++FTakenConnectionsCount;
  }
  FHead = (FHead + 1) % static_cast<int>(FPooledConnections.size());
  --FPooledConnectionsCount;
  return connection;
}

void THvConnectionPool::StoreIdle(THvSecureConnection* connection, int stamp) {
  std::lock_guard guard(FLockPooled);
  FPooledConnections[static_cast<size_t>(FTail)] = connection;
  FVersions[static_cast<size_t>(FTail)] = stamp;
  FTail = (FTail + 1) % static_cast<int>(FPooledConnections.size());
  ++FPooledConnectionsCount;
}

bool THvConnectionPool::IsAlive(THvSecureConnection* connection) {
  connection->FPoolVersion = FInvalidateVersion;
  // An idle HTTP connection has nothing to read: readable means the server
  // closed it (or sent what nobody asked for). A TLS connection's look reads
  // what came itself, so a close it finds leaves the connection closed.
  return connection->CheckIsConnected() && !connection->WaitForData(0) && connection->CheckIsConnected();
}

bool THvConnectionPool::LifetimeOver(THvSecureConnection* connection) const {
  return FConnectionParameters.ConnectionLifeTime > 0 &&
         GetTickCount() - connection->FConnectionTime > static_cast<uint32_t>(FConnectionParameters.ConnectionLifeTime);
}

bool THvConnectionPool::IdleTooLong(THvSecureConnection* connection) const {
  return FConnectionParameters.MaxIdleTime > 0 &&
         connection->IdleTime() > static_cast<uint32_t>(FConnectionParameters.MaxIdleTime);
}

void THvConnectionPool::ReleaseSlot() {
  {
    std::lock_guard guard(FLockTaken);
    --FTakenConnectionsCount;
  }
  hBusy.SetEvent();
}

void THvConnectionPool::Discard(THvSecureConnection* connection) {
  try {
    connection->Disconnect();
    connection->Release();
  } catch (...) {
  }
}

THvSecureConnection* THvConnectionPool::GetConnection() {
  if (hBusy.WaitFor(BusyWaitMs) == TWaitResult::wrTimeout) throw Exception("Maximum connections reached in pool");
  {
    std::lock_guard guard(FLockTaken);
    if (FTakenConnectionsCount >= FConnectionParameters.MaxPoolSize)
      throw Exception("Maximum connections reached in pool");
    if (++FTakenConnectionsCount == FConnectionParameters.MaxPoolSize) hBusy.ResetEvent();
  }
  THvSecureConnection* connection = nullptr;
  while ((connection = TakeIdle()) != nullptr) {
    // One a former holder disconnected while it idled is no longer usable, nor
    // one idle for longer than the bound, which its peer may be closing now.
    if (connection->CheckIsConnected() && !IdleTooLong(connection) &&
        (connection->FPoolVersion >= FInvalidateVersion || IsAlive(connection)))
      break;
    Discard(connection);
  }
  if (connection == nullptr) {
    try {
      connection = new THvSecureConnection();
      connection->CreateVio(FConnectionParameters);
    } catch (...) {
      if (connection != nullptr) connection->Release();
      ReleaseSlot();
      throw;
    }
  }
  connection->FPool = this;
  connection->FPoolVersion = FInvalidateVersion;
  return connection;
}

bool THvConnectionPool::PutConnection(THvSecureConnection* connection) {
  KD_ASSERT(connection != nullptr && connection->FPool == this, "The connection does not belong to this pool");
  connection->FPool = nullptr;
  // A connection with unread bytes would hand them to the next request.
  const bool usable = !FClosed && !LifetimeOver(connection) && connection->CheckIsConnected() &&
                      connection->Buffered() == 0 &&
                      (connection->FPoolVersion >= FInvalidateVersion || IsAlive(connection));
  if (!usable) {
    Discard(connection);
    ReleaseSlot();
    return false;
  }
  int stamp;
  {
    std::lock_guard guard(FLockVersion);
    stamp = ++FVersion;
  }
  StoreIdle(connection, stamp);
  ReleaseSlot();
  return true;
}

void THvConnectionPool::Validate() {
  const int last = FStatistics[0];
  const int oldest = FStatistics[7];
  std::copy_backward(FStatistics, FStatistics + 7, FStatistics + 8);
  {
    std::lock_guard guard(FLockVersion);
    FStatistics[0] = FVersion;
  }
  const int toClose = (FDoomedConnectionsCount + 6) / 8;
  FDoomedConnectionsCount = PooledConnectionsCount() - FConnectionParameters.MinPoolSize - toClose;

  int closed = 0;
  for (int walk = PooledConnectionsCount(); walk > 0; --walk) {
    int stamp;
    THvSecureConnection* connection = TakeIdle(&stamp);
    if (connection == nullptr) break;
    const bool keep = stamp > oldest && !LifetimeOver(connection) && !IdleTooLong(connection) &&
                      ((stamp > last && connection->FPoolVersion >= FInvalidateVersion) || IsAlive(connection));
    if (keep) {
      StoreIdle(connection, stamp);
    } else {
      Discard(connection);
      ++closed;
    }
    ReleaseSlot();
  }
  for (; closed < toClose; ++closed) {
    THvSecureConnection* connection = TakeIdle();
    if (connection == nullptr) break;
    Discard(connection);
  }
}

// ---- THvConnectionPoolManager ----

THvConnectionPoolManager::THvConnectionPoolManager() : FValidateThread(StartCleanThread([this] { ValidateThread(); })) {}

bool THvConnectionPoolManager::Exists() { return ManagerExists; }

THvSecureConnection* THvConnectionPoolManager::GetConnection(const THvSecureConnectionParameters& parameters) {
  THvConnectionPoolManager* manager;
  WatchForks();
  {
    std::lock_guard guard(ManagerLock);
    if (!Manager) {
      Manager = new THvConnectionPoolManager;
      ManagerExists = true;
    }
    manager = Manager;
  }
  std::lock_guard guard(manager->FLockGet);
  for (auto& pool : manager->FPools)
    if (pool->Parameters().Equals(&parameters)) return pool->GetConnection();
  manager->FPools.push_back(std::make_unique<THvConnectionPool>(manager, parameters));
  return manager->FPools.back()->GetConnection();
}

void THvConnectionPoolManager::Clear() {
  std::lock_guard guard(ManagerLock);
  if (!Manager) return;
  std::lock_guard list(Manager->FLockList);
  std::lock_guard get(Manager->FLockGet);
  Manager->FPools.clear();
}

void THvConnectionPoolManager::ClosePools(const std::string& groupName) {
  std::lock_guard guard(ManagerLock);
  if (!Manager) return;
  std::lock_guard get(Manager->FLockGet);
  for (auto& pool : Manager->FPools)
    if (pool->Parameters().ConnectionGroupName == groupName) pool->Close();
}

int THvConnectionPoolManager::PoolCount() {
  std::lock_guard guard(ManagerLock);
  if (!Manager) return 0;
  std::lock_guard get(Manager->FLockGet);
  return static_cast<int>(Manager->FPools.size());
}

void THvConnectionPoolManager::ValidateNow() {
  std::lock_guard guard(ManagerLock);
  if (Manager) Manager->ValidateAll();
}

void THvConnectionPoolManager::ValidateAll() {
  std::lock_guard list(FLockList);
  // The walk works on a copy: GetConnection may add pools meanwhile, and only
  // this walk removes them.
  std::vector<THvConnectionPool*> pools;
  {
    std::lock_guard get(FLockGet);
    for (auto& pool : FPools) pools.push_back(pool.get());
  }
  for (auto it = pools.rbegin(); it != pools.rend(); ++it) {
    (*it)->Validate();
    std::lock_guard get(FLockGet);
    if ((*it)->TotalConnectionsCount() == 0)
      std::erase_if(FPools, [pool = *it](const std::unique_ptr<THvConnectionPool>& p) { return p.get() == pool; });
  }
}

void THvConnectionPoolManager::ValidateThread() {
  try {
    uint32_t took = 0;
    for (;;) {
      if (took < ValidateIntervalMs) std::this_thread::sleep_for(std::chrono::milliseconds(ValidateIntervalMs - took));
      const uint32_t start = GetTickCount();
      ValidateAll();
      took = GetTickCount() - start;
    }
  } catch (...) {
    // A failed validation ends the thread; the pools are no longer trimmed.
  }
}

}  // namespace tarnell
