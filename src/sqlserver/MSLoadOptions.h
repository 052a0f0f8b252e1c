// The load options of a SQL Server bulk loader (property codes 1066-1072),
// shared by the loaders of both families.
#pragma once

#include <cstdint>

#include "core/KdVariant.h"

namespace tarnell {

struct TMSLoadOptions {
  bool KeepIdentity = false;
  bool KeepNulls = false;
  int32_t RowsPerBatch = 0;
  int32_t KilobytesPerBatch = 0;
  bool LockTable = false;
  bool CheckConstraints = false;
  bool FireTrigger = false;

  // False for a code that is no load option.
  bool SetProp(int prop, const Variant& value);
  bool GetProp(int prop, Variant& value) const;
};

}  // namespace tarnell
