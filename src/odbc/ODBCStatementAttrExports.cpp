// SQLGetStmtAttr and SQLSetStmtAttr (wide and 8-bit alike). Integer attributes travel at the
// widths of 64-bit ODBC: SQLULEN for the counts, sizes and modes, 32 bits only
// for the three attributes that are SQLUINTEGER (scrollable, sensitivity,
// automatic IPD). An attribute the driver cannot honour as asked is set to
// the value it uses, with 01S02.
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCStatement.h"

using namespace tarnell;

namespace {

using SS = TStatementState;

// The reverse of the SQL_ATTR_CURSOR_TYPE switch in SQLSetStmtAttrW. ctForwardOnly has no case of
// its own: the default answers for it, as it would for a type added to the enum later without a
// case here.
SQLULEN CursorTypeValue(TCursorType type) {
  switch (type) {
    case TCursorType::ctStatic: return SQL_CURSOR_STATIC;
    case TCursorType::ctKeysetDriven: return SQL_CURSOR_KEYSET_DRIVEN;
    case TCursorType::ctDynamic: return SQL_CURSOR_DYNAMIC;
    default: return SQL_CURSOR_FORWARD_ONLY;
  }
}

// The attributes that shape the cursor and so have to be settled before the statement is prepared.
// SQLSetStmtAttrW asks this first and refuses them by state; attributes not listed, such as bind
// pointers and array sizes, are not held to a state there.
bool IsCursorAttribute(SQLINTEGER attribute) {
  switch (attribute) {
    case SQL_ATTR_CURSOR_TYPE: case SQL_ATTR_CONCURRENCY: case SQL_ATTR_SIMULATE_CURSOR:
    case SQL_ATTR_USE_BOOKMARKS: case SQL_ATTR_CURSOR_SCROLLABLE: case SQL_ATTR_CURSOR_SENSITIVITY:
      return true;
    default:
      return false;
  }
}

// A statement attribute naming an application descriptor: none restores the
// implicit one; an explicit descriptor of the same connection replaces it.
// An attribute this driver does not serve: HYC00 when ODBC defines it, HY092
// when it is no attribute at all.
SQLRETURN RefuseAttribute(TODBCStatement& s, SQLINTEGER attribute) {
  return Refuse(s, IsDefinedAttribute(attribute) ? TSQLState::ssHYC00 : TSQLState::ssHY092);
}

// `rows` picks the descriptor: true for the ARD, false for the APD. On both sides a null pointer
// passed to the setter means a return to the statement's implicit descriptor.
SQLRETURN SetAppDescriptor(TODBCStatement& s, SQLPOINTER value, bool rows) {
  if (!value) {
    rows ? s.SetARDs(nullptr) : s.SetAPDs(nullptr);
    return SQL_SUCCESS;
  }
  auto* d = CheckHandle<TODBCDescriptors>(value, true);
  if (!d || d->Parent() != s.Parent()) return Refuse(s, TSQLState::ssHY024);
  if (d->AllocType() == SQL_DESC_ALLOC_AUTO) {
    // An automatically allocated descriptor belongs to one statement. The statement's own is
    // accepted for the matching side alone and handled like a null value: passing the original ARD
    // as the APD, or another statement's implicit descriptor, ends in HY017.
    if (d == (rows ? &s.OrigARDs() : &s.OrigAPDs())) {
      rows ? s.SetARDs(nullptr) : s.SetAPDs(nullptr);
      return SQL_SUCCESS;
    }
    return Refuse(s, TSQLState::ssHY017);
  }
  rows ? s.SetARDs(d) : s.SetAPDs(d);
  return SQL_SUCCESS;
}

}  // namespace

// Buffer length and string length stay unnamed, as the attributes answered here have a fixed size.
// A case ends in `ulen`, `uint` or `pointer`, or in a refusal that writes no value.
TARNELL_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                 SQLINTEGER, SQLINTEGER*) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // The parameter type of these lambdas decides how many bytes PutValue stores: an int constant
    // such as SQL_NOSCAN_ON is widened to SQLULEN before it is written. Using `ulen` for one of
    // the 32-bit attributes would write past a SQLUINTEGER variable on a 64-bit platform.
    auto ulen = [&](SQLULEN v) {
      PutValue(Value, v);
      return SQLRETURN(SQL_SUCCESS);
    };
    auto uint = [&](SQLUINTEGER v) {
      PutValue(Value, v);
      return SQLRETURN(SQL_SUCCESS);
    };
    auto pointer = [&](const void* p) {
      PutValue(Value, p);
      return SQLRETURN(SQL_SUCCESS);
    };
    const bool forwardOnly = s.CursorType() == TCursorType::ctForwardOnly;
    switch (Attribute) {
      case SQL_ATTR_QUERY_TIMEOUT: return ulen(s.Timeout());
      // The row and length limits are not stored: SQLSetStmtAttrW answers a request for 100 with
      // 01S02, and 0, no limit, is read back here.
      case SQL_ATTR_MAX_ROWS: case SQL_ATTR_MAX_LENGTH: case SQL_ATTR_KEYSET_SIZE: return ulen(0);
      case SQL_ATTR_NOSCAN: return ulen(s.NoScan() ? SQL_NOSCAN_ON : SQL_NOSCAN_OFF);
      // A change that would match more than one row is rolled back.
      case SQL_ATTR_SIMULATE_CURSOR: return ulen(SQL_SC_UNIQUE);
      case SQL_ATTR_USE_BOOKMARKS: return ulen(SQL_UB_OFF);
      case SQL_ATTR_FETCH_BOOKMARK_PTR: return pointer(nullptr);
      case SQL_ATTR_ROW_BIND_TYPE: return ulen(SQLULEN(s.ARDs().BindType));
      case SQL_ATTR_CURSOR_TYPE: return ulen(CursorTypeValue(s.CursorType()));
      case SQL_ATTR_CONCURRENCY: return ulen(s.Concurrency());
      // A size apart from SQL_ATTR_ROW_ARRAY_SIZE below, though both live in the ARD:
      // SQLExtendedFetch fetches with RowsetSize, SQLFetch and SQLFetchScroll with ArraySize.
      case SQL_ROWSET_SIZE: return ulen(s.ARDs().RowsetSize);
      case SQL_ATTR_RETRIEVE_DATA: return ulen(s.RetrieveData() ? SQL_RD_ON : SQL_RD_OFF);
      case SQL_ATTR_ROW_NUMBER:
        if (!s.HasRowset() || s.RowsFetched() == 0) return Refuse(s, TSQLState::ss24000);
        return ulen(s.RowNumber());
      case SQL_ATTR_ENABLE_AUTO_IPD: return uint(s.Connection().CanDescribeParamAfterPrepare() ? SQL_TRUE : SQL_FALSE);
      // The array and counter pointers live in four descriptors. What the application supplies is
      // in the APD or ARD, what the driver fills in is in the IPD or IRD, so ArrayStatusPtr means
      // the operation array in the first pair and the status array in the second. SQLSetStmtAttrW
      // must keep to the same places.
      case SQL_ATTR_PARAM_BIND_OFFSET_PTR: return pointer(s.APDs().BindOffsetPtr);
      case SQL_ATTR_PARAM_BIND_TYPE: return ulen(SQLULEN(s.APDs().BindType));
      case SQL_ATTR_PARAM_OPERATION_PTR: return pointer(s.APDs().ArrayStatusPtr);
      case SQL_ATTR_PARAM_STATUS_PTR: return pointer(s.IPDs().ArrayStatusPtr);
      case SQL_ATTR_PARAMS_PROCESSED_PTR: return pointer(s.IPDs().RowsProcessedPtr);
      case SQL_ATTR_PARAMSET_SIZE: return ulen(s.APDs().ArraySize);
      case SQL_ATTR_ROW_BIND_OFFSET_PTR: return pointer(s.ARDs().BindOffsetPtr);
      case SQL_ATTR_ROW_OPERATION_PTR: return pointer(s.ARDs().ArrayStatusPtr);
      case SQL_ATTR_ROW_STATUS_PTR: return pointer(s.IRDs().ArrayStatusPtr);
      case SQL_ATTR_ROWS_FETCHED_PTR: return pointer(s.IRDs().RowsProcessedPtr);
      case SQL_ATTR_ROW_ARRAY_SIZE: return ulen(s.ARDs().ArraySize);
      case SQL_ATTR_APP_ROW_DESC: return pointer(s.ARDs().Handle());
      case SQL_ATTR_APP_PARAM_DESC: return pointer(s.APDs().Handle());
      case SQL_ATTR_IMP_ROW_DESC: return pointer(s.IRDs().Handle());
      case SQL_ATTR_IMP_PARAM_DESC: return pointer(s.IPDs().Handle());
      case SQL_ATTR_METADATA_ID: return ulen(s.MetadataID() ? SQL_TRUE : SQL_FALSE);
      // Scrollability and sensitivity are not kept on their own but derived from the cursor type,
      // so setting one of the three can change what the other two read.
      case SQL_ATTR_CURSOR_SCROLLABLE: return uint(forwardOnly ? SQL_NONSCROLLABLE : SQL_SCROLLABLE);
      // A keyset-driven cursor keeps the rows it read until SQL_REFRESH, a
      // dynamic one sees others' updates and deletes but not their additions.
      case SQL_ATTR_CURSOR_SENSITIVITY:
        return uint(forwardOnly || s.CursorType() == TCursorType::ctStatic ? SQL_INSENSITIVE : SQL_UNSPECIFIED);
      default: return RefuseAttribute(s, Attribute);
    }
  });
}

// Refusals and replaced values return at once; a case that breaks reaches ODBCResult at the end,
// which turns what the setters recorded on the statement into the return code.
TARNELL_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                 SQLINTEGER) {
  return ODBCEntry<TODBCStatement>(StatementHandle, [&](TODBCStatement& s) {
    // An integer attribute travels in the pointer argument itself: the pointer's bits are the
    // number, and nothing is read through it. Pointer attributes use Value as it stands.
    const auto number = reinterpret_cast<SQLULEN>(Value);
    if (IsCursorAttribute(Attribute)) {
      // The states are compared by order, the later one first: tested the other way round, an
      // executed statement would be refused with HY011 instead of 24000.
      if (s.State() >= SS::ssExecuted) return Refuse(s, TSQLState::ss24000);
      if (s.State() >= SS::ssPrepared) return Refuse(s, TSQLState::ssHY011);
    }
    // The value the driver uses in place of the one asked for.
    auto changed = [&] {
      s.AddError(TSQLState::ss01S02);
      return SQLRETURN(SQL_SUCCESS_WITH_INFO);
    };
    switch (Attribute) {
      case SQL_ATTR_QUERY_TIMEOUT: s.SetTimeout(SQLUINTEGER(number)); break;
      case SQL_ATTR_NOSCAN:
        if (number != SQL_NOSCAN_OFF && number != SQL_NOSCAN_ON) return Refuse(s, TSQLState::ssHY024);
        s.SetNoScan(number == SQL_NOSCAN_ON);
        break;
      case SQL_ATTR_FETCH_BOOKMARK_PTR: case 1227: case 1228:
        break;
      case SQL_ATTR_SIMULATE_CURSOR:
        // The modes run from 0 to SQL_SC_UNIQUE, which is 2: 0 and 1 are valid but replaced
        // (01S02), 3 is no mode (HY024).
        if (number > SQL_SC_UNIQUE) return Refuse(s, TSQLState::ssHY024);
        if (number != SQL_SC_UNIQUE) return changed();
        break;
      case SQL_ATTR_MAX_ROWS: case SQL_ATTR_MAX_LENGTH:
        if (number != 0) return changed();
        break;
      case SQL_ATTR_USE_BOOKMARKS:
        if (number != SQL_UB_OFF) return changed();
        break;
      case SQL_ATTR_ROW_BIND_TYPE: s.ARDs().BindType = SQLLEN(number); break;
      case SQL_ATTR_CURSOR_TYPE:
        switch (number) {
          case SQL_CURSOR_FORWARD_ONLY: s.SetCursorType(TCursorType::ctForwardOnly); break;
          case SQL_CURSOR_STATIC: s.SetCursorType(TCursorType::ctStatic); break;
          // A query without a usable key becomes static when it opens (01S02 then).
          case SQL_CURSOR_KEYSET_DRIVEN: s.SetCursorType(TCursorType::ctKeysetDriven); break;
          case SQL_CURSOR_DYNAMIC: s.SetCursorType(TCursorType::ctDynamic); break;
          default: return Refuse(s, TSQLState::ssHY024);
        }
        break;
      case SQL_ATTR_CONCURRENCY:
        // The values run from 1 to 4 without a gap. SQL_CONCUR_LOCK (2) is stored as
        // SQL_CONCUR_ROWVER (3) and reported with 01S02; 5 gets HY024 and leaves the old setting.
        if (number < SQL_CONCUR_READ_ONLY || number > SQL_CONCUR_VALUES) return Refuse(s, TSQLState::ssHY024);
        // Locking is not offered: optimistic with row versions instead.
        s.SetConcurrency(number == SQL_CONCUR_LOCK ? SQL_CONCUR_ROWVER : number);
        if (number == SQL_CONCUR_LOCK) return changed();
        break;
      case SQL_ROWSET_SIZE:
        if (number > TODBCDescriptors::MaxArraySize) return Refuse(s, TSQLState::ssHY024);
        s.ARDs().RowsetSize = number;
        break;
      case SQL_ATTR_RETRIEVE_DATA: s.SetRetrieveData(number == SQL_RD_ON); break;
      case SQL_ATTR_ENABLE_AUTO_IPD:
        if (!s.Connection().CanDescribeParamAfterPrepare()) return Refuse(s, TSQLState::ssHYC00);
        break;
      case SQL_ATTR_PARAM_BIND_OFFSET_PTR: s.APDs().BindOffsetPtr = static_cast<SQLLEN*>(Value); break;
      case SQL_ATTR_PARAM_BIND_TYPE: s.APDs().BindType = SQLLEN(number); break;
      case SQL_ATTR_PARAM_OPERATION_PTR: s.APDs().ArrayStatusPtr = static_cast<SQLUSMALLINT*>(Value); break;
      case SQL_ATTR_PARAM_STATUS_PTR: s.IPDs().ArrayStatusPtr = static_cast<SQLUSMALLINT*>(Value); break;
      case SQL_ATTR_PARAMS_PROCESSED_PTR: s.IPDs().RowsProcessedPtr = static_cast<SQLULEN*>(Value); break;
      case SQL_ATTR_PARAMSET_SIZE:
        if (number > TODBCDescriptors::MaxArraySize) return Refuse(s, TSQLState::ssHY024);
        s.APDs().ArraySize = number;
        break;
      case SQL_ATTR_ROW_BIND_OFFSET_PTR: s.ARDs().BindOffsetPtr = static_cast<SQLLEN*>(Value); break;
      case SQL_ATTR_ROW_OPERATION_PTR: s.ARDs().ArrayStatusPtr = static_cast<SQLUSMALLINT*>(Value); break;
      case SQL_ATTR_ROW_STATUS_PTR: s.IRDs().ArrayStatusPtr = static_cast<SQLUSMALLINT*>(Value); break;
      case SQL_ATTR_ROWS_FETCHED_PTR: s.IRDs().RowsProcessedPtr = static_cast<SQLULEN*>(Value); break;
      case SQL_ATTR_ROW_ARRAY_SIZE:
        if (number == 0 || number > TODBCDescriptors::MaxArraySize) return Refuse(s, TSQLState::ssHY024);
        s.ARDs().ArraySize = number;
        break;
      case SQL_ATTR_APP_ROW_DESC: return SetAppDescriptor(s, Value, true);
      case SQL_ATTR_APP_PARAM_DESC: return SetAppDescriptor(s, Value, false);
      case SQL_ATTR_IMP_ROW_DESC: case SQL_ATTR_IMP_PARAM_DESC: return Refuse(s, TSQLState::ssHY017);
      case SQL_ATTR_METADATA_ID: s.SetMetadataID(number == SQL_TRUE); break;
      case SQL_ATTR_CURSOR_SCROLLABLE:
        // Turning scrolling on raises a forward-only cursor to static and leaves the other types
        // alone, so a dynamic cursor chosen earlier survives; turning it off goes to forward-only
        // whatever the type was.
        if (number == SQL_NONSCROLLABLE) s.SetCursorType(TCursorType::ctForwardOnly);
        else if (number != SQL_SCROLLABLE) return Refuse(s, TSQLState::ssHY024);
        else if (s.CursorType() == TCursorType::ctForwardOnly) s.SetCursorType(TCursorType::ctStatic);
        break;
      case SQL_ATTR_CURSOR_SENSITIVITY:
        if (number == SQL_INSENSITIVE) {
          s.SetCursorType(TCursorType::ctStatic);
        } else if (number == SQL_SENSITIVE) {
          // No cursor sees every change of others: the dynamic one sees the most.
          const TCursorType type = s.CursorType();
          // A keyset-driven choice is kept, while forward-only and static move to dynamic. Either
          // way SQL_SENSITIVE ends in 01S02, and SQLGetStmtAttrW then reads SQL_UNSPECIFIED.
          if (type != TCursorType::ctKeysetDriven && type != TCursorType::ctDynamic) s.SetCursorType(TCursorType::ctDynamic);
          return changed();
        } else if (number != SQL_UNSPECIFIED) {
          return Refuse(s, TSQLState::ssHY024);
        }
        break;
      default: return RefuseAttribute(s, Attribute);
    }
    return ODBCResult(s.MaxErrorCode());
  });
}

// No statement attribute is text: the 8-bit twins are the wide entry points.
TARNELL_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return SQLGetStmtAttrW(StatementHandle, Attribute, Value, BufferLength, StringLength);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                SQLINTEGER StringLength) {
  return SQLSetStmtAttrW(StatementHandle, Attribute, Value, StringLength);
}
