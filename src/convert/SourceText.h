// The text of a string source (dtAStr, dtWStr, dtExtAStr, dtExtWStr) as every
// string-source converter reads it: in place in the record buffer, or behind
// the heap address the Ext kinds hold (a null address is the empty text);
// SourceLen is a maximum (negative: up to the zero), a zero character ends
// the text earlier; 8-bit text is decoded from the ANSI code page.
#pragma once

#include "convert/DataTypes.h"

namespace tarnell {

WideString ReadSourceText(uint16_t sourceType, const TConvertInfo& info);

}  // namespace tarnell
