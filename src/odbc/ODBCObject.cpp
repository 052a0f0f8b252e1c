#include "odbc/ODBCObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/KdExceptions.h"
#include "odbc/ODBCEnvironment.h"

namespace tarnell {

namespace {

struct TLiveHandles {
  std::mutex Lock;
  std::unordered_set<const void*> Items;
};

// Created by the module start-up before any export can run; a plain pointer so
// nothing here needs a constructor at load time.
TLiveHandles* LiveHandles = nullptr;

// Counts handles taken out of the registry (and registries freed). A handle a
// thread found live stays live while the count is unchanged, so the calls that
// follow on the same handle (a fetch loop, SQLGetData per cell) skip the lock.
std::atomic<uint64_t> Removals{0};
thread_local const void* LastFound = nullptr;
thread_local uint64_t LastFoundAt = 0;

void RegisterHandle(const void* handle) {
  if (!LiveHandles) throw Exception("The ODBC module is not started");
  std::lock_guard guard(LiveHandles->Lock);
  LiveHandles->Items.insert(handle);
}

void UnregisterHandle(const void* handle) noexcept {
  if (!LiveHandles) return;
  std::lock_guard guard(LiveHandles->Lock);
  LiveHandles->Items.erase(handle);
  Removals.fetch_add(1, std::memory_order_release);
}

constexpr WideStringView ErrorPrefix = u"[Norvane][ODBC]";

}  // namespace

namespace HandleRegistry {

void Create() {
  if (!LiveHandles) LiveHandles = new TLiveHandles;
}

void Free() noexcept {
  // Handles still alive are not freed: the application may yet hold them.
  delete LiveHandles;
  LiveHandles = nullptr;
  Removals.fetch_add(1, std::memory_order_release);
}

bool Contains(const void* handle) noexcept {
  if (!LiveHandles || !handle) return false;
  if (handle == LastFound && Removals.load(std::memory_order_acquire) == LastFoundAt) return true;
  std::lock_guard guard(LiveHandles->Lock);
  if (LiveHandles->Items.count(handle) == 0) return false;
  LastFound = handle;
  LastFoundAt = Removals.load(std::memory_order_relaxed);  // changes only under the lock
  return true;
}

}  // namespace HandleRegistry

TODBCObject::TODBCObject(TODBCObject* owner, SQLSMALLINT handleType)
    : FParent(owner),
      FHandleType(handleType),
      FCallLock(owner && handleType != SQL_HANDLE_DBC ? owner->FCallLock
                                                       : std::make_shared<std::recursive_mutex>()) {
  RegisterHandle(Handle());
  if (owner) {
    try {
      std::lock_guard guard(owner->FChildLock);
      owner->FChildList.push_back(this);
    } catch (...) {
      UnregisterHandle(Handle());
      throw;
    }
  }
}

TODBCObject::~TODBCObject() = default;

void TODBCObject::Destroy() noexcept {
  FDestroying.store(true, std::memory_order_release);
  UnregisterHandle(Handle());
  // No new outside call can find the handle now; those running end soon
  // (they see Destroying).
  while (FOutsideCalls.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (FParent) {
    std::lock_guard guard(FParent->FChildLock);
    auto& siblings = FParent->FChildList;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    FParent = nullptr;
  }
  // Each child takes itself out of this list as it goes.
  for (;;) {
    TODBCObject* child;
    {
      std::lock_guard guard(FChildLock);
      if (FChildList.empty()) break;
      child = FChildList.front();
    }
    child->Destroy();
  }
  delete this;
}

// ---- TCallScope ----

TCallScope::TCallScope(TODBCObject& object, bool isCall) noexcept : FObject(&object), FLock(object.FCallLock) {
  try {
    FLock->lock();
  } catch (...) {
    return;  // the system refused the lock: the call is not entered
  }
  // Freed by the call that held the lock before this one.
  if (!HandleRegistry::Contains(&object)) {
    FLock->unlock();
    return;
  }
  FEntered = true;
  if (!isCall) return;
  // The call counts only once the handle is ready for it (a cancel seen
  // from now on belongs to this call).
  if (object.FCallDepth.load(std::memory_order_relaxed) == 0) object.BeginCall();
  object.FCallDepth.fetch_add(1, std::memory_order_release);
  FCounted = true;
}

TCallScope::~TCallScope() {
  if (!FEntered) return;
  Forget();
  FLock->unlock();
}

void TCallScope::Forget() noexcept {
  if (FCounted) FObject->FCallDepth.fetch_sub(1, std::memory_order_release);
  FCounted = false;
}

// ---- TOutsideCall ----

TOutsideCall::TOutsideCall(SQLHANDLE handle, SQLSMALLINT handleType) noexcept {
  if (!LiveHandles || !handle) return;
  // Counted under the registry's lock: Destroy takes the handle out under
  // the same lock first, and then waits for the count.
  std::lock_guard guard(LiveHandles->Lock);
  if (LiveHandles->Items.count(handle) == 0) return;
  auto* object = static_cast<TODBCObject*>(handle);
  if (object->HandleType() != handleType) return;
  object->FOutsideCalls.fetch_add(1, std::memory_order_acq_rel);
  FObject = object;
}

TOutsideCall::~TOutsideCall() {
  if (FObject) FObject->FOutsideCalls.fetch_sub(1, std::memory_order_acq_rel);
}

void TODBCObject::AddError(TSQLState code, WideString msg) {
  InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, std::move(msg), code);
}

void TODBCObject::CheckError(TSQLState code) {
  if (code != TSQLState::ssSuccess) AddError(code);
}

void TODBCObject::InsertError(SQLLEN rowNo, int32_t columnNo, WideString msg, TSQLState code, int32_t nativeError) {
  // Before the first record of a lower state: errors ahead of warnings, and
  // records of one state in the order they came.
  auto at = std::find_if(FErrors.begin(), FErrors.end(),
                         [code](const TODBCError& e) { return e.Code < code; });
  FErrors.insert(at, TODBCError{rowNo, columnNo, code, std::move(msg), nativeError});
  if (code > FMaxErrorCode) FMaxErrorCode = code;
}

TSQLState TODBCObject::MaxErrorCodeOfRow(SQLLEN rowNo) const {
  // The records run from the highest state down: the row's first is its highest.
  for (const TODBCError& e : FErrors)
    if (e.RowNo == rowNo) return e.Code;
  return TSQLState::ssSuccess;
}

void TODBCObject::ClearErrors() noexcept {
  FErrors.clear();
  FMaxErrorCode = TSQLState::ssSuccess;
}

bool TODBCObject::GetErrorInfo(SQLLEN recNumber, TODBCError& error) const {
  if (recNumber < 1 || static_cast<size_t>(recNumber) > FErrors.size()) {
    error = TODBCError{};
    return false;
  }
  error = FErrors[recNumber - 1];
  if (!error.Msg.empty())
    error.Msg = WideString(ErrorPrefix) + GetDbmsPrefix() + error.Msg;
  else
    error.Msg = WideString(ErrorPrefix) + W(SQLStateInfo(error.Code).Text);
  return true;
}

WideString TODBCObject::GetDbmsPrefix() const {
  const TODBCObject* root = this;
  while (root->Parent()) root = root->Parent();
  auto* env = dynamic_cast<const TODBCEnvironment*>(root);
  return env ? u"[" + env->DbmsName() + u"]" : WideString();
}

}  // namespace tarnell
