/*
 * Holds the state that dialect transactions build on: the connection list, the two properties and
 * the active flag. The state checks ask the virtual GetInTransaction instead of reading FActive,
 * so a subclass that overrides it also decides what CheckActive, CheckInactive and AssignConnect
 * see.
 */
#include "core/KdTransaction.h"

#include <algorithm>

#include "core/KdProps.h"

namespace tarnell {

TKdIsolationLevel IsolationLevelFromVariant(const Variant& value) {
  return EnumFromVariant(propIsolationLevel, value, TKdIsolationLevel::ilCustom);
}

bool TKdTransaction::AddConnection(TKdConnection* connection) {
  // The linear search keeps each connection in the list at most once, so one RemoveConnection
  // fully undoes any number of adds.
  if (std::find(FConnections.begin(), FConnections.end(), connection) != FConnections.end()) return false;
  FConnections.push_back(connection);
  return true;
}

bool TKdTransaction::RemoveConnection(TKdConnection* connection) {
  const auto it = std::find(FConnections.begin(), FConnections.end(), connection);
  if (it == FConnections.end()) return false;
  FConnections.erase(it);
  return true;
}

bool TKdTransaction::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propIsolationLevel:
      FIsolationLevel = IsolationLevelFromVariant(value);
      return true;
    case propTransactionReadOnly:
      FReadOnly = value.AsBoolean();
      return true;
    default:
      RaiseUnknownPropCode(prop);
  }
}

bool TKdTransaction::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propIsolationLevel:
      // The level leaves as its integer ordinal, the same form that SetProp takes, so ilSnapshot
      // is answered as 4.
      value = static_cast<int32_t>(FIsolationLevel);
      return true;
    case propTransactionReadOnly:
      value = FReadOnly;
      return true;
    default:
      RaiseUnknownPropCode(prop);
  }
}

void TKdTransaction::AssignConnect(TKdTransaction* source) {
  FActive = source->GetInTransaction();
  // An inactive source leaves FNativeTransaction as it was; the flag is never set back to true
  // here.
  if (FActive) FNativeTransaction = false;
}

// These three fail an assertion because a subclass has to supply them, while the optional calls
// below raise an ordinary error that a caller can handle.
void TKdTransaction::StartTransaction() { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }
void TKdTransaction::Commit() { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }
void TKdTransaction::Rollback() { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }

void TKdTransaction::CommitRetaining() { RaiseNotSupported(); }
void TKdTransaction::RollbackRetaining() { RaiseNotSupported(); }
void TKdTransaction::Savepoint(const WideString&) { RaiseNotSupported(); }
void TKdTransaction::ReleaseSavepoint(const WideString&) { RaiseNotSupported(); }
void TKdTransaction::RollbackToSavepoint(const WideString&) { RaiseNotSupported(); }

void TKdTransaction::CheckInactive() {
  if (GetInTransaction()) throw Exception("Can't perform operation on active transaction");
}

void TKdTransaction::CheckActive() {
  if (!GetInTransaction()) throw Exception("Can't perform operation on inactive transaction");
}

}  // namespace tarnell
