/*
 * Carries failure details from the code that fails to the code that reports it. An error object is
 * filled with records, parked in a thread-local slot by SetErrorInfo and moved out by GetErrorInfo
 * on the same thread. Readers then ask it for records by zero-based number, under the lock that
 * guards the record list. A record's custom object can add SQL Server details, handed out as task
 * memory that the receiver must free.
 */
#include "platform/ComErrors.h"

#include <cstring>

namespace tarnell::com {

namespace {

// The calling thread's error object (one reference), or null.
thread_local IErrorInfo* tErrorInfo = nullptr;

}  // namespace

HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
  // The new reference is taken before the old one is released, because both may be the same
  // object: with a count of 1 it goes to 2 and back to 1, where the reverse order would delete it.
  if (info != nullptr) info->AddRef();
  if (IErrorInfo* old = std::exchange(tErrorInfo, info)) old->Release();
  return S_OK;
}

// The slot's reference moves to the caller, so no AddRef is needed, and a second call in a row
// answers S_FALSE with null.
HRESULT GetErrorInfo(DWORD, IErrorInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = std::exchange(tErrorInfo, nullptr);
  return *info ? S_OK : S_FALSE;
}

// Destroying the record list releases the custom objects, since their ComPtr members hold the
// references.
TErrorRecordsObject::~TErrorRecordsObject() = default;

HRESULT TErrorRecordsObject::GetGUID(GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  *guid = FGuid;
  return S_OK;
}

HRESULT TErrorRecordsObject::GetSource(BSTR* source) {
  if (source == nullptr) return E_POINTER;
  *source = nullptr;
  return S_OK;
}

HRESULT TErrorRecordsObject::GetDescription(BSTR* description) {
  if (description == nullptr) return E_POINTER;
  *description = FDescription.empty() ? nullptr : SysAllocString(FDescription);
  return S_OK;
}

// Copies what it needs, so the caller keeps ownership of `params` and of its own reference to
// `custom`. A parameter that is not VT_BSTR is stored as an empty text, which keeps the later ones
// at their positions.
HRESULT TErrorRecordsObject::AddErrorRecord(const ERRORINFO* info, DWORD, DISPPARAMS* params, IUnknown* custom,
                                            DWORD) {
  if (info == nullptr) return E_INVALIDARG;
  TRecord record{*info, {}, ComPtr<IUnknown>(custom)};
  if (params != nullptr)
    for (uint32_t i = 0; i < params->cArgs; ++i)
      record.Params.push_back(params->rgvarg[i].vt == VT_BSTR ? BstrText(params->rgvarg[i].bstrVal) : u"");
  // The record is built before locking, so the lock covers only the append.
  std::lock_guard lock(FLock);
  FRecords.push_back(std::move(record));
  return S_OK;
}

HRESULT TErrorRecordsObject::GetBasicErrorInfo(ULONG record, ERRORINFO* info) {
  if (info == nullptr) return E_INVALIDARG;
  std::lock_guard lock(FLock);
  if (!Has(record)) return E_INVALIDARG;
  *info = FRecords[record].Info;
  return S_OK;
}

HRESULT TErrorRecordsObject::GetCustomErrorObject(ULONG record, const IID& iid, IUnknown** object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  std::lock_guard lock(FLock);
  // Has reads the record list, so the lock must already be held.
  if (!Has(record)) return E_INVALIDARG;
  // A record without a custom object answers success with none.
  if (!FRecords[record].Custom) return S_OK;
  return FRecords[record].Custom->QueryInterface(iid, reinterpret_cast<void**>(object)) == S_OK ? S_OK
                                                                                                 : E_NOINTERFACE;
}

HRESULT TErrorRecordsObject::GetErrorInfo(ULONG record, LCID, IErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  std::lock_guard lock(FLock);
  if (!Has(record)) return E_INVALIDARG;
  // Every valid record number yields this same object with one more reference, so the description
  // is shared by all records. QueryInterface does not take FLock, which matters because std::mutex
  // is not recursive.
  return QueryInterface(IErrorInfo::Iid, reinterpret_cast<void**>(info));
}

HRESULT TErrorRecordsObject::GetErrorParameters(ULONG record, DISPPARAMS* params) {
  if (params == nullptr) return E_INVALIDARG;
  *params = DISPPARAMS();
  std::lock_guard lock(FLock);
  if (!Has(record)) return E_INVALIDARG;
  const std::vector<std::u16string>& texts = FRecords[record].Params;
  if (texts.empty()) return S_OK;
  params->rgvarg = static_cast<VARIANTARG*>(CoTaskMemAlloc(texts.size() * sizeof(VARIANTARG)));
  if (params->rgvarg == nullptr) return E_OUTOFMEMORY;
  // The task memory is raw, so the variants are constructed in place. They own their BSTRs: the
  // caller clears each variant, then frees the array.
  for (size_t i = 0; i < texts.size(); ++i) new (&params->rgvarg[i]) VARIANTARG(VariantOfText(texts[i]));
  params->cArgs = static_cast<uint32_t>(texts.size());
  return S_OK;
}

HRESULT TErrorRecordsObject::GetRecordCount(ULONG* count) {
  if (count == nullptr) return E_INVALIDARG;
  std::lock_guard lock(FLock);
  *count = static_cast<ULONG>(FRecords.size());
  return S_OK;
}

TSQLServerErrorObject::TSQLServerErrorObject(std::u16string message, std::u16string server,
                                             std::u16string procedure, int32_t native, uint8_t state,
                                             uint8_t severity, uint16_t line)
    : FMessage(std::move(message)),
      FServer(std::move(server)),
      FProcedure(std::move(procedure)),
      FNative(native),
      FState(state),
      FClass(severity),
      FLine(line) {}

// On success the pointers in `info` point into `strings`, so that buffer must outlive their use.
// On failure neither out parameter is written.
HRESULT TSQLServerErrorObject::GetErrorInfo(SSERRORINFO** info, OLECHAR** strings) {
  if (info == nullptr || strings == nullptr) return E_INVALIDARG;
  // The three texts share one buffer, each ending with a zero, as the
  // interface hands them out.
  const size_t chars = FMessage.size() + FServer.size() + FProcedure.size() + 3;
  auto* buffer = static_cast<OLECHAR*>(CoTaskMemAlloc(chars * sizeof(OLECHAR)));
  auto* result = static_cast<SSERRORINFO*>(CoTaskMemAlloc(sizeof(SSERRORINFO)));
  if (buffer == nullptr || result == nullptr) {
    CoTaskMemFree(buffer);
    CoTaskMemFree(result);
    return E_OUTOFMEMORY;
  }
  OLECHAR* at = buffer;
  // Copies one text, ends it with a zero and returns its start. With lengths 5, 3 and 0 the buffer
  // has 11 characters and the texts start at 0, 6 and 10.
  auto place = [&at](const std::u16string& text) {
    OLECHAR* start = at;
    std::memcpy(at, text.data(), text.size() * sizeof(OLECHAR));
    at += text.size();
    *at++ = 0;
    return start;
  };
  *result = SSERRORINFO();
  result->pwszMessage = place(FMessage);
  result->pwszServer = place(FServer);
  result->pwszProcedure = place(FProcedure);
  result->lNative = FNative;
  result->bState = FState;
  result->bClass = FClass;
  result->wLineNumber = FLine;
  *info = result;
  *strings = buffer;
  return S_OK;
}

HRESULT DispGetParam(const DISPPARAMS* params, uint32_t position, std::u16string& text) {
  // Past the end `text` is left untouched; a parameter of another type gives an empty text and
  // S_OK.
  if (params == nullptr || position >= params->cArgs) return DISP_E_PARAMNOTFOUND;
  const VARIANTARG& arg = params->rgvarg[position];
  text = arg.vt == VT_BSTR ? BstrText(arg.bstrVal) : std::u16string();
  return S_OK;
}

}  // namespace tarnell::com
