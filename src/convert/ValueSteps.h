// Steps shared by the converter families of text, dates and times, large
// values, bytes, variants and GUIDs (slot access is that of NumberSteps.h):
// the objects behind handle slots, byte copies by destination type, the
// working forms of dates and times, and the GUID text check.
#pragma once

#include <cstdint>

#include "convert/DataTypes.h"
#include "convert/NumberSteps.h"
#include "core/KdDateUtils.h"
#include "core/KdStrings.h"

namespace tarnell {

class TBlob;
class TVariantObject;

// The blob and the variant object whose handles a slot holds; an empty slot
// is a programming error (EAssertionFailed).
TBlob& SlotBlob(const void* slot);
TVariantObject& SlotVariant(const void* slot);

// Hands `data` (SourceLen bytes of `info`) to the copy step of the byte type
// `destType` (CopyToBytes, CopyToVarBytes, CopyToExtVarBytes, CopyToBlob)
// with the offsets and IgnoreConvertErrors of `info`, whose SourceLen and
// DestLen the step updates.
TConvertStatus CopyBytesToByteType(uint16_t destType, TConvertInfo& info, const void* data);

// Dates and times. The pair form is TTimeStamp (day number, milliseconds);
// a dtDateTime slot holds day number x 86400000 + milliseconds.
constexpr TTimeStamp kNullDatePair{0, kDateDelta};  // 1899-12-30 00:00
constexpr TSQLTimeStamp kNullSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
// The last day number the calendar holds (9999-12-31).
constexpr int32_t kMaxDateNumber = 3652059;

inline double PairToMSecs(const TTimeStamp& pair) { return double(pair.Date) * kMSecsPerDay + pair.Time; }
// Splits a dtDateTime value (rounded to whole milliseconds, halves to even).
// False for a value that is no date and time: not finite, 0 or less, or past
// 9999-12-31. A negative day or time never comes out.
bool TrySplitMSecs(double msecs, TTimeStamp& pair);
// The pair as a date-time; false when it is none (day 0 or less or past
// 9999-12-31, negative milliseconds).
bool TryPairToDateTime(const TTimeStamp& pair, TDateTime& value);
// The pair of a SQL time stamp that passes ValidateSQLTimeStamp; all-zero is
// 1899-12-30 00:00, and so is a zero date (a time alone is on that day).
// The fraction is rounded to milliseconds, .9995 s and more carrying into the
// next second. False when the carry passes 9999-12-31 or the stamp is invalid.
bool TrySQLTimeStampToPair(const TSQLTimeStamp& stamp, TTimeStamp& pair);
// The time stamp of a pair (milliseconds as nanoseconds); false when the pair
// is no date and time.
bool TryPairToSQLTimeStamp(const TTimeStamp& pair, TSQLTimeStamp& stamp);

// GUID text: "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 hexadecimal digits "}".
constexpr std::string_view kNullGuidText = "{00000000-0000-0000-0000-000000000000}";
// The text trimmed of U+0000..U+0020 at both ends and, when longer than one
// character, given the braces it lacks.
WideString BracedGuidText(WideStringView text);
// True when `text` is a GUID in that form (digits of either case).
bool IsGuidText(WideStringView text);

}  // namespace tarnell
