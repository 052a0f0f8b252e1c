/*
 * Runs a local transaction on the OLE DB session of a single SQL Server connection.
 * StartTransaction takes ITransactionLocal from that session and keeps it for Commit and Rollback,
 * which end the work through it, while savepoints are sent as SQL text over the same connection.
 * FActive and FNativeTransaction are set only once the provider has accepted the start.
 */
#include "oledb/OLEDBTransaction.h"

#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

using namespace com;

namespace {

WideString QuotedName(const WideString& name) { return TMSSQLInfo().Quote(name); }

// Clears the flag on leaving the scope, so a Commit or Rollback whose Check throws still leaves
// the transaction inactive.
struct TInactiveOnExit {
  bool& Active;
  ~TInactiveOnExit() { Active = false; }
};

}  // namespace

TMSSQLConnection* TOLEDBTransaction::SingleConnection() {
  KD_ASSERT(FConnections.size() == 1, "a savepoint needs exactly one connection");
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnections.front());
  KD_ASSERT(connection != nullptr, "an OLE DB transaction spans SQL Server connections");
  return connection;
}

void TOLEDBTransaction::AssignConnect(TKdTransaction* source) {
  TKdTransaction::AssignConnect(source);
  auto* other = dynamic_cast<TOLEDBTransaction*>(source);
  // Both objects then refer to the same provider transaction interface; a null source or one of
  // another kind clears it here.
  FITransactionLocal = other ? other->FITransactionLocal : ComPtr<ITransactionLocal>();
}

void TOLEDBTransaction::StartTransaction() {
  if (FConnections.empty()) throw Exception("There are no connections in the transaction");
  if (FConnections.size() > 1) throw Exception("There are more than one connection in the transaction");
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnections.front());
  auto* connector = connection ? dynamic_cast<TOLEDBConnector*>(connection->GetConnector()) : nullptr;
  // The tests run from left to right, each guarding the pointer that the next one uses.
  if (!connection || !connection->GetConnected() || !connector || !connector->Session())
    throw Exception("One of the connections in the transaction is not active");
  FITransactionLocal = QueryInterfaceOrRaise<ITransactionLocal>(connector->Session());
  try {
    ULONG level = 0;
    // An unsupported isolation level throws while the arguments are evaluated, before the provider
    // is called; the handler then drops the interface, as it does for a failed start.
    Check(FITransactionLocal->StartTransaction(IsolationLevelToOLEDB(FIsolationLevel), 0, nullptr, &level));
  } catch (...) {
    FITransactionLocal.Reset();
    throw;
  }
  FActive = true;
  FNativeTransaction = true;
}

void TOLEDBTransaction::Commit() {
  TInactiveOnExit inactive{FActive};
  // The first argument, false, asks for no retaining commit, so no new transaction follows this
  // one.
  if (FITransactionLocal && FNativeTransaction) Check(FITransactionLocal->Commit(false, XACTTC_SYNC, 0));
}

void TOLEDBTransaction::Rollback() {
  TInactiveOnExit inactive{FActive};
  if (FITransactionLocal && FNativeTransaction) Check(FITransactionLocal->Abort(nullptr, false, false));
}

void TOLEDBTransaction::Savepoint(const WideString& name) {
  TMSSQLConnection* connection = SingleConnection();
  WideString text;
  const bool compact = TMSSQLConnection::IsCompactServerVersion(connection->ServerMajorVer());
  // A version of 8 or lower on either side is enough: client 9 with server 8 gets the prefix,
  // client 10 with server 10 does not, and a compact server never does. The prefix's SELECT runs
  // only with no transaction open and returns no rows, as 0=1 is false.
  if ((connection->ClientMajorVer() <= 8 || connection->ServerMajorVer() <= 8) && !compact)
    text = u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; ";
  connection->ExecSQL(text + u"SAVE TRANSACTION " + QuotedName(name));
}

void TOLEDBTransaction::RollbackToSavepoint(const WideString& name) {
  SingleConnection()->ExecSQL(u"ROLLBACK TRANSACTION " + QuotedName(name));
}

void TOLEDBTransaction::Check(HRESULT status) {
  // Success codes other than S_OK, such as S_FALSE, also go on to OLEDBCheck.
  if (status == S_OK) return;
  KD_ASSERT(!FConnections.empty(), "a transaction result without a connection");
  OLEDBCheck(dynamic_cast<TMSSQLConnection*>(FConnections.front()), status);
}

}  // namespace tarnell
