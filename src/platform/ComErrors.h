// Error information of the COM-like layer: the per-thread error object a
// failing call leaves behind (SetErrorInfo/GetErrorInfo), the error-records
// object that carries one record per failure with an optional custom object,
// and the SQL Server error-info interface such a custom object answers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ComBase.h"
#include "platform/ComVariant.h"

namespace tarnell::com {

using DISPID = int32_t;

struct DISPPARAMS {
  VARIANTARG* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

// The basic facts of one error record.
struct ERRORINFO {
  HRESULT hrError = S_OK;
  DWORD dwMinor = 0;
  CLSID clsid;
  IID iid;
  DISPID dispid = 0;
};

// One SQL Server message, as the SQL Server error-info interface gives it.
struct SSERRORINFO {
  OLECHAR* pwszMessage = nullptr;
  OLECHAR* pwszServer = nullptr;
  OLECHAR* pwszProcedure = nullptr;
  int32_t lNative = 0;
  uint8_t bState = 0;
  uint8_t bClass = 0;
  uint16_t wLineNumber = 0;
};

struct IErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
};

struct IErrorRecords : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{0C733A67-2A1C-11CE-ADE5-00AA0044773D}");
  // Adds a record; `custom` (may be null) is the record's custom error object.
  virtual HRESULT AddErrorRecord(const ERRORINFO* info, DWORD lookupId, DISPPARAMS* params, IUnknown* custom,
                                 DWORD dynamicErrorId) = 0;
  virtual HRESULT GetBasicErrorInfo(ULONG record, ERRORINFO* info) = 0;
  virtual HRESULT GetCustomErrorObject(ULONG record, const IID& iid, IUnknown** object) = 0;
  virtual HRESULT GetErrorInfo(ULONG record, LCID locale, IErrorInfo** info) = 0;
  virtual HRESULT GetErrorParameters(ULONG record, DISPPARAMS* params) = 0;
  virtual HRESULT GetRecordCount(ULONG* count) = 0;
};

struct ISQLServerErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{5CF4CA12-EF21-11D0-97E7-00C04FC2AD98}");
  // `info` and `strings` are task memory the caller frees; both null when
  // there is nothing to tell.
  virtual HRESULT GetErrorInfo(SSERRORINFO** info, OLECHAR** strings) = 0;
};

// The calling thread's error object: SetErrorInfo replaces it (taking a new
// reference, null clears it); GetErrorInfo hands its reference over and
// clears it, answering S_FALSE when there is none.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

// The standard error object: a description and a list of records, each with
// its basic facts, description, parameters (texts) and custom object.
class TErrorRecordsObject : public TComObject<IErrorInfo, IErrorRecords> {
 public:
  explicit TErrorRecordsObject(std::u16string description, GUID source = GUID_NULL)
      : FDescription(std::move(description)), FGuid(source) {}

  HRESULT GetGUID(GUID* guid) override;
  HRESULT GetSource(BSTR* source) override;
  HRESULT GetDescription(BSTR* description) override;

  HRESULT AddErrorRecord(const ERRORINFO* info, DWORD lookupId, DISPPARAMS* params, IUnknown* custom,
                         DWORD dynamicErrorId) override;
  HRESULT GetBasicErrorInfo(ULONG record, ERRORINFO* info) override;
  HRESULT GetCustomErrorObject(ULONG record, const IID& iid, IUnknown** object) override;
  HRESULT GetErrorInfo(ULONG record, LCID locale, IErrorInfo** info) override;
  HRESULT GetErrorParameters(ULONG record, DISPPARAMS* params) override;
  HRESULT GetRecordCount(ULONG* count) override;

 private:
  struct TRecord {
    ERRORINFO Info;
    std::vector<std::u16string> Params;
    ComPtr<IUnknown> Custom;
  };
  ~TErrorRecordsObject() override;
  bool Has(ULONG record) const { return record < FRecords.size(); }

  std::u16string FDescription;
  GUID FGuid;
  std::mutex FLock;
  std::vector<TRecord> FRecords;
};

// A custom error object holding one SQL Server message.
class TSQLServerErrorObject : public TComObject<ISQLServerErrorInfo> {
 public:
  TSQLServerErrorObject(std::u16string message, std::u16string server, std::u16string procedure, int32_t native,
                        uint8_t state, uint8_t severity, uint16_t line);
  HRESULT GetErrorInfo(SSERRORINFO** info, OLECHAR** strings) override;

 private:
  std::u16string FMessage, FServer, FProcedure;
  int32_t FNative;
  uint8_t FState, FClass;
  uint16_t FLine;
};

// The parameter at `position` of `params` as text (VT_BSTR); DISP_E_PARAMNOTFOUND past the end.
HRESULT DispGetParam(const DISPPARAMS* params, uint32_t position, std::u16string& text);

}  // namespace tarnell::com
