#include "sqlserver/Tds7Transaction.h"

#include "core/KdProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"
#include "sqlserver/TdsConnector.h"

namespace tarnell {

namespace {

bool UsesTransactionRequests(const TTDS7Protocol& protocol) { return protocol.TdsVersion() >= TdsVersions::TDS72; }

WideString QuotedName(const WideString& name) { return TMSSQLInfo().Quote(name); }

// Commit and rollback leave the transaction inactive in every case.
struct TInactiveOnExit {
  bool& Active;
  ~TInactiveOnExit() { Active = false; }
};

}  // namespace

uint8_t TdsIsolationLevel(TKdIsolationLevel level) {
  switch (level) {
    case TKdIsolationLevel::ilReadUnCommitted: return 1;
    case TKdIsolationLevel::ilReadCommitted: return 2;
    case TKdIsolationLevel::ilRepeatableRead: return 3;
    case TKdIsolationLevel::ilIsolated: return 4;
    case TKdIsolationLevel::ilSnapshot: return 5;
    default: return 0;  // no change
  }
}

TTDS7Transaction::TTDS7Transaction() : FCmdContext(std::make_unique<TTDS7CommandContext>(nullptr)) {}

TTDS7Transaction::~TTDS7Transaction() {
  if (FConnections.size() != 1) return;
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnections.front());
  TTDS7Protocol* protocol = connection ? ProtocolOf(*connection) : nullptr;
  if (protocol && protocol->CurrentTransactionContext() == &FTransactionContext)
    protocol->SetCurrentTransactionContext(nullptr);
}

TTDS7Protocol* TTDS7Transaction::ProtocolOf(TMSSQLConnection& connection) {
  auto* connector = dynamic_cast<TTDS7Connector*>(connection.GetConnector());
  return connector ? &connector->Tds7Protocol() : nullptr;
}

TMSSQLConnection* TTDS7Transaction::GetSingleConnection() {
  if (FConnections.empty()) throw Exception("There are no connections in the transaction");
  if (FConnections.size() > 1) throw Exception("There are more than one connection in the transaction");
  auto* connection = dynamic_cast<TMSSQLConnection*>(FConnections.front());
  KD_ASSERT(connection != nullptr, "a TDS transaction spans SQL Server connections");
  if (!connection->GetConnected() || ProtocolOf(*connection) == nullptr)
    throw Exception("One of the connections in the transaction is not active");
  return connection;
}

void TTDS7Transaction::CheckConnectionFree(TTDS7Protocol& protocol) {
  FCmdContext->SetProtocol(&protocol);
  if (!protocol.IsLastPacket()) throw Exception("Connection is busy with results for another command");
}

void TTDS7Transaction::Request(TTDS7Protocol& protocol, uint16_t requestType, WideStringView name) {
  CheckConnectionFree(protocol);
  FCmdContext->SetComponent(FConnections.front());
  FCmdContext->TransactionManagerRequest(requestType, TdsIsolationLevel(FIsolationLevel), Bytes(), name);
  // Stopped by a statement's cancel (the request ran for it): not done. A
  // commit whose answer came whole before the acknowledgement was done: what
  // it stored is told as stored.
  if (!(FCmdContext->DoneStatus() & TdsDoneStatus::Attention)) return;
  if (requestType == TdsTransactionRequest::Commit && FCmdContext->AnsweredBeforeAttention()) return;
  throw ETDSCancelledError();
}

bool TTDS7Transaction::GetInTransaction() {
  // The ENVCHANGE that ended it cleared the descriptor.
  if (FActive && FFollowsServer && FTransactionContext.TransactionId == 0) FActive = false;
  return FActive;
}

void TTDS7Transaction::StartTransaction() {
  // A second begin would nest on the server, and one commit would not end it.
  if (GetInTransaction()) CheckInactive();
  TMSSQLConnection* connection = GetSingleConnection();
  TTDS7Protocol& protocol = *ProtocolOf(*connection);
  const bool requests = UsesTransactionRequests(protocol);
  // The server's begin-transaction answer stores its descriptor here; one the
  // server reported before (a T-SQL BEGIN TRANSACTION) is taken over.
  protocol.SetCurrentTransactionContext(&FTransactionContext);
  const auto begun = [&] {
    FFollowsServer = requests && FTransactionContext.TransactionId != 0;
    FActive = true;
    FNativeTransaction = true;
  };
  if (requests && FTransactionContext.TransactionId == 0) {
    try {
      Request(protocol, TdsTransactionRequest::Begin, {});
    } catch (const ETDSCancelledError&) {
      // Stopped after the server had begun it (its answer came before the
      // attention's acknowledgement): the transaction is open, here too,
      // for the caller to roll back.
      if (FTransactionContext.TransactionId != 0) begun();
      throw;
    }
  } else if (!requests) {
    connection->SetIsolationLevel(FIsolationLevel);
    connection->ExecSQL(u"BEGIN TRANSACTION");
  }
  begun();
}

void TTDS7Transaction::Commit() { End(true); }

void TTDS7Transaction::Rollback() { End(false); }

void TTDS7Transaction::End(bool commit) {
  TMSSQLConnection* connection = GetSingleConnection();
  TTDS7Protocol& protocol = *ProtocolOf(*connection);
  const TInactiveOnExit inactive{FActive};  // whatever the server answers
  const bool requests = UsesTransactionRequests(protocol);
  // Servers before TDS 7.2 report no descriptor: the own state decides.
  if (requests ? FTransactionContext.TransactionId == 0 : !FActive) return;
  // The server ends a session's transaction with the connection: a lost
  // link has rolled it back.
  connection->CheckLinkAlive();
  try {
    if (requests)
      Request(protocol, commit ? TdsTransactionRequest::Commit : TdsTransactionRequest::Rollback, {});
    else
      connection->ExecSQL(commit ? u"COMMIT" : u"ROLLBACK");
  } catch (const ETDSCancelledError&) {
    // A rollback the statement's cancel or time-out stopped leaves the
    // transaction open on the server, though it ended here: the session is
    // given up, and the server rolls back with it.
    if (!commit) protocol.AbortTransport("the connection was closed after its rollback was stopped");
    throw;
  } catch (const Exception& e) {
    // A commit that went whole may have been done before the link failed
    // (the transport's own failure, or its closing after an unanswered
    // attention, which fails the read as a closed socket).
    if (commit && protocol.LinkLost() && protocol.LastRequestWritten()) throw ETDSCommitUnknownError(e.Message());
    throw;
  }
}

void TTDS7Transaction::RollbackToSavepoint(const WideString& name) {
  TMSSQLConnection* connection = GetSingleConnection();
  TTDS7Protocol& protocol = *ProtocolOf(*connection);
  if (UsesTransactionRequests(protocol))
    Request(protocol, TdsTransactionRequest::Rollback, name);
  else
    connection->ExecSQL(u"ROLLBACK TRANSACTION " + QuotedName(name));
}

void TTDS7Transaction::Savepoint(const WideString& name) {
  TMSSQLConnection* connection = GetSingleConnection();
  TTDS7Protocol& protocol = *ProtocolOf(*connection);
  if (UsesTransactionRequests(protocol)) {
    Request(protocol, TdsTransactionRequest::Save, name);
    return;
  }
  WideString text;
  if (connection->ServerMajorVer() <= 8) text = u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; ";
  connection->ExecSQL(text + u"SAVE TRANSACTION " + QuotedName(name));
}

}  // namespace tarnell
