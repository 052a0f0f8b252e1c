// The text of the four string types as converters read it. dtAStr and dtWStr
// hold their characters in the record slot; dtExtAStr and dtExtWStr hold the
// address of a string-heap buffer, where a null address is the empty text.
// A converter reads the characters before the first zero, looking at no more
// than SourceLen of them (a negative SourceLen: all up to the zero), and
// decodes 8-bit text with the ANSI code page before interpreting it. The
// converters that carry text on (SourceText) take a WholeSourceLen whole,
// zeros inside included.
#pragma once

#include <cstdint>
#include <string_view>

#include "convert/DataTypes.h"

namespace tarnell {

constexpr bool IsWideStringDataType(uint16_t type) { return type == dtWStr || type == dtExtWStr; }
constexpr bool IsHeapStringDataType(uint16_t type) { return type == dtExtAStr || type == dtExtWStr; }

// Where the characters of a string slot of `type` begin; a null heap address
// gives an empty text.
const void* StringSlotData(uint16_t type, const void* slot);

// The characters before the first zero among at most `sourceLen` of them
// (negative: up to the zero).
std::string_view AnsiTextOf(const void* data, int64_t sourceLen);
WideStringView WideTextOf(const void* data, int64_t sourceLen);

// The text `info` carries from a source of the string type `type`, as it
// lies: SourceLen units when WholeSourceLen says that is its length (never
// past a heap buffer), else the characters before its first zero.
std::string_view SourceAnsiText(uint16_t type, const TConvertInfo& info);
WideStringView SourceWideText(uint16_t type, const TConvertInfo& info);
// The same text in UTF-16 or in the ANSI code page.
WideString CarriedWideText(uint16_t type, const TConvertInfo& info);
AnsiString CarriedAnsiText(uint16_t type, const TConvertInfo& info);

// The source text of `info`, whose source is of the string type `type`, in
// UTF-16 (8-bit text decoded with the ANSI code page) or in the ANSI code
// page (UTF-16 text encoded, characters the page lacks becoming '?').
WideString ReadSourceText(uint16_t type, const TConvertInfo& info);
AnsiString ReadSourceAnsiText(uint16_t type, const TConvertInfo& info);

// Hands zero-ended text to the copy step of the string type `destType`
// (CopyToAStr, CopyToWStr, CopyToExtAStr, CopyToExtWStr) with the offsets,
// lengths and IgnoreConvertErrors of `info`, whose SourceLen and DestLen the
// step updates. `text` is 8-bit for the 8-bit types and UTF-16 otherwise.
// `stopAtZero` false copies a given SourceLen whole (see CopyToAStr).
TConvertStatus CopyTextToString(uint16_t destType, TConvertInfo& info, const void* text, bool stopAtZero = true);

}  // namespace tarnell
