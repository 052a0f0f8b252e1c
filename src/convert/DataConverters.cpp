/*
 * Holds the shared steps that converters are built from: bounded copies of text, bytes and blobs,
 * range, scale and precision checks for numbers, and readers of date and time text. The text and
 * byte copies let PlanCopy turn lengths, offsets and capacity into a count and a status before
 * they touch the destination. Lengths are passed by reference: a finished copy leaves in sourceLen
 * what the source offered past its offset, and in destLen the whole length of the value including
 * the destination offset. Trouble is reported as a TConvertStatus, and a value may have been
 * stored cut or clamped even though the status is not csSuccess.
 */
#include "convert/DataConverters.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "convert/DateTimeText.h"
#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"
#include "core/RecordBuffer.h"

namespace tarnell {

namespace {

constexpr int64_t kMaxLengthWord = 65535;
// Indexed by the wanted scale. Currency is an integer of ten-thousandths, so scale 2 leaves two
// surplus digits and a divisor of 100.
constexpr int64_t kCurrencyDivisors[4] = {10000, 1000, 100, 10};

// Characters before the first zero, looking at no more than `limit` of them
// (no limit when negative).
template <class Ch>
int64_t TextLength(const Ch* text, int64_t limit) {
  // The limit is tested before the character is read, so text that fills its length without a zero
  // is not read past its end.
  int64_t n = 0;
  while ((limit < 0 || n < limit) && text[n] != 0) ++n;
  return n;
}

// The common part of every copy: lengths past the offsets, the status, and
// the count of units to write. False when nothing may be written.
bool PlanCopy(int64_t sourceOffset, int64_t& sourceLen, int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
              TConvertStatus tooLong, int64_t& count, TConvertStatus& status) {
  KD_ASSERT(sourceOffset >= 0 && destOffset >= 0, "Negative conversion offset");
  // A source offset past the end of the source leaves nothing to copy.
  sourceLen = std::max<int64_t>(sourceLen - sourceOffset, 0);
  // From here destLen is the room behind the offset, no longer the capacity. Callers put the total
  // length back once they have copied.
  destLen -= destOffset;
  if (destLen < 0) {
    // A destination offset past the capacity leaves no room, not even for a terminator.
    status = tooLong;
    return false;
  }
  // With 10 units to copy, a capacity of 8 and a destination offset of 3, the room is 5: the
  // status is tooLong, and count becomes 5 if errors are ignored. Otherwise count stays unset, so
  // a caller must return at once on false.
  if (sourceLen > destLen) {
    status = tooLong;
    if (!ignoreConvertErrors) return false;
    count = destLen;
  } else {
    status = TConvertStatus::csSuccess;
    count = sourceLen;
    destLen = count;
  }
  return true;
}

template <class Ch>
TConvertStatus CopyToText(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest, int64_t destOffset,
                          int64_t& destLen, bool ignoreConvertErrors, bool stopAtZero) {
  // A negative length means zero-terminated text. With stopAtZero a given length is only the upper
  // limit; without it, zeros inside the text are copied like other characters. The length is
  // measured from the start of the source, before the offset comes off.
  if (stopAtZero || sourceLen < 0) sourceLen = TextLength(static_cast<const Ch*>(source), sourceLen);
  int64_t count;
  TConvertStatus status;
  if (!PlanCopy(sourceOffset, sourceLen, destOffset, destLen, ignoreConvertErrors,
                TConvertStatus::csStringTruncated, count, status))
    return status;
  const Ch* from = static_cast<const Ch*>(source) + sourceOffset;
  // Cut 8-bit text ends on a whole character of the ANSI code page.
  if constexpr (sizeof(Ch) == 1)
    if (count < sourceLen) count = int64_t(WholeCharPrefix(AnsiCodePage(), from, size_t(sourceLen), size_t(count)));
  Ch* out = static_cast<Ch*>(dest) + destOffset;
  std::memcpy(out, from, size_t(count) * sizeof(Ch));
  // The terminator is not part of the capacity: when the text fills the room, this writes one unit
  // beyond destLen as passed in, so the buffer must have that extra unit.
  out[count] = 0;
  // Counted from the start of dest, so it can serve as the offset of a next piece: offset 3 and 5
  // copied units give 8.
  destLen = count + destOffset;
  return status;
}

// A new heap buffer of `total` bytes that starts with the first `keep` bytes
// of the slot's old buffer (as far as the old one holds them, zeros for the
// rest); the old buffer goes back to the heap once the slot holds the new one.
class THeapReplacement {
 public:
  // Create it only after the copy is known to go ahead, because it allocates at once. The slot
  // keeps pointing to the old buffer until Commit, so an exception from the allocation leaves the
  // value as it was.
  THeapReplacement(TStringHeap* heap, void* slot, int64_t total) : FHeap(heap), FSlot(slot) {
    KD_ASSERT(heap != nullptr, "No string heap for a heap-held value");
    FOld = LoadValue<uint8_t*>(slot);
    FNew = static_cast<uint8_t*>(heap->NewBuf(total));
    std::memset(FNew, 0, size_t(total));
  }
  uint8_t* Old() const { return FOld; }
  uint8_t* New() const { return FNew; }
  // Copies `count` bytes from the old buffer at `from` to the new one at `to`.
  void Keep(int64_t from, int64_t to, int64_t count) {
    if (FOld && count > 0) std::memcpy(FNew + to, FOld + from, size_t(count));
  }
  // Call it last, after copying from the source, which may lie in the old buffer. The slot is
  // switched before the old buffer is released, so it does not point to freed memory in between.
  void Commit() {
    StoreValue(FSlot, FNew);
    FHeap->DisposeBuf(FOld);
  }

 private:
  TStringHeap* FHeap;
  void* FSlot;
  uint8_t* FOld;
  uint8_t* FNew;
};

// In bytes, not characters; an empty slot counts as 0, so nothing is kept from it.
int64_t HeapCapacity(const void* buf) { return buf ? int64_t(TStringHeap::SizeWord(buf)) : 0; }

template <class Ch>
TConvertStatus CopyToExtText(TStringHeap* stringHeap, const void* source, int64_t sourceOffset, int64_t& sourceLen,
                             void* dest, int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                             bool stopAtZero) {
  if (stopAtZero || sourceLen < 0) sourceLen = TextLength(static_cast<const Ch*>(source), sourceLen);
  int64_t count;
  TConvertStatus status;
  if (!PlanCopy(sourceOffset, sourceLen, destOffset, destLen, ignoreConvertErrors,
                TConvertStatus::csStringTruncated, count, status))
    return status;
  const int64_t total = count + destOffset;
  // One unit more than the text, and the buffer starts zeroed, so the terminator needs no write of
  // its own. Eight wide characters take (8 + 1) * 2 = 18 bytes.
  THeapReplacement buffer(stringHeap, dest, (total + 1) * int64_t(sizeof(Ch)));
  // What lies before DestOffset was written before (an earlier piece), zeros
  // inside included; heap text has zeros past its end (AllocStr).
  if (const Ch* old = reinterpret_cast<const Ch*>(buffer.Old()))
    buffer.Keep(0, 0, std::min(destOffset * int64_t(sizeof(Ch)), HeapCapacity(old)));
  std::memcpy(buffer.New() + destOffset * int64_t(sizeof(Ch)), static_cast<const Ch*>(source) + sourceOffset,
              size_t(count) * sizeof(Ch));
  buffer.Commit();
  destLen = total;
  return status;
}

// A varying-length byte value may not pass its 16-bit length word.
bool FitLengthWord(int64_t destOffset, bool ignoreConvertErrors, int64_t& count, TConvertStatus& status) {
  // The word holds the total from the start of the value, so the offset counts too. At offset
  // 65000 with 1000 bytes to add, the total of 66000 is too long and count is cut to 535 if errors
  // are ignored. An offset beyond 65535 leaves nothing to cut to, hence false.
  if (count + destOffset <= kMaxLengthWord) return true;
  status = TConvertStatus::csBinaryTruncated;
  if (!ignoreConvertErrors || destOffset > kMaxLengthWord) return false;
  count = kMaxLengthWord - destOffset;
  return true;
}

// Stores the value if T can hold it, else the nearest bound, and that only when errors are
// ignored; the status is csValueOutOfRange either way. For uint8_t, 300 becomes 255 and -5 becomes
// 0. Both bounds of T must fit int64_t, which rules out uint64_t.
template <class T>
TConvertStatus CheckRange(void* dest, bool ignoreConvertErrors, int64_t value) {
  constexpr int64_t lo = int64_t(std::numeric_limits<T>::min());
  constexpr int64_t hi = int64_t(std::numeric_limits<T>::max());
  if (value >= lo && value <= hi) {
    StoreValue(dest, T(value));
    return TConvertStatus::csSuccess;
  }
  if (ignoreConvertErrors) StoreValue(dest, T(value < 0 ? lo : hi));
  return TConvertStatus::csValueOutOfRange;
}

// Step 2 of the currency scale check: false when nothing may be stored.
bool FitCurrencyScale(int64_t destLen, int32_t destScale, bool ignoreConvertErrors, int64_t& value,
                      TConvertStatus& status) {
  // The check is off when neither a length nor a scale is given, and for scales outside 0 to 3,
  // since four decimals are all that currency holds.
  if (!(destLen > 0 || destScale > 0) || destScale < 0 || destScale > 3) return true;
  const int64_t divisor = kCurrencyDivisors[destScale];
  if (value % divisor == 0) return true;
  status = TConvertStatus::csInvalidValueScale;
  if (!ignoreConvertErrors) return false;
  // Integer division drops the surplus digits towards zero. At scale 2, 12.3456 is stored as
  // 123456 and becomes 123400, and -123456 becomes -123400. The status still tells that digits
  // were lost.
  value = value / divisor * divisor;
  return true;
}

// Digits a TBcd claims, never more than its record holds.
int BcdDigits(const TBcd& value) { return std::min<int>(value.Precision, TBcd::MaxPrecision); }

// Integer digits from the first non-zero one (0 for a value below 1).
int BcdIntegerDigits(const TBcd& value) {
  // Places are capped at the digit count, so the subtraction cannot go negative. For the digits
  // 0012345 with 2 places, integral is 5, the first non-zero digit is at index 2, and the result
  // is 3.
  const int integral = BcdDigits(value) - std::min(value.Places(), BcdDigits(value));
  for (int i = 0; i < integral; ++i)
    if (value.Digit(i) != 0) return integral - i;
  return 0;
}

// Looks at digits alone, so sign and scale play no part: 0.00 is zero as well.
bool BcdIsZero(const TBcd& value) {
  for (int i = 0; i < BcdDigits(value); ++i)
    if (value.Digit(i) != 0) return false;
  return true;
}

// The largest value of `precision` digits of which `scale` are decimals.
// Only precisions below the 64 digits of a TBcd come here.
TBcd LargestBcd(int64_t precision, int32_t scale, bool negative) {
  // Precision 5 and scale 2 give 999.99; precision 2 and scale 2 give 0.99, with a lone 0 before
  // the point. A negative scale counts as 0, and precision 0 can hold nothing but zero.
  if (precision == 0) return ZeroBcd();
  const int decimals = std::clamp<int>(scale, 0, TBcd::MaxPlaces);
  const int integral = int(std::clamp<int64_t>(precision - decimals, 0, TBcd::MaxPrecision));
  char text[2 + TBcd::MaxPrecision + TBcd::MaxPlaces];
  size_t n = 0;
  if (negative) text[n++] = '-';
  if (integral == 0) text[n++] = '0';
  for (int i = 0; i < integral; ++i) text[n++] = '9';
  if (decimals > 0) text[n++] = '.';
  for (int i = 0; i < decimals; ++i) text[n++] = '9';
  TBcd result;
  TryTextToBcd(std::string_view(text, n), '.', result);
  return result;
}

// The format settings of one text-reader call: a copy of the template with
// the separators that `format` implies.
TFormatSettings ReaderSettings(WideStringView format) {
  TFormatSettings settings = ConvertFormatSettings();
  // The format is searched for a hyphen only; without one the date separator is a point, whatever
  // other signs it has.
  settings.DateSeparator = format.find(u'-') != WideStringView::npos ? u'-' : u'.';
  settings.DecimalSeparator = u'.';
  return settings;
}

// Reads with the process's settings when there is no format, else with the
// format put into `target` of the reader's settings.
bool ReadStamp(WideStringView text, WideStringView format, WideString TFormatSettings::*target, TTimeStamp& stamp) {
  // `target` picks the one setting that the format replaces: ParseDateText passes the short date
  // format, ParseTimeText the long time format. The other settings stay as ReaderSettings made
  // them.
  if (format.empty()) return TryTextToTimeStamp(text, DefaultFormatSettings(), stamp);
  TFormatSettings settings = ReaderSettings(format);
  settings.*target = WideString(format);
  return TryTextToTimeStamp(text, settings, stamp);
}

// Date and time text by a format of a date format, a blank and a time format.
bool ReadDateTimeStamp(WideStringView text, WideStringView format, TTimeStamp& stamp, int32_t* subMilliseconds) {
  if (format.empty()) return TryTextToTimeStamp(text, DefaultFormatSettings(), stamp, subMilliseconds);
  const size_t blank = format.find(u' ');
  TFormatSettings settings = ReaderSettings(format);
  settings.ShortDateFormat = WideString(format.substr(0, blank));
  // The format is split at its first blank. Without one, the whole format is the date format and
  // the time format is empty. The test is needed because npos + 1 wraps to 0, which would make the
  // whole format the time format too.
  settings.LongTimeFormat = blank == WideStringView::npos ? WideString() : WideString(format.substr(blank + 1));
  return TryTextToTimeStamp(text, settings, stamp, subMilliseconds);
}

bool SQLTimeStampIsValid(const TSQLTimeStamp& ts) {
  // A date of all zeros is accepted as no date, so a time alone is valid. Otherwise each part is
  // checked, the month before DaysInMonth gets to see it.
  if (ts.Year != 0 || ts.Month != 0 || ts.Day != 0) {
    if (ts.Year < 1 || ts.Month < 1 || ts.Month > 12 || ts.Day < 1 || ts.Day > DaysInMonth(ts.Year, ts.Month))
      return false;
  }
  if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59) return false;
  return ts.Fractions < 1000000000u;
}

// Changes the first comma or point and stops, so the number must come without group separators:
// "12,5" becomes "12.5" for a point.
template <class Str, class Ch>
void ReplaceFirstSeparator(Str& num, Ch separator) {
  for (Ch& c : num) {
    if (c == Ch(',') || c == Ch('.')) {
      c = separator;
      return;
    }
  }
}

}  // namespace

TConvertStatus TDataConverters::CopyToAStr(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                           int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                           bool stopAtZero) {
  return CopyToText<char>(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors,
                          stopAtZero);
}

// Lengths and offsets count 16-bit units here, not bytes.
TConvertStatus TDataConverters::CopyToWStr(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                           int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                           bool stopAtZero) {
  return CopyToText<char16_t>(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors,
                              stopAtZero);
}

TConvertStatus TDataConverters::CopyToExtAStr(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                              int64_t& sourceLen, void* dest, int64_t destOffset, int64_t& destLen,
                                              bool ignoreConvertErrors, bool stopAtZero) {
  return CopyToExtText<char>(stringHeap, source, sourceOffset, sourceLen, dest, destOffset, destLen,
                             ignoreConvertErrors, stopAtZero);
}

TConvertStatus TDataConverters::CopyToExtWStr(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                              int64_t& sourceLen, void* dest, int64_t destOffset, int64_t& destLen,
                                              bool ignoreConvertErrors, bool stopAtZero) {
  return CopyToExtText<char16_t>(stringHeap, source, sourceOffset, sourceLen, dest, destOffset, destLen,
                                 ignoreConvertErrors, stopAtZero);
}

TConvertStatus TDataConverters::CopyStringToAStr(const AnsiString& value, int64_t& sourceLen, void* dest,
                                                 int64_t& destLen, bool ignoreConvertErrors) {
  // Makes CopyToAStr measure the text itself, up to its first zero, and hand that length back to
  // the caller.
  sourceLen = -1;
  return CopyToAStr(value.c_str(), 0, sourceLen, dest, 0, destLen, ignoreConvertErrors);
}

TConvertStatus TDataConverters::CopyToBytes(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                            int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors,
                                            bool padRoom) {
  int64_t count;
  TConvertStatus status;
  // Taken before PlanCopy, which overwrites destLen, because the padding needs the full room. With
  // room for 8 bytes and 5 copied, the last 3 are set to zero.
  const int64_t capacity = destLen - destOffset;
  if (!PlanCopy(sourceOffset, sourceLen, destOffset, destLen, ignoreConvertErrors,
                TConvertStatus::csBinaryTruncated, count, status))
    return status;
  uint8_t* out = static_cast<uint8_t*>(dest) + destOffset;
  std::memcpy(out, static_cast<const uint8_t*>(source) + sourceOffset, size_t(count));
  if (padRoom) std::memset(out + count, 0, size_t(capacity - count));
  destLen = count + destOffset;
  return status;
}

TConvertStatus TDataConverters::CopyToVarBytes(const void* source, int64_t sourceOffset, int64_t& sourceLen,
                                               void* dest, int64_t destOffset, int64_t& destLen,
                                               bool ignoreConvertErrors) {
  int64_t count;
  TConvertStatus status;
  if (!PlanCopy(sourceOffset, sourceLen, destOffset, destLen, ignoreConvertErrors,
                TConvertStatus::csBinaryTruncated, count, status) ||
      !FitLengthWord(destOffset, ignoreConvertErrors, count, status))
    return status;
  // The first two bytes of dest hold the length of the whole value, earlier pieces included, and
  // the data follows them. destLen leaves these two bytes out, so the buffer needs two more than
  // the capacity passed in.
  StoreValue(dest, uint16_t(count + destOffset));
  std::memcpy(static_cast<uint8_t*>(dest) + 2 + destOffset, static_cast<const uint8_t*>(source) + sourceOffset,
              size_t(count));
  destLen = count + destOffset;
  return status;
}

TConvertStatus TDataConverters::CopyToExtVarBytes(TStringHeap* stringHeap, const void* source, int64_t sourceOffset,
                                                  int64_t& sourceLen, void* dest, int64_t destOffset,
                                                  int64_t& destLen, bool ignoreConvertErrors) {
  int64_t count;
  TConvertStatus status;
  if (!PlanCopy(sourceOffset, sourceLen, destOffset, destLen, ignoreConvertErrors,
                TConvertStatus::csBinaryTruncated, count, status) ||
      !FitLengthWord(destOffset, ignoreConvertErrors, count, status))
    return status;
  const int64_t total = count + destOffset;
  THeapReplacement buffer(stringHeap, dest, total + 2);
  if (const uint8_t* old = buffer.Old()) {
    // The old length word is not taken beyond what the old buffer can hold. If the offset is 5 and
    // the old value has 3 bytes, those 3 are kept and the other 2 stay zero.
    const int64_t oldLen = std::min<int64_t>(LoadValue<uint16_t>(old), HeapCapacity(old) - 2);
    buffer.Keep(2, 2, std::min(destOffset, oldLen));
  }
  StoreValue(buffer.New(), uint16_t(total));
  std::memcpy(buffer.New() + 2 + destOffset, static_cast<const uint8_t*>(source) + sourceOffset, size_t(count));
  buffer.Commit();
  destLen = total;
  return status;
}

TConvertStatus TDataConverters::CopyToBlob(const void* source, int64_t sourceOffset, int64_t& sourceLen, void* dest,
                                           int64_t destOffset, int64_t& destLen, bool ignoreConvertErrors) {
  KD_ASSERT(sourceOffset >= 0 && destOffset >= 0, "Negative conversion offset");
  TConvertStatus status = TConvertStatus::csSuccess;
  sourceLen = std::max<int64_t>(sourceLen - sourceOffset, 0);
  int64_t count = sourceLen;
  // A capacity of 0 or less means no limit, unlike in the other copies. An offset past a given
  // capacity makes the room negative, which is less than any source length, so it ends in the
  // branch below and returns even when errors are ignored.
  if (destLen > 0) {
    destLen -= destOffset;
    if (sourceLen > destLen) {
      status = TConvertStatus::csBinaryTruncated;
      if (!ignoreConvertErrors || destLen < 0) return status;
      count = destLen;
    }
  }
  // The slot holds a pointer to the base class, so it is loaded as that and then cast down. The
  // blob must exist already; this method does not create one.
  auto* blob = static_cast<TBlob*>(LoadValue<TSharedObject*>(dest));
  KD_ASSERT(blob != nullptr, "Assertion failure");
  blob->EnableRollback();
  // Offset 0 starts a new value, so old content must go or a shorter value would keep its tail.
  // Later pieces leave the earlier ones in place.
  if (destOffset == 0) blob->Clear();
  blob->Write(destOffset, count, static_cast<const uint8_t*>(source) + sourceOffset);
  destLen = count + destOffset;
  return status;
}

// The range checks take a signed 64-bit value, so an unsigned one above its maximum must be dealt
// with before the call.
TConvertStatus TDataConverters::CheckInt8Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<int8_t>(dest, ignoreConvertErrors, value);
}
TConvertStatus TDataConverters::CheckUInt8Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<uint8_t>(dest, ignoreConvertErrors, value);
}
TConvertStatus TDataConverters::CheckInt16Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<int16_t>(dest, ignoreConvertErrors, value);
}
TConvertStatus TDataConverters::CheckUInt16Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<uint16_t>(dest, ignoreConvertErrors, value);
}
TConvertStatus TDataConverters::CheckInt32Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<int32_t>(dest, ignoreConvertErrors, value);
}
TConvertStatus TDataConverters::CheckUInt32Range(void* dest, bool ignoreConvertErrors, int64_t value) {
  return CheckRange<uint32_t>(dest, ignoreConvertErrors, value);
}

TConvertStatus TDataConverters::CheckCurrencyScale(void* dest, int64_t destLen, int64_t value, int32_t destScale,
                                                   bool ignoreConvertErrors) {
  TConvertStatus status = TConvertStatus::csSuccess;
  if (!FitCurrencyScale(destLen, destScale, ignoreConvertErrors, value, status)) return status;
  StoreValue(dest, value);
  return status;
}

// Builds the value times 10000 digit by digit and checks it against the 64-bit range, then against
// the wanted scale. More than four decimals end it at once unless errors are ignored.
TConvertStatus TDataConverters::BcdToCurrencyChecked(const TBcd& source, void* dest, int64_t destLen,
                                                     int32_t destScale, bool ignoreConvertErrors) {
  TConvertStatus status = TConvertStatus::csSuccess;
  if (BcdActualScale(source) > 4) {
    status = TConvertStatus::csFractionTruncated;
    if (!ignoreConvertErrors) return status;
  }
  // The value x 10000, digits past the fourth decimal dropped.
  const int digits = BcdDigits(source);
  const int integral = digits - std::min(source.Places(), digits);
  const bool negative = source.IsNegative();
  // Negative values reach one further than positive ones, down to minus 2^63.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  // Reads the integer digits and four decimals, with zeros for digits the value lacks. 12.5 has
  // two integer digits, so six steps give 125000; 12.34567 gives 123456 and the 7 is never read.
  for (int i = 0; i < integral + 4 && !overflow; ++i) {
    const unsigned digit = i < digits ? unsigned(source.Digit(i)) % 10 : 0;
    // Tested before the multiplication, so a wrapped product is never used: the loop ends as soon
    // as the next digit would pass the limit.
    overflow = magnitude > (limit - digit) / 10;
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    StoreValue(dest, negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
    return TConvertStatus::csValueOutOfRange;
  }
  // Negated while still unsigned, because 2^63 has no positive int64_t to negate.
  int64_t value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  TConvertStatus scaleStatus = TConvertStatus::csSuccess;
  if (!FitCurrencyScale(destLen, destScale, ignoreConvertErrors, value, scaleStatus)) return scaleStatus;
  StoreValue(dest, value);
  // A lost fraction outranks a scale that did not fit when both happened.
  return status != TConvertStatus::csSuccess ? status : scaleStatus;
}

TConvertStatus TDataConverters::CheckBcdPrecisionScale(const TBcd& source, TBcd& dest, int64_t destLen,
                                                       int32_t destScale, bool ignoreConvertErrors) {
  // Works on a copy, so dest is left alone on an early return, and source and dest may be the same
  // object.
  TBcd value = source;
  TConvertStatus status = TConvertStatus::csSuccess;
  if (!(destLen > 0 || destScale > 0)) {
    dest = value;
    return status;
  }
  int scale = BcdActualScale(value);
  if (destScale >= 0 && destScale < scale) {
    status = TConvertStatus::csInvalidValueScale;
    if (!ignoreConvertErrors) return status;
    // At least one integer digit is counted, so 0.456 cut to scale 2 gets precision 3 and 123.456
    // gets 5.
    const int integral = std::max(BcdIntegerDigits(value), 1);
    TBcd cut;
    RescaleBcd(value, cut, std::min(integral + destScale, TBcd::MaxPrecision), destScale);
    value = cut;
    scale = destScale;
  }
  // Integer digits and the scale the value is given must fit the precision.
  const int64_t digits = BcdIsZero(value) ? 0 : BcdIntegerDigits(value) + (destScale >= 0 ? destScale : scale);
  if (destLen >= 0 && destLen < digits) {
    status = TConvertStatus::csValueOutOfRange;
    if (!ignoreConvertErrors) return status;
    value = LargestBcd(destLen, destScale, source.IsNegative());
  }
  dest = value;
  return status;
}

TConvertStatus TDataConverters::ParseDateText(WideStringView text, WideStringView format, int32_t& date,
                                              bool ignoreConvertErrors) {
  TTimeStamp stamp;
  if (!ReadStamp(text, format, &TFormatSettings::ShortDateFormat, stamp)) {
    if (ignoreConvertErrors) date = kDateDelta;
    return TConvertStatus::csInvalidDateTimeValue;
  }
  date = stamp.Date;
  // The date is stored in both cases; the status only tells that the text also had a time, which
  // is dropped.
  return stamp.Time != 0 ? TConvertStatus::csDataTruncated : TConvertStatus::csSuccess;
}

TConvertStatus TDataConverters::ParseTimeText(WideStringView text, WideStringView format, int32_t& time,
                                              bool ignoreConvertErrors) {
  TTimeStamp stamp;
  if (!ReadStamp(text, format, &TFormatSettings::LongTimeFormat, stamp)) {
    if (ignoreConvertErrors) time = 0;
    return TConvertStatus::csInvalidDateTimeValue;
  }
  // A date in the text is dropped without a status, unlike a time in ParseDateText.
  time = stamp.Time;
  return TConvertStatus::csSuccess;
}

bool TDataConverters::ParseDateTimeText(WideStringView text, WideStringView format, TDateTime& value) {
  TTimeStamp stamp;
  if (!ReadDateTimeStamp(text, format, stamp, nullptr)) return false;
  // Reached only after a successful read, so value keeps its old content when the text is invalid.
  value = CheckedTimeStampToDateTime(stamp);
  return true;
}

bool TDataConverters::ParseSQLTimeStampText(WideStringView text, WideStringView format, TSQLTimeStamp& value) {
  TTimeStamp stamp;
  int32_t subMilliseconds = 0;
  if (!ReadDateTimeStamp(text, format, stamp, &subMilliseconds) ||
      !TryDateTimeToSQLTimeStamp(CheckedTimeStampToDateTime(stamp), value))
    return false;
  // The date-time holds whole milliseconds; the text's finer digits join them.
  value.Fractions += uint32_t(subMilliseconds);
  return true;
}

// dest is written in each case: with the source if it is valid, else with midnight of 1899-12-30,
// day zero of a TDateTime. The caller must look at the status to tell the two apart.
TConvertStatus TDataConverters::ValidateSQLTimeStamp(const TSQLTimeStamp& source, TSQLTimeStamp& dest) {
  dest = source;
  if (SQLTimeStampIsValid(source)) return TConvertStatus::csSuccess;
  dest = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
  return TConvertStatus::csInvalidSQLTimeStampValue;
}

void TDataConverters::ChangeDecimalSeparator(AnsiString& num) {
  // The cast keeps only the low byte of the 16-bit separator, which is enough for a comma or a
  // point.
  ChangeDecimalSeparator(num, char(DefaultFormatSettings().DecimalSeparator));
}
void TDataConverters::ChangeDecimalSeparator(AnsiString& num, char newDecimalSeparator) {
  ReplaceFirstSeparator(num, newDecimalSeparator);
}
void TDataConverters::ChangeDecimalSeparator(WideString& num) {
  ChangeDecimalSeparator(num, DefaultFormatSettings().DecimalSeparator);
}
void TDataConverters::ChangeDecimalSeparator(WideString& num, char16_t newDecimalSeparator) {
  ReplaceFirstSeparator(num, newDecimalSeparator);
}

// This and the next four copy raw bytes with memcpy, so neither address needs to be aligned. They
// check no range and leave the lengths in info alone.
TConvertStatus TDataConverters::CopyByte(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, 1);
  return TConvertStatus::csSuccess;
}
TConvertStatus TDataConverters::CopyInt16(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, 2);
  return TConvertStatus::csSuccess;
}
TConvertStatus TDataConverters::CopyInt32(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, 4);
  return TConvertStatus::csSuccess;
}
// Also serves Float and Currency in both directions, where the eight bytes must pass unchanged.
TConvertStatus TDataConverters::CopyInt64(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, 8);
  return TConvertStatus::csSuccess;
}
// Copies the handle, not the object behind it: both slots then refer to one object, and no
// reference is counted here.
TConvertStatus TDataConverters::CopyPtr(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, sizeof(void*));
  return TConvertStatus::csSuccess;
}

}  // namespace tarnell
