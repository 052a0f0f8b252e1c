// Values of SQL Server CLR user-defined types used late-bound. Elsewhere a
// dispatcher forwards member look-ups and calls to a .NET component hosted
// in the process; this platform has no .NET runtime, so a dispatcher keeps
// the type's names (the value's bytes stay in the record as a large value)
// and every operation that would need the runtime raises EMSUDTError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"

namespace tarnell {

// An error of a user-defined type's component, with the chain of its causes.
class EMSUDTError : public Exception {
 public:
  EMSUDTError(int32_t hResult, const WideString& message) : Exception(message), HResult(hResult) {}
  int32_t HResult;
  WideString HelpLink;
  WideString Source;
  WideString StackTrace;
  std::shared_ptr<EMSUDTError> InnerException;
};

// The status of an operation the build does not provide (E_NOTIMPL).
inline constexpr int32_t UDTNotImplemented = int32_t(0x80004001u);

class TUDTDispatcher : public TSharedObject {
 public:
  TUDTDispatcher(WideString udtName, WideString assemblyTypename)
      : FUDTName(std::move(udtName)), FAssemblyTypename(std::move(assemblyTypename)) {}

  const WideString& UDTName() const noexcept { return FUDTName; }
  const WideString& AssemblyTypename() const noexcept { return FAssemblyTypename; }

  // Loads the component that runs the type's code: not available here.
  void InitUDTProxy();
  // Nothing is held, so nothing is released.
  void ReleaseUDTProxy() {}
  // The dispatch id of a member (1 when known): needs the component.
  int32_t GetIDsOfNames(WideStringView name);
  // Calls a member with its arguments in call order: needs the component.
  Variant Invoke(int32_t dispID, uint16_t flags, const std::vector<Variant>& args);

  std::function<void(TUDTDispatcher&)> AfterInvoke;

 private:
  [[noreturn]] void RaiseNotSupported(const char* operation) const;

  WideString FUDTName;
  WideString FAssemblyTypename;
};

}  // namespace tarnell
