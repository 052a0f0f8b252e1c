// The parameter values of the OLE DB family in one accessor buffer: each
// parameter (or loader column) has a slot of a 4-byte status, an 8-byte
// length and its value, in the form its internal type is bound in. The
// command sends its parameters this way, the fast loader its rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ParamDesc.h"
#include "platform/OleDb.h"

namespace tarnell {

enum class TMSProvider : uint8_t;

struct TOLEDBParamBinding {
  com::DBBINDING Binding;
  size_t ValueSize = 0;
};

bool IsOutputParam(TParamDirection direction);
// The parameter's internal type; an untyped one's is that of its value.
uint16_t ParamDataType(const TParamDesc& param);
bool IsInputParam(TParamDirection direction);
// The binding of `param` as column or parameter `ordinal`, at `offset` in the
// buffer, which then grows by the slot's room.
TOLEDBParamBinding MakeParamBinding(const TParamDesc& param, TMSProvider provider, com::DBORDINAL ordinal,
                                    size_t& offset);
// The parameter's input value (or null status) into its slot; an output-only
// parameter gets status 0 and no value.
void WriteParamValue(const TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer);
// The value of a slot back into the parameter.
void ReadParamValue(TParamDesc& param, const TOLEDBParamBinding& binding, const uint8_t* buffer);

}  // namespace tarnell
