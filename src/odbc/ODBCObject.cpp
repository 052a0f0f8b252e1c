#include "odbc/ODBCObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "odbc/ODBCEnvironment.h"

namespace tarnell {

namespace {

// The live handles as an open-addressed table (linear probing) that threads
// read without a lock: every change happens under Lock between two steps of
// Version (odd while it changes), and a reader that sees the version move
// looks again under the lock. Slots are written with release and read with
// acquire: a reader that sees any slot a change wrote also sees the version
// made odd before it, so its second look at the version tells it to retry. Tables outgrown are kept until the registry is
// freed, since a reader may still be walking one; each is half the size of
// the next, so they never hold more than the current one.
class TLiveHandles {
  using TTable = HandleRegistry::TTable;

 public:
  // 64 slots: an application's few handles then rarely share a home slot,
  // and a handle that lies past its home pays the whole look-up on every call.
  TLiveHandles() { FTable.store(NewTable(64), std::memory_order_relaxed); }
  ~TLiveHandles() {
    for (TTable* t = FTable.exchange(nullptr, std::memory_order_relaxed); t;) {
      TTable* older = t->Older;
      delete t;
      t = older;
    }
  }

  // `seen`: the version the answer holds for (odd when it came under the lock).
  bool Contains(const void* handle, uint64_t& seen) const noexcept {
    const uint64_t version = FVersion.load(std::memory_order_acquire);
    if ((version & 1) == 0) {
      const bool found = Find(*FTable.load(std::memory_order_acquire), handle);
      seen = FVersion.load(std::memory_order_relaxed);  // after Find's acquiring loads
      if (seen == version) return found;
    }
    seen = 1;
    std::lock_guard guard(Lock);
    return Find(*FTable.load(std::memory_order_relaxed), handle);
  }
  // The three below run under Lock.
  bool ContainsLocked(const void* handle) const noexcept {
    return Find(*FTable.load(std::memory_order_relaxed), handle);
  }
  void Insert(const void* handle) {
    TTable* table = FTable.load(std::memory_order_relaxed);
    if ((FCount + 1) * 2 > table->Size()) {
      TTable* bigger = NewTable(table->Size() * 2);  // may throw: nothing changed yet
      bigger->Older = table;
      for (size_t i = 0; i < table->Size(); ++i)
        if (const void* item = table->Slots[i].load(std::memory_order_relaxed)) Place(*bigger, item);
      // Readers of the old table still find what it held; the new one is whole before it shows.
      FTable.store(bigger, std::memory_order_release);
      table = bigger;
    }
    const Changing change(FVersion);
    Place(*table, handle);
    ++FCount;
  }
  void Remove(const void* handle) noexcept {
    TTable& table = *FTable.load(std::memory_order_relaxed);
    size_t hole = table.Home(handle);
    while (table.Slots[hole].load(std::memory_order_relaxed) != handle) {
      if (!table.Slots[hole].load(std::memory_order_relaxed)) return;
      hole = table.Next(hole);
    }
    const Changing change(FVersion);
    // Back-shift deletion: the entries after the hole that may move into it do.
    for (size_t i = table.Next(hole);; i = table.Next(i)) {
      const void* item = table.Slots[i].load(std::memory_order_relaxed);
      if (!item) break;
      const size_t home = table.Home(item);
      // `item` may fill the hole when its home is not between the hole and it (cyclically).
      if ((i > hole && (home <= hole || home > i)) || (i < hole && home <= hole && home > i)) {
        table.Slots[hole].store(item, std::memory_order_release);
        hole = i;
      }
    }
    table.Slots[hole].store(nullptr, std::memory_order_release);
    --FCount;
  }

  mutable std::mutex Lock;

 private:
  // Marks a change for the readers: the version is odd while it lasts.
  struct Changing {
    explicit Changing(std::atomic<uint64_t>& version) : V(version) {
      V.store(V.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    ~Changing() { V.store(V.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    std::atomic<uint64_t>& V;
  };

  static TTable* NewTable(size_t size) {
    unsigned bits = 0;
    while ((size_t(1) << bits) < size) ++bits;
    return new TTable(bits);
  }
  static void Place(TTable& table, const void* handle) noexcept {
    size_t i = table.Home(handle);
    while (table.Slots[i].load(std::memory_order_relaxed)) i = table.Next(i);
    table.Slots[i].store(handle, std::memory_order_release);
  }
  // Bounded by the table's size: a reader racing a change may see it full.
  static bool Find(const TTable& table, const void* handle) noexcept {
    size_t i = table.Home(handle);
    for (size_t n = table.Size(); n > 0; --n, i = table.Next(i)) {
      const void* item = table.Slots[i].load(std::memory_order_acquire);
      if (item == handle) return true;
      if (!item) return false;
    }
    return false;
  }

  std::atomic<TTable*>& FTable = HandleRegistry::Table;
  std::atomic<uint64_t>& FVersion = HandleRegistry::Version;
  size_t FCount = 0;  // live handles, under Lock
};

// Created by the module start-up before any export can run; a plain pointer so
// nothing here needs a constructor at load time.
TLiveHandles* LiveHandles = nullptr;

void RegisterHandle(const void* handle) {
  if (!LiveHandles) throw Exception("The ODBC module is not started");
  std::lock_guard guard(LiveHandles->Lock);
  LiveHandles->Insert(handle);
}

void UnregisterHandle(const void* handle) noexcept {
  if (!LiveHandles) return;
  std::lock_guard guard(LiveHandles->Lock);
  LiveHandles->Remove(handle);
}

constexpr WideStringView ErrorPrefix = u"[Norvane][ODBC]";

// A record of the driver's own within LongestOwnRecord bytes: one longer (a
// text that names things without shortening them) loses its middle, as its
// start tells what failed and its end the cause and the way on.
WideString WithinOwnRecord(WideString record) {
  const std::string text = Utf16ToUtf8(record);
  if (text.size() <= LongestOwnRecord) return record;
  constexpr std::string_view kCut = " ... ";
  const auto atCharacter = [&](size_t at) {
    while (at < text.size() && (uint8_t(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  const size_t room = LongestOwnRecord - kCut.size();
  // The head ends before a character's first byte; the tail starts at one.
  size_t head = room - room / 3;
  while (head > 0 && (uint8_t(text[head]) & 0xC0) == 0x80) --head;
  const size_t tail = atCharacter(text.size() - (room - head));
  return Utf8ToUtf16(text.substr(0, head) + std::string(kCut) + text.substr(tail));
}

}  // namespace

namespace HandleRegistry {

std::atomic<uint64_t> Version{0};
std::atomic<TTable*> Table{nullptr};

void Create() {
  if (!LiveHandles) LiveHandles = new TLiveHandles;
  KdAtForkRenewLock(TKdForkOrder::foHandles,
                    []() noexcept { return LiveHandles ? &LiveHandles->Lock : nullptr; });
}

void Free() noexcept {
  // Handles still alive are not freed: the application may yet hold them.
  delete LiveHandles;
  LiveHandles = nullptr;
}

bool ContainsAfterProbe(const void* handle, uint64_t* seen) noexcept {
  uint64_t version;
  const bool found = LiveHandles && handle && LiveHandles->Contains(handle, version);
  if (seen) *seen = found ? version : 1;
  return found;
}

}  // namespace HandleRegistry

// ---- TCallLock ----

void TCallLock::WaitAndTake() noexcept {
  // 2 says a thread may sleep: the holder's unlock then wakes one. The
  // exchanges are sequentially consistent with unlock's and with FFirst's
  // changes, so an unlock that finds 2 also finds a LockFirst counted before it.
  while (FState.exchange(2) != 0) FState.wait(2, std::memory_order_relaxed);
  FOwner.store(pthread_self(), std::memory_order_relaxed);
  FDepth = 1;
}

void TCallLock::LockContended() noexcept {
  for (;;) {
    // A LockFirst caller goes first: the lock is left to it until it has it.
    for (int first; (first = FFirst.load()) != 0;) FFirst.wait(first);
    if (FState.exchange(2) == 0) break;
    FState.wait(2, std::memory_order_relaxed);
  }
  FOwner.store(pthread_self(), std::memory_order_relaxed);
  FDepth = 1;
}

void TCallLock::LockFirst() noexcept {
  if (HeldByThisThread()) {
    ++FDepth;
    return;
  }
  FFirst.fetch_add(1);
  WaitAndTake();
  FFirst.fetch_sub(1);
  FFirst.notify_all();
}

TODBCObject::TODBCObject(TODBCObject* owner, SQLSMALLINT handleType)
    : FParent(owner),
      FHandleType(handleType),
      FCallLock(owner && handleType != SQL_HANDLE_DBC ? owner->FCallLock : std::make_shared<TCallLock>()) {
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

// ---- TOutsideCall ----

TOutsideCall::TOutsideCall(SQLHANDLE handle, SQLSMALLINT handleType) noexcept {
  if (!LiveHandles || !handle) return;
  // Counted under the registry's lock: Destroy takes the handle out under
  // the same lock first, and then waits for the count.
  std::lock_guard guard(LiveHandles->Lock);
  if (!LiveHandles->ContainsLocked(handle)) return;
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

WideString StateTextWithDetail(TSQLState code, WideStringView detail) {
  return W(SQLStateInfo(code).Text) + u": " + WideString(detail);
}

void TODBCObject::AddErrorDetail(TSQLState code, WideStringView detail, SQLLEN rowNo) {
  InsertRecord(TODBCError{rowNo, SQL_NO_COLUMN_NUMBER, code, StateTextWithDetail(code, detail), 0,
                          TRecordText::rtStandard});
}

void TODBCObject::CheckError(TSQLState code) {
  if (code != TSQLState::ssSuccess) AddError(code);
}

void TODBCObject::InsertError(SQLLEN rowNo, int32_t columnNo, WideString msg, TSQLState code, int32_t nativeError,
                              TRecordText text) {
  InsertRecord(TODBCError{rowNo, columnNo, code, std::move(msg), nativeError, text});
}

void TODBCObject::InsertRecord(TODBCError error) {
  // Before the first record of a lower state: errors ahead of warnings, and
  // records of one state in the order they came.
  const TSQLState code = error.Code;
  auto at = std::find_if(FErrors.begin(), FErrors.end(), [code](const TODBCError& e) { return e.Code < code; });
  FErrors.insert(at, std::move(error));
  if (code > FMaxErrorCode) FMaxErrorCode = code;
}

void TODBCObject::AppendError(WideString msg, TSQLState code, int32_t nativeError, TRecordText text) {
  FErrors.push_back(TODBCError{SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, code, std::move(msg), nativeError, text});
  if (code > FMaxErrorCode) FMaxErrorCode = code;
}

TSQLState TODBCObject::MaxErrorCodeOfRow(SQLLEN rowNo) const {
  // The records run from the highest state down: the row's first is its highest.
  for (const TODBCError& e : FErrors)
    if (e.RowNo == rowNo) return e.Code;
  return TSQLState::ssSuccess;
}

bool TODBCObject::GetErrorInfo(SQLLEN recNumber, TODBCError& error) const {
  if (recNumber < 1 || static_cast<size_t>(recNumber) > FErrors.size()) {
    error = TODBCError{};
    return false;
  }
  error = FErrors[recNumber - 1];
  if (error.Text == TRecordText::rtStandard)
    error.Msg = WideString(ErrorPrefix) + error.Msg;
  else if (!error.Msg.empty())
    error.Msg = WideString(ErrorPrefix) + GetDbmsPrefix() + error.Msg;
  else
    error.Msg = WideString(ErrorPrefix) + W(SQLStateInfo(error.Code).Text);
  // The server's messages reach the application whole.
  if (error.Text != TRecordText::rtServer) error.Msg = WithinOwnRecord(std::move(error.Msg));
  return true;
}

WideString TODBCObject::GetDbmsPrefix() const {
  const TODBCObject* root = this;
  while (root->Parent()) root = root->Parent();
  auto* env = dynamic_cast<const TODBCEnvironment*>(root);
  return env ? u"[" + env->DbmsName() + u"]" : WideString();
}

}  // namespace tarnell
