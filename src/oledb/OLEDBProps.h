// Property sets of the OLE DB family: the builder of one DBPROPSET (up to 20
// properties) that initialization, session and command properties travel
// in, its per-parameter form, and the reader of one set's values.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include "core/KdVariant.h"
#include "oledb/OLEDBErrors.h"
#include "platform/OleDb.h"

namespace tarnell {

class TMSSQLConnection;

// The value of an OLE variant as a variant of the core (texts as UTF-16,
// an interface as empty).
Variant VariantFromOle(const com::VARIANT& value);

class TOLEDBPropertiesSet {
 public:
  static constexpr size_t MaxProps = 20;
  // `connection` receives the errors (may be null in tests).
  TOLEDBPropertiesSet(TMSSQLConnection* connection, const com::GUID& propertySet);
  virtual ~TOLEDBPropertiesSet();
  TOLEDBPropertiesSet(const TOLEDBPropertiesSet&) = delete;
  TOLEDBPropertiesSet& operator=(const TOLEDBPropertiesSet&) = delete;

  virtual size_t GetPropCount() const noexcept { return FSet.cProperties; }
  virtual void SetPropCount(size_t count);
  // The entry at index (below the count); anything else fails an internal assertion.
  virtual com::DBPROP& PropAt(size_t index);

  void AddPropSmallInt(com::DBPROPID id, int16_t value);  // optional
  void AddPropInt(com::DBPROPID id, int32_t value);       // required
  void AddPropUInt(com::DBPROPID id, uint32_t value);     // required
  void AddPropBool(com::DBPROPID id, bool value, bool required = true);
  void AddPropStr(com::DBPROPID id, const WideString& value, bool required = true);
  void AddPropIntf(com::DBPROPID id, com::IUnknown* value, bool required = true);

  // One SetProperties call on a data source, session or command. A failure
  // raises the provider's error extended by the set's GUID and a line per
  // refused property ("[index] := $status. PropId := id").
  template <class I>
  void SetProperties(I* target) {
    CheckSetResult(target->SetProperties(1, &FSet));
  }
  com::DBPROPSET& PropSet() noexcept { return FSet; }

 protected:
  com::DBPROP& Add(com::DBPROPID id, bool required);
  void CheckSetResult(com::HRESULT hr);
  void FreePropSet() noexcept;

  TMSSQLConnection* FConnection;
  com::DBPROPSET FSet;
  std::array<com::DBPROP, MaxProps> FProps;
};

// Properties of single parameters (SSPARAMPROPS), all in one property set:
// each added property is one entry with its own one-property DBPROPSET.
class TOLEDBParamPropertiesSet {
 public:
  TOLEDBParamPropertiesSet(TMSSQLConnection* connection, const com::GUID& propertySet);
  ~TOLEDBParamPropertiesSet();
  TOLEDBParamPropertiesSet(const TOLEDBParamPropertiesSet&) = delete;
  TOLEDBParamPropertiesSet& operator=(const TOLEDBParamPropertiesSet&) = delete;

  // One required property of the parameter at `ordinal` (the value is copied).
  void AddProp(com::DBPROPID id, const com::VARIANT& value, com::DBORDINAL ordinal);
  size_t Count() const noexcept { return FEntries.size(); }
  com::SSPARAMPROPS* Entries() noexcept { return FEntries.data(); }
  // The provider's result of setting them (the caller checks it).
  template <class I>
  com::HRESULT SetParameterProperties(I* target) {
    return target->SetParameterProperties(FEntries.size(), FEntries.data());
  }

 private:
  TMSSQLConnection* FConnection;
  com::GUID FGuid;
  // As many as the parameters need; the entries point into the sets and the
  // sets into the properties, which stay in place as more are added.
  std::vector<com::SSPARAMPROPS> FEntries;
  std::deque<com::DBPROPSET> FSets;
  std::deque<com::DBPROP> FProps;
};

class TOLEDBPropertiesGet {
 public:
  TOLEDBPropertiesGet(TMSSQLConnection* connection, const com::GUID& propertySet);
  // Ids cannot be added while a call runs (an internal assertion).
  void AddPropId(com::DBPROPID id);
  // One GetProperties call on a data source, rowset or command; the values
  // in the order of the ids. The provider's memory is freed in every case.
  template <class I>
  std::vector<Variant> GetProperties(I* source) {
    FInCall = true;
    com::DBPROPIDSET idSet;
    idSet.rgPropertyIDs = FIds.data();
    idSet.cPropertyIDs = static_cast<com::ULONG>(FIds.size());
    idSet.guidPropertySet = FGuid;
    com::ULONG setCount = 0;
    com::DBPROPSET* sets = nullptr;
    const com::HRESULT hr = source->GetProperties(1, &idSet, &setCount, &sets);
    return TakeValues(hr, setCount, sets);
  }

 private:
  std::vector<Variant> TakeValues(com::HRESULT hr, com::ULONG setCount, com::DBPROPSET* sets);

  TMSSQLConnection* FConnection;
  com::GUID FGuid;
  std::vector<com::DBPROPID> FIds;
  bool FInCall = false;
};

}  // namespace tarnell
