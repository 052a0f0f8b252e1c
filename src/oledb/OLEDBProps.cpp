/*
 * Carries properties between the core's values and the DBPROPSET arrays that an OLE DB provider
 * reads and fills. The builder puts entries into a fixed array, passes it in one call and
 * afterwards reads the status the provider left in each entry to explain a failure. The
 * per-parameter form keeps a separate set for each property, linked by pointers that must stay
 * valid until the call. The reader collects ids, makes one call, converts the first returned set
 * and frees the provider's memory whether or not the call succeeded.
 */
#include "oledb/OLEDBProps.h"

#include <cstdio>

#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

// VT_NULL stays a null, distinct from the empty variant that VT_EMPTY, arrays, interfaces and the
// other types not listed give. For VT_BOOL anything but VARIANT_FALSE counts as true, not just the
// usual -1.
Variant VariantFromOle(const VARIANT& value) {
  switch (value.vt) {
    case VT_NULL: return Variant::Null();
    case VT_I2: return Variant(value.iVal);
    case VT_I4: return Variant(value.lVal);
    case VT_UI4: return Variant(value.ulVal);
    case VT_I8: return Variant(value.llVal);
    case VT_UI8: return Variant(value.ullVal);
    case VT_I1: return Variant(value.cVal);
    case VT_UI1: return Variant(value.bVal);
    case VT_UI2: return Variant(value.uiVal);
    case VT_R4: return Variant(value.fltVal);
    case VT_R8: return Variant(value.dblVal);
    case VT_CY: return Variant::FromCurrency(value.cyVal);
    case VT_BOOL: return Variant(value.boolVal != VARIANT_FALSE);
    case VT_BSTR: return Variant(BstrText(value.bstrVal));
    default: return Variant();
  }
}

TOLEDBPropertiesSet::TOLEDBPropertiesSet(TMSSQLConnection* connection, const GUID& propertySet)
    : FConnection(connection) {
  // The set points into this object's own array for its whole life; only the count changes as
  // entries are added.
  FSet.guidPropertySet = propertySet;
  FSet.rgProperties = FProps.data();
  FSet.cProperties = 0;
}

TOLEDBPropertiesSet::~TOLEDBPropertiesSet() { FreePropSet(); }

void TOLEDBPropertiesSet::FreePropSet() noexcept {
  // Goes through all slots, not just the counted ones, because SetPropCount can lower the count
  // without clearing the values above it.
  for (DBPROP& prop : FProps) VariantClear(&prop.vValue);
  FSet.cProperties = 0;
}

void TOLEDBPropertiesSet::SetPropCount(size_t count) {
  KD_ASSERT(count <= MaxProps, "too many properties in one set");
  FSet.cProperties = static_cast<ULONG>(count);
}

DBPROP& TOLEDBPropertiesSet::PropAt(size_t index) {
  KD_ASSERT(index < FSet.cProperties && FSet.cProperties <= MaxProps, "property index out of range");
  return FProps[index];
}

DBPROP& TOLEDBPropertiesSet::Add(DBPROPID id, bool required) {
  // The count is raised first because PropAt accepts only an index below it. With 3 entries the
  // count becomes 4 and slot 3 is returned; a 21st entry fails the assertion in SetPropCount.
  SetPropCount(GetPropCount() + 1);
  DBPROP& prop = PropAt(GetPropCount() - 1);
  // The slot may still hold a value from before the count was lowered.
  VariantClear(&prop.vValue);
  prop.dwPropertyID = id;
  prop.dwOptions = required ? DBPROPOPTIONS_REQUIRED : DBPROPOPTIONS_OPTIONAL;
  prop.dwStatus = DBPROPSTATUS_OK;
  prop.colid = DBID();
  return prop;
}

void TOLEDBPropertiesSet::AddPropSmallInt(DBPROPID id, int16_t value) {
  DBPROP& prop = Add(id, false);
  prop.vValue.vt = VT_I2;
  prop.vValue.iVal = value;
}

void TOLEDBPropertiesSet::AddPropInt(DBPROPID id, int32_t value) { Add(id, true).vValue = VariantOfInt(value); }

void TOLEDBPropertiesSet::AddPropUInt(DBPROPID id, uint32_t value) {
  DBPROP& prop = Add(id, true);
  prop.vValue.vt = VT_UI4;
  prop.vValue.ulVal = value;
}

void TOLEDBPropertiesSet::AddPropBool(DBPROPID id, bool value, bool required) {
  Add(id, required).vValue = VariantOfBool(value);
}

void TOLEDBPropertiesSet::AddPropStr(DBPROPID id, const WideString& value, bool required) {
  Add(id, required).vValue = VariantOfText(value);
}

void TOLEDBPropertiesSet::AddPropIntf(DBPROPID id, IUnknown* value, bool required) {
  DBPROP& prop = Add(id, required);
  prop.vValue.vt = VT_UNKNOWN;
  prop.vValue.punkVal = nullptr;
  // QueryInterface adds a reference that belongs to the entry, and VariantClear releases it with
  // the set. A null `value` leaves a null interface in the entry.
  if (value != nullptr) value->QueryInterface(IUnknown::Iid, reinterpret_cast<void**>(&prop.vValue.punkVal));
}

// The provider writes its verdict into dwStatus of the very entries it was passed, so they can be
// examined after the call. Entry 2 refused with status 1 adds "[2] := $1. PropId := " and its id,
// the status being in hexadecimal. The new error is built from the caught one, so the provider's
// message is kept in front.
void TOLEDBPropertiesSet::CheckSetResult(HRESULT hr) {
  try {
    OLEDBCheck(FConnection, hr);
  } catch (const EOLEDBError& e) {
    WideString text = GuidToString(FSet.guidPropertySet);
    for (size_t i = 0; i < GetPropCount(); ++i) {
      const DBPROP& prop = FProps[i];
      if (prop.dwStatus == DBPROPSTATUS_OK) continue;
      char line[96];
      std::snprintf(line, sizeof line, "\r\n[%zu] := $%X. PropId := %u", i, prop.dwStatus, prop.dwPropertyID);
      text += Utf8ToUtf16(line);
    }
    RaiseOLEDBError(*AppendErrorMessage(e, text));
  }
}

TOLEDBParamPropertiesSet::TOLEDBParamPropertiesSet(TMSSQLConnection* connection, const GUID& propertySet)
    : FConnection(connection), FGuid(propertySet) {}

TOLEDBParamPropertiesSet::~TOLEDBParamPropertiesSet() {
  for (DBPROP& prop : FProps) VariantClear(&prop.vValue);
}

void TOLEDBParamPropertiesSet::AddProp(DBPROPID id, const VARIANT& value, DBORDINAL ordinal) {
  DBPROP& prop = FProps.emplace_back();
  prop.dwPropertyID = id;
  prop.dwOptions = DBPROPOPTIONS_REQUIRED;
  prop.dwStatus = DBPROPSTATUS_OK;
  // The copy comes before the set and the entry are made, so a failure has only the property to
  // take back and no entry is left pointing at it.
  if (const HRESULT hr = VariantCopy(&prop.vValue, &value); Failed(hr)) {
    FProps.pop_back();
    throw EOLEDBError(hr, u"A parameter property's value could not be copied");
  }
  // A deque does not move its elements when one is added at the end, so `&prop` and `&set` stay
  // valid. With vectors, growth would leave earlier entries pointing at freed memory.
  DBPROPSET& set = FSets.emplace_back();
  set.rgProperties = &prop;
  set.cProperties = 1;
  set.guidPropertySet = FGuid;
  FEntries.push_back(SSPARAMPROPS{ordinal, 1, &set});
}

TOLEDBPropertiesGet::TOLEDBPropertiesGet(TMSSQLConnection* connection, const GUID& propertySet)
    : FConnection(connection), FGuid(propertySet) {}

void TOLEDBPropertiesGet::AddPropId(DBPROPID id) {
  KD_ASSERT(!FInCall, "property ids added during a call");
  FIds.push_back(id);
}

// Returns exactly one value per requested id, so callers may index the result without checking its
// size: if 4 ids were asked for and 2 came back, the last two are empty variants. Values are
// matched to ids by position, and only the first set is read.
std::vector<Variant> TOLEDBPropertiesGet::TakeValues(HRESULT hr, ULONG setCount, DBPROPSET* sets) {
  std::vector<Variant> values;
  struct TFreeOnExit {
    ULONG Count;
    DBPROPSET* Sets;
    bool& InCall;
    ~TFreeOnExit() {
      for (ULONG s = 0; Sets != nullptr && s < Count; ++s) {
        for (ULONG p = 0; p < Sets[s].cProperties; ++p) VariantClear(&Sets[s].rgProperties[p].vValue);
        FreeTaskMemory(Sets[s].rgProperties);
      }
      FreeTaskMemory(Sets);
      InCall = false;
    }
  } freeOnExit{setCount, sets, FInCall};
  OLEDBCheck(FConnection, hr);
  if (sets != nullptr && setCount > 0)
    for (ULONG p = 0; p < sets[0].cProperties && p < FIds.size(); ++p)
      values.push_back(VariantFromOle(sets[0].rgProperties[p].vValue));
  values.resize(FIds.size());
  return values;
}

}  // namespace tarnell
