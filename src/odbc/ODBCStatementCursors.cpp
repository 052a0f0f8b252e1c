// Keyset-driven and dynamic cursors: the statement's record set opens in
// smart fetch, so only the key values of every row are read at open and a
// rowset's full rows are read by key as the rowset is fetched (a block of
// FetchRows records, one rowset). A keyset-driven cursor keeps the rows it
// read; a row that another connection deleted is found gone when its block
// is read and stays in place as deleted (SQL_ROW_DELETED), and SQL_REFRESH
// reads a row again. A dynamic cursor keeps a single live block, read again
// at every fetch; rows gone from the server leave it. Only a query of the
// shape whose key query and by-key reads give its own rows in its order
// (TRwSQLGenerator::KeyOnlySQLKeepsMeaning) is read so, decided before
// anything is sent; any other text, or a query whose key the driver cannot
// find, opens static, with 01S02.
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/RwSQLGenerator.h"
#include "odbc/ODBCStatement.h"
#include "odbc/ODBCSQLState.h"

namespace tarnell {

void TODBCStatement::OpenStaticInstead() {
  FRecordSet->SetSmartFetchState(TSmartFetchState::sfNone);
  if (!SmartFetchCursor()) return;
  FCursorType = TCursorType::ctStatic;
  AddError(TSQLState::ss01S02);
}

TRwSQLGenerator* TODBCStatement::SQLGenerator() {
  if (!FSQLGenerator) FSQLGenerator = CreateSQLGenerator();
  return FSQLGenerator.get();
}

bool TODBCStatement::RowGone() const {
  const TItemHeader* item = FRecordSet->CurrentItem();
  return item && item->Status == TItemStatus::isDeleted;
}

bool TODBCStatement::OpenSmartFetchCursor() {
  // Another statement's rows are read whole when they come (ExecuteAndOpen, OpenNext).
  if (!SmartFetchCursor() || !FIsSelectSQL) {
    FRecordSet->SetSmartFetchState(TSmartFetchState::sfNone);
    return false;
  }
  // A query outside the shape read by key is read whole, before any request of
  // the driver's own (the describe and key queries would run what it holds).
  if (!SQLGenerator()) {
    OpenStaticInstead();
    return false;
  }
  FSQLGenerator->SetIRecordSet(FRecordSet.get());
  if (!FSQLGenerator->KeyOnlySQLKeepsMeaning()) {
    OpenStaticInstead();
    return false;
  }
  // The describe, key and by-key texts replace the prepared one for this run.
  if (FRecordSet->Prepared()) FRecordSet->UnPrepare();
  FRecordSet->SQLGenerator = FSQLGenerator.get();
  const bool dynamic = FCursorType == TCursorType::ctDynamic;
  FRecordSet->SetSmartFetchState(TSmartFetchState::sfMetaInfo);
  FRecordSet->SetProp(propLiveBlockOnSmartFetch, dynamic);
  FRecordSet->KeepVanishedRecords = !dynamic;
  ApplyCursorType();
  try {
    FRecordSet->Open();
  } catch (const ESmartFetchError&) {
    // No key to read rows by: the result is read whole, as a static cursor.
    // A server's error is no reason: it stays the execution's.
    OpenStaticInstead();
    return false;
  }
  FRowsProcessed = -1;
  DescribeIRD();
  FState = TStatementState::ssFetching;
  return true;
}

}  // namespace tarnell
