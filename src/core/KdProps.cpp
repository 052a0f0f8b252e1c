#include "core/KdProps.h"

#include <string>

#include "core/KdExceptions.h"

namespace tarnell {

void RaiseUnknownPropCode(int code) { RaiseAssertion(std::to_string(code), __FILE__, __LINE__); }

}  // namespace tarnell
