// The transaction of the OLE DB family: a local transaction of the provider's
// session (ITransactionLocal); savepoints are T-SQL through the connection.
#pragma once

#include "core/KdTransaction.h"
#include "platform/OleDb.h"

namespace tarnell {

class TMSSQLConnection;

class TOLEDBTransaction : public TKdTransaction {
 public:
  TOLEDBTransaction() = default;
  ~TOLEDBTransaction() override = default;

  void AssignConnect(TKdTransaction* source) override;
  // The one connection's session starts a local transaction at the
  // transaction's isolation level ("Unsupported transaction isolation
  // level" for one OLE DB lacks, after which nothing is held).
  void StartTransaction() override;
  // Commit and rollback talk to the provider only for a transaction this
  // object started; either way the transaction is inactive afterwards.
  void Commit() override;
  void Rollback() override;
  // The name goes into the text as a quoted identifier.
  void Savepoint(const WideString& name) override;
  void RollbackToSavepoint(const WideString& name) override;

  // A provider result: S_OK passes, anything else through OLEDBCheck of the first connection.
  virtual void Check(com::HRESULT status);
  // Lets go of the session's transaction interface (the session is closing).
  void ReleaseSession() noexcept { FITransactionLocal.Reset(); }
  com::ITransactionLocal* TransactionLocal() const noexcept { return FITransactionLocal.Get(); }

 private:
  TMSSQLConnection* SingleConnection();

  com::ComPtr<com::ITransactionLocal> FITransactionLocal;
};

}  // namespace tarnell
