/*
 * Moves the bulk load options between property codes with Variant values and the plain fields of
 * TMSLoadOptions.
 */
#include "sqlserver/MSLoadOptions.h"

#include "sqlserver/MSProps.h"

namespace tarnell {

// Handles the same seven codes as GetProp; a new option needs a case in both, or it could be set
// but not read back.
bool TMSLoadOptions::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propKeepIdentity: KeepIdentity = value.AsBoolean(); return true;
    case propKeepNulls: KeepNulls = value.AsBoolean(); return true;
    // Stored as given: zero and negative numbers are not refused here.
    case propRowsPerBatch: RowsPerBatch = value.AsInteger(); return true;
    case propKilobytesPerBatch: KilobytesPerBatch = value.AsInteger(); return true;
    case propLockTable: LockTable = value.AsBoolean(); return true;
    case propCheckConstraints: CheckConstraints = value.AsBoolean(); return true;
    case propFireTrigger: FireTrigger = value.AsBoolean(); return true;
    default: return false;
  }
}

bool TMSLoadOptions::GetProp(int prop, Variant& value) const {
  switch (prop) {
    case propKeepIdentity: value = KeepIdentity; return true;
    case propKeepNulls: value = KeepNulls; return true;
    case propRowsPerBatch: value = RowsPerBatch; return true;
    case propKilobytesPerBatch: value = KilobytesPerBatch; return true;
    case propLockTable: value = LockTable; return true;
    case propCheckConstraints: value = CheckConstraints; return true;
    case propFireTrigger: value = FireTrigger; return true;
    // The value is left untouched, so it means something only after a true result.
    default: return false;
  }
}

}  // namespace tarnell
