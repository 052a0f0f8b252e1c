// The errors of the OLE DB family: EOLEDBError (a provider call failed, with
// the provider's error records) and EMSError (one or more SQL Server
// messages), and the check every provider call's result passes through.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdTypes.h"
#include "platform/ComBase.h"

namespace tarnell {

class TMSSQLConnection;
class EOLEDBError;

// The provider's error records of one failure, owned.
class TOLEDBErrors {
 public:
  TOLEDBErrors() = default;
  TOLEDBErrors(const TOLEDBErrors& other) { Append(other); }
  TOLEDBErrors& operator=(const TOLEDBErrors& other);
  size_t Count() const noexcept { return FItems.size(); }
  EOLEDBError& operator[](size_t index) const { return *FItems.at(index); }
  void Add(std::unique_ptr<EOLEDBError> item) { FItems.push_back(std::move(item)); }
  // Appends copies of `other`'s items, each of its own class.
  void Append(const TOLEDBErrors& other);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<EOLEDBError>> FItems;
};

class EOLEDBError : public Exception {
 public:
  EOLEDBError(com::HRESULT errorCode, const WideString& message) : Exception(message), FErrorCode(errorCode) {}
  EOLEDBError(const EOLEDBError& other);
  EOLEDBError& operator=(const EOLEDBError&) = delete;
  ~EOLEDBError() override = default;

  // Copies the record's code, interface and a deep copy of the records.
  virtual void Assign(const EOLEDBError& source);
  // A copy of this error of its own class.
  virtual std::unique_ptr<EOLEDBError> Clone() const { return std::make_unique<EOLEDBError>(*this); }
  // Raises a copy of this error of its own class.
  [[noreturn]] virtual void Raise() const { throw EOLEDBError(*this); }

  // The failed HRESULT; for EMSError the server's native error number.
  com::HRESULT ErrorCode() const noexcept { return FErrorCode; }
  com::HRESULT OLEDBErrorCode() const noexcept { return FOLEDBErrorCode; }
  void SetOLEDBErrorCode(com::HRESULT value) noexcept { FOLEDBErrorCode = value; }
  const com::IID& Iid() const noexcept { return Fiid; }
  void SetIid(const com::IID& value) noexcept { Fiid = value; }
  const TOLEDBErrors& Errors() const noexcept { return FErrors; }
  TOLEDBErrors& Errors() noexcept { return FErrors; }
  size_t GetErrorCount() const noexcept { return FErrors.Count(); }
  EOLEDBError& GetError(size_t index) const { return FErrors[index]; }

 private:
  com::HRESULT FErrorCode;
  com::HRESULT FOLEDBErrorCode = 0;
  com::IID Fiid;
  TOLEDBErrors FErrors;
};

// One SQL Server message (or several joined), with the fields of its record.
class EMSError : public EOLEDBError {
 public:
  struct TInfo {
    WideString ServerName;
    WideString ProcName;
    int32_t NativeError = 0;
    uint8_t State = 0;
    uint8_t SeverityClass = 0;
    uint16_t LineNumber = 0;
    WideString LastMessage;  // the record's own message
  };
  EMSError(const TInfo& info, const WideString& message)
      : EOLEDBError(info.NativeError, message), FInfo(info) {}
  EMSError(const EMSError& other) = default;
  void Assign(const EOLEDBError& source) override;
  std::unique_ptr<EOLEDBError> Clone() const override { return std::make_unique<EMSError>(*this); }
  [[noreturn]] void Raise() const override { throw EMSError(*this); }

  int32_t MSSQLErrorCode() const noexcept { return FInfo.NativeError; }
  const WideString& ServerName() const noexcept { return FInfo.ServerName; }
  const WideString& ProcName() const noexcept { return FInfo.ProcName; }
  uint8_t State() const noexcept { return FInfo.State; }
  uint8_t SeverityClass() const noexcept { return FInfo.SeverityClass; }
  uint16_t LineNumber() const noexcept { return FInfo.LineNumber; }
  const WideString& LastMessage() const noexcept { return FInfo.LastMessage; }
  const TInfo& Info() const noexcept { return FInfo; }

 private:
  TInfo FInfo;
};

// A text to add to a failure's message (the command's parameter statuses);
// empty adds nothing.
using TOLEDBExtraText = std::function<WideString(com::HRESULT hr)>;

// Nothing for S_OK and DB_S_ERRORSOCCURRED, nor for DB_S_MULTIPLECHANGES on
// SQL Server Compact; anything else goes to ProcessOLEDBError.
void OLEDBCheck(TMSSQLConnection* connection, com::HRESULT hr, const TOLEDBExtraText& extraText = {});
// Builds the error of a provider failure from the thread's error object and
// raises it through the connection's error hook (or hands a success with
// messages to its information handler). `connection` may be null: the error
// is raised as it is.
void ProcessOLEDBError(TMSSQLConnection* connection, com::HRESULT hr, const TOLEDBExtraText& extraText = {});
// The error of a failure, as ProcessOLEDBError builds it; null when hr is
// S_OK and the provider left no message.
std::unique_ptr<EOLEDBError> BuildOLEDBError(com::HRESULT hr, bool compact, const TOLEDBExtraText& extraText = {});

// A new error of the same class with the message + "\n" + text.
std::unique_ptr<Exception> AppendErrorMessage(const Exception& error, const WideString& text);
// The error of a multiple-results call that failed after earlier records:
// the old message, CR LF, the record's message; both record lists.
std::unique_ptr<EOLEDBError> ChainRecordError(const EOLEDBError& error, const EOLEDBError* record);
// Raises `error` keeping its class (the family's two, or a plain error).
[[noreturn]] void RaiseOLEDBError(const Exception& error);

// QueryInterface for `iid`; any failure raises "QueryInterface failed" (E_NOINTERFACE).
void QueryInterfaceOrRaise(com::IUnknown* object, const com::IID& iid, void** out);
template <class I>
com::ComPtr<I> QueryInterfaceOrRaise(com::IUnknown* object) {
  com::ComPtr<I> result;
  QueryInterfaceOrRaise(object, I::Iid, result.PutVoid());
  return result;
}
// Frees provider-allocated memory through the task allocator.
void FreeTaskMemory(void* block);

// The array and the string buffer a provider hands out with a description
// (columns, parameters), freed through the task allocator when the guard goes.
template <class Item>
struct TTaskMemoryPair {
  Item* Items = nullptr;
  com::OLECHAR* Strings = nullptr;
  TTaskMemoryPair() = default;
  TTaskMemoryPair(const TTaskMemoryPair&) = delete;
  TTaskMemoryPair& operator=(const TTaskMemoryPair&) = delete;
  ~TTaskMemoryPair() {
    FreeTaskMemory(Items);
    FreeTaskMemory(Strings);
  }
};

}  // namespace tarnell
