// The direction of a command parameter, shared by the parameter descriptors
// and the protocol layers that send parameters and read them back.
#pragma once

#include <cstdint>

namespace tarnell {

enum class TParamDirection : uint8_t { pdUnknown, pdInput, pdOutput, pdInputOutput, pdResult };

}  // namespace tarnell
