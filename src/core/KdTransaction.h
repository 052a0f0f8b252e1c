// The abstract transaction over one or more connections: the connections it
// spans, its isolation level and read-only flag, and whether it is open.
// A dialect implements start, commit and rollback (and savepoints where its
// server has them); the base refuses them.
//
// Every connection creates one transaction of its connection class's
// transaction class and registers itself in it (its internal transaction).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"

namespace tarnell {

class TKdConnection;

// Carried by property code 22 as its ordinal.
enum class TKdIsolationLevel : uint8_t {
  ilReadCommitted = 0,
  ilReadUnCommitted = 1,
  ilRepeatableRead = 2,
  ilIsolated = 3,
  ilSnapshot = 4,
  ilCustom = 5,
};

// The ordinal of property code 22 as a level; an ordinal outside 0..5
// raises EConvertError naming the value.
TKdIsolationLevel IsolationLevelFromVariant(const Variant& value);

// Error hook of a transaction: may clear `fail` to abandon the operation silently.
using TKdErrorProc = std::function<void(const Exception& e, bool& fail)>;

// The connections a transaction spans, in order of addition (not owned).
using TKdConnections = std::vector<TKdConnection*>;

class TKdTransaction {
 public:
  TKdTransaction() = default;
  virtual ~TKdTransaction() = default;
  TKdTransaction(const TKdTransaction&) = delete;
  TKdTransaction& operator=(const TKdTransaction&) = delete;

  // False when the connection is already in the list.
  virtual bool AddConnection(TKdConnection* connection);
  // False when it is not in the list; otherwise drops its first occurrence.
  virtual bool RemoveConnection(TKdConnection* connection);

  // Codes 22 (isolation level) and 23 (read-only); every other code fails
  // the root assertion.
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  virtual bool GetInTransaction() { return FActive; }
  // Subclasses may ask the server; here the flag.
  virtual bool DetectInTransaction(bool canActivate) { return GetInTransaction(); }
  // Takes over the active flag of a transaction whose server connection
  // was taken over; an active source makes this one not native.
  virtual void AssignConnect(TKdTransaction* source);

  // Every dialect implements these; the base fails "Must be overrided".
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();

  virtual int64_t GetMultiTransactionID() { return 0; }
  // Optional; the base raises "Operation is not supported by the database".
  virtual void CommitRetaining();
  virtual void RollbackRetaining();
  virtual void Savepoint(const WideString& name);
  virtual void ReleaseSavepoint(const WideString& name);
  virtual void RollbackToSavepoint(const WideString& name);

  // Forces the inactive state without talking to the server.
  virtual void Reset() { FActive = false; }
  virtual bool CanRestoreAfterFailover() { return false; }

  // "Can't perform operation on active transaction" when in a transaction.
  void CheckInactive();
  // "Can't perform operation on inactive transaction" when not.
  void CheckActive();

  const TKdConnections& Connections() const noexcept { return FConnections; }
  TKdIsolationLevel IsolationLevel() const noexcept { return FIsolationLevel; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  bool NativeTransaction() const noexcept { return FNativeTransaction; }
  void* Component() const noexcept { return FComponent; }
  void SetComponent(void* value) noexcept { FComponent = value; }
  const TKdErrorProc& OnError() const noexcept { return FOnError; }
  void SetOnError(TKdErrorProc value) { FOnError = std::move(value); }

 protected:
  bool FActive = false;
  void* FComponent = nullptr;
  TKdErrorProc FOnError;
  TKdConnections FConnections;
  TKdIsolationLevel FIsolationLevel = TKdIsolationLevel::ilReadCommitted;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
};

// A transaction class: makes a new transaction of that class.
using TKdTransactionClass = std::unique_ptr<TKdTransaction> (*)();
template <class T>
std::unique_ptr<TKdTransaction> NewTransactionOf() {
  return std::make_unique<T>();
}

}  // namespace tarnell
