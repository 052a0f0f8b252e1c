// The process-wide services across fork.
//
// A child made by fork has only the thread that forked. A lock that another
// thread held at that moment stays held in the child for ever, a condition
// variable that the parent's threads waited on still counts those waiters
// (glibc: a broadcast in the child waits for them), and the service threads
// are gone. So each process-wide service of the library that keeps a lock, a
// condition variable or a thread registers its handling here: before the fork
// the forking thread takes the service's locks, so whatever they guard is
// whole in the child; the parent lets them go; the child makes new locks and
// condition variables in place of the old ones (which are abandoned, never
// destroyed nor unlocked) and forgets the parent's threads and work.
//
// The locks are taken in the order below, a lock that is held while another
// is taken first, so that the forking thread cannot wait for a thread that
// waits for it. Objects owned by the application's handles (a connection's
// locks, its threads) are not the services': a child uses handles of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace tarnell {

enum class TKdForkOrder : uint8_t {
  foModules,      // the module registry: held while a module's state is made or freed
  foPoolManager,  // the secure-connection pool manager: held while a pool closes its connections
  foTextCaches,   // the encodings and text decoders made on first use
  foCodePages,    // the single-byte code page tables
  foCertBundles,  // the parsed certificate bundles (never held while a file is read)
  foDeadlines,    // the deadline service
  foRandom,       // the shared random generator
  foHandles,      // the table of live ODBC handles
  foBlobs,        // the table of live blobs
  foClasses,      // the COM class table
  foFailureHook,  // the report hook of failing threads (the last)
};

struct TKdForkHandler {
  TKdForkOrder Order;
  void (*Prepare)() noexcept;  // takes the service's locks (the forking thread, before the fork)
  void (*Parent)() noexcept;   // lets them go
  void (*Child)() noexcept;    // starts the service anew in the child
};

// Registers a service's handling; a service registers once. Never withdrawn:
// the handlers find the service themselves, and do nothing while it does not
// exist (a service freed at a module's shutdown may start again).
void KdAtFork(const TKdForkHandler& handler);

// The usual case: a service whose state is guarded by one mutex, which
// `find()` answers (null while the service does not exist). Registering the
// same `find` again does nothing.
void KdAtForkRenewLock(TKdForkOrder order, std::mutex* (*find)() noexcept);

// This process's id, read without a system call on every use: the fork
// handling reads it anew in a child. A session remembers the process that
// opened it; in any other (a child made by fork, which holds copies of the
// parent's descriptors and memory, not its sessions) it sends nothing, shuts
// nothing down and joins no thread of the parent.
pid_t KdProcessId() noexcept;

// Whether `opener` is this process: false in a child made by fork for what
// its parent opened.
inline bool KdOpenedHere(pid_t opener) noexcept { return opener == KdProcessId(); }

// Why a session of process `opener` refuses a request here: "the connection
// was opened by process <opener>; this process, made from it by fork, may
// free it but not use it".
std::string KdInheritedSessionText(pid_t opener);

// Keeps an object that a child made by fork must not destroy (its destructor
// would join a thread of the parent, wait for one, or speak on the parent's
// session) where a leak checker finds it, for the rest of the process's life.
void KdKeepAbandoned(const void* object) noexcept;
template <class T>
void KdAbandon(std::unique_ptr<T>& object) noexcept {
  KdKeepAbandoned(object.release());
}

// A process-wide cache (parsed files, tables made on first use), made when
// the holder is and freed with it in the process that made it. A child made
// by fork leaves its copy as it is at its exit, as it leaves its parent's
// threads: freeing it node by node would copy every page it touches, which
// for a large cache takes seconds in each child. The holder's user guards
// the value with a lock of its own.
template <class T>
class TKdProcessCache {
 public:
  TKdProcessCache() : FValue(new T), FMadeBy(KdProcessId()) {}
  ~TKdProcessCache() {
    if (KdOpenedHere(FMadeBy))
      delete FValue;
    else
      KdKeepAbandoned(FValue);
  }
  TKdProcessCache(const TKdProcessCache&) = delete;
  TKdProcessCache& operator=(const TKdProcessCache&) = delete;
  T& operator*() const noexcept { return *FValue; }
  T* operator->() const noexcept { return FValue; }

 private:
  T* FValue;
  pid_t FMadeBy;
};

// A new object made in place of one a fork left unusable: the old one is
// abandoned, never destroyed (its destructor would act on a state that belongs
// to threads the child does not have).
template <class T>
void RenewAfterFork(T& object) noexcept {
  ::new (static_cast<void*>(&object)) T;
}

}  // namespace tarnell
