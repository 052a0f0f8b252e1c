// The descriptor handle: a statement's implicit ARD, APD, IRD or IPD, or one
// allocated explicitly on a connection. Only what the frame reads is declared here.
#pragma once

#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCDescriptors : public TODBCObject {
 public:
  // SQL_DESC_ALLOC_AUTO for a statement's own descriptors, else SQL_DESC_ALLOC_USER.
  virtual SQLSMALLINT AllocType() const = 0;

 protected:
  using TODBCObject::TODBCObject;
};

}  // namespace tarnell
