// The statement handle, a child of its connection. Only what the frame and the
// diagnostics read of it is declared here; statements are not allocated yet.
#pragma once

#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCStatement : public TODBCObject {
 public:
  // Rows affected by the last execution (SQL_DIAG_ROW_COUNT).
  virtual SQLLEN RowsProcessed() const = 0;
  // Records in the result set (SQL_DIAG_CURSOR_ROW_COUNT).
  virtual SQLLEN RowCount() const = 0;

 protected:
  using TODBCObject::TODBCObject;
};

}  // namespace tarnell
