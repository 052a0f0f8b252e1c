// The statement entry points, with column and parameter description and the
// catalog functions. Each checks the statement's state and its arguments and
// calls the statement; lengths, counts and sizes are written at native widths.
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/KdRecordSet.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCInfo.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCStatement.h"

using namespace tarnell;

namespace {

using SS = TStatementState;

// Whether the call recorded server messages (01000, the lowest state: the
// last record when there is one).
bool ServerMessagesCame(const TODBCStatement& s) {
  // Record numbers run from 1, so the count is also the number of the last record. The count is
  // tested first, because without records there is no number to ask for.
  TODBCError last;
  return s.ErrorCount() > 0 && s.GetErrorInfo(SQLLEN(s.ErrorCount()), last) && last.Code == TSQLState::ss01000;
}

// Execution and SQLSetPos can both stop to wait for values sent with SQLPutData, parameters in the
// one case and columns in the other. While either wait lasts, functions such as the fetches and
// SQLExecute answer HY010, until SQLParamData completes the sequence or SQLCancel ends it.
bool WaitingForData(const TODBCStatement& s) {
  return s.State() == SS::ssNeedParamData || s.State() == SS::ssNeedColumnData;
}

// SQLSetPos: the operation on one row of the rowset, or on every row for row 0.
SQLRETURN SetPos(TODBCStatement& s, SQLSETPOSIROW rowNumber, SQLUSMALLINT operation, SQLUSMALLINT lockType) {
  if (WaitingForData(s)) return Refuse(s, TSQLState::ssHY010);
  // SQL_ADD and SQL_LOCK_UNLOCK are the highest codes of their kind, so one comparison each covers
  // the range. A lock type of 1 or 2 passes here and is then refused as not offered (HYC00); 3 is
  // no lock type at all (HY092).
  if (operation > SQL_ADD || lockType > SQL_LOCK_UNLOCK) return Refuse(s, TSQLState::ssHY092);
  // No row is locked (SQL_LOCK_TYPES: SQL_LCK_NO_CHANGE alone): a lock asked for is not taken.
  if (lockType != SQL_LOCK_NO_CHANGE) return Refuse(s, TSQLState::ssHYC00);
  // A read-only cursor writes nothing: refused before any row is touched.
  const bool writes = operation == SQL_UPDATE || operation == SQL_DELETE || operation == SQL_ADD;
  if (writes && s.Concurrency() == SQL_CONCUR_READ_ONLY) return Refuse(s, TSQLState::ssHY092);
  if (!s.HasRowset()) return Refuse(s, TSQLState::ss24000);
  // A forward-only cursor positions on a row of its rowset (for SQLGetData), nothing more.
  if (s.CursorType() == TCursorType::ctForwardOnly && operation != SQL_POSITION) return Refuse(s, TSQLState::ssHY109);
  // An add may fill every row of the rowset the application fetched with
  // (SQLExtendedFetch's size, or the ARD's); the other operations act on the rows fetched.
  const SQLULEN rows = operation == SQL_ADD ? std::max<SQLULEN>(1, s.RowsetSize()) : s.RowsFetched();
  // With a rowset size of 10 and 3 rows fetched, row 5 is HY107 for an update but may be filled by
  // an add. A rowset size of 0 still leaves an add one row.
  if (rowNumber > rows) return Refuse(s, TSQLState::ssHY107);
  // Row numbers count from 1, while the statement's SetPos takes a half-open range from 0: row 3
  // becomes 2 to 3, row 0 becomes 0 to `rows`. The last argument tells a call for the whole rowset
  // from one for a single row, which the range alone cannot do when the rowset has one row.
  if (rowNumber == 0) return s.SetPos(0, rows, operation, true);
  return s.SetPos(rowNumber - 1, rowNumber, operation, false);
}

// The states the describe functions refuse.
bool CannotDescribe(const TODBCStatement& s) { return s.State() == SS::ssInactive || WaitingForData(s); }

// SetSQL refuses a text it cannot take as 42000. Setting a text releases the
// statement's prepared handle on the server: a lost link met there is the
// link failure it is (08S01), not a fault of the text.
bool SetStatementText(TODBCStatement& s, const void* text, SQLINTEGER length, TTextForm form) {
  // False means that the failure is already recorded on the statement, so the callers return
  // SQL_ERROR without adding to it. A text that cannot be read does not reach SetSQL.
  const TInString in = GetInText(form, text, length, false);
  if (in.State != TSQLState::ssSuccess) {
    RefuseText(s, in, "the statement text");
    return false;
  }
  try {
    s.SetSQL(in.Value);
  } catch (...) {
    RecordFailure(s, TSQLState::ss42000);
    return false;
  }
  return true;
}

// The server prepare asked for by SQLPrepare, where it pays.
SQLRETURN PrepareStatement(TODBCStatement& s) {
  // Cleared before the attempt, so neither a failed prepare nor one the statement does not allow
  // is tried again by the next SQLExecute. The latter is no error: the statement then runs without
  // it.
  s.SetNeedToPrepare(false);
  if (!s.AllowToPrepare()) return ODBCResult(s.MaxErrorCode());
  try {
    if (!s.Prepare()) return SQL_ERROR;
  } catch (...) {
    return RecordFailure(s, TSQLState::ssHY000);
  }
  return ODBCResult(s.MaxErrorCode());
}

// The common way to run a statement for SQLExecute, SQLExecDirect and SQLParamData, which calls it
// again once the awaited values are there. A run can fail in two ways, by an exception or by
// returning with an error recorded on the statement; both end in SQL_ERROR.
SQLRETURN ExecuteStatement(TODBCStatement& s) {
  try {
    s.Execute();
  } catch (...) {
    return RecordFailure(s, TSQLState::ssHY000);
  }
  // 02000 says that no data was found, which is an outcome and not a failure, so it passes on to
  // the tests below.
  if (IsErrorState(s.MaxErrorCode()) && s.MaxErrorCode() != TSQLState::ss02000) {
    s.EndFailedExecution();
    return SQL_ERROR;
  }
  // Has to come before the row count is judged: while values are awaited the statement has not
  // finished, and a count of 0 would be mistaken for its result.
  if (s.State() == SS::ssNeedParamData) return SQL_NEED_DATA;
  const auto* env = static_cast<TODBCEnvironment*>(s.Connection().Parent());
  // A data-modifying statement that touched no row, such as a DELETE that matched nothing, is
  // SQL_NO_DATA for an ODBC 3 application; one that declared ODBC 2 gets the ordinary result.
  // Statements that return rows are kept out of this test, since an empty result shows at the
  // first fetch.
  if (!s.RowsReturn() && s.RowsProcess() && s.RowsProcessed() == 0 && env->Version() >= int32_t(SQL_OV_ODBC3))
    return SQL_NO_DATA;
  return ODBCResult(s.MaxErrorCode());
}

// SQLCancel on a statement that runs no call, under its call lock: a wait
// for data at execution ends; an open cursor counts as closed, as the Driver
// Manager takes it, and the next call closes it.
SQLRETURN CancelIdleStatement(TODBCStatement& s) {
  // The wait is tested first, as a positioned update awaiting columns has a cursor too: there the
  // wait alone is ended and CancelCursor is not called. With neither to stop, the call succeeds
  // without doing anything.
  try {
    if (WaitingForData(s)) s.CancelNeedData();
    else if (s.CursorOpen()) s.CancelCursor();
  } catch (...) {
    return RecordFailure(s, TSQLState::ssHY000);
  }
  return SQL_SUCCESS;
}

// A call that runs a statement finds its cursor open: on a link the driver
// gave up the loss comes first (08S01 with the reason it was given up), else 24000.
SQLRETURN RefuseOpenCursor(TODBCStatement& s) {
  s.Connection().CheckLinkAlive();
  return Refuse(s, TSQLState::ss24000);
}

// SQLCloseCursor, SQLFreeStmt(SQL_CLOSE): a server error met in the rest of
// the response is a warning, the cursor being closed all the same.
SQLRETURN ClosedCursor(TODBCStatement& s) {
  // True means that closing met a server error. It returns at once because ODBCResult would turn
  // the recorded error into SQL_ERROR although the cursor is closed.
  if (s.CloseCursor()) return SQL_SUCCESS_WITH_INFO;
  return ODBCResult(s.MaxErrorCode());
}

// SQLFetch and SQLFetchScroll after a contained fetch.
SQLRETURN FetchResult(TODBCStatement& s) {
  // Row errors are judged before the statement's own records, where a row's error would turn the
  // whole call into SQL_ERROR. With 10 rows fetched, 10 failed rows give SQL_ERROR and 3 give
  // SQL_SUCCESS_WITH_INFO. The test for more than 0 rows keeps an empty fetch, where both counts
  // are 0, from passing as one where everything failed.
  if (s.RowsFetched() > 0 && s.RowsFetched() == s.FetchErrorCount()) return SQL_ERROR;
  // Errors of some rows only: the rowset is there, its status array tells which rows failed.
  if (s.FetchErrorCount() > 0) return SQL_SUCCESS_WITH_INFO;
  // A server error that ends the result after the rowset's rows is their warning.
  if (IsErrorState(s.MaxErrorCode())) return s.RowsetEndedByFailure() ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
  if (s.RowsFetched() == 0) return SQL_NO_DATA;
  return ODBCResult(s.MaxErrorCode());
}

// The one path of SQLFetch, SQLFetchScroll and SQLExtendedFetch. How many rows it reads is not a
// parameter: that comes from the ARD's ArraySize, which SQLExtendedFetch exchanges around its
// call.
SQLRETURN FetchEntry(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN offset) {
  return ODBCEntry<TODBCStatement>(handle, [&](TODBCStatement& s) {
    if (WaitingForData(s)) return Refuse(s, TSQLState::ssHY010);
    if (!s.CursorOpen()) {
      // A cursor a lost link took away tells the loss.
      s.CheckCursorLink();
      return Refuse(s, TSQLState::ss24000);
    }
    TFetchOrientation fo;
    switch (orientation) {
      case SQL_FETCH_NEXT: fo = TFetchOrientation::foNext; break;
      case SQL_FETCH_FIRST: fo = TFetchOrientation::foFirst; break;
      case SQL_FETCH_LAST: fo = TFetchOrientation::foLast; break;
      case SQL_FETCH_PRIOR: fo = TFetchOrientation::foPrior; break;
      case SQL_FETCH_ABSOLUTE: fo = TFetchOrientation::foAbsolute; break;
      case SQL_FETCH_RELATIVE: fo = TFetchOrientation::foRelative; break;
      default: return Refuse(s, TSQLState::ssHY106);
    }
    try {
      s.Fetch(fo, offset);
    } catch (...) {
      return RecordFailure(s, TSQLState::ssHY000);
    }
    return FetchResult(s);
  });
}

SQLRETURN PrepareEntry(SQLHSTMT StatementHandle, const void* StatementText, SQLINTEGER TextLength, TTextForm form) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // The cursor is tested before the text is set, since a new text would replace the one whose
    // rows are still being read. KeepPrepared runs only once a text has been taken.
    if (s.CursorOpen()) return RefuseOpenCursor(s);
    if (!SetStatementText(s, StatementText, TextLength, form)) return SQLRETURN(SQL_ERROR);
    // The server prepare waits until it pays (a parameter array or a data-modifying statement).
    s.KeepPrepared();
    // Success says that the text was taken, not that the server accepted it: an error in the
    // statement may first show at SQLExecute or at a describe call that runs the delayed prepare.
    return ODBCResult(s.MaxErrorCode());
  });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT StatementHandle, SQLWCHAR* StatementText, SQLINTEGER TextLength) {
  // The text travels on as an untyped pointer, so the form passed with it is the sole record of
  // its character type: tfWide must go with SQLWCHAR and tfAnsi with SQLCHAR. The same holds for
  // the other pairs of entry points below.
  return PrepareEntry(StatementHandle, StatementText, TextLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
  return PrepareEntry(StatementHandle, StatementText, TextLength, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // Without a text there is nothing to run, and a statement waiting for data goes on by
    // SQLParamData, not by a second SQLExecute: both are HY010. The open cursor is tested after
    // that and gives 24000.
    if (s.State() == SS::ssInactive || WaitingForData(s)) return Refuse(s, TSQLState::ssHY010);
    if (s.CursorOpen()) return RefuseOpenCursor(s);
    if (s.NeedToPrepare() && PrepareStatement(s) == SQL_ERROR) return SQLRETURN(SQL_ERROR);
    return ExecuteStatement(s);
  });
}

namespace {

// Unlike SQLPrepare followed by SQLExecute, this path calls neither KeepPrepared nor
// PrepareStatement: the text goes straight to ExecuteStatement. When a parameter is supplied at
// execution the result is SQL_NEED_DATA, and SQLParamData finishes what was started here.
SQLRETURN ExecDirectEntry(SQLHSTMT StatementHandle, const void* StatementText, SQLINTEGER TextLength, TTextForm form) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (s.CursorOpen()) return RefuseOpenCursor(s);
    if (!SetStatementText(s, StatementText, TextLength, form)) return SQLRETURN(SQL_ERROR);
    return ExecuteStatement(s);
  });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT StatementHandle, SQLWCHAR* StatementText,
                                                SQLINTEGER TextLength) {
  return ExecDirectEntry(StatementHandle, StatementText, TextLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR* StatementText,
                                               SQLINTEGER TextLength) {
  return ExecDirectEntry(StatementHandle, StatementText, TextLength, TTextForm::tfAnsi);
}

// Called in turn with SQLPutData. With one parameter supplied at execution, SQLExecute returns
// SQL_NEED_DATA, the first call here returns it again with that parameter's token, SQLPutData
// sends the value in one or more pieces, and the second call here finds nothing left and runs the
// statement. By the token the application recognises which value is wanted.
TARNELL_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER* ValuePtrPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    SQLPOINTER token = nullptr;
    // Comes before the next value is looked for, so that the value sent last is finished first. On
    // false its error is already recorded.
    if (!s.EndPutDataText()) return SQLRETURN(SQL_ERROR);
    if (s.State() == SS::ssNeedColumnData) {
      // The columns a positioned update or add awaits; the last one runs it.
      if (s.FindNeededColumn(token)) {
        PutValue(ValuePtrPtr, token);
        return SQLRETURN(SQL_NEED_DATA);
      }
      // The rows after it may wait for theirs.
      const SQLRETURN rc = s.CompleteSetPos();
      // SQL_NEED_DATA without a token would leave the application not knowing which value to send,
      // so the next needed column is looked up again after the statement has moved on. The
      // parameter branch below does the same after ExecuteStatement.
      if (rc == SQL_NEED_DATA && s.FindNeededColumn(token)) PutValue(ValuePtrPtr, token);
      return rc;
    }
    if (s.State() != SS::ssNeedParamData) return Refuse(s, TSQLState::ssHY010);
    if (s.FindNotSuppliedDataAtExecution(token)) {
      PutValue(ValuePtrPtr, token);
      return SQLRETURN(SQL_NEED_DATA);
    }
    // Every value is there: the execution goes on, and may stop at the next row's.
    const SQLRETURN rc = ExecuteStatement(s);
    if (rc == SQL_NEED_DATA && s.FindNotSuppliedDataAtExecution(token)) PutValue(ValuePtrPtr, token);
    return rc;
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER DataPtr, SQLLEN StrLen_or_Ind) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (!WaitingForData(s)) return Refuse(s, TSQLState::ssHY010);
    // The caller does not name the value it sends: the statement itself finds the one still
    // awaited, among the columns or the parameters according to its state.
    if (s.State() == SS::ssNeedColumnData) s.PutNeededColumnData(DataPtr, StrLen_or_Ind);
    else s.PutDataToFirstNotSuppliedDescriptor(DataPtr, StrLen_or_Ind);
    const SQLRETURN rc = ODBCResult(s.MaxErrorCode());
    // A refused value ends the wait for data, as ODBC's state table and the
    // Driver Manager have it: the statement is back where its execution
    // (or SQLSetPos) started, and runs again with good values. A piece
    // before SQLParamData named its value (HY010) changes nothing.
    if (rc == SQL_ERROR && s.MaxErrorCode() != TSQLState::ssHY010) s.RefusePutData();
    return rc;
  });
}

// Before an execution there is no count to give (HY010). For a keyset-driven or dynamic cursor
// OpenSmartFetchCursor has set the count to -1, so the number of its rows is not reported.
TARNELL_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN* RowCountPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (s.State() != SS::ssExecuted && s.State() != SS::ssFetching && s.State() != SS::ssFetched)
      return Refuse(s, TSQLState::ssHY010);
    PutValue(RowCountPtr, s.RowsProcessed());
    return SQLRETURN(SQL_SUCCESS);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT StatementHandle, SQLSMALLINT* ParameterCountPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (s.State() == SS::ssInactive) return Refuse(s, TSQLState::ssHY010);
    PutValue(ParameterCountPtr, SQLSMALLINT(s.ParamCount()));
    return SQLRETURN(SQL_SUCCESS);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT StatementHandle) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // Asked first, so that results lost with the link are told as a loss and not as the end of the
    // results.
    s.CheckCursorLink();
    // A statement that has not been executed has no further results: that is SQL_NO_DATA and not a
    // sequence error, so an application's loop over SQLMoreResults simply ends.
    if (s.State() < SS::ssExecuted) return SQLRETURN(SQL_NO_DATA);
    // Messages after the last result (a procedure's closing PRINTs) are one
    // more result, without columns; the call after it finds nothing more.
    if (!s.HasNextResult()) {
      // Asked only after HasNextResult has said no, as the messages meant here are those that
      // follow the last result.
      if (!ServerMessagesCame(s)) return SQLRETURN(SQL_NO_DATA);
      s.OpenMessagesResult();
      return ODBCResult(s.MaxErrorCode());
    }
    s.OpenNext();
    return ODBCResult(s.MaxErrorCode());
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                                            SQLPOINTER TargetValuePtr, SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // State, column, pointer and length are checked in this order before the value is read. Column
    // 0 would be the bookmark column, and bookmarks are off in this driver, so it is refused like
    // a number past the last column: with 3 columns both 0 and 4 are 07009.
    if (s.State() == SS::ssInactive || WaitingForData(s)) return Refuse(s, TSQLState::ssHY010);
    if (!s.HasRowset()) return Refuse(s, TSQLState::ss24000);
    if (ColumnNumber == 0 || ColumnNumber > SQLUSMALLINT(s.IRDs().Count())) return Refuse(s, TSQLState::ss07009);
    if (!TargetValuePtr) return Refuse(s, TSQLState::ssHY009);
    if (BufferLength < 0) return Refuse(s, TSQLState::ssHY090);
    bool noData = false;
    // GetDataAgain has the first word and returns true when it has answered the call;
    // GetDataFromField runs just when it did not. `noData` can be set on that second path alone.
    if (!s.GetDataAgain(ColumnNumber, TargetType, TargetValuePtr, BufferLength, StrLen_or_IndPtr))
      s.GetDataFromField(ColumnNumber, TargetType, TargetValuePtr, BufferLength, StrLen_or_IndPtr, noData);
    // An error outweighs `noData`, and `noData` outweighs a warning. SQL_NO_DATA is what ends an
    // application's loop that reads a long value in pieces.
    if (IsErrorState(s.MaxErrorCode())) return SQLRETURN(SQL_ERROR);
    if (noData) return SQLRETURN(SQL_NO_DATA);
    return ODBCResult(s.MaxErrorCode());
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
  return FetchEntry(StatementHandle, SQL_FETCH_NEXT, 0);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation,
                                                SQLLEN FetchOffset) {
  return FetchEntry(StatementHandle, FetchOrientation, FetchOffset);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT StatementHandle, SQLUSMALLINT FetchOrientation,
                                                  SQLLEN FetchOffset, SQLULEN* RowCountPtr,
                                                  SQLUSMALLINT* RowStatusArray) {
  auto* statement = CheckHandle<TODBCStatement>(StatementHandle, false);
  if (!statement) return SQL_INVALID_HANDLE;
  // Entered by hand because work is needed before and after FetchEntry, which checks the handle
  // and enters the call a second time inside this one. The outer scope covers the exchange of the
  // size, the fetch and the copying of the statuses.
  TCallScope call(*statement);
  if (!call.Entered()) return SQL_INVALID_HANDLE;
  TODBCDescriptors& ard = statement->ARDs();
  // The fetch goes by ArraySize, but SQLExtendedFetch has a size of its own, set as
  // SQL_ROWSET_SIZE. With a rowset size of 20 and an array size of 1 the fetch sees 20, and the 1
  // is put back right after it. FetchEntry returns a failed fetch as a code, so the restoring line
  // is reached then too.
  const SQLULEN saved = ard.ArraySize;
  ard.ArraySize = ard.RowsetSize;
  SQLRETURN rc = FetchEntry(StatementHandle, SQLSMALLINT(FetchOrientation), FetchOffset);
  ard.ArraySize = saved;
  PutValue(RowCountPtr, statement->RowsFetched());
  if (RowStatusArray) statement->CopyRowStatuses(RowStatusArray);
  statement->KeepExtendedFetchStatuses(RowStatusArray);
  // FetchResult answers SQL_ERROR when all fetched rows failed. SQLExtendedFetch reports that as
  // SQL_SUCCESS_WITH_INFO: with 5 rows fetched and 5 failed, the row statuses tell the failures,
  // and 01S01 is added below.
  if (rc == SQL_ERROR && statement->RowsFetched() > 0 && statement->RowsFetched() == statement->FetchErrorCount())
    rc = SQL_SUCCESS_WITH_INFO;
  if (statement->FetchErrorCount() != 0) {
    statement->AddError(TSQLState::ss01S01);
    if (RowStatusArray)
      for (SQLULEN i = 0; i < statement->RowsFetched(); ++i)
        if (RowStatusArray[i] == SQL_ROW_SUCCESS_WITH_INFO) RowStatusArray[i] = SQL_ROW_SUCCESS;
  }
  return rc;
}

// SQLCancel is the one call that runs beside another call on the same
// statement. It holds the statement only against being freed (TOutsideCall)
// and never waits for the call it cancels: while a call runs on the statement
// it asks that call to stop; when none runs it takes the call lock and stops
// what waits for the application (data at execution, an open cursor).
TARNELL_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle) {
  // The pin keeps the statement object alive for the whole function without entering a call on it;
  // entering would wait behind the very call to be stopped. A handle that yields no object ends
  // here.
  TOutsideCall pin(StatementHandle, SQL_HANDLE_STMT);
  auto* statement = static_cast<TODBCStatement*>(pin.Object());
  if (!statement) return SQL_INVALID_HANDLE;
  for (;;) {
    // Tested anew on each round: a call that starts after the test makes the attempt at the lock
    // below fail, and the next round finds it and breaks it.
    if (statement->InCall()) {
      // A failure to reach the server shows in the call being cancelled:
      // the handle's records are that call's.
      try {
        statement->BreakExec();
      } catch (...) {
      }
      return SQL_SUCCESS;
    }
    // A statement being destroyed has nothing left to stop; without this exit the loop could go on
    // trying for the lock.
    if (statement->Destroying()) return SQL_SUCCESS;
    // Tried, not waited for, because the statements of a connection share this lock and its holder
    // may run for long. Once owned it is held through CancelIdleStatement, as the lock object
    // lives until the return value is made, so no call can start meanwhile.
    std::unique_lock idle(*statement->CallLock(), std::try_to_lock);
    if (idle.owns_lock()) return CancelIdleStatement(*statement);
    // Another statement of the connection runs a call: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TARNELL_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // A cursor that was stopped may not count as open but can still be closed, so both are asked.
    // With neither, SQLCloseCursor is an error (24000), whereas SQLFreeStmt with SQL_CLOSE goes to
    // ClosedCursor without this test.
    if (!s.CursorOpen() && !s.CursorStopped()) return Refuse(s, TSQLState::ss24000);
    return ClosedCursor(s);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
  // Dropping ends the statement's life, so it is handled outside ODBCEntry, whose lambda works on
  // a statement that is still there afterwards.
  if (Option == SQL_DROP) return FreeEntry<TODBCStatement>(StatementHandle);
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    switch (Option) {
      case SQL_CLOSE: return ClosedCursor(s);
      // A count of 0 removes the bound columns' records from the ARD in one step. SQL_RESET_PARAMS
      // does the same to the APD, while the IPD keeps its records.
      case SQL_UNBIND: s.ARDs().SetCount(0); break;
      case SQL_RESET_PARAMS: s.APDs().SetCount(0); break;
      default: return Refuse(s, TSQLState::ssHY092);
    }
    return ODBCResult(s.MaxErrorCode());
  });
}

namespace {

// A name is refused when too long or empty, when it takes the driver's own
// prefix (34000), and when another statement of the connection has it
// (3C000; the connection's statements share the call lock this call holds).
SQLRETURN SetCursorNameEntry(SQLHSTMT handle, const void* name, SQLSMALLINT length, TTextForm form) {
  return ODBCEntry<TODBCStatement>(handle, [&](TODBCStatement& s) {
    if (s.CursorOpen()) return Refuse(s, TSQLState::ss24000);
    TInString in = GetInText(form, name, length, false);
    if (in.State != TSQLState::ssSuccess) return Refuse(s, in.State);
    // The uppercase copy serves the prefix tests alone: `sqlcur7` is refused like `SQLCUR7`, while
    // an accepted name is stored in the case it was given.
    const WideString upper = AsciiUpperCase(in.Value);
    if (in.Value.empty() || in.Value.size() > MaxCursorNameLength || upper.starts_with(u"SQLCUR") ||
        upper.starts_with(u"SQL_CUR"))
      return Refuse(s, TSQLState::ss34000);
    {
      // The children stay locked for the walk, so that the list does not change while their names
      // are read, and are released by the closing brace before the name is set. The cast passes
      // over children that are not statements. The statement itself is skipped, so giving it the
      // name it already has succeeds.
      TODBCConnection& connection = s.Connection();
      const auto children = connection.LockChildren();
      for (size_t i = 0; i < connection.ChildCount(); ++i) {
        auto* other = dynamic_cast<TODBCStatement*>(connection.GetChildItem(i));
        if (other && other != &s && SameTextAscii(other->CursorName(), in.Value))
          return Refuse(s, TSQLState::ss3C000);
      }
    }
    s.SetCursorName(std::move(in.Value));
    return SQLRETURN(SQL_SUCCESS);
  });
}

SQLRETURN GetCursorNameEntry(SQLHSTMT handle, SQLPOINTER name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                             TTextForm form) {
  return ODBCEntry<TODBCStatement>(handle, [&](TODBCStatement& s) {
    // The length is written before the state is looked at, so the application gets it for a
    // truncated name too. CheckError then records the state, and ODBCResult makes the return code
    // of it.
    const TOutString out = PutOutText(form, s.CursorName(), name, bufferLength, false);
    PutValue(nameLength, SQLSMALLINT(out.Length));
    s.CheckError(out.State);
    return ODBCResult(s.MaxErrorCode());
  });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT StatementHandle, SQLWCHAR* CursorName,
                                                   SQLSMALLINT NameLength) {
  return SetCursorNameEntry(StatementHandle, CursorName, NameLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                  SQLSMALLINT NameLength) {
  return SetCursorNameEntry(StatementHandle, CursorName, NameLength, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT StatementHandle, SQLWCHAR* CursorName,
                                                   SQLSMALLINT BufferLength, SQLSMALLINT* NameLengthPtr) {
  return GetCursorNameEntry(StatementHandle, CursorName, BufferLength, NameLengthPtr, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                  SQLSMALLINT BufferLength, SQLSMALLINT* NameLengthPtr) {
  return GetCursorNameEntry(StatementHandle, CursorName, BufferLength, NameLengthPtr, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT StatementHandle, SQLSETPOSIROW RowNumber, SQLUSMALLINT Operation,
                                           SQLUSMALLINT LockType) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) { return SetPos(s, RowNumber, Operation, LockType); });
}

// Column and parameter description.

namespace {

// A descriptor counts its records in SQLSMALLINT: a column or parameter number
// beyond it names no record any descriptor can hold.
bool IsRecordNumber(SQLUSMALLINT number) { return number <= SQLUSMALLINT(INT16_MAX); }

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                                            SQLPOINTER TargetValuePtr, SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // Nothing is changed before these checks have passed. The column number is held against what a
    // descriptor can count, not against the columns of a result, so a binding may be made before
    // the statement is executed.
    if (!IsValidCType(TargetType)) return Refuse(s, TSQLState::ssHY003);
    if (BufferLength < 0) return Refuse(s, TSQLState::ssHY090);
    if (ColumnNumber == 0) return Refuse(s, TSQLState::ssHYC00);
    if (!IsRecordNumber(ColumnNumber)) return Refuse(s, TSQLState::ss07009);
    TODBCDescriptors& ard = s.ARDs();
    // Growing comes before the test for a null target, so unbinding a column past the end falls
    // into the trimming below: with columns 1 and 2 bound, unbinding column 5 raises the count to
    // 5 and brings it back to 2.
    if (SQLUSMALLINT(ard.Count()) < ColumnNumber) ard.SetCount(SQLSMALLINT(ColumnNumber));
    if (!TargetValuePtr && ColumnNumber == SQLUSMALLINT(ard.Count())) {
      // The count is brought down to the last bound column. With columns 1 and 3 bound, unbinding
      // 3 starts at 2, finds no data pointer there and stops at 1; with nothing bound it reaches
      // 0. A null target for a column in the middle takes the path below instead, since its record
      // has to stay as long as a later one exists.
      SQLSMALLINT count = SQLSMALLINT(ard.Count() - 1);
      while (count > 0 && !static_cast<TAppDesc&>(ard.Item(count)).GetDataPtr()) --count;
      ard.SetCount(count);
      return SQLRETURN(SQL_SUCCESS);
    }
    auto& rec = static_cast<TAppDesc&>(ard.Item(SQLSMALLINT(ColumnNumber)));
    rec.SetConciseType(TargetType);
    rec.SetOctetLength(BufferLength);
    // The old pointers go before the new ones come. SetDataPtr follows the type and length because
    // it accepts or refuses the record as a whole (HY021); after a refusal the indicator and
    // length pointers are not set.
    rec.Unbind();
    if (!rec.SetDataPtr(TargetValuePtr)) return Refuse(s, TSQLState::ssHY021);
    // The call has one argument for both the null indicator and the length, the descriptor has two
    // fields, so both get the same address.
    rec.SetIndicatorPtr(StrLen_or_IndPtr);
    rec.SetOctetLengthPtr(StrLen_or_IndPtr);
    return SQLRETURN(SQL_SUCCESS);
  });
}

namespace {

// The precision of a number type whose size is fixed, as SQLGetTypeInfo gives it.
SQLSMALLINT OwnPrecision(SQLSMALLINT sqlType) {
  // Decimal digits for the integers, bits of the mantissa for the two floating types: 2147483647
  // has 10 digits, and a double has 53 bits. SQLBindParameter calls this for six types, which
  // leaves SQL_DOUBLE alone to the default.
  switch (sqlType) {
    case SQL_TINYINT: return 3;
    case SQL_SMALLINT: return 5;
    case SQL_INTEGER: return 10;
    case SQL_BIGINT: return 19;
    case SQL_REAL: return 24;
    default: return 53;  // SQL_DOUBLE
  }
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT StatementHandle, SQLUSMALLINT ParameterNumber,
                                                  SQLSMALLINT InputOutputType, SQLSMALLINT ValueType,
                                                  SQLSMALLINT ParameterType, SQLULEN ColumnSize,
                                                  SQLSMALLINT DecimalDigits, SQLPOINTER ParameterValuePtr,
                                                  SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // The checks down to the last HY104 run before a descriptor record is written, so a call they
    // refuse leaves an earlier binding of the parameter as it was. Parameters count from 1, and a
    // number above 32767 would not fit SQLSMALLINT.
    if (ParameterNumber == 0 || !IsRecordNumber(ParameterNumber)) return Refuse(s, TSQLState::ss07009);
    if (InputOutputType != SQL_PARAM_INPUT && InputOutputType != SQL_PARAM_INPUT_OUTPUT &&
        InputOutputType != SQL_PARAM_OUTPUT)
      return Refuse(s, TSQLState::ssHY105);
    if (!IsValidCType(ValueType)) return Refuse(s, TSQLState::ssHY003);
    // Has to precede IsValidSqlType and the later switch, which from here on see an ordinary time
    // stamp. The size is raised and not replaced: a larger one given by the application stays.
    if (ParameterType == kSSTimeStampOffset) {
      // The catalog's code of datetimeoffset: the time stamp of its size, which may name its offset.
      ParameterType = SQL_TYPE_TIMESTAMP;
      ColumnSize = std::max(ColumnSize, SQLULEN(kTimeStampOffsetSize));
    }
    if (!IsValidSqlType(ParameterType)) return Refuse(s, TSQLState::ssHY004);
    if (!s.CheckVariantParam(ParameterType, InputOutputType, StrLen_or_IndPtr)) return SQLRETURN(SQL_ERROR);
    if (BufferLength < 0) return Refuse(s, TSQLState::ssHY090);
    // A precision or decimal digits beyond what a type can hold are refused, not masked into range.
    const bool scaled = ParameterType == SQL_NUMERIC || ParameterType == SQL_DECIMAL;
    // Numeric and decimal are held to a size and a scale, float to a size alone. The size is
    // compared as SQLULEN before it is narrowed to SQLSMALLINT below: 65546 would otherwise arrive
    // as 10.
    if ((scaled || ParameterType == SQL_FLOAT) && ColumnSize > SQLULEN(s.IPDs().MaxPrecision()))
      return Refuse(s, TSQLState::ssHY104);
    if (scaled && (DecimalDigits < 0 || DecimalDigits > s.IPDs().MaxScale())) return Refuse(s, TSQLState::ssHY104);
    // An output comes back in the precision and scale the call declares:
    // without a precision its decimals would be lost to the value's own, and
    // one the server's decimal cannot take would fail only at execution.
    if (scaled && InputOutputType != SQL_PARAM_INPUT &&
        (ColumnSize == 0 || ColumnSize > SQLULEN(s.IPDs().MaxDeclaredPrecision()) ||
         SQLULEN(DecimalDigits) > ColumnSize))
      return Refuse(s, TSQLState::ssHY104);
    const auto number = SQLSMALLINT(ParameterNumber);
    // The two descriptors grow separately and do not shrink here, so parameters may be bound in
    // whatever order: binding 3 first makes records 1 to 3, with 1 and 2 still to be bound.
    if (s.APDs().Count() < number) s.APDs().SetCount(number);
    if (s.IPDs().Count() < number) s.IPDs().SetCount(number);
    auto& ipd = static_cast<TIPDesc&>(s.IPDs().Item(number));
    ipd.SetParameterType(InputOutputType);
    ipd.SetConciseType(ParameterType);
    // Which field takes ColumnSize depends on the type: DECIMAL with 10 and 2 gets precision 10
    // and scale 2, INTEGER with 200 gets its own precision 10 and scale 0, a character type with
    // 50 gets length 50.
    switch (ParameterType) {
      case SQL_NUMERIC: case SQL_DECIMAL: case SQL_FLOAT:
        ipd.SetPrecision(SQLSMALLINT(ColumnSize));
        ipd.SetScale(DecimalDigits);
        break;
      case SQL_INTEGER: case SQL_SMALLINT: case SQL_BIGINT: case SQL_TINYINT: case SQL_REAL: case SQL_DOUBLE:
        // Their size is their own: the column size and decimal digits an
        // application passes (DBI passes an output buffer's length) mean nothing.
        ipd.SetPrecision(OwnPrecision(ParameterType));
        ipd.SetScale(0);
        break;
      default:
        // The size is capped at 2147483647, so that a huge value meant as no limit arrives as a
        // positive length. Types with fractional seconds keep their digits as precision, not as
        // scale: a time stamp of size 23 with 3 digits gets length 23 and precision 3, and
        // SQLDescribeParam reads the digits back from there.
        ipd.SetLength(SQLLEN(std::min<SQLULEN>(ColumnSize, SQLULEN(INT32_MAX))));
        if (ParameterType == SQL_TYPE_TIME || ParameterType == SQL_TYPE_TIMESTAMP || ParameterType == SQL_INTERVAL_SECOND ||
            ParameterType == SQL_INTERVAL_DAY_TO_SECOND || ParameterType == SQL_INTERVAL_HOUR_TO_SECOND ||
            ParameterType == SQL_INTERVAL_MINUTE_TO_SECOND)
          ipd.SetPrecision(DecimalDigits);
    }
    ipd.Unbind();
    // The IPD record now holds the server's side of the parameter. The APD record takes the
    // application's buffer in the same order as in SQLBindCol: type and length, unbinding, then
    // the data pointer, whose setter may refuse.
    auto& apd = static_cast<TAppDesc&>(s.APDs().Item(number));
    apd.SetConciseType(ValueType);
    apd.SetOctetLength(BufferLength);
    apd.Unbind();
    if (!apd.SetDataPtr(ParameterValuePtr)) return Refuse(s, TSQLState::ssHY021);
    apd.SetIndicatorPtr(StrLen_or_IndPtr);
    apd.SetOctetLengthPtr(StrLen_or_IndPtr);
    return SQLRETURN(SQL_SUCCESS);
  });
}

namespace {

// A result column to describe: 07005 without result columns, 07009 for a number outside them.
const TIRDesc* DescribedColumn(TODBCStatement& s, SQLUSMALLINT column) {
  const TODBCDescriptors& ird = s.IRDs();
  // Tested first, because without result columns no number can be right, and the same call would
  // be answered 07009 further down. On null the error is recorded and the callers just return
  // SQL_ERROR. The pointer leads into the IRD and is used within the call.
  if (ird.Count() == 0) {
    s.AddError(TSQLState::ss07005);
    return nullptr;
  }
  if (column == 0 || column > SQLUSMALLINT(ird.Count())) {
    s.AddError(TSQLState::ss07009);
    return nullptr;
  }
  return &static_cast<const TIRDesc&>(ird.Item(SQLSMALLINT(column)));
}

SQLLEN ColumnSize(TODBCStatement& s, const TIRDesc& rec) {
  // The metadata works the size out from type, length and scale together with the sign, which it
  // takes as unsigned, the opposite of GetSigned. SQLDescribeCol and the length fields of
  // SQLColAttribute share this function, so they agree on a column.
  return s.IRDs().MetaData().GetODBCColumnSize(rec.GetConciseType(), rec.GetLength(), rec.GetScale(), !rec.GetSigned());
}

SQLRETURN DescribeColEntry(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLPOINTER ColumnName,
                           SQLSMALLINT BufferLength, SQLSMALLINT* NameLengthPtr, SQLSMALLINT* DataTypePtr,
                           SQLULEN* ColumnSizePtr, SQLSMALLINT* DecimalDigitsPtr, SQLSMALLINT* NullablePtr,
                           TTextForm form) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (CannotDescribe(s)) return Refuse(s, TSQLState::ssHY010);
    // After SQLPrepare the server may not have seen the text yet, and the columns come from it.
    // RunDelayedPrepare catches up on that before the IRD is read; on false the call ends in
    // SQL_ERROR.
    if (!s.RunDelayedPrepare()) return SQLRETURN(SQL_ERROR);
    const TIRDesc* rec = DescribedColumn(s, ColumnNumber);
    if (!rec) return SQLRETURN(SQL_ERROR);
    // The last argument is false here and true in ColAttributeEntry: ODBC counts the name buffer
    // of SQLDescribeCol in characters and that of SQLColAttribute in bytes.
    const TOutString out = PutOutText(form, rec->GetName(), ColumnName, BufferLength, false);
    PutValue(NameLengthPtr, SQLSMALLINT(out.Length));
    // A name cut short is recorded but is no reason to stop: type, size, digits and nullability
    // are still written.
    s.CheckError(out.State);
    PutValue(DataTypePtr, rec->GetConciseType());
    PutValue(ColumnSizePtr, SQLULEN(ColumnSize(s, *rec)));
    PutValue(DecimalDigitsPtr, rec->GetScale());
    PutValue(NullablePtr, rec->GetNullable());
    return ODBCResult(s.MaxErrorCode());
  });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                 SQLWCHAR* ColumnName, SQLSMALLINT BufferLength,
                                                 SQLSMALLINT* NameLengthPtr, SQLSMALLINT* DataTypePtr,
                                                 SQLULEN* ColumnSizePtr, SQLSMALLINT* DecimalDigitsPtr,
                                                 SQLSMALLINT* NullablePtr) {
  return DescribeColEntry(StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLengthPtr, DataTypePtr,
                          ColumnSizePtr, DecimalDigitsPtr, NullablePtr, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                SQLCHAR* ColumnName, SQLSMALLINT BufferLength,
                                                SQLSMALLINT* NameLengthPtr, SQLSMALLINT* DataTypePtr,
                                                SQLULEN* ColumnSizePtr, SQLSMALLINT* DecimalDigitsPtr,
                                                SQLSMALLINT* NullablePtr) {
  return DescribeColEntry(StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLengthPtr, DataTypePtr,
                          ColumnSizePtr, DecimalDigitsPtr, NullablePtr, TTextForm::tfAnsi);
}

namespace {

SQLRETURN ColAttributeEntry(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLUSMALLINT FieldIdentifier,
                            SQLPOINTER CharacterAttributePtr, SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr,
                            SQLLEN* NumericAttributePtr, TTextForm form) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (CannotDescribe(s)) return Refuse(s, TSQLState::ssHY010);
    if (!s.RunDelayedPrepare()) return SQLRETURN(SQL_ERROR);
    // The count concerns no single column, so it is answered before the column number is looked
    // at. A statement without a result gets 0 here; after DescribedColumn it would be 07005.
    if (FieldIdentifier == SQL_COLUMN_COUNT || FieldIdentifier == SQL_DESC_COUNT) {
      PutValue(NumericAttributePtr, SQLLEN(s.IRDs().Count()));
      return SQLRETURN(SQL_SUCCESS);
    }
    const TIRDesc* rec = DescribedColumn(s, ColumnNumber);
    if (!rec) return SQLRETURN(SQL_ERROR);
    auto number = [&](SQLLEN value) {
      PutValue(NumericAttributePtr, value);
      return ODBCResult(s.MaxErrorCode());
    };
    auto text = [&](const WideString& value) {
      const TOutString out = PutOutText(form, value, CharacterAttributePtr, BufferLength, true);
      PutValue(StringLengthPtr, SQLSMALLINT(out.Length));
      s.CheckError(out.State);
      return ODBCResult(s.MaxErrorCode());
    };
    // The SQL_COLUMN_ codes of ODBC 2 stand beside their SQL_DESC_ successors where the two have
    // different numbers. Listing an old code whose number equals its successor's would be a
    // duplicate case and not compile.
    switch (FieldIdentifier) {
      case SQL_COLUMN_NAME: case SQL_DESC_NAME: case SQL_DESC_LABEL: return text(rec->GetName());
      case SQL_DESC_CONCISE_TYPE: return number(rec->GetConciseType());
      case SQL_COLUMN_LENGTH: case SQL_DESC_LENGTH: return number(ColumnSize(s, *rec));
      case SQL_COLUMN_PRECISION: case SQL_DESC_PRECISION: return number(rec->GetPrecision());
      case SQL_COLUMN_SCALE: case SQL_DESC_SCALE: return number(rec->GetScale());
      case SQL_DESC_DISPLAY_SIZE: return number(rec->GetDisplaySize());
      case SQL_COLUMN_NULLABLE: case SQL_DESC_NULLABLE: return number(rec->GetNullable());
      case SQL_DESC_UNSIGNED: return number(rec->GetUnsigned());
      case SQL_DESC_FIXED_PREC_SCALE: return number(rec->GetFixedPrecScale());
      case SQL_DESC_UPDATABLE: return number(rec->GetUpdatable());
      case SQL_DESC_AUTO_UNIQUE_VALUE: return number(rec->GetAutoUniqueValue());
      case SQL_DESC_CASE_SENSITIVE: return number(rec->GetCaseSensitive());
      case SQL_DESC_SEARCHABLE: return number(rec->GetSearchable());
      case SQL_DESC_TYPE_NAME: return text(rec->GetTypeName());
      case SQL_DESC_TABLE_NAME: case SQL_DESC_BASE_TABLE_NAME: return text(rec->GetTableName());
      case SQL_DESC_SCHEMA_NAME: return text(rec->GetSchemaName());
      case SQL_DESC_CATALOG_NAME: return text(rec->GetCatalogName());
      case SQL_DESC_BASE_COLUMN_NAME: return text(rec->GetBaseColumnName());
      case SQL_DESC_LITERAL_PREFIX: return text(rec->GetLiteralPrefix());
      case SQL_DESC_LITERAL_SUFFIX: return text(rec->GetLiteralSuffix());
      case SQL_DESC_LOCAL_TYPE_NAME: return text(rec->GetLocalTypeName());
      case SQL_DESC_NUM_PREC_RADIX: return number(rec->GetNumPrecRadix());
      case SQL_DESC_TYPE: return number(rec->GetType());
      case SQL_DESC_UNNAMED: return number(rec->GetUnnamed());
      case SQL_DESC_OCTET_LENGTH: return number(rec->GetOctetLength());
      case 1201: return number(256);
      case 1211: case 1212: return number(0);
      default: return Refuse(s, TSQLState::ssHY091);
    }
  });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                  SQLUSMALLINT FieldIdentifier, SQLPOINTER CharacterAttributePtr,
                                                  SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr,
                                                  SQLLEN* NumericAttributePtr) {
  return ColAttributeEntry(StatementHandle, ColumnNumber, FieldIdentifier, CharacterAttributePtr, BufferLength,
                           StringLengthPtr, NumericAttributePtr, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                 SQLUSMALLINT FieldIdentifier, SQLPOINTER CharacterAttributePtr,
                                                 SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr,
                                                 SQLLEN* NumericAttributePtr) {
  return ColAttributeEntry(StatementHandle, ColumnNumber, FieldIdentifier, CharacterAttributePtr, BufferLength,
                           StringLengthPtr, NumericAttributePtr, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT StatementHandle, SQLUSMALLINT ParameterNumber,
                                                  SQLSMALLINT* DataTypePtr, SQLULEN* ParameterSizePtr,
                                                  SQLSMALLINT* DecimalDigitsPtr, SQLSMALLINT* NullablePtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (CannotDescribe(s)) return Refuse(s, TSQLState::ssHY010);
    // The number is checked against the IPD's records, which count from 1, while DescribeParam
    // takes an index from 0.
    if (ParameterNumber == 0 || ParameterNumber > SQLUSMALLINT(s.IPDs().Count())) return Refuse(s, TSQLState::ss07009);
    auto& record = static_cast<TIPDesc&>(s.IPDs().Item(SQLSMALLINT(ParameterNumber)));
    // `described` lends DescribeParam a record to fill, and the reference it returns may be to
    // this one or to the bound `record`. It is declared here so that it outlives the reads below.
    TIPDesc described(&s.IPDs());
    const TIPDesc& ipd = s.DescribeParam(ParameterNumber - 1, record, described);
    const SQLSMALLINT type = ipd.GetConciseType();
    // Decimal and floating types give their precision as the size, the others their length. The
    // digits are the scale, except for types with fractional seconds, which keep them as
    // precision: DECIMAL(10,2) answers 10 and 2, a time stamp with 3 fractional digits answers 3
    // for the digits.
    const bool precise = type == SQL_NUMERIC || type == SQL_DECIMAL || type == SQL_FLOAT || type == SQL_REAL ||
                         type == SQL_DOUBLE;
    const bool fractions = type == SQL_TYPE_TIME || type == SQL_TYPE_TIMESTAMP || type == SQL_INTERVAL_SECOND ||
                           type == SQL_INTERVAL_DAY_TO_SECOND || type == SQL_INTERVAL_HOUR_TO_SECOND ||
                           type == SQL_INTERVAL_MINUTE_TO_SECOND;
    PutValue(DataTypePtr, type);
    PutValue(ParameterSizePtr, SQLULEN(precise ? SQLLEN(ipd.GetPrecision()) : ipd.GetLength()));
    PutValue(DecimalDigitsPtr, fractions ? ipd.GetPrecision() : ipd.GetScale());
    PutValue(NullablePtr, SQLSMALLINT(SQL_NULLABLE));
    return SQLRETURN(SQL_SUCCESS);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCountPtr) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (CannotDescribe(s)) return Refuse(s, TSQLState::ssHY010);
    // A data-modifying statement is not prepared for its (absent) columns.
    if (!s.RowsProcess() && !s.RunDelayedPrepare()) return SQLRETURN(SQL_ERROR);
    PutValue(ColumnCountPtr, s.IRDs().Count());
    return ODBCResult(s.MaxErrorCode());
  });
}

// Catalog functions.

namespace {

enum class TNameArg : uint8_t { naCatalog, naName, naTableType };

// A name argument: none for a null pointer (HY009 where SQL_ATTR_METADATA_ID
// asks for identifiers, unless the option allows null names), else its text.
bool ReadName(TODBCStatement& s, const void* text, SQLSMALLINT length, TNameArg kind, TTextForm form, TMetaName& out) {
  if (!text) {
    const bool refused = kind == TNameArg::naCatalog ? s.MetadataID()
                         : kind == TNameArg::naName  ? s.MetadataID() && !s.Connection().AllowNullStringsInMetadata()
                                                     : false;
    if (refused) s.AddError(TSQLState::ssHY009);
    // An absent name stays apart from one that was given: the functions that build the results see
    // an optional without a value. TablesEntry relies on this difference.
    out.reset();
    return !refused;
  }
  const TInString in = GetInText(form, text, length, false);
  if (in.State != TSQLState::ssSuccess) {
    s.AddError(in.State);
    return false;
  }
  out = in.Value;
  return true;
}

// The text pointers are untyped because one set of names serves wide and 8-bit callers; the form
// given to CatalogEntry tells which. They point at the application's own buffers, and ReadName
// turns them into the driver's text before a result is built.
struct TNameIn {
  const void* Text;
  SQLSMALLINT Length;
  TNameArg Kind;
};

// The common frame of the catalog exports: the required table name, an open
// cursor (24000), the name arguments in order; then the statement becomes
// inactive and `op` builds its result from the names read. A failure while
// the result is built is HY000 with its message. On a link known lost the
// call fails (08S01) also where the driver answers without the server: an
// empty result there would pass for a live connection (a pool's ping).
template <size_t N, class Op>
SQLRETURN CatalogEntry(SQLHSTMT handle, TTextForm form, TODBCMetaDataKind kind, bool tableRequired, const void* table,
                       const std::array<TNameIn, N>& names, Op&& op, SQLSMALLINT identifierType = SQL_BEST_ROWID) {
  return ODBCEntry<TODBCStatement>(handle, [&](TODBCStatement& s) {
    const TODBCMetaData& meta = s.Connection().MetaData();
    // The refusals stand ahead of CheckInactive, so a catalog call refused for its arguments does
    // not make the statement inactive. `table` repeats a pointer that is also among the names: it
    // is tested separately because a missing required table is HY009 whatever SQL_ATTR_METADATA_ID
    // says.
    if (!meta.Supports(kind)) return Refuse(s, TSQLState::ssHYC00);
    if (tableRequired && !table) return Refuse(s, TSQLState::ssHY009);
    if (s.CursorOpen()) return RefuseOpenCursor(s);
    if (identifierType != SQL_BEST_ROWID && identifierType != SQL_ROWVER) return Refuse(s, TSQLState::ssHY097);
    // Filled in the order of `names`, so the index that `op` uses is the position in the caller's
    // array. The first name refused ends the call with its error recorded.
    std::array<TMetaName, N> values;
    for (size_t i = 0; i < N; ++i)
      if (!ReadName(s, names[i].Text, names[i].Length, names[i].Kind, form, values[i])) return SQLRETURN(SQL_ERROR);
    s.CheckInactive();
    s.Connection().CheckLinkAlive();
    op(meta, s, values);
    return ODBCResult(s.MaxErrorCode());
  });
}

constexpr TNameArg Cat = TNameArg::naCatalog;
constexpr TNameArg Nam = TNameArg::naName;

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
  // The same sequence as in CatalogEntry, without names to read: an open cursor is refused, the
  // statement made inactive, the link tested, and the result built last.
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    if (s.CursorOpen()) return RefuseOpenCursor(s);
    s.CheckInactive();
    s.Connection().CheckLinkAlive();
    s.Connection().MetaData().SQLGetTypeInfo(s, DataType);
    return ODBCResult(s.MaxErrorCode());
  });
}

// It takes no text, but an 8-bit application reaches it only by this name.
TARNELL_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
  return SQLGetTypeInfoW(StatementHandle, DataType);
}

namespace {

SQLRETURN TablesEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                      const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName, SQLSMALLINT NameLength3,
                      const void* TableType, SQLSMALLINT NameLength4, TTextForm form) {
  const std::array<TNameIn, 4> names = {{{CatalogName, NameLength1, Cat},
                                         {SchemaName, NameLength2, Nam},
                                         {TableName, NameLength3, Nam},
                                         {TableType, NameLength4, TNameArg::naTableType}}};
  return CatalogEntry(StatementHandle, form, TODBCMetaDataKind::mkTables, false, nullptr, names,
                      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
                        // True only for a name that was passed and equals the text; a null pointer
                        // matches nothing. The lists of catalogs, schemas and table types are
                        // therefore given just when the names compared were passed as texts, and a
                        // null among them leads to the ordinary table list. The tests run in
                        // order, catalogs first.
                        auto is = [](const TMetaName& name, WideStringView text) { return name && *name == text; };
                        if (is(v[0], u"%") && is(v[1], u"") && is(v[2], u""))
                          m.SQLCatalogs(s);
                        else if (is(v[1], u"%") && is(v[0], u"") && is(v[2], u""))
                          m.SQLSchemas(s);
                        else if (is(v[3], u"%") && is(v[0], u"") && is(v[1], u"") && is(v[2], u""))
                          m.SQLTableTypes(s);
                        else
                          m.SQLTables(s, v[0], v[1], v[2], v[3]);
                      });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLTablesW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName, SQLSMALLINT NameLength1,
                                            SQLWCHAR* SchemaName, SQLSMALLINT NameLength2, SQLWCHAR* TableName,
                                            SQLSMALLINT NameLength3, SQLWCHAR* TableType, SQLSMALLINT NameLength4) {
  return TablesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                     TableType, NameLength4, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                           SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                           SQLSMALLINT NameLength3, SQLCHAR* TableType, SQLSMALLINT NameLength4) {
  return TablesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                     TableType, NameLength4, TTextForm::tfAnsi);
}

namespace {

SQLRETURN ColumnsEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                       const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName, SQLSMALLINT NameLength3,
                       const void* ColumnName, SQLSMALLINT NameLength4, TTextForm form) {
  const std::array<TNameIn, 4> names = {{{CatalogName, NameLength1, Cat},
                                         {SchemaName, NameLength2, Nam},
                                         {TableName, NameLength3, Nam},
                                         {ColumnName, NameLength4, Nam}}};
  // No table is required, so `false` and a null pointer go in. A call without a table name reaches
  // SQLColumns with that name absent, provided ReadName lets the null pass.
  return CatalogEntry(
      StatementHandle, form, TODBCMetaDataKind::mkColumns, false, nullptr, names,
      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) { m.SQLColumns(s, v[0], v[1], v[2], v[3]); });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLColumnsW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName, SQLSMALLINT NameLength1,
                                             SQLWCHAR* SchemaName, SQLSMALLINT NameLength2, SQLWCHAR* TableName,
                                             SQLSMALLINT NameLength3, SQLWCHAR* ColumnName, SQLSMALLINT NameLength4) {
  return ColumnsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                      ColumnName, NameLength4, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                            SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                            SQLSMALLINT NameLength3, SQLCHAR* ColumnName, SQLSMALLINT NameLength4) {
  return ColumnsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                      ColumnName, NameLength4, TTextForm::tfAnsi);
}

namespace {

SQLRETURN ColumnPrivilegesEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                                const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName,
                                SQLSMALLINT NameLength3, const void* ColumnName, SQLSMALLINT NameLength4,
                                TTextForm form) {
  const std::array<TNameIn, 4> names = {{{CatalogName, NameLength1, Cat},
                                         {SchemaName, NameLength2, Nam},
                                         {TableName, NameLength3, Nam},
                                         {ColumnName, NameLength4, Nam}}};
  // Here the table is required: a null TableName ends in HY009 before an open cursor is looked at
  // or a name is read. The other three names may be absent as far as ReadName allows.
  return CatalogEntry(StatementHandle, form, TODBCMetaDataKind::mkColumnPrivileges, true, TableName, names,
                      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
                        m.SQLColumnPrivileges(s, v[0], v[1], v[2], v[3]);
                      });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                      SQLSMALLINT NameLength1, SQLWCHAR* SchemaName,
                                                      SQLSMALLINT NameLength2, SQLWCHAR* TableName,
                                                      SQLSMALLINT NameLength3, SQLWCHAR* ColumnName,
                                                      SQLSMALLINT NameLength4) {
  return ColumnPrivilegesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                               NameLength3, ColumnName, NameLength4, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                                     SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                                     SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                                     SQLSMALLINT NameLength3, SQLCHAR* ColumnName,
                                                     SQLSMALLINT NameLength4) {
  return ColumnPrivilegesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                               NameLength3, ColumnName, NameLength4, TTextForm::tfAnsi);
}

namespace {

SQLRETURN TablePrivilegesEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                               const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName,
                               SQLSMALLINT NameLength3, TTextForm form) {
  const std::array<TNameIn, 3> names = {
      {{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Nam}, {TableName, NameLength3, Nam}}};
  return CatalogEntry(
      StatementHandle, form, TODBCMetaDataKind::mkTablePrivileges, false, nullptr, names,
      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) { m.SQLTablePrivileges(s, v[0], v[1], v[2]); });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLTablePrivilegesW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                     SQLSMALLINT NameLength1, SQLWCHAR* SchemaName,
                                                     SQLSMALLINT NameLength2, SQLWCHAR* TableName,
                                                     SQLSMALLINT NameLength3) {
  return TablePrivilegesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                              NameLength3, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                                    SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                                    SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                                    SQLSMALLINT NameLength3) {
  return TablePrivilegesEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName,
                              NameLength3, TTextForm::tfAnsi);
}

namespace {

SQLRETURN PrimaryKeysEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                           const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName,
                           SQLSMALLINT NameLength3, TTextForm form) {
  const std::array<TNameIn, 3> names = {
      {{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Nam}, {TableName, NameLength3, Nam}}};
  // A primary key belongs to one table, so its name is required and a call without it gets HY009.
  return CatalogEntry(
      StatementHandle, form, TODBCMetaDataKind::mkPrimaryKeys, true, TableName, names,
      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) { m.SQLPrimaryKeys(s, v[0], v[1], v[2]); });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                 SQLSMALLINT NameLength1, SQLWCHAR* SchemaName, SQLSMALLINT NameLength2,
                                                 SQLWCHAR* TableName, SQLSMALLINT NameLength3) {
  return PrimaryKeysEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                          TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                                SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                                SQLSMALLINT NameLength3) {
  return PrimaryKeysEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                          TTextForm::tfAnsi);
}

namespace {

SQLRETURN ForeignKeysEntry(SQLHSTMT StatementHandle, const void* PKCatalogName, SQLSMALLINT NameLength1,
                           const void* PKSchemaName, SQLSMALLINT NameLength2, const void* PKTableName,
                           SQLSMALLINT NameLength3, const void* FKCatalogName, SQLSMALLINT NameLength4,
                           const void* FKSchemaName, SQLSMALLINT NameLength5, const void* FKTableName,
                           SQLSMALLINT NameLength6, TTextForm form) {
  // Two sets of three names: 0 to 2 name the table with the primary key, 3 to 5 the one with the
  // foreign key. Both catalogs carry the catalog kind, so the rule for null catalogs holds on
  // either side.
  const std::array<TNameIn, 6> names = {{{PKCatalogName, NameLength1, Cat},
                                         {PKSchemaName, NameLength2, Nam},
                                         {PKTableName, NameLength3, Nam},
                                         {FKCatalogName, NameLength4, Cat},
                                         {FKSchemaName, NameLength5, Nam},
                                         {FKTableName, NameLength6, Nam}}};
  // CatalogEntry can demand one table alone, while here an application may name the primary key's
  // table, the foreign key's, or both, so neither is required at this point.
  return CatalogEntry(StatementHandle, form, TODBCMetaDataKind::mkForeignKeys, false, nullptr, names,
                      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
                        m.SQLForeignKeys(s, v[0], v[1], v[2], v[3], v[4], v[5]);
                      });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT StatementHandle, SQLWCHAR* PKCatalogName,
                                                 SQLSMALLINT NameLength1, SQLWCHAR* PKSchemaName,
                                                 SQLSMALLINT NameLength2, SQLWCHAR* PKTableName,
                                                 SQLSMALLINT NameLength3, SQLWCHAR* FKCatalogName,
                                                 SQLSMALLINT NameLength4, SQLWCHAR* FKSchemaName,
                                                 SQLSMALLINT NameLength5, SQLWCHAR* FKTableName,
                                                 SQLSMALLINT NameLength6) {
  return ForeignKeysEntry(StatementHandle, PKCatalogName, NameLength1, PKSchemaName, NameLength2, PKTableName,
                          NameLength3, FKCatalogName, NameLength4, FKSchemaName, NameLength5, FKTableName, NameLength6,
                          TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLForeignKeys(SQLHSTMT StatementHandle, SQLCHAR* PKCatalogName,
                                                SQLSMALLINT NameLength1, SQLCHAR* PKSchemaName, SQLSMALLINT NameLength2,
                                                SQLCHAR* PKTableName, SQLSMALLINT NameLength3, SQLCHAR* FKCatalogName,
                                                SQLSMALLINT NameLength4, SQLCHAR* FKSchemaName, SQLSMALLINT NameLength5,
                                                SQLCHAR* FKTableName, SQLSMALLINT NameLength6) {
  return ForeignKeysEntry(StatementHandle, PKCatalogName, NameLength1, PKSchemaName, NameLength2, PKTableName,
                          NameLength3, FKCatalogName, NameLength4, FKSchemaName, NameLength5, FKTableName, NameLength6,
                          TTextForm::tfAnsi);
}

namespace {

SQLRETURN SpecialColumnsEntry(SQLHSTMT StatementHandle, SQLUSMALLINT IdentifierType, const void* CatalogName,
                              SQLSMALLINT NameLength1, const void* SchemaName, SQLSMALLINT NameLength2,
                              const void* TableName, SQLSMALLINT NameLength3, SQLUSMALLINT Scope, SQLUSMALLINT Nullable,
                              TTextForm form) {
  const std::array<TNameIn, 3> names = {
      {{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Nam}, {TableName, NameLength3, Nam}}};
  // The identifier type goes two ways: as the last argument, where CatalogEntry lets 1
  // (SQL_BEST_ROWID) and 2 (SQL_ROWVER) through and refuses 3 with HY097, and captured by the
  // lambda for the metadata. Capturing by reference holds, since `op` runs before CatalogEntry
  // returns.
  return CatalogEntry(
      StatementHandle, form, TODBCMetaDataKind::mkSpecialColumns, true, TableName, names,
      [&](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
        m.SQLSpecialColumns(s, IdentifierType, v[0], v[1], v[2], Scope, Nullable);
      },
      SQLSMALLINT(IdentifierType));
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT StatementHandle, SQLUSMALLINT IdentifierType,
                                                    SQLWCHAR* CatalogName, SQLSMALLINT NameLength1,
                                                    SQLWCHAR* SchemaName, SQLSMALLINT NameLength2, SQLWCHAR* TableName,
                                                    SQLSMALLINT NameLength3, SQLUSMALLINT Scope,
                                                    SQLUSMALLINT Nullable) {
  return SpecialColumnsEntry(StatementHandle, IdentifierType, CatalogName, NameLength1, SchemaName, NameLength2,
                             TableName, NameLength3, Scope, Nullable, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT StatementHandle, SQLUSMALLINT IdentifierType,
                                                   SQLCHAR* CatalogName, SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                                   SQLSMALLINT NameLength2, SQLCHAR* TableName, SQLSMALLINT NameLength3,
                                                   SQLUSMALLINT Scope, SQLUSMALLINT Nullable) {
  return SpecialColumnsEntry(StatementHandle, IdentifierType, CatalogName, NameLength1, SchemaName, NameLength2,
                             TableName, NameLength3, Scope, Nullable, TTextForm::tfAnsi);
}

namespace {

SQLRETURN StatisticsEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                          const void* SchemaName, SQLSMALLINT NameLength2, const void* TableName,
                          SQLSMALLINT NameLength3, SQLUSMALLINT Unique, SQLUSMALLINT Reserved, TTextForm form) {
  const std::array<TNameIn, 3> names = {
      {{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Nam}, {TableName, NameLength3, Nam}}};
  // `Unique` and `Reserved` are not names and do not pass through ReadName: the lambda captures
  // them, and they reach SQLStatistics as the application gave them. The table name is required.
  return CatalogEntry(StatementHandle, form, TODBCMetaDataKind::mkStatistics, true, TableName, names,
                      [&](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
                        m.SQLStatistics(s, v[0], v[1], v[2], Unique, Reserved);
                      });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                SQLSMALLINT NameLength1, SQLWCHAR* SchemaName, SQLSMALLINT NameLength2,
                                                SQLWCHAR* TableName, SQLSMALLINT NameLength3, SQLUSMALLINT Unique,
                                                SQLUSMALLINT Reserved) {
  return StatisticsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                         Unique, Reserved, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                               SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                               SQLSMALLINT NameLength3, SQLUSMALLINT Unique, SQLUSMALLINT Reserved) {
  return StatisticsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                         Unique, Reserved, TTextForm::tfAnsi);
}

namespace {

SQLRETURN ProceduresEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                          const void* SchemaName, SQLSMALLINT NameLength2, const void* ProcName,
                          SQLSMALLINT NameLength3, TTextForm form) {
  const std::array<TNameIn, 3> names = {
      {{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Nam}, {ProcName, NameLength3, Nam}}};
  // No name is required, so procedures can be listed without naming one. The third position, a
  // table in the functions above, holds the procedure.
  return CatalogEntry(
      StatementHandle, form, TODBCMetaDataKind::mkProcedures, false, nullptr, names,
      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) { m.SQLProcedures(s, v[0], v[1], v[2]); });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLProceduresW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                SQLSMALLINT NameLength1, SQLWCHAR* SchemaName, SQLSMALLINT NameLength2,
                                                SQLWCHAR* ProcName, SQLSMALLINT NameLength3) {
  return ProceduresEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, ProcName, NameLength3,
                         TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT StatementHandle, SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                               SQLCHAR* SchemaName, SQLSMALLINT NameLength2, SQLCHAR* ProcName,
                                               SQLSMALLINT NameLength3) {
  return ProceduresEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, ProcName, NameLength3,
                         TTextForm::tfAnsi);
}

namespace {

SQLRETURN ProcedureColumnsEntry(SQLHSTMT StatementHandle, const void* CatalogName, SQLSMALLINT NameLength1,
                                const void* SchemaName, SQLSMALLINT NameLength2, const void* ProcName,
                                SQLSMALLINT NameLength3, const void* ColumnName, SQLSMALLINT NameLength4,
                                TTextForm form) {
  const std::array<TNameIn, 4> names = {{{CatalogName, NameLength1, Cat},
                                         {SchemaName, NameLength2, Nam},
                                         {ProcName, NameLength3, Nam},
                                         {ColumnName, NameLength4, Nam}}};
  // Four names as in ColumnsEntry, with the procedure in place of the table; leaving it out is no
  // error in CatalogEntry's own check.
  return CatalogEntry(StatementHandle, form, TODBCMetaDataKind::mkProcedureColumns, false, nullptr, names,
                      [](const TODBCMetaData& m, TODBCStatement& s, const auto& v) {
                        m.SQLProcedureColumns(s, v[0], v[1], v[2], v[3]);
                      });
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT StatementHandle, SQLWCHAR* CatalogName,
                                                      SQLSMALLINT NameLength1, SQLWCHAR* SchemaName,
                                                      SQLSMALLINT NameLength2, SQLWCHAR* ProcName,
                                                      SQLSMALLINT NameLength3, SQLWCHAR* ColumnName,
                                                      SQLSMALLINT NameLength4) {
  return ProcedureColumnsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, ProcName,
                               NameLength3, ColumnName, NameLength4, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                                     SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                                     SQLSMALLINT NameLength2, SQLCHAR* ProcName,
                                                     SQLSMALLINT NameLength3, SQLCHAR* ColumnName,
                                                     SQLSMALLINT NameLength4) {
  return ProcedureColumnsEntry(StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, ProcName,
                               NameLength3, ColumnName, NameLength4, TTextForm::tfAnsi);
}
