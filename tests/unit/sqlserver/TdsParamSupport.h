// Helpers shared by the request and parameter writer tests: a bound parameter
// reference of a wire type, and the message of what a call raises.
#pragma once

#include <string>

#include "core/KdExceptions.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell::test {

inline TTDSParamRef PRef(uint8_t type, uint32_t userType = 0, int scale = 0,
                 TParamDirection direction = TParamDirection::pdInput, WideString name = u"P1") {
  TTDSParamRef ref;
  TTDS7CommandContext::InitParamRef(ref, TTdsParamType::ptValue, 0, userType, type);
  ref.Name = std::move(name);
  ref.ParamDirection = direction;
  ref.Scale = scale;
  ref.IsBound = true;
  return ref;
}

// The message of the exception `call` raises; "no error" when it raises none.
template <class F>
std::string ErrorText(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tarnell::test
