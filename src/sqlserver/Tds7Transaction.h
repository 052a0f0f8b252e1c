// The transaction of a SQL Server connection over TDS: from TDS 7.2 on it is
// driven by transaction-manager requests, whose descriptor the server
// reports in ENVCHANGE; before 7.2 by T-SQL texts.
#pragma once

#include <memory>

#include "core/KdTransaction.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell {

class TMSSQLConnection;

class TTDS7Transaction : public TKdTransaction {
 public:
  TTDS7Transaction();
  // Detaches its transaction context from the session it was attached to.
  ~TTDS7Transaction() override;

  // From TDS 7.2 on the server's transaction ENVCHANGEs decide: a transaction
  // the server ended (a deadlock victim, an error under XACT_ABORT, a
  // COMMIT or ROLLBACK inside a batch) is inactive from then on.
  bool GetInTransaction() override;
  // Takes over a transaction the server already reports open on the session
  // (a T-SQL BEGIN TRANSACTION) instead of nesting a second one.
  void StartTransaction() override;
  // With TDS 7.2 and later only while the server reports a transaction
  // descriptor; before 7.2 while the transaction is active. Either way the
  // transaction is inactive afterwards. On a lost link both fail as a link
  // failure, except a commit that went whole before the link failed:
  // ETDSCommitUnknownError, as it may have been done.
  void Commit() override;
  void Rollback() override;
  // Savepoint names are quoted into the T-SQL texts.
  void Savepoint(const WideString& name) override;
  void RollbackToSavepoint(const WideString& name) override;

  // The only connection: "There are no connections in the transaction",
  // "There are more than one connection in the transaction", or "One of the
  // connections in the transaction is not active".
  TMSSQLConnection* GetSingleConnection();
  const TTDS7TransactionContext& TransactionContext() const noexcept { return FTransactionContext; }

 private:
  // The session's protocol; null when the connection has no TDS session.
  static TTDS7Protocol* ProtocolOf(TMSSQLConnection& connection);
  // Binds the request context to `protocol`; "Connection is busy with
  // results for another command" while a response is unread.
  void CheckConnectionFree(TTDS7Protocol& protocol);
  void Request(TTDS7Protocol& protocol, uint16_t requestType, WideStringView name);
  void End(bool commit);

  std::unique_ptr<TTDS7CommandContext> FCmdContext;
  TTDS7TransactionContext FTransactionContext;
  // Set while the active transaction is one the server reports by descriptor.
  bool FFollowsServer = false;
};

// The TDS level byte of a begin-transaction request.
uint8_t TdsIsolationLevel(TKdIsolationLevel level);

}  // namespace tarnell
