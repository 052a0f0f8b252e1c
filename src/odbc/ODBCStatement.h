// The statement handle, a child of its connection. Only what the frame and the
// diagnostics read of it is declared here; statements are not allocated yet.
#pragma once

#include "core/SQLInfo.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCDescriptors;

class TODBCStatement : public TODBCObject {
 public:
  // Before its IRD is read: false while the statement is inactive (nothing
  // prepared or executed, so nothing to describe).
  virtual bool CanDescribe() const { return false; }
  // Runs a prepare that was put off until a description is needed; false
  // when it fails (its diagnostics stay on the statement).
  virtual bool RunDelayedPrepare() { return true; }
  // `descriptors`, an application descriptor, is being freed: a statement
  // that uses it as its ARD or APD goes back to its own.
  virtual void DescriptorFreed(const TODBCDescriptors& descriptors) {}
  // Before a result column's table is named: the record set loads the table
  // information of its fields.
  virtual void InitExtFieldsInfo() {}
  // How the statement's dialect quotes and splits object names.
  virtual const TSQLInfo& SQLInfo() const { return GlobalSQLInfo(); }
  // Rows affected by the last execution (SQL_DIAG_ROW_COUNT).
  virtual SQLLEN RowsProcessed() const = 0;
  // Records in the result set (SQL_DIAG_CURSOR_ROW_COUNT).
  virtual SQLLEN RowCount() const = 0;

 protected:
  using TODBCObject::TODBCObject;
};

}  // namespace tarnell
