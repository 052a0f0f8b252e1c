/*
 * Acts as an OLE DB provider whose server is a SQLite database, steered and observed by tests
 * through the one TStandinControl. A data source creates sessions, a session owns the database
 * connection and creates commands, rowsets and fast loads, and these keep their session alive by a
 * counted reference. A command reads the consumer's parameter buffer through an accessor, runs its
 * text on the session's database, writes output values back and hands out rows, a count, a stream
 * or an asynchronous status object. Server errors are thrown as tds::SqlError and become an
 * HRESULT with an error object in TStandinSession::Run, or in Capture when another thread has to
 * report them.
 */
#include "StandinProvider.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "Catalog.h"
#include "SqlTranslator.h"
#include "StandinChanges.h"
#include "StandinProcedure.h"
#include "StandinSchema.h"
#include "StandinSql.h"
#include "TdsText.h"

namespace standin {

namespace {

std::string Narrow(const std::u16string& text) { return tds::Utf16ToUtf8(text); }

std::string GuidText(const GUID& guid) { return Narrow(GuidToString(guid)); }

// The elements of a one-dimensional array of 16-bit numbers, read through
// the platform layer's safe-array functions.
std::vector<uint16_t> UInt16List(const SAFEARRAY* array) {
  std::vector<uint16_t> values;
  // An upper bound below the lower one makes an empty range, so an array without elements gives an
  // empty list, as does one whose bounds cannot be read.
  LONG lower = 0, upper = -1;
  if (SafeArrayGetLBound(array, 1, &lower) != S_OK || SafeArrayGetUBound(array, 1, &upper) != S_OK) return values;
  for (LONG i = lower; i <= upper; ++i) {
    uint16_t value = 0;
    if (SafeArrayGetElement(array, &i, &value) == S_OK) values.push_back(value);
  }
  return values;
}

std::string UInt16ListText(const SAFEARRAY* array) {
  std::string text;
  for (uint16_t value : UInt16List(array)) text += (text.empty() ? "" : ", ") + std::to_string(value);
  return text;
}

// The text form used in log entries. Logged compares entries whole, so a change of form here
// changes what a test has to look for. A type without a case shows its number: a VT_R8 value gives
// "vt5".
std::string ValueText(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: return "'" + Narrow(BstrText(v.bstrVal)) + "'";
    case VT_BOOL: return v.boolVal ? "true" : "false";
    case VT_I2: return std::to_string(v.iVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_UNKNOWN: return "object";
    case VT_NULL: return "null";
    case VT_ARRAY | VT_UI2: return "[" + UInt16ListText(v.parray) + "]";
    default: return "vt" + std::to_string(v.vt);
  }
}

// A failure planned for `method`, reported; S_OK when none is planned.
constexpr DBTYPE kTypeIUnknown = 13, kTypeTable = 143;
// Execute reads kRowsetAsynch as an integer and kRowsetUpdate as a flag; WriteToOutputStream finds
// its target and encoding under the other two.
constexpr DBPROPID kRowsetUpdate = 134, kRowsetAsynch = 201, kOutputStream = 286, kOutputEncoding = 287;
constexpr GUID kStreamSet = MakeGuid("{C8B522FD-5CF3-11CE-ADE5-00AA0044773D}");

// Taking the failure removes it, so a plan works once. Callers return on anything but S_OK, so a
// planned success code with information ends the call early too.
HRESULT Planned(const std::string& method, const IID& iid) {
  TFailure failure;
  if (!TStandinControl::Instance().TakeFailure(method, failure)) return S_OK;
  return ReportFailure(failure, iid);
}

// A property store of one object: values by set and id, as the provider
// took them.
class TPropertyStore {
 public:
  // A refused property does not stop the loop: the others are still stored, and the consumer's own
  // array tells the status of each. The result is S_OK with none refused, DB_S_ERRORSOCCURRED when
  // the refused ones were optional, and a reported DB_E_ERRORSOCCURRED as soon as one of them was
  // required.
  HRESULT Set(const char* owner, ULONG setCount, DBPROPSET sets[]) {
    TStandinControl& control = TStandinControl::Instance();
    bool anyRefused = false, requiredRefused = false;
    for (ULONG s = 0; s < setCount; ++s) {
      DBPROPSET& set = sets[s];
      for (ULONG p = 0; p < set.cProperties; ++p) {
        DBPROP& prop = set.rgProperties[p];
        control.Log(std::string(owner) + ".SetProperties " + GuidText(set.guidPropertySet) + " " +
                    std::to_string(prop.dwPropertyID) + "=" + ValueText(prop.vValue) +
                    (prop.dwOptions == DBPROPOPTIONS_OPTIONAL ? " opt" : " req"));
        if (control.Refused(set.guidPropertySet, prop.dwPropertyID)) {
          prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
          anyRefused = true;
          requiredRefused = requiredRefused || prop.dwOptions == DBPROPOPTIONS_REQUIRED;
          continue;
        }
        prop.dwStatus = DBPROPSTATUS_OK;
        VARIANT& slot = FValues[{GuidToString(set.guidPropertySet), prop.dwPropertyID}];
        // VariantCopy clears the old value of the slot first and takes its own copy of a string or
        // its own reference to an object, so the consumer may free its value after the call.
        VariantCopy(&slot, &prop.vValue);
      }
    }
    if (!anyRefused) return S_OK;
    if (!requiredRefused) return DB_S_ERRORSOCCURRED;
    TFailure failure;
    failure.Result = DB_E_ERRORSOCCURRED;
    failure.Description = u"Multiple-step OLE DB operation generated errors.";
    return ReportFailure(failure, IDBProperties::Iid);
  }

  // Answers from the store, or from `fallback` for ids it does not hold.
  template <class Fallback>
  HRESULT Get(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets, Fallback fallback) {
    // Asking for no set at all is an error here; it does not mean the whole store.
    if (setCount == nullptr || sets == nullptr || idSetCount == 0) return E_INVALIDARG;
    *sets = static_cast<DBPROPSET*>(CoTaskMemAlloc(sizeof(DBPROPSET) * idSetCount));
    *setCount = idSetCount;
    for (ULONG s = 0; s < idSetCount; ++s) {
      const DBPROPIDSET& ids = idSets[s];
      DBPROPSET& out = (*sets)[s];
      // CoTaskMemAlloc gives raw memory, so the structures are constructed in place. Without that,
      // VariantCopy would try to clear a garbage value.
      new (&out) DBPROPSET();
      out.guidPropertySet = ids.guidPropertySet;
      out.cProperties = ids.cPropertyIDs;
      // One element more than asked for, so that a set without ids still allocates a block of
      // non-zero size.
      out.rgProperties = static_cast<DBPROP*>(CoTaskMemAlloc(sizeof(DBPROP) * (ids.cPropertyIDs + 1)));
      for (ULONG p = 0; p < ids.cPropertyIDs; ++p) {
        DBPROP& prop = *new (&out.rgProperties[p]) DBPROP();
        prop.dwPropertyID = ids.rgPropertyIDs[p];
        // The caller gets a copy of a stored value and may clear it without touching the store.
        auto it = FValues.find({GuidToString(ids.guidPropertySet), prop.dwPropertyID});
        if (it != FValues.end())
          VariantCopy(&prop.vValue, &it->second);
        else
          prop.vValue = fallback(ids.guidPropertySet, prop.dwPropertyID);
      }
    }
    return S_OK;
  }

  // A property's value, none when not set.
  const VARIANT* Find(const GUID& set, DBPROPID id) const {
    // The pointer leads into the store: setting the same property again changes what it shows, and
    // it ends with the store.
    auto it = FValues.find({GuidToString(set), id});
    return it != FValues.end() ? &it->second : nullptr;
  }
  // An integer property's value, 0 when not set.
  int32_t Int(const GUID& set, DBPROPID id) const {
    auto it = FValues.find({GuidToString(set), id});
    // A value of another type than VT_I4 also counts as not set.
    return it != FValues.end() && it->second.vt == VT_I4 ? it->second.lVal : 0;
  }
  // A boolean property set to true.
  bool Flag(const GUID& set, DBPROPID id) const {
    auto it = FValues.find({GuidToString(set), id});
    // The value has to be a VT_BOOL; an integer 1 does not count as true.
    return it != FValues.end() && it->second.vt == VT_BOOL && it->second.boolVal != VARIANT_FALSE;
  }

  // Gives back the strings and object references that VariantCopy took, such as the output stream
  // set on a command.
  ~TPropertyStore() {
    for (auto& [key, value] : FValues) VariantClear(&value);
  }

 private:
  // Keyed by the GUID's text, because a map needs an order and the text brings one.
  std::map<std::pair<std::u16string, DBPROPID>, VARIANT> FValues;
};

class TStandinSession;

// A parameter as the consumer described it.
struct TStandinParamInfo {
  std::u16string TypeName;
  // In characters for text and bytes for binary values; with all bits set there is no limit to
  // check.
  DBLENGTH Size;
  DBPARAMFLAGS Flags;
  uint8_t Precision, Scale;
};

// One command text with its parameters, properties and accessors. Descriptions, properties and
// accessors stay when the text changes, so a consumer may set them before or after the text, as
// long as they are there when Execute runs.
class TStandinCommand
    : public TComObject<ICommandText, ICommandProperties, IAccessor, ICommandPrepare, ISSCommandWithParameters> {
 public:
  explicit TStandinCommand(TStandinSession* session);
  // Asks a running execution to stop; it ends with DB_E_CANCELED.
  HRESULT Cancel() override {
    TStandinControl::Instance().Log("Cancel");
    // Only raises the flag. Execute passes its address to the database, and the flag is atomic
    // because the cancel comes from another thread than the running statement.
    FCancel = true;
    return S_OK;
  }
  HRESULT Execute(IUnknown* outer, const IID& iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                  IUnknown** rowset) override;
  HRESULT GetCommandText(GUID* dialect, OLECHAR** text) override {
    if (text == nullptr) return E_INVALIDARG;
    if (dialect) *dialect = DBGUID_DEFAULT;
    *text = CoTaskMemString(FText);
    return S_OK;
  }
  HRESULT SetCommandText(const GUID&, const OLECHAR* text) override {
    FText = text ? std::u16string(text) : std::u16string();
    // The new text has to be prepared before GetParameterInfo can deduce its markers. What
    // SetParameterInfo told is kept until a call with count 0 clears it.
    FPrepared = false;
    TStandinControl::Instance().Log("SetCommandText " + Narrow(FText));
    return S_OK;
  }
  HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) override {
    return FProps.Get(idSetCount, idSets, setCount, sets, [](const GUID&, DBPROPID) { return VARIANT(); });
  }
  HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) override { return FProps.Set("Command", setCount, sets); }
  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH,
                         HACCESSOR* accessor, DBBINDSTATUS[]) override {
    TStandinControl::Instance().Log("CreateAccessor " + std::to_string(count));
    return FAccessors.Create(flags, count, bindings, accessor);
  }
  HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) override {
    // Written before the handle is looked up, so the consumer gets a count even for an unknown
    // handle.
    if (refCount) *refCount = 0;
    return FAccessors.Release(accessor);
  }
  // Preparation and parameter description.
  HRESULT Prepare(ULONG expectedRuns) override;
  HRESULT Unprepare() override;
  HRESULT GetParameterInfo(DB_UPARAMS* count, DBPARAMINFO** info, OLECHAR** names) override;
  // Markers are known by their ordinal alone, so there is no name to map.
  HRESULT MapParameterNames(DB_UPARAMS, const OLECHAR*[], DBORDINAL[]) override { return DB_E_NOTSUPPORTED; }
  HRESULT SetParameterInfo(DB_UPARAMS count, const DB_UPARAMS ordinals[], const DBPARAMBINDINFO info[]) override;
  // Logged as "SetParameterProperties <ordinal> <id>=<text> ...".
  HRESULT GetParameterProperties(DB_UPARAMS*, SSPARAMPROPS**) override { return DB_E_NOTSUPPORTED; }
  HRESULT SetParameterProperties(DB_UPARAMS count, SSPARAMPROPS properties[]) override;

 private:
  ~TStandinCommand() override;
  // The markers' values from the parameter accessor's buffer.
  HRESULT ReadParams(const DBPARAMS* params, std::vector<TStandinParam>& values, const TStandinAccessor*& bindings);
  // The key columns a result gets for unique rows (when asked for).
  size_t UniqueRowKeys() const;
  // "{[? = ]CALL name [(?, ...)]}": sent as RPC, not run as SQL.
  bool IsProcedureCall() const;
  HRESULT RunProcedureCall(DBPARAMS* params, DBROWCOUNT* rowsAffected);
  // The cursor the rowset properties ask for, as this server opens it;
  // `downgraded` when that is another one than asked for.
  TStandinCursor CursorAskedFor(bool& downgraded) const;
  // A stream-bound marker: its type as SetParameterInfo told it (large
  // text when untold), its input read from the consumer's stream.
  tds::SqlType StreamParamType(DB_UPARAMS ordinal) const;
  HRESULT ReadTableParam(const DBBINDING& binding, const uint8_t* data, DB_UPARAMS ordinal, TStandinParam& value);
  // An input text or byte value longer than the size told for its marker
  // (SetParameterInfo), which the server would have to cut.
  bool ExceedsToldSize(DB_UPARAMS ordinal, const tds::Cell& value) const;
  // The results' cells, one after another, into the consumer's output
  // stream (stream property 286) in the encoding of property 287.
  HRESULT WriteToOutputStream(const std::vector<TStandinResult>& results);
  // Output markers' values back into the buffer.
  void WriteParams(const std::vector<TStandinParam>& values, const TStandinAccessor& bindings, const DBPARAMS& params);

  TStandinSession* FSession;
  std::u16string FText;
  // Lets GetParameterInfo deduce the markers; Execute does not ask for it.
  bool FPrepared = false;
  // What the consumer told of the parameters (SetParameterInfo), by ordinal.
  std::map<DB_UPARAMS, TStandinParamInfo> FParamInfo;
  // A table-valued parameter's columns the server fills (SetParameterProperties), by ordinal.
  std::map<DB_UPARAMS, std::vector<uint16_t>> FTableDefaultColumns;
  TPropertyStore FProps;
  // ReadParams hands out pointers to the bindings held here, so an accessor has to stay until the
  // execution that uses it has ended.
  TAccessorTable FAccessors;
  std::atomic<bool> FCancel{false};
  TLiveCount FCount;
};

class TStandinSession;

// A table opened for fast load: each inserted row goes to the table inside a
// transaction that Commit ends.
class TStandinFastLoad : public TComObject<IRowsetFastLoad, IAccessor> {
 public:
  TStandinFastLoad(TStandinSession* session, std::u16string table);
  HRESULT InsertRow(HACCESSOR accessor, void* data) override;
  HRESULT Commit(BOOL done) override;
  HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING bindings[], DBLENGTH,
                         HACCESSOR* accessor, DBBINDSTATUS[]) override {
    return FAccessors.Create(flags, count, bindings, accessor);
  }
  HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) override {
    if (refCount) *refCount = 0;
    return FAccessors.Release(accessor);
  }

 private:
  ~TStandinFastLoad() override;
  TStandinSession* FSession;
  std::u16string FTable;
  TAccessorTable FAccessors;
  // True while a transaction begun by this load is open. It stays false when the rows join a
  // transaction the session already had, which Commit and the destructor then leave alone.
  bool FStarted = false;
  TLiveCount FCount;
};

// One connection to the database, with its transaction and properties. It creates the objects that
// work on the connection and turns the errors they meet into reported failures.
class TStandinSession
    : public TComObject<ISessionProperties, ITransactionLocal, IDBCreateCommand, IDBSchemaRowset, IOpenRowset> {
 public:
  // Opening the database can throw tds::SqlError, which CreateSession catches.
  TStandinSession() : FDatabase(TStandinControl::Instance().DatabasePath()) {}

  HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) override {
    return FProps.Get(idSetCount, idSets, setCount, sets, [](const GUID&, DBPROPID) { return VARIANT(); });
  }
  HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) override { return FProps.Set("Session", setCount, sets); }

  HRESULT StartTransaction(ISOLEVEL level, ULONG, ITransactionOptions*, ULONG* transactionLevel) override {
    TStandinControl& control = TStandinControl::Instance();
    control.Log("StartTransaction " + std::to_string(level));
    if (HRESULT hr = Planned("StartTransaction", ITransactionLocal::Iid); hr != S_OK) return hr;
    // The level is checked against the set the test allows and is not passed on to the database.
    if (!control.IsolationLevels.count(level)) return XACT_E_ISOLATIONLEVEL;
    return Run([&] {
      FDatabase.Begin();
      // Read after Begin, so the new transaction is counted.
      if (transactionLevel) *transactionLevel = FDatabase.TranCount();
    });
  }
  HRESULT Commit(BOOL, DWORD, DWORD) override {
    TStandinControl::Instance().Log("Commit");
    // A planned failure returns before the database is touched, so the transaction is still open
    // afterwards. Abort works the same way.
    if (HRESULT hr = Planned("Commit", ITransaction::Iid); hr != S_OK) return hr;
    if (FDatabase.TranCount() == 0) return XACT_E_NOTRANSACTION;
    return Run([&] { FDatabase.Commit(); });
  }
  HRESULT Abort(BOID*, BOOL, BOOL) override {
    TStandinControl::Instance().Log("Abort");
    if (HRESULT hr = Planned("Abort", ITransaction::Iid); hr != S_OK) return hr;
    if (FDatabase.TranCount() == 0) return XACT_E_NOTRANSACTION;
    return Run([&] { FDatabase.Rollback(); });
  }
  HRESULT CreateCommand(IUnknown* outer, const IID& iid, IUnknown** command) override {
    if (command == nullptr) return E_INVALIDARG;
    *command = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The new object starts with one reference. QueryInterface adds the caller's, and Release
    // gives up the first, which destroys the object when the interface was refused. The other
    // creating methods follow the same pattern.
    auto* created = new TStandinCommand(this);
    const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(command));
    created->Release();
    return hr;
  }

  HRESULT GetRowset(IUnknown* outer, const GUID& schema, ULONG restrictionCount, const VARIANT restrictions[],
                    const IID& iid, ULONG, DBPROPSET[], IUnknown** rowset) override {
    if (rowset == nullptr) return E_INVALIDARG;
    *rowset = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    std::string entry = "GetRowset " + GuidText(schema);
    std::vector<std::u16string> texts;
    for (ULONG i = 0; i < restrictionCount; ++i) {
      const VARIANT& r = restrictions[i];
      // A restriction that is not a string keeps its place as an empty text, so the ones after it
      // do not shift.
      texts.push_back(r.vt == VT_BSTR ? BstrText(r.bstrVal) : u"");
      entry += " " + (r.vt == VT_BSTR ? "'" + Narrow(BstrText(r.bstrVal)) + "'" : ValueText(r));
    }
    TStandinControl::Instance().Log(entry);
    TStandinResult result;
    if (!SchemaRowset(FDatabase.Handle(), schema, texts, result)) return DB_E_NOTSUPPORTED;
    auto* created = new TStandinRowset(std::move(result));
    const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    created->Release();
    return hr;
  }

  HRESULT OpenRowset(IUnknown* outer, DBID* table, DBID*, const IID& iid, ULONG setCount, DBPROPSET sets[],
                     IUnknown** rowset) override {
    // A table type is named by a GUID together with a name, an ordinary table by a name alone;
    // other kinds are refused below.
    const bool tableType = table != nullptr && table->eKind == DBKIND_GUID_NAME && table->uGuid.guid == CLSID_ROWSET_TVP;
    if (rowset == nullptr || table == nullptr || (table->eKind != DBKIND_NAME && !tableType) ||
        !table->uName.pwszName)
      return E_INVALIDARG;
    *rowset = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    const std::u16string name = table->uName.pwszName;
    // The requested interface alone decides this; a table type is opened as such before it is
    // looked at.
    const bool fastLoad = iid == IRowsetFastLoad::Iid;
    TStandinControl::Instance().Log((tableType ? "OpenRowset TVP " : "OpenRowset ") + Narrow(name));
    // Stored before the rowset is opened, because Flag and Int below read these values back. A
    // refused optional property gives a success code and does not stop the opening.
    if (HRESULT hr = FProps.Set(fastLoad ? "FastLoad" : "Rowset", setCount, sets); Failed(hr)) return hr;
    // The session has several IUnknown bases, so the cast has to pass through one named interface
    // to be unambiguous.
    IUnknown* self = static_cast<ISessionProperties*>(this);
    if (tableType) return OpenTableTypeRowset(self, FDatabase.Handle(), name, iid, rowset);
    if (!fastLoad)
      return OpenTableRowset(self, FDatabase.Handle(), name, FProps.Flag(DBPROPSET_ROWSET, DBPROP_CANFETCHBACKWARDS),
                             FProps.Int(DBPROPSET_ROWSET, DBPROP_MAXOPENROWS), iid, rowset);
    // A fast load on a missing table fails here, at opening. InsertRow looks the table up again,
    // as it needs the columns and the table may have gone since.
    if (!tds::Catalog::find(FDatabase.Handle(), Narrow(name))) return DB_E_NOTABLE;
    auto* created = new TStandinFastLoad(this, name);
    const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    created->Release();
    return hr;
  }

  TStandinDatabase& Database() { return FDatabase; }

  // Runs `work`, turning a server error into a failure with its record.
  template <class Work>
  HRESULT Run(Work&& work) {
    TFailure failure;
    // The error object belongs to the calling thread, so this has to run on the thread where the
    // consumer will read it.
    return Capture(work, failure) ? S_OK : ReportFailure(failure, ICommand::Iid);
  }
  // The same, the failure kept (to be reported on another thread); a cancel is one too.
  template <class Work>
  bool Capture(Work&& work, TFailure& failure) {
    // Two kinds of exception are turned into failures; others pass through. A call of an unknown
    // procedure, for instance, becomes DB_E_ERRORSINCOMMAND with one message numbered 2812.
    try {
      work();
      return true;
    } catch (const tds::SqlError& e) {
      failure.Result = DB_E_ERRORSINCOMMAND;
      failure.Messages.push_back(TServerMessage{tds::Utf8ToUtf16(e.what()), e.number, static_cast<uint8_t>(e.state),
                                                static_cast<uint8_t>(e.severity)});
    } catch (const TStandinCancelled&) {
      // A cancel has no server message, just a description, so consumers see a single plain error
      // record.
      failure.Result = DB_E_CANCELED;
      failure.Description = u"Operation canceled";
    }
    return false;
  }

 private:
  ~TStandinSession() override = default;
  TPropertyStore FProps;
  TStandinDatabase FDatabase;
  TLiveCount FCount;
};

// The consumer's stream read whole (the consumer keeps and releases it).
HRESULT ReadStreamParam(const DBBINDING& binding, const uint8_t* data, TStandinParam& value) {
  DBSTATUS status;
  // Copied bytewise, because the consumer chooses the offsets and they need not be aligned for the
  // type.
  std::memcpy(&status, data + binding.obStatus, sizeof status);
  ISequentialStream* stream;
  std::memcpy(&stream, data + binding.obValue, sizeof stream);
  // Leaves the value as the caller prepared it, which is null at both places that call this.
  if (status != DBSTATUS_S_OK || stream == nullptr) return S_OK;
  std::vector<uint8_t> bytes;
  uint8_t piece[4096];
  // Starts at 1 to enter the loop. A short read does not end it; the stream is finished when a
  // read gives no bytes.
  for (ULONG read = 1; read > 0;) {
    if (HRESULT hr = stream->Read(piece, sizeof piece, &read); Failed(hr)) return hr;
    bytes.insert(bytes.end(), piece, piece + read);
  }
  // The bytes are decoded by the type already set in `value`, so callers have to choose the type
  // before reading.
  if (value.Type.isUnicodeText()) {
    // Two bytes make one UTF-16 unit and an odd last byte is dropped: 5 bytes give 2 units.
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    value.Value = tds::Cell::str(std::move(text));
  } else if (value.Type.isText()) {
    value.Value = tds::Cell::str(tds::Cp1252ToUtf16(std::string(bytes.begin(), bytes.end())));
  } else {
    value.Value = tds::Cell::bytes(std::move(bytes));
  }
  return S_OK;
}

TStandinFastLoad::TStandinFastLoad(TStandinSession* session, std::u16string table)
    : FSession(session), FTable(std::move(table)) {
  FSession->AddRef();
}

TStandinFastLoad::~TStandinFastLoad() {
  // A load never committed is undone.
  if (FStarted) FSession->Run([&] { FSession->Database().Rollback(); });
  FSession->Release();
}

// Inserts one row with a statement naming just the bound columns, so the database fills the
// unbound ones itself. Column names, markers and values are built in the same loop and therefore
// agree in order.
HRESULT TStandinFastLoad::InsertRow(HACCESSOR accessor, void* data) {
  const TStandinAccessor* bindings = FAccessors.Find(accessor);
  if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
  TStandinDatabase& db = FSession->Database();
  const auto table = tds::Catalog::find(db.Handle(), Narrow(FTable));
  if (!table) return DB_E_NOTABLE;
  std::vector<TStandinParam> params;
  std::u16string columns, markers;
  for (const TStandinBinding& sb : *bindings) {
    const size_t ordinal = sb.Binding.iOrdinal;
    // Ordinals count from 1. Ordinal 0 is no table column, and with three columns 4 is already out
    // of range.
    if (ordinal == 0 || ordinal > table->columns.size()) return DB_E_ERRORSOCCURRED;
    const tds::ColumnDef& column = table->columns[ordinal - 1];
    // Starts as null with the column's type, which tells ReadStreamParam how to decode a stream.
    TStandinParam param{tds::Cell::null(), column.type};
    if (sb.Binding.wType == kTypeIUnknown) {
      if (HRESULT hr = ReadStreamParam(sb.Binding, static_cast<const uint8_t*>(data), param); hr != S_OK) return hr;
    } else {
      ReadCell(sb, static_cast<const uint8_t*>(data), param.Value);
    }
    params.push_back(param);
    columns += (columns.empty() ? u"" : u", ") + tds::Utf8ToUtf16(tds::QuoteIdent(column.name));
    markers += markers.empty() ? u"?" : u", ?";
  }
  return FSession->Run([&] {
    // The transaction begins with the first row, not at opening. If the session already has one,
    // the rows join it.
    if (!FStarted && db.TranCount() == 0) {
      db.Begin();
      FStarted = true;
    }
    db.Execute(u"INSERT INTO " + tds::Utf8ToUtf16(tds::QuoteIdent(Narrow(FTable))) + u" (" + columns + u") VALUES (" +
                   markers + u")",
               params);
  });
}

HRESULT TStandinFastLoad::Commit(BOOL done) {
  TStandinControl::Instance().Log(std::string("FastLoad.Commit ") + (done ? "done" : "batch"));
  // Nothing to end: either no row has come since the last commit, or the rows belong to the
  // session's own transaction and wait for its Commit.
  if (!FStarted) return S_OK;
  // The next row then begins a new transaction, which lets a load commit in batches, and the
  // destructor has nothing to undo. `done` changes just the log entry.
  FStarted = false;
  return FSession->Run([&] { FSession->Database().Commit(); });
}

// A non-blocking execution of a command: its work runs on a thread of its
// own; the command stays alive (and can be cancelled) until it has ended.
class TStandinAsynch : public TComObject<ISSAsynchStatus> {
 public:
  TStandinAsynch(TStandinCommand* command, std::function<bool(TFailure&)> work) : FCommand(command) {
    // Taken before the thread starts, because the work uses the command from its first moment.
    FCommand->AddRef();
    // Started in the constructor's body, when the lock and the condition variable declared after
    // FThread already exist.
    FThread = std::thread([this, work = std::move(work)]() mutable {
      TFailure failure;
      // Runs without the lock, so GetStatus and Abort can answer while the statement is still
      // going on.
      const bool succeeded = work(failure);
      // The outcome is stored under the lock together with FDone, so a waiter that sees FDone also
      // sees the matching result and failure.
      std::lock_guard lock(FLock);
      FSucceeded = succeeded;
      FFailure = std::move(failure);
      FDone = true;
      FDoneChanged.notify_all();
    });
  }
  // Returns at once without waiting for the end. The cancelled execution later shows as
  // DB_E_CANCELED in WaitForAsynchCompletion.
  HRESULT Abort(HCHAPTER, DBASYNCHOP) override {
    TStandinControl::Instance().Log("Abort asynchronous");
    return FCommand->Cancel();
  }
  HRESULT GetStatus(HCHAPTER, DBASYNCHOP, DBCOUNTITEM* progress, DBCOUNTITEM* progressMax, DBASYNCHPHASE* phase,
                    OLECHAR** statusText) override {
    std::lock_guard lock(FLock);
    // There is no progress in between: 0 of 1 while running, 1 of 1 when ended, also after a
    // failure.
    if (progress) *progress = FDone ? 1 : 0;
    if (progressMax) *progressMax = 1;
    if (phase) *phase = FDone ? DBASYNCHPHASE_COMPLETE : DBASYNCHPHASE_POPULATION;
    if (statusText) *statusText = nullptr;
    return S_OK;
  }
  // The failure is reported on the waiting thread, where the consumer reads it.
  HRESULT WaitForAsynchCompletion(DWORD milliseconds) override {
    std::unique_lock lock(FLock);
    // The predicate makes a finished execution return at once, even if it ended before the wait
    // began. A wait of 0 milliseconds merely asks whether it is done.
    if (!FDoneChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FDone; }))
      return DB_S_ASYNCHRONOUS;
    // The failure is kept, so waiting again reports it again.
    return FSucceeded ? S_OK : ReportFailure(FFailure, ISSAsynchStatus::Iid);
  }

 private:
  ~TStandinAsynch() override {
    // The thread uses the command, so it has to end before the command is released. The last
    // Release of this object therefore blocks until the execution is over.
    FThread.join();
    FCommand->Release();
  }
  TStandinCommand* FCommand;
  std::thread FThread;
  std::mutex FLock;
  std::condition_variable FDoneChanged;
  // Written by the worker and read by the consumer's thread, both under FLock, as is FFailure.
  bool FDone = false, FSucceeded = false;
  TFailure FFailure;
  TLiveCount FCount;
};

// Keeps the session, and with it the database, alive as long as the command.
TStandinCommand::TStandinCommand(TStandinSession* session) : FSession(session) { FSession->AddRef(); }

TStandinCommand::~TStandinCommand() { FSession->Release(); }

// Fills `values` by ordinal and hands back the bindings for WriteParams. Without a parameter
// buffer it succeeds with `bindings` null, which callers take as nothing to write back.
HRESULT TStandinCommand::ReadParams(const DBPARAMS* params, std::vector<TStandinParam>& values,
                                    const TStandinAccessor*& bindings) {
  bindings = nullptr;
  if (params == nullptr || params->pData == nullptr) return S_OK;
  bindings = FAccessors.Find(params->hAccessor);
  if (bindings == nullptr) return DB_E_BADACCESSORHANDLE;
  for (const TStandinBinding& sb : *bindings) {
    const size_t ordinal = sb.Binding.iOrdinal;
    if (ordinal == 0) return E_INVALIDARG;
    // Bindings may come in any order: ordinal 3 before ordinal 1 first grows the list to three
    // entries, and a place no binding fills stays a default parameter. The reference below is
    // taken after the resize, which could move the elements.
    if (values.size() < ordinal) values.resize(ordinal);
    TStandinParam& value = values[ordinal - 1];
    const auto* data = static_cast<const uint8_t*>(params->pData);
    if (sb.Binding.wType == kTypeTable) {
      if (HRESULT hr = ReadTableParam(sb.Binding, data, ordinal, value); hr != S_OK) return hr;
      continue;
    }
    if (sb.Binding.wType == kTypeIUnknown) {
      // Set before the stream is read, because the type decides how its bytes are decoded.
      value.Type = StreamParamType(ordinal);
      value.Value = tds::Cell::null();
      // An output-only marker has no input to read and stays null.
      if (sb.Binding.eParamIO & DBPARAMIO_INPUT)
        if (HRESULT hr = ReadStreamParam(sb.Binding, data, value); hr != S_OK) return hr;
      continue;
    }
    value.Type = TypeOfBinding(sb.Binding);
    // Null also stands for a value the accessor says is not there, so no cell is left over from a
    // failed read.
    if (!(sb.Binding.eParamIO & DBPARAMIO_INPUT) || !ReadCell(sb, data, value.Value)) value.Value = tds::Cell::null();
    if (ExceedsToldSize(ordinal, value.Value)) {
      // Refused whole, the status telling which value would have been cut.
      const DBSTATUS truncated = DBSTATUS_S_TRUNCATED;
      std::memcpy(static_cast<uint8_t*>(params->pData) + sb.Binding.obStatus, &truncated, sizeof truncated);
      TFailure failure;
      failure.Result = DB_E_ERRORSOCCURRED;
      failure.Description = u"String or binary data would be truncated.";
      return ReportFailure(failure, ICommand::Iid);
    }
  }
  return S_OK;
}

// Text is measured in UTF-16 units and binary values in bytes. With nvarchar told as size 3, "abc"
// passes and "abcd" is too long. Markers never described, null values and other type names pass.
bool TStandinCommand::ExceedsToldSize(DB_UPARAMS ordinal, const tds::Cell& value) const {
  const auto told = FParamInfo.find(ordinal);
  if (told == FParamInfo.end() || told->second.Size == ~DBLENGTH(0)) return false;
  const std::u16string& type = told->second.TypeName;
  if (type == u"varchar" || type == u"nvarchar") return value.kind == tds::Cell::Text && value.text.size() > told->second.Size;
  if (type == u"varbinary" || type == u"binary") return value.kind == tds::Cell::Blob && value.blob.size() > told->second.Size;
  return false;
}

tds::SqlType TStandinCommand::StreamParamType(DB_UPARAMS ordinal) const {
  // Used when the marker was not described or its type name cannot be parsed.
  tds::SqlType type{tds::TypeKind::NVarChar, tds::SqlType::kMax};
  if (auto it = FParamInfo.find(ordinal); it != FParamInfo.end())
    if (auto told = tds::SqlType::parse(Narrow(it->second.TypeName))) type = *told;
  // The told name may carry no length, and a stream may be longer than a default one, so these
  // types become their max form.
  if (type.kind == tds::TypeKind::VarChar || type.kind == tds::TypeKind::NVarChar ||
      type.kind == tds::TypeKind::VarBinary)
    type.length = tds::SqlType::kMax;
  return type;
}

// A table-valued marker's rows, from the provider's own table-type rowset,
// into a temporary table the statement reads in the marker's place.
HRESULT TStandinCommand::ReadTableParam(const DBBINDING& binding, const uint8_t* data, DB_UPARAMS ordinal,
                                        TStandinParam& value) {
  DBSTATUS status;
  std::memcpy(&status, data + binding.obStatus, sizeof status);
  IRowset* rowset;
  std::memcpy(&rowset, data + binding.obValue, sizeof rowset);
  value.Value = tds::Cell::null();
  TStandinResult rows;
  // A null status and a null pointer both mean that no rowset was passed.
  const bool present = status != DBSTATUS_S_ISNULL && rowset != nullptr;
  // Rows can be taken just from a rowset TableTypeRows recognises; another object is refused.
  if (present && !TableTypeRows(rowset, rows)) return DB_E_BADACCESSORHANDLE;
  return FSession->Run([&] {
    // Thrown inside Run so that the consumer gets it as a server error with a record.
    if (!present)
      throw tds::SqlError(50000, 16, "The table-valued parameter " + std::to_string(ordinal) + " has no rows object.");
    TStandinControl::Instance().Log("TableParam " + std::to_string(ordinal) + " " + std::to_string(rows.Rows.size()));
    // Columns named by SetParameterProperties are passed along as those the server fills; an
    // ordinal without an entry gives an empty list.
    const auto filled = FTableDefaultColumns.find(ordinal);
    value.Table = FSession->Database().CreateParamTable(
        ordinal, rows, filled == FTableDefaultColumns.end() ? std::vector<uint16_t>() : filled->second);
  });
}

// Expects the bindings that ReadParams used for the same `values`: it grew the list to their
// highest ordinal, which keeps the index in range. Values go into the consumer's buffer through
// pData, although `params` itself is constant.
void TStandinCommand::WriteParams(const std::vector<TStandinParam>& values, const TStandinAccessor& bindings,
                                  const DBPARAMS& params) {
  for (const TStandinBinding& sb : bindings) {
    if (!(sb.Binding.eParamIO & DBPARAMIO_OUTPUT)) continue;
    const TStandinParam& value = values[sb.Binding.iOrdinal - 1];
    WriteCell(value.Value, value.Type, sb, static_cast<uint8_t*>(params.pData));
  }
}

HRESULT TStandinCommand::WriteToOutputStream(const std::vector<TStandinResult>& results) {
  const VARIANT* target = FProps.Find(kStreamSet, kOutputStream);
  const VARIANT* encoding = FProps.Find(kStreamSet, kOutputEncoding);
  // The consumer must have set an object as the target before executing; there is no stream to
  // fall back on.
  if (target == nullptr || target->vt != VT_UNKNOWN || target->punkVal == nullptr) return DB_E_NOTSUPPORTED;
  const std::string name = encoding && encoding->vt == VT_BSTR ? Narrow(BstrText(encoding->bstrVal)) : "UTF-8";
  ComPtr<ISequentialStream> stream;
  if (Failed(target->punkVal->QueryInterface(ISequentialStream::Iid, stream.PutVoid()))) return E_NOINTERFACE;
  // Collects text cells and skips numbers, binary values and nulls. Nothing is put between cells
  // or rows, so a document split over several rows comes out whole.
  std::u16string text;
  for (const TStandinResult& result : results)
    for (const auto& row : result.Rows)
      for (const tds::Cell& cell : row)
        if (cell.kind == tds::Cell::Text) text += cell.text;
  std::string bytes;
  // "Unicode" writes the UTF-16 units as they lie in memory, without a byte order mark. A name
  // other than these two gives code page 1252.
  if (name == "Unicode") bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  else if (name == "UTF-8") bytes = tds::Utf16ToUtf8(text);
  else bytes = tds::Utf16ToCp1252(text);
  ULONG written = 0;
  const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  TStandinControl::Instance().Log("OutputStream " + name + " " + std::to_string(written));
  // S_FALSE from the stream is treated as a failed write, though it is a success code.
  return Failed(hr) || hr == S_FALSE ? E_FAIL : S_OK;
}

// Marks the command without giving the text to the database, so an error in the SQL shows later,
// in GetParameterInfo or Execute. A planned failure comes before the check for a missing text.
HRESULT TStandinCommand::Prepare(ULONG) {
  TStandinControl::Instance().Log("Prepare " + Narrow(FText));
  if (HRESULT hr = Planned("Prepare", ICommandPrepare::Iid); hr != S_OK) return hr;
  if (FText.empty()) return DB_E_NOCOMMAND;
  FPrepared = true;
  return S_OK;
}

HRESULT TStandinCommand::Unprepare() {
  TStandinControl::Instance().Log("Unprepare");
  FPrepared = false;
  return S_OK;
}

// The markers as told by SetParameterInfo, else as the server deduces them
// from the table columns they meet.
HRESULT TStandinCommand::GetParameterInfo(DB_UPARAMS* count, DBPARAMINFO** info, OLECHAR** names) {
  if (count == nullptr || info == nullptr || names == nullptr) return E_INVALIDARG;
  *count = 0;
  *info = nullptr;
  *names = nullptr;
  // Described parameters are enough by themselves; deducing the markers needs a prepared text.
  if (!FPrepared && FParamInfo.empty()) return DB_E_NOTPREPARED;
  std::vector<DBPARAMINFO> described;
  if (!FParamInfo.empty()) {
    // The map yields rising ordinals. Ordinals never described are left out, so the count may be
    // below the highest ordinal.
    for (const auto& [ordinal, told] : FParamInfo) {
      DBPARAMINFO p;
      // A type name that cannot be parsed leaves wType at its default; the other fields are still
      // given as told.
      if (auto type = tds::SqlType::parse(Narrow(told.TypeName))) p.wType = OleColumnType(TStandinColumn{u"", *type}).Type;
      p.iOrdinal = ordinal;
      p.dwFlags = told.Flags;
      p.ulParamSize = told.Size;
      p.bPrecision = told.Precision;
      p.bScale = told.Scale;
      described.push_back(p);
    }
  } else {
    std::vector<tds::SqlType> types;
    // The statement is examined here, so an error in its text is reported from this call.
    if (HRESULT hr = FSession->Run([&] { types = FSession->Database().DescribeMarkers(FText); }); hr != S_OK) return hr;
    for (size_t i = 0; i < types.size(); ++i) {
      const TOleColumnType t = OleColumnType(TStandinColumn{u"", types[i]});
      DBPARAMINFO p;
      p.iOrdinal = i + 1;
      // A deduced marker is described as nullable input; the long flag follows from the column
      // type.
      p.dwFlags = DBPARAMFLAGS_ISINPUT | DBPARAMFLAGS_ISNULLABLE | ((t.Flags & DBCOLUMNFLAGS_ISLONG) ? DBPARAMFLAGS_ISLONG : 0);
      p.ulParamSize = t.Size;
      p.wType = t.Type;
      p.bPrecision = t.Precision;
      p.bScale = t.Scale;
      described.push_back(p);
    }
  }
  *count = described.size();
  // Without markers the consumer gets S_OK, a count of 0 and null pointers.
  if (described.empty()) return S_OK;
  *info = static_cast<DBPARAMINFO*>(CoTaskMemAlloc(described.size() * sizeof(DBPARAMINFO)));
  // Constructed in place, as the allocated memory is raw. The names buffer that follows is a
  // single empty string, since the markers have no names.
  for (size_t i = 0; i < described.size(); ++i) new (&(*info)[i]) DBPARAMINFO(described[i]);
  *names = static_cast<OLECHAR*>(CoTaskMemAlloc(sizeof(OLECHAR)));
  **names = 0;
  return S_OK;
}

HRESULT TStandinCommand::SetParameterInfo(DB_UPARAMS count, const DB_UPARAMS ordinals[], const DBPARAMBINDINFO info[]) {
  TStandinControl& control = TStandinControl::Instance();
  // A count of 0 forgets the table-valued parameters' filled columns as well as the descriptions.
  if (count == 0) {
    FParamInfo.clear();
    FTableDefaultColumns.clear();
    control.Log("SetParameterInfo clear");
    return S_OK;
  }
  if (ordinals == nullptr || info == nullptr) return E_INVALIDARG;
  std::string entry = "SetParameterInfo";
  for (DB_UPARAMS i = 0; i < count; ++i) {
    const DBPARAMBINDINFO& p = info[i];
    const std::u16string type = p.pwszDataSourceType ? p.pwszDataSourceType : u"";
    // Replaces the description of this ordinal; those told earlier for other ordinals stay.
    FParamInfo[ordinals[i]] = TStandinParamInfo{type, p.ulParamSize, p.dwFlags, p.bPrecision, p.bScale};
    // Reads ordinal:type/size/flags. An input nvarchar of 20 as the first parameter gives
    // "1:nvarchar/20/1", and a size with all bits set is written as ~0.
    entry += " " + std::to_string(ordinals[i]) + ":" + Narrow(type) + "/" +
             (p.ulParamSize == ~DBLENGTH(0) ? std::string("~0") : std::to_string(p.ulParamSize)) + "/" +
             std::to_string(p.dwFlags);
  }
  control.Log(entry);
  return S_OK;
}

HRESULT TStandinCommand::SetParameterProperties(DB_UPARAMS count, SSPARAMPROPS properties[]) {
  if (count > 0 && properties == nullptr) return E_INVALIDARG;
  std::string entry = "SetParameterProperties";
  for (DB_UPARAMS i = 0; i < count; ++i) {
    entry += " " + std::to_string(properties[i].iOrdinal);
    for (ULONG s = 0; s < properties[i].cPropertySets; ++s) {
      const DBPROPSET& set = properties[i].rgPropertySets[s];
      // Ends the call before the log entry is written, while columns taken from earlier properties
      // stay stored.
      if (set.guidPropertySet != DBPROPSET_SQLSERVERPARAMETER) return DB_E_ERRORSOCCURRED;
      for (ULONG p = 0; p < set.cProperties; ++p) {
        const DBPROP& prop = set.rgProperties[p];
        entry += " " + std::to_string(prop.dwPropertyID) + "=" + ValueText(prop.vValue);
        // Other properties of this set are accepted and show up in the log alone.
        if (prop.dwPropertyID != SSPROP_PARAM_TABLE_DEFAULT_COLUMNS) continue;
        if (prop.vValue.vt != (VT_ARRAY | VT_UI2)) return DB_E_ERRORSOCCURRED;
        // Replaces an earlier list. ReadTableParam uses it when the command is executed.
        FTableDefaultColumns[properties[i].iOrdinal] = UInt16List(prop.vValue.parray);
      }
    }
  }
  TStandinControl::Instance().Log(entry);
  return S_OK;
}

// Without the server cursor property the result is forward only, which is no downgrade. With it,
// the cursor is static unless others' changes are wanted; then bookmark access makes it keyset and
// its absence dynamic. Where dynamic cursors are switched off, that last case gives keyset and
// sets `downgraded`, which Execute reports as DB_S_ERRORSOCCURRED.
TStandinCursor TStandinCommand::CursorAskedFor(bool& downgraded) const {
  constexpr DBPROPID kServerCursor = 108, kOtherUpdateDelete = 88, kRowsetLocate = 130;
  downgraded = false;
  if (!FProps.Flag(DBPROPSET_ROWSET, kServerCursor)) return TStandinCursor::ForwardOnly;
  if (!TStandinControl::Instance().ServerCursors) {
    downgraded = true;
    return TStandinCursor::ForwardOnly;
  }
  if (!FProps.Flag(DBPROPSET_ROWSET, kOtherUpdateDelete)) return TStandinCursor::Static;
  if (FProps.Flag(DBPROPSET_ROWSET, kRowsetLocate)) return TStandinCursor::Keyset;
  if (TStandinControl::Instance().DynamicCursors) return TStandinCursor::Dynamic;
  downgraded = true;
  return TStandinCursor::Keyset;
}

size_t TStandinCommand::UniqueRowKeys() const {
  constexpr DBPROPID kUniqueRows = 238;
  // 0 means that no key columns are asked for.
  return FProps.Flag(DBPROPSET_ROWSET, kUniqueRows) ? TStandinControl::Instance().UniqueRowKeyColumns : 0;
}

bool TStandinCommand::IsProcedureCall() const {
  // The brace must be the first character and CALL in capitals with a space after it: "{? = CALL p
  // (?)}" is a procedure call, while "EXEC p" runs as ordinary SQL. CalledName relies on this
  // form.
  return FText.starts_with(u"{") && FText.find(u"CALL ") != std::u16string::npos;
}

// A procedure call goes to the server as RPC, each parameter typed as it was
// described to the provider; the body of a procedure created on the
// database runs over the call's values (StandinProcedure.h).
HRESULT TStandinCommand::RunProcedureCall(DBPARAMS* params, DBROWCOUNT* rowsAffected) {
  // The return value's marker counts too: "{? = CALL p (?, ?)}" has three, and each needs a
  // description.
  const auto markers = static_cast<size_t>(std::count(FText.begin(), FText.end(), u'?'));
  HRESULT hr = FSession->Run([&] {
    for (size_t ordinal = 1; ordinal <= markers; ++ordinal)
      if (!FParamInfo.count(ordinal))
        throw tds::SqlError(50000, 16, "The RPC parameter " + std::to_string(ordinal) + " was not described.");
  });
  std::vector<TStandinParam> values;
  const TStandinAccessor* bindings = nullptr;
  // Each step runs only if the one before gave S_OK, so an undescribed parameter stops the call
  // before the buffer is read.
  if (hr == S_OK) hr = ReadParams(params, values, bindings);
  std::vector<TStandinResult> results;
  if (hr == S_OK) hr = FSession->Run([&] { RunProcedure(FSession->Database(), FText, values, results); });
  if (hr != S_OK) return hr;
  if (bindings) WriteParams(values, *bindings, *params);
  // A procedure's rows are not handed out: the count of its last result is told, and the rowset
  // stays null as Execute set it.
  if (rowsAffected && !results.empty()) *rowsAffected = results.back().RowsAffected;
  return S_OK;
}

HRESULT TStandinCommand::Execute(IUnknown*, const IID& iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                                 IUnknown** rowset) {
  TStandinControl& control = TStandinControl::Instance();
  control.Log("Execute " + Narrow(FText));
  // Set before anything can fail, so an early return leaves a null rowset and -1, which means no
  // count is known.
  if (rowset) *rowset = nullptr;
  if (rowsAffected) *rowsAffected = -1;
  if (const int delay = control.ExecuteStartDelayMs; delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Cleared after the delay and before the work, so a cancel made earlier does not stop this
  // execution.
  FCancel = false;
  if (HRESULT hr = Planned("Execute", ICommand::Iid); hr != S_OK) return hr;
  if (FText.empty()) return DB_E_NOCOMMAND;
  // Procedure calls leave here, so the asynchronous, stream and rowset branches below concern
  // plain statements.
  if (IsProcedureCall()) return RunProcedureCall(params, rowsAffected);
  std::vector<TStandinParam> values;
  const TStandinAccessor* bindings = nullptr;
  if (HRESULT hr = ReadParams(params, values, bindings); hr != S_OK) return hr;
  std::vector<TStandinResult> results;
  // Needs a place to return the status object; without one the statement runs to its end before
  // the return.
  if (FProps.Int(DBPROPSET_ROWSET, kRowsetAsynch) == 1 && rowset != nullptr) {
    // Runs on after the return; the asynchronous status object tells its end.
    const DBPARAMS kept = params ? *params : DBPARAMS();
    // The DBPARAMS structure is copied, because the consumer's may be gone after the return. The
    // data buffer it points to and the accessor are not copied and have to last until the
    // execution has ended, as WriteParams uses them then.
    auto* asynch = new TStandinAsynch(this, [this, values, bindings, kept](TFailure& failure) mutable {
      if (TStandinControl::Instance().TakeFailure("Execute asynchronous", failure)) return false;
      std::vector<TStandinResult> ignored;
      // Capture keeps the failure instead of reporting it, since an error object set on this
      // thread would not reach the consumer's. The results are dropped: an asynchronous execution
      // gives back output values and success or failure.
      if (!FSession->Capture([&] { ignored = FSession->Database().Execute(FText, values, &FCancel); }, failure))
        return false;
      if (bindings) WriteParams(values, *bindings, kept);
      return true;
    });
    const HRESULT hr = asynch->QueryInterface(iid, reinterpret_cast<void**>(rowset));
    // If the interface was refused, this is the last reference, and the destructor waits here for
    // the execution to end.
    asynch->Release();
    return hr == S_OK ? DB_S_ASYNCHRONOUS : hr;
  }
  if (HRESULT hr = FSession->Run([&] { results = FSession->Database().Execute(FText, values, &FCancel); }); hr != S_OK)
    return hr;
  // Output values are in the buffer before any rowset is handed out.
  if (bindings) WriteParams(values, *bindings, *params);
  // Comes before the rowset check, because the text goes to the stream set as a property and needs
  // no rowset pointer.
  if (iid == ISequentialStream::Iid) return WriteToOutputStream(results);
  if (rowset == nullptr || iid == GUID_NULL) {
    if (rowsAffected && !results.empty()) *rowsAffected = results.back().RowsAffected;
    return S_OK;
  }
  if (iid == IMultipleResults::Iid) {
    // Its first reference goes straight to the caller, so no Release follows.
    auto* multiple = new TStandinMultipleResults(std::move(results), UniqueRowKeys());
    *rowset = static_cast<IMultipleResults*>(multiple);
    return S_OK;
  }
  // A single result: the first one with rows, or the last count.
  for (TStandinResult& result : results)
    if (!result.Columns.empty()) {
      // Columns tell a result with rows from a mere count, so a query that found no rows still
      // gives a rowset. The results around it are not handed out.
      if (rowsAffected) *rowsAffected = -1;
      bool downgraded = false;
      const TStandinCursor cursor = CursorAskedFor(downgraded);
      TStandinRowset* created =
          NewCursorRowset(std::move(result), cursor, FProps.Flag(DBPROPSET_ROWSET, kRowsetUpdate),
                          static_cast<ISessionProperties*>(FSession), FSession->Database().Handle());
      created->SetUniqueRowKeys(UniqueRowKeys());
      HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(rowset));
      created->Release();
      // The rowset is valid and handed out; the code tells that the cursor is another than asked
      // for. A failure of QueryInterface is kept as it is.
      if (hr == S_OK && downgraded) hr = DB_S_ERRORSOCCURRED;
      return hr;
    }
  // No result had columns: the call succeeds with a null rowset.
  if (rowsAffected && !results.empty()) *rowsAffected = results.back().RowsAffected;
  return S_OK;
}

// The entry object: it keeps the connection properties and creates sessions once initialized.
class TStandinDataSource : public TComObject<IDBInitialize, IDBProperties, IDBCreateSession, IDBDataSourceAdmin> {
 public:
  HRESULT Initialize() override {
    TStandinControl::Instance().Log("Initialize");
    if (HRESULT hr = Planned("Initialize", IDBInitialize::Iid); hr != S_OK) return hr;
    // Just a mark that CreateSession checks; the database is opened by the session.
    FInitialized = true;
    return S_OK;
  }
  HRESULT Uninitialize() override {
    TStandinControl::Instance().Log("Uninitialize");
    FInitialized = false;
    return S_OK;
  }
  HRESULT GetProperties(ULONG idSetCount, const DBPROPIDSET idSets[], ULONG* setCount, DBPROPSET** sets) override {
    // Called for properties the consumer did not set, so a value it did set wins over the
    // control's. The control is read at each call, and a test may change the answers in between.
    return FProps.Get(idSetCount, idSets, setCount, sets, [](const GUID& set, DBPROPID id) {
      const TStandinControl& c = TStandinControl::Instance();
      if (set == DBPROPSET_DATASOURCEINFO) {
        switch (id) {
          case 40: return VariantOfText(c.DbmsName);
          case 41: return VariantOfText(c.DbmsVersion);
          case 96: return VariantOfText(c.ProviderFileName);
          case 98: return VariantOfText(c.ProviderVersion);
          case 235: return VariantOfText(c.ProviderFriendlyName);
          default: break;
        }
      }
      if (set == DBPROPSET_DATASOURCE && id == 37) return VariantOfText(c.CurrentCatalog);
      return VARIANT();
    });
  }
  HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) override { return FProps.Set("DataSource", setCount, sets); }
  HRESULT CreateSession(IUnknown* outer, const IID& iid, IUnknown** session) override {
    if (session == nullptr) return E_INVALIDARG;
    *session = nullptr;
    if (!FInitialized) return E_UNEXPECTED;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    TStandinControl::Instance().Log("CreateSession");
    if (HRESULT hr = Planned("CreateSession", IDBCreateSession::Iid); hr != S_OK) return hr;
    // The session's constructor opens the database and may throw, and an exception must not leave
    // a COM method.
    try {
      auto* created = new TStandinSession();
      const HRESULT hr = created->QueryInterface(iid, reinterpret_cast<void**>(session));
      created->Release();
      return hr;
    } catch (const tds::SqlError& e) {
      TFailure failure;
      // Just the description is passed on, so the consumer gets one error record without server
      // details.
      failure.Description = tds::Utf8ToUtf16(e.what());
      return ReportFailure(failure, IDBCreateSession::Iid);
    }
  }
  // Records the request and the properties, so tests can check them. It creates no database and
  // gives back a null session even on success.
  HRESULT CreateDataSource(ULONG setCount, DBPROPSET sets[], IUnknown*, const IID&, IUnknown** session) override {
    if (session) *session = nullptr;
    TStandinControl::Instance().Log("CreateDataSource");
    return FProps.Set("Admin", setCount, sets);
  }

 private:
  ~TStandinDataSource() override = default;
  TPropertyStore FProps;
  bool FInitialized = false;
  TLiveCount FCount;
};

// The creating function registered for the classes below.
HRESULT CreateDataSource(IUnknown* outer, const IID& iid, void** object) {
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* created = new TStandinDataSource();
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

// Registered when RegisterStandinProvider gets an empty list.
const CLSID kProviderClasses[] = {
    MakeGuid("{0C7FF16C-38E3-11D0-97AB-00C04FC2AD98}"), MakeGuid("{85ECAFCC-BDD9-4B03-97A8-FA65CBE3859B}"),
    MakeGuid("{8F4A6B68-4F36-4E3C-BE81-BC7CA4E9C45C}"), MakeGuid("{397C2819-8272-4532-AD3A-FB5E43BEAA39}"),
    MakeGuid("{32CE2952-2585-49A6-AEFF-1732076C2945}"), MakeGuid("{F49C559D-E9E5-467C-8C18-3326AAE4EBCC}"),
    MakeGuid("{2006C53A-C915-41EA-BAA9-9EAB3A1FBF97}"),
};

}  // namespace

// Answers from the parameters the test set on the control, whether or not such a procedure exists
// in the database. The order of the columns here has to match the order of the cells in the rows
// below.
TStandinResult ProcedureParameterRows(const std::u16string& catalog, const std::u16string& schema,
                                      const std::u16string& procedure) {
  using tds::SqlType;
  using K = tds::TypeKind;
  const SqlType name{K::NVarChar, 128}, smallint{K::SmallInt}, bit{K::Bit}, integer{K::Int};
  TStandinResult result;
  for (const char16_t* column : {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME"})
    result.Columns.push_back({column, name});
  result.Columns.push_back({u"PARAMETER_TYPE", smallint});
  result.Columns.push_back({u"PARAMETER_HASDEFAULT", bit});
  result.Columns.push_back({u"PARAMETER_DEFAULT", name});
  result.Columns.push_back({u"DATA_TYPE", smallint});
  result.Columns.push_back({u"CHARACTER_MAXIMUM_LENGTH", integer});
  result.Columns.push_back({u"CHARACTER_OCTET_LENGTH", integer});
  result.Columns.push_back({u"TYPE_NAME", name});
  for (const TProcedureParameter& p : TStandinControl::Instance().ProcedureParameters) {
    // The procedure's name must match exactly, while an empty schema or catalog lets any through.
    if (p.Procedure != procedure || (!schema.empty() && p.Schema != schema) || (!catalog.empty() && p.Catalog != catalog))
      continue;
    auto length = [&p](int factor) {
      // A negative length becomes null. Otherwise 20 gives 20 characters and, with factor 2, 40
      // bytes; the 64-bit product cannot overflow.
      return p.MaxLength < 0 ? tds::Cell::null() : tds::Cell::integer(int64_t(p.MaxLength) * factor);
    };
    result.Rows.push_back({tds::Cell::str(p.Catalog), tds::Cell::str(p.Schema), tds::Cell::str(p.Procedure),
                           tds::Cell::str(p.Name), tds::Cell::integer(p.Type), tds::Cell::integer(p.HasDefault),
                           p.HasDefault ? tds::Cell::str(p.Default) : tds::Cell::null(), tds::Cell::integer(p.DataType),
                           length(1), length(2), tds::Cell::str(p.TypeName)});
  }
  return result;
}

TStandinControl& TStandinControl::Instance() {
  static TStandinControl control;
  return control;
}

void TStandinControl::Reset(const std::string& databasePath) {
  std::lock_guard lock(FLock);
  // A newly built control supplies the default values. The fields are copied one by one, as the
  // lock cannot be assigned, so a new setting has to be added here or it would carry over from one
  // test to the next.
  const TStandinControl fresh;
  DbmsName = fresh.DbmsName;
  DbmsVersion = fresh.DbmsVersion;
  ProviderFriendlyName = fresh.ProviderFriendlyName;
  ProviderVersion = fresh.ProviderVersion;
  ProviderFileName = fresh.ProviderFileName;
  CurrentCatalog = fresh.CurrentCatalog;
  IsolationLevels = fresh.IsolationLevels;
  ServerEdition = fresh.ServerEdition;
  ServerCursors = fresh.ServerCursors;
  DynamicCursors = fresh.DynamicCursors;
  RowsetLocate = fresh.RowsetLocate;
  BadStartPastTheRows = fresh.BadStartPastTheRows;
  ExecuteStartDelayMs = 0;
  UniqueRowKeyColumns = fresh.UniqueRowKeyColumns;
  CompactColumns = fresh.CompactColumns;
  ProcedureParameters.clear();
  FLog.clear();
  FRefused.clear();
  FFailures.clear();
  FDatabasePath = databasePath;
}

void TStandinControl::Log(const std::string& entry) {
  // Consumer threads and the worker of an asynchronous execution share the control, so its lists
  // are used under this lock.
  std::lock_guard lock(FLock);
  FLog.push_back(entry);
}

std::vector<std::string> TStandinControl::TakeLog() {
  std::lock_guard lock(FLock);
  // Empties the log as it is read, so the next call gives just the entries made since.
  return std::exchange(FLog, {});
}

// Looks for an exact entry and leaves the log as it is.
bool TStandinControl::Logged(const std::string& entry) {
  std::lock_guard lock(FLock);
  for (const std::string& e : FLog)
    if (e == entry) return true;
  return false;
}

void TStandinControl::RefuseProperty(const GUID& set, DBPROPID id) {
  std::lock_guard lock(FLock);
  FRefused.insert({GuidToString(set), id});
}

bool TStandinControl::Refused(const GUID& set, DBPROPID id) {
  std::lock_guard lock(FLock);
  return FRefused.count({GuidToString(set), id}) != 0;
}

void TStandinControl::FailNext(const std::string& method, TFailure failure) {
  std::lock_guard lock(FLock);
  // One plan per method: a second one replaces the first. The key has to be the name the code asks
  // for, such as "Commit" or "Execute asynchronous".
  FFailures[method] = std::move(failure);
}

bool TStandinControl::TakeFailure(const std::string& method, TFailure& failure) {
  std::lock_guard lock(FLock);
  auto it = FFailures.find(method);
  if (it == FFailures.end()) return false;
  failure = std::move(it->second);
  // Removed once taken, so the next call of the method works normally.
  FFailures.erase(it);
  return true;
}

HRESULT ReportFailure(const TFailure& failure, const IID& iid) {
  if (!failure.WithErrorObject) {
    // Clears the thread's error object, or the consumer could read one left by an earlier failure.
    SetErrorInfo(0, nullptr);
    return failure.Result;
  }
  auto* errors = new TErrorRecordsObject(failure.Description);
  ERRORINFO info;
  info.hrError = failure.Result;
  info.iid = iid;
  if (failure.Messages.empty()) {
    // Without server messages there is a single record, which carries the description alone.
    errors->AddErrorRecord(&info, 0, nullptr, nullptr, 0);
  } else {
    for (const TServerMessage& m : failure.Messages) {
      // Each server message gets its own record with the same result code, so the consumer can
      // read them one by one with number, state and severity.
      auto* custom = new TSQLServerErrorObject(m.Text, m.Server, m.Procedure, m.Number, m.State, m.Severity, m.Line);
      errors->AddErrorRecord(&info, 0, nullptr, custom, 0);
      custom->Release();
    }
  }
  SetErrorInfo(0, errors);
  // SetErrorInfo holds a reference of its own, so the one from the creation is given up.
  errors->Release();
  return failure.Result;
}

void RegisterStandinProvider(const std::vector<CLSID>& classes) {
  // Takes back the provider's own classes first, so registering again does not add to an earlier
  // registration.
  RevokeStandinProvider();
  if (classes.empty())
    for (const CLSID& clsid : kProviderClasses) CoRegisterClass(clsid, CreateDataSource);
  else
    for (const CLSID& clsid : classes) CoRegisterClass(clsid, CreateDataSource);
}

void RevokeStandinProvider() {
  for (const CLSID& clsid : kProviderClasses) CoRevokeClass(clsid);
}


}  // namespace standin
