// Steps shared by the converter families of text, dates and times, large
// values, bytes, variants and GUIDs (slots are read and written with the
// core's LoadValue and StoreValue, as in NumberSteps.h):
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

// The bytes of a byte-string source of `sourceType`: dtBytes (SourceLen
// bytes at Source), dtVarBytes (a 16-bit length word, then the bytes) or
// dtExtVarBytes (the same in a string-heap buffer; a slot without a buffer is
// an empty value). The length word is read unsigned (up to 65535 bytes).
struct TByteSource {
  const uint8_t* Data;
  int64_t Length;
};
TByteSource ByteSourceOf(uint16_t sourceType, const TConvertInfo& info);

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

// Fixed-size values taken from a byte image (a blob or a byte string).
// The size of the value of each destination that takes one (0: none).
int FixedImageSize(uint16_t destType);
// The largest of them (a TBcd).
constexpr int kMaxFixedImageSize = 34;
// Stores a source of `length` bytes, of which the first min(length,
// kMaxFixedImageSize) are at `bytes`, in the fixed-size destination
// `destType`. A length other than the value's size is `mismatch`: nothing
// is stored, or with IgnoreConvertErrors as many bytes as there are land at
// the start and the rest keeps its bytes; `emptyIsZero` makes length 0 a
// zero value instead. Then per destination: dtBool is True (-1) for a
// non-zero word of the bytes and is written in every case; a negative
// dtDate or dtTime and a dtDateTime that is no date and time give
// csInvalidDateTimeValue, an invalid dtSQLTimeStamp
// csInvalidSQLTimeStampValue, and with IgnoreConvertErrors 1899-12-30 00:00
// in the destination's form.
TConvertStatus StoreFixedImage(uint16_t destType, TConvertInfo& info, const uint8_t* bytes, int64_t length,
                               bool emptyIsZero, TConvertStatus mismatch);

// The GUID text of 16 bytes in their stored order (upper-case digits, no
// group swapped), and back: GuidTextToBytes in TDataConverters reads it.
AnsiString GuidBytesToText(const uint8_t* bytes);

}  // namespace tarnell
