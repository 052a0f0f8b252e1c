// The common base of every ODBC handle object: its place in the handle tree,
// its registration among the live handles, and its diagnostic records.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"
#include "odbc/ODBCSQLState.h"

namespace tarnell {

// Where a record's message comes from.
enum class TRecordText : uint8_t {
  rtOwn,       // the driver's own text: after the data source's prefix, within LongestOwnRecord
  rtStandard,  // the state's own text with a detail: no data source prefix, within LongestOwnRecord
  rtServer,    // a message the server sent: after the data source's prefix, whole
};

struct TODBCError {
  SQLLEN RowNo = SQL_NO_ROW_NUMBER;         // 1-based row or parameter set, -1 when none
  int32_t ColumnNo = SQL_NO_COLUMN_NUMBER;  // 1-based column or parameter, -1 when none
  TSQLState Code = TSQLState::ssSuccess;
  WideString Msg;                           // empty for the driver's own refusals
  int32_t NativeError = 0;                  // the server's message number; 0 for the driver's own
  TRecordText Text = TRecordText::rtOwn;
};

class TODBCObject;

// The state's own text with a detail after it: an rtStandard record's message.
WideString StateTextWithDetail(TSQLState code, WideStringView detail);

// The lock a call of the application holds while it runs (recursive: an entry
// point may call another). Taking it free and releasing it uncontended is one
// atomic operation each; a thread that finds it held sleeps until it is
// released. It also knows the handle whose entry point runs under it.
//
// The lock is not fair: a thread that releases it and calls again at once
// takes it before a sleeping waiter has woken. A caller that must not wait
// behind a busy connection's run of calls (SQLEndTran on the environment)
// takes it with LockFirst: from then on the others step aside (their next
// attempt waits) until it has the lock.
class TCallLock {
 public:
  bool try_lock() noexcept {
    const pthread_t self = pthread_self();
    int expected = 0;
    if (FFirst.load(std::memory_order_relaxed) == 0 &&
        FState.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      FOwner.store(self, std::memory_order_relaxed);
      FDepth = 1;
      return true;
    }
    // Held: by this thread (a nested entry) or another.
    if (FOwner.load(std::memory_order_relaxed) != self) return false;
    ++FDepth;
    return true;
  }
  void lock() noexcept {
    if (!try_lock()) LockContended();
  }
  // lock() after a try_lock that failed.
  void LockContended() noexcept;
  // lock(), ahead of every other thread that has not got the lock yet.
  void LockFirst() noexcept;
  void unlock() noexcept {
    if (--FDepth > 0) return;
    FOwner.store(pthread_t{}, std::memory_order_relaxed);
    // A LockFirst waiting among others must wake: a woken thread that steps aside takes no turn.
    if (FState.exchange(0) == 2) {
      if (FFirst.load() != 0) FState.notify_all();
      else FState.notify_one();
    }
  }
  bool HeldByThisThread() const noexcept { return FOwner.load(std::memory_order_relaxed) == pthread_self(); }
  // A LockFirst call is waiting for the lock.
  bool FirstWaiting() const noexcept { return FFirst.load() != 0; }

  // The handle whose entry point runs now under this lock (the innermost
  // one); read and changed only by the thread that holds the lock.
  TODBCObject* Entry = nullptr;

 private:
  // Sleeps until the lock is taken (state 2 kept, so its release wakes a waiter).
  void WaitAndTake() noexcept;

  std::atomic<int> FState{0};  // 0 free, 1 held, 2 held and a thread may wait
  std::atomic<int> FFirst{0};  // LockFirst calls waiting
  std::atomic<pthread_t> FOwner{};
  int FDepth = 0;              // the owner's nested holds
};

class TODBCObject {
 public:
  TODBCObject(const TODBCObject&) = delete;
  TODBCObject& operator=(const TODBCObject&) = delete;

  // Frees the object and, first, every handle it owns (children first, each
  // the first remaining one). The only way a handle object is destroyed.
  void Destroy() noexcept;

  TODBCObject* Parent() const { return FParent; }
  // The handles this one owns. A connection's list changes only under its
  // call lock; an environment's also while other threads free their
  // connections, so walk it under LockChildren.
  size_t ChildCount() const { return FChildList.size(); }
  TODBCObject* GetChildItem(size_t index) const { return FChildList.at(index); }
  std::unique_lock<std::mutex> LockChildren() const { return std::unique_lock(FChildLock); }

  // The lock every call of the application holds while it runs: an
  // environment has its own, and a connection shares its own with every
  // handle under it (statements, descriptors), so the calls on one
  // connection's handles run one at a time. Shared, so that a call that frees
  // its handle still unlocks it.
  using TCallLockRef = std::shared_ptr<TCallLock>;
  const TCallLockRef& CallLock() const { return FCallLock; }
  // A call of the application on this handle runs now (the depth of nested
  // entries, changed under the call lock; read from any thread).
  bool InCall() const noexcept { return FCallDepth.load(std::memory_order_acquire) > 0; }
  // Destroy has begun: the handle is no longer live.
  bool Destroying() const noexcept { return FDestroying.load(std::memory_order_acquire); }

  // The handle value given to the Driver Manager.
  SQLHANDLE Handle() { return static_cast<TODBCObject*>(this); }
  // SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT or SQL_HANDLE_DESC.
  SQLSMALLINT HandleType() const { return FHandleType; }

  TSQLState MaxErrorCode() const { return FMaxErrorCode; }
  size_t ErrorCount() const { return FErrors.size(); }
  void AddError(TSQLState code, WideString msg = {});
  // The state's own text with what the application must fix after it
  // ("Invalid connection string attribute: Sever"), prefixed as the driver's
  // own refusals are; `rowNo` the row or parameter set it concerns.
  void AddErrorDetail(TSQLState code, WideStringView detail, SQLLEN rowNo = SQL_NO_ROW_NUMBER);
  // Records `code` unless it is ssSuccess.
  void CheckError(TSQLState code);
  // `text`: where `msg` comes from (TODBCError::Text).
  void InsertError(SQLLEN rowNo, int32_t columnNo, WideString msg, TSQLState code, int32_t nativeError = 0,
                   TRecordText text = TRecordText::rtOwn);
  // A record after every other, whatever its state: a failure that came
  // while the one recorded before it was handled never takes its place.
  void AppendError(WideString msg, TSQLState code, int32_t nativeError = 0, TRecordText text = TRecordText::rtOwn);
  // The highest state recorded for row (or parameter set) `rowNo`, 1-based.
  TSQLState MaxErrorCodeOfRow(SQLLEN rowNo) const;
  void ClearErrors() noexcept {
    if (FErrors.empty()) return;  // every entry point clears; most find nothing
    FErrors.clear();
    FMaxErrorCode = TSQLState::ssSuccess;
  }
  // Record `recNumber` (1-based) with its message composed for output.
  bool GetErrorInfo(SQLLEN recNumber, TODBCError& error) const;

  // "[" + DBMS name + "]" when the root of this handle's tree is an environment.
  WideString GetDbmsPrefix() const;
  // The state a failure of a call records, given the state the entry names.
  virtual TSQLState FailureState(TSQLState state) const { return state; }

 protected:
  TODBCObject(TODBCObject* owner, SQLSMALLINT handleType);
  // Runs after the children are gone (Destroy frees them before deleting).
  virtual ~TODBCObject();
  // An outermost call of the application on this handle begins (under the
  // call lock, before InCall turns true).
  virtual void BeginCall() noexcept {}

 private:
  friend class TCallScope;
  friend class TOutsideCall;

  void InsertRecord(TODBCError error);

  TODBCObject* FParent;
  SQLSMALLINT FHandleType;
  std::vector<TODBCObject*> FChildList;  // owned: freed through Destroy; changed under FChildLock
  mutable std::mutex FChildLock;
  TCallLockRef FCallLock;
  std::atomic<int> FCallDepth{0};
  std::atomic<int> FOutsideCalls{0};  // TOutsideCall holders; Destroy waits for none
  std::atomic<bool> FDestroying{false};
  std::vector<TODBCError> FErrors;       // descending TSQLState, equal states in arrival order
  TSQLState FMaxErrorCode = TSQLState::ssSuccess;
};

// The process-wide set of live handle objects (the HandleRegistry).
namespace HandleRegistry {
void Create();
void Free() noexcept;
// The registry's version: moves whenever a handle comes or goes, and is odd
// while it changes.
extern std::atomic<uint64_t> Version;
// The live handles as an open-addressed table (linear probing) that threads
// read without a lock (ODBCObject.cpp tells how).
struct TTable {
  explicit TTable(unsigned bits)
      : Shift(64 - bits), Mask((size_t(1) << bits) - 1), Store(new std::atomic<const void*>[Mask + 1]),
        Slots(Store.get()) {
    for (size_t i = 0; i <= Mask; ++i) Slots[i].store(nullptr, std::memory_order_relaxed);
  }
  size_t Size() const noexcept { return Mask + 1; }
  size_t Home(const void* handle) const noexcept {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(handle)) * 0x9E3779B97F4A7C15ull) >> Shift);
  }
  size_t Next(size_t i) const noexcept { return (i + 1) & Mask; }
  const unsigned Shift;
  const size_t Mask;
  const std::unique_ptr<std::atomic<const void*>[]> Store;
  std::atomic<const void*>* const Slots;
  TTable* Older = nullptr;
};
// The current table; none before Create and after Free.
extern std::atomic<TTable*> Table;
// The whole look-up, when the first probe in line does not answer.
bool ContainsAfterProbe(const void* handle, uint64_t* seen) noexcept;
// True when `handle` is the address of a live handle object. Never touches
// the object, and takes no lock unless a handle is added or removed meanwhile.
// `seen` receives a mark of the registry's state the answer held for.
// In line in every entry point: most handles lie in their home slot.
inline bool Contains(const void* handle, uint64_t* seen = nullptr) noexcept {
  const uint64_t version = Version.load(std::memory_order_acquire);
  const TTable* table = Table.load(std::memory_order_acquire);
  if ((version & 1) == 0 && table && handle &&
      table->Slots[table->Home(handle)].load(std::memory_order_acquire) == handle &&
      Version.load(std::memory_order_relaxed) == version) {  // after the acquiring loads
    if (seen) *seen = version;
    return true;
  }
  return ContainsAfterProbe(handle, seen);
}
// Contains for a handle found live at `seen`: no look-up while no handle has
// come or gone since.
inline bool StillContains(const void* handle, uint64_t seen) noexcept {
  return ((seen & 1) == 0 && Version.load(std::memory_order_acquire) == seen) || Contains(handle);
}
}  // namespace HandleRegistry

// One call of the application on a handle: holds the handle's call lock and
// counts the call (InCall) from construction to destruction. A handle freed
// by another thread while this one waited for the lock is not entered.
// How a call waits for a call lock that another thread holds: in turn, or
// ahead of every other waiter (TCallLock::LockFirst).
enum class TLockTurn { ltInTurn, ltFirst };

class TCallScope {
 public:
  // `isCall` false: the lock only (reading diagnostics is no call on the
  // handle). `seen`: the registry's mark when the handle was found live.
  // In line in every entry point: the frame of a call is most of a cheap call's cost.
  [[gnu::always_inline]] explicit TCallScope(TODBCObject& object, bool isCall = true, uint64_t seen = 1,
                                             TLockTurn turn = TLockTurn::ltInTurn) noexcept
      : FObject(&object), FLock(object.FCallLock.get()) {
    if (!FLock->try_lock()) {
      // A share of the lock is taken before waiting: the holder may free the
      // handle (and its lock with it) meanwhile, and the handle is not read again.
      FShare = object.FCallLock;
      if (turn == TLockTurn::ltFirst) FLock->LockFirst();
      else FLock->LockContended();
    }
    // Freed by the call that held the lock before this one.
    if (!HandleRegistry::StillContains(&object, seen)) {
      FLock->unlock();
      return;
    }
    FEntered = true;
    if (!isCall) return;
    // The call counts only once the handle is ready for it (a cancel seen
    // from now on belongs to this call). Changed under the lock only.
    const int depth = object.FCallDepth.load(std::memory_order_relaxed);
    if (depth == 0) object.BeginCall();
    object.FCallDepth.store(depth + 1, std::memory_order_release);
    FCounted = true;
  }
  [[gnu::always_inline]] ~TCallScope() {
    if (!FEntered) return;
    Uncount();
    FLock->unlock();
  }
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;
  bool Entered() const noexcept { return FEntered; }
  // The call is about to free its handle: it no longer counts, and nothing of
  // the handle is touched when the scope ends (the lock, kept by a share, is
  // still released).
  void Forget() noexcept {
    Uncount();
    if (!FShare) FShare = FObject->FCallLock;
  }

 private:
  void Uncount() noexcept {
    if (!FCounted) return;
    FObject->FCallDepth.store(FObject->FCallDepth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    FCounted = false;
  }

  TODBCObject* FObject;
  TCallLock* FLock;
  // A share of FLock, taken when the handle may be freed before the lock is
  // released: the lock outlives it.
  TODBCObject::TCallLockRef FShare;
  bool FEntered = false;
  bool FCounted = false;
};

// A call that runs beside the call lock (SQLCancel): holds a live handle of
// type `handleType` against being freed; Destroy waits until it is released.
class TOutsideCall {
 public:
  TOutsideCall(SQLHANDLE handle, SQLSMALLINT handleType) noexcept;
  ~TOutsideCall();
  TOutsideCall(const TOutsideCall&) = delete;
  TOutsideCall& operator=(const TOutsideCall&) = delete;
  // Null when the handle is not a live handle of the type.
  TODBCObject* Object() const noexcept { return FObject; }

 private:
  TODBCObject* FObject = nullptr;
};

// The handle as an object of class T (or a subclass), or null when it is not
// a live handle of that class. With clearDiagnostics its records are emptied.
// `seen` as for HandleRegistry::Contains.
// Every entry point passes here: the handle's class is told by its type code,
// not by a run-time type walk.
template <class T>
T* CheckHandle(SQLHANDLE handle, bool clearDiagnostics, uint64_t* seen = nullptr) noexcept {
  if (!HandleRegistry::Contains(handle, seen)) return nullptr;
  auto* base = static_cast<TODBCObject*>(handle);
  if (base->HandleType() != T::ObjectHandleType) return nullptr;
  T* object;
  if constexpr (std::is_same_v<T, typename T::HandleClass>)
    object = static_cast<T*>(base);
  else
    object = dynamic_cast<T*>(base);  // a subclass of the handle's class
  if (object && clearDiagnostics) object->ClearErrors();
  return object;
}

// Records `state` on the handle and answers SQL_ERROR: the common refusal of an entry point.
inline SQLRETURN Refuse(TODBCObject& object, TSQLState state) {
  object.AddError(state);
  return SQL_ERROR;
}

}  // namespace tarnell
