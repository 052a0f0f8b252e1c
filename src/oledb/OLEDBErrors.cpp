/*
 * Turns a provider's HRESULT and the COM error object of the thread into EOLEDBError or EMSError
 * exceptions. OLEDBCheck filters out harmless results and passes the rest to ProcessOLEDBError,
 * which has BuildOLEDBError collect the records and then raises the error or hands it to the
 * connection's handlers. Errors are rebuilt rather than edited: AppendErrorMessage and
 * ChainRecordError construct one with the new message and use Assign to carry the rest over. The
 * error object has to be read before another COM call on the thread replaces it.
 */
#include "oledb/OLEDBErrors.h"

#include <cstdio>

#include "platform/ComErrors.h"
#include "platform/OleDb.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

WideString Text(const OLECHAR* text) { return text == nullptr ? WideString() : WideString(text); }

WideString HexCode(HRESULT hr) {
  // Eight hex digits and the terminator fit; E_FAIL gives "80004005".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", static_cast<uint32_t>(hr));
  return Utf8ToUtf16(buffer);
}

// The SQL Server message of a record's custom object, when it has one.
bool ReadSQLServerRecord(IErrorRecords& records, ULONG index, EMSError::TInfo& info) {
  ComPtr<IUnknown> custom;
  // S_OK can come with a null object when the record has no custom error, so both are tested.
  if (records.GetCustomErrorObject(index, ISQLServerErrorInfo::Iid, custom.Put()) != S_OK || !custom) return false;
  auto* sqlInfo = static_cast<ISQLServerErrorInfo*>(custom.Get());
  SSERRORINFO* record = nullptr;
  OLECHAR* strings = nullptr;
  const HRESULT hr = sqlInfo->GetErrorInfo(&record, &strings);
  const bool found = hr == S_OK && record != nullptr;
  if (found) {
    // The texts are copied into info before the two blocks are freed, because the record's
    // pointers lead into the provider's string buffer.
    info.LastMessage = Text(record->pwszMessage);
    info.ServerName = Text(record->pwszServer);
    info.ProcName = Text(record->pwszProcedure);
    info.NativeError = record->lNative;
    info.State = record->bState;
    info.SeverityClass = record->bClass;
    info.LineNumber = record->wLineNumber;
  }
  FreeTaskMemory(record);
  FreeTaskMemory(strings);
  return found;
}

// SQL Server Compact leaves a bracketed list at the end of a description
// ("... [ a,b ]") whose places the record's parameters fill: after "[" the
// value alone, after "," a blank and the value, after a label ": " and the value.
WideString FillErrorParameters(const WideString& description, IErrorRecords& records, ULONG index) {
  const size_t open = description.rfind(u'[');
  // A description that does not end in a bracketed list is returned unchanged, as is one whose
  // record yields no parameters.
  if (description.empty() || description.back() != u']' || open == WideString::npos) return description;
  DISPPARAMS params;
  if (records.GetErrorParameters(index, &params) != S_OK) return description;
  WideString result = description.substr(0, open + 1);
  const WideString list = description.substr(open + 1, description.size() - open - 2);
  uint32_t position = 0;
  size_t start = 0;
  // The test is <= so that an empty last item still gets its turn: the list ",," has size 2 and
  // three items, the last starting at 2. With the values 1, 2 and 3, "[,,]" becomes "[1, 2, 3]".
  while (start <= list.size()) {
    size_t comma = list.find(u',', start);
    if (comma == WideString::npos) comma = list.size();
    WideString item = list.substr(start, comma - start);
    if (start > 0) result += u',';
    std::u16string value;
    // The position advances even when a parameter can't be read; that item then keeps its own text
    // and the later ones stay in step.
    if (DispGetParam(&params, position++, value) == S_OK) {
      const bool blank = item.find_first_not_of(u' ') == WideString::npos;
      if (!blank) {
        while (!item.empty() && item.back() == u' ') item.pop_back();
        // "[ a,b ]" with the values 1 and 2 becomes "[ a: 1,b: 2]": trailing blanks of a label go,
        // leading ones stay.
        result += item + u": " + value;
      } else {
        result += (start == 0 ? WideString() : WideString(u" ")) + value;
      }
    } else {
      result += item;
    }
    start = comma + 1;
  }
  result += u']';
  // The caller owns the returned arguments: each variant is cleared first, then the array that
  // holds them is freed.
  for (uint32_t i = 0; i < params.cArgs; ++i) VariantClear(&params.rgvarg[i]);
  CoTaskMemFree(params.rgvarg);
  return result;
}

}  // namespace

TOLEDBErrors& TOLEDBErrors::operator=(const TOLEDBErrors& other) {
  if (this != &other) {
    // The clones are made before the swap, so an exception while copying leaves this list as it
    // was.
    TOLEDBErrors copy(other);
    FItems.swap(copy.FItems);
  }
  return *this;
}

// The other list must be a different one, because push_back may move the vector being walked.
void TOLEDBErrors::Append(const TOLEDBErrors& other) {
  for (const auto& item : other.FItems) FItems.push_back(item->Clone());
}

EOLEDBError::EOLEDBError(const EOLEDBError& other)
    : Exception(other),
      FErrorCode(other.FErrorCode),
      FOLEDBErrorCode(other.FOLEDBErrorCode),
      Fiid(other.Fiid),
      FErrors(other.FErrors) {}

// FErrorCode and the message stay as they were constructed. AppendErrorMessage and
// ChainRecordError rely on this to keep their new message.
void EOLEDBError::Assign(const EOLEDBError& source) {
  FOLEDBErrorCode = source.FOLEDBErrorCode;
  Fiid = source.Fiid;
  FErrors = source.FErrors;
}

void EMSError::Assign(const EOLEDBError& source) {
  EOLEDBError::Assign(source);
  // A source that is not an EMSError has no server fields, so the present ones stay.
  if (const auto* ms = dynamic_cast<const EMSError*>(&source)) FInfo = ms->FInfo;
}

std::unique_ptr<EOLEDBError> BuildOLEDBError(HRESULT hr, bool compact, const TOLEDBExtraText& extraText) {
  ComPtr<IErrorInfo> errorInfo;
  ComPtr<IErrorRecords> records;
  WideString description;
  std::unique_ptr<EOLEDBError> result;
  // GetErrorInfo also takes the object off the thread, so a second call would not find the same
  // error.
  if (GetErrorInfo(0, errorInfo.Put()) == S_OK && errorInfo) {
    BSTR text = nullptr;
    if (errorInfo->GetDescription(&text) == S_OK) description = BstrText(text);
    SysFreeString(text);
    records = errorInfo.As<IErrorRecords>();
    ULONG count = 0;
    if (records) records->GetRecordCount(&count);
    // The last record's fields are kept; the messages are joined in record order.
    EMSError::TInfo kept;
    WideString joined;
    bool any = false;
    // Walks from the last record to the first and puts each message in front. For the messages A,
    // B, C the text grows from C to B, C and then A, B, C, while kept holds the fields of C.
    for (ULONG i = count; i-- > 0;) {
      EMSError::TInfo info;
      if (!ReadSQLServerRecord(*records, i, info)) continue;
      if (!any) {
        kept = info;
        joined = info.LastMessage;
        any = true;
      } else {
        joined = info.LastMessage + u"\r\n" + joined;
      }
    }
    if (!joined.empty()) result = std::make_unique<EMSError>(kept, joined);
  }
  if (!result) {
    if (hr == S_OK) return nullptr;
    // Without a description E_FAIL reads "OLE DB error occurred. Code 80004005h".
    WideString message = description.empty() ? u"OLE DB error occurred. Code " + HexCode(hr) + u"h" : description;
    if (hr == CO_E_NOTINITIALIZED) message += u".\r\nCoInitialize has not been called.";
    result = std::make_unique<EOLEDBError>(hr, message);
  }
  if (extraText) {
    const WideString extra = extraText(hr);
    if (!extra.empty()) {
      std::unique_ptr<Exception> extended = AppendErrorMessage(*result, extra);
      // AppendErrorMessage keeps the class, and result is of the EOLEDBError family, so the cast
      // holds.
      result.reset(static_cast<EOLEDBError*>(extended.release()));
    }
  }
  // An EMSError has the server's native number as its ErrorCode, so the HRESULT is kept separately
  // here.
  result->SetOLEDBErrorCode(hr);
  ULONG count = 0;
  if (records) records->GetRecordCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    ComPtr<IUnknown> custom;
    if (Failed(records->GetCustomErrorObject(i, ISQLServerErrorInfo::Iid, custom.Put()))) continue;
    std::unique_ptr<EOLEDBError> item;
    EMSError::TInfo info;
    if (custom && ReadSQLServerRecord(*records, i, info)) {
      item = std::make_unique<EMSError>(info, info.LastMessage);
    } else {
      WideString text = description;
      if (compact) {
        text = FillErrorParameters(description, *records, i);
        std::unique_ptr<EOLEDBError> replaced = std::make_unique<EOLEDBError>(result->ErrorCode(), text);
        // Assign carries the HRESULT and the items added so far over to the replacement.
        replaced->Assign(*result);
        result = std::move(replaced);
      }
      item = std::make_unique<EOLEDBError>(hr, text);
    }
    ERRORINFO basic;
    // The record's own code and interface replace the overall ones, if it can supply them.
    if (records->GetBasicErrorInfo(i, &basic) == S_OK) {
      item->SetOLEDBErrorCode(basic.hrError);
      item->SetIid(basic.iid);
    }
    result->Errors().Add(std::move(item));
  }
  return result;
}

void ProcessOLEDBError(TMSSQLConnection* connection, HRESULT hr, const TOLEDBExtraText& extraText) {
  const bool hasInfoHandler = connection != nullptr && static_cast<bool>(connection->OnInfoMessage());
  // Without a handler nobody would receive the messages of a success, so the error object is not
  // even read.
  if (hr == S_OK && !hasInfoHandler) return;
  const bool compact = connection != nullptr && connection->Provider() == TMSProvider::prCompact;
  std::unique_ptr<EOLEDBError> error = BuildOLEDBError(hr, compact, extraText);
  if (!error) return;
  if (hr != S_OK || !hasInfoHandler) {
    // The OnError hook may clear fail to suppress the error itself. EAbort is thrown then, so a
    // failed call does not return to its caller as if it had worked.
    bool fail = true;
    if (connection != nullptr && connection->OnError()) connection->DoError(*error, fail);
    if (fail) error->Raise();
    throw EAbort();
  }
  connection->OnInfoMessage()(*error);
}

void OLEDBCheck(TMSSQLConnection* connection, HRESULT hr, const TOLEDBExtraText& extraText) {
  // S_OK ends here, so messages that come with a success reach OnInfoMessage only when
  // ProcessOLEDBError is called directly.
  if (hr == S_OK || hr == DB_S_ERRORSOCCURRED) return;
  if (hr == DB_S_MULTIPLECHANGES && connection != nullptr && connection->Provider() == TMSProvider::prCompact) return;
  ProcessOLEDBError(connection, hr, extraText);
}

std::unique_ptr<Exception> AppendErrorMessage(const Exception& error, const WideString& text) {
  const WideString message = error.Message() + u"\n" + text;
  // EMSError is tested first because it is an EOLEDBError too and would otherwise lose its server
  // fields.
  if (const auto* ms = dynamic_cast<const EMSError*>(&error)) {
    auto result = std::make_unique<EMSError>(ms->Info(), message);
    result->Assign(*ms);
    return result;
  }
  if (const auto* ole = dynamic_cast<const EOLEDBError*>(&error)) {
    auto result = std::make_unique<EOLEDBError>(ole->ErrorCode(), message);
    result->Assign(*ole);
    return result;
  }
  return std::make_unique<Exception>(message);
}

std::unique_ptr<EOLEDBError> ChainRecordError(const EOLEDBError& error, const EOLEDBError* record) {
  if (record == nullptr) return error.Clone();
  const WideString message = error.Message() + u"\r\n" + record->Message();
  std::unique_ptr<EOLEDBError> result;
  const auto* recordMs = dynamic_cast<const EMSError*>(record);
  const auto* errorMs = dynamic_cast<const EMSError*>(&error);
  // One EMSError among the two is enough to make the result one; the record's fields win over
  // those of the earlier error.
  if (recordMs != nullptr || errorMs != nullptr)
    result = std::make_unique<EMSError>(recordMs ? recordMs->Info() : errorMs->Info(), message);
  else
    result = std::make_unique<EOLEDBError>(record->ErrorCode(), message);
  // Assign brings only the record's list, so the joined list replaces it below: two earlier items
  // and one of the record give three, the earlier ones first.
  result->Assign(*record);
  TOLEDBErrors errors(error.Errors());
  errors.Append(record->Errors());
  result->Errors() = errors;
  return result;
}

void RaiseOLEDBError(const Exception& error) {
  // Raise is virtual and does not return, so the throw below serves only errors outside the
  // family.
  if (const auto* ole = dynamic_cast<const EOLEDBError*>(&error)) ole->Raise();
  throw Exception(error.Message());
}

void QueryInterfaceOrRaise(IUnknown* object, const IID& iid, void** out) {
  KD_ASSERT(object != nullptr, "QueryInterface of no object");
  *out = nullptr;
  // A success that delivers no pointer counts as a failure, so after a normal return *out is not
  // null.
  if (Failed(object->QueryInterface(iid, out)) || *out == nullptr) {
    *out = nullptr;
    throw EOLEDBError(E_NOINTERFACE, u"QueryInterface failed");
  }
}

void FreeTaskMemory(void* block) {
  if (block == nullptr) return;
  IMalloc* malloc = nullptr;
  if (CoGetMalloc(1, &malloc) == S_OK) malloc->Free(block);
}

}  // namespace tarnell
