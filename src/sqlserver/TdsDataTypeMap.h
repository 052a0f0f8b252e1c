// Translation between TDS type bytes and the internal data-type codes of
// record buffers and parameters, per TDS version. Constant tables.
#pragma once

#include <cstdint>

namespace tarnell {

// Internal type of a result column or described parameter of this TDS type; 0 when none.
uint16_t TdsTypeToDataType(uint8_t tdsType);
// TDS type a parameter of this internal type is sent as under `tdsVersion`
// (LOGIN7 notation); 0 when the type has no TDS form.
uint8_t DataTypeToTdsType(uint16_t dataType, uint32_t tdsVersion);
// TDS user type that selects the exact size of a nullable TDS type; 0 when none.
uint32_t DataTypeToUserType(uint16_t dataType);

}  // namespace tarnell
