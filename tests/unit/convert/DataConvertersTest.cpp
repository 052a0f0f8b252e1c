/*
 * Table-driven checks of the TDataConverters steps that copy text and bytes, limit numbers and
 * read date and time text. Factory functions such as CopyCase and DateCase return closures; each
 * closure builds its own buffers, runs one step and renders the destination as a short string. The
 * kSteps table pairs those closures with an expected status and rendering, and one test walks
 * through it. Because no closure shares a buffer with another, the rows can be reordered or run
 * alone. The tests after the table cover what does not fit that pattern: overloads, ownership over
 * repeated calls, random input and use from several threads.
 */
#include "convert/DataConverters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "convert/DateTimeText.h"
#include "core/Blob.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// Every case runs one shared step and renders what it left in the
// destination (and the final DestLen) as text; "-" is an untouched slot.
struct StepCase {
  // Printed when a row fails, and the only thing that tells rows apart in the output, so keep it
  // distinct.
  const char* name;
  // Fills `out` with the rendering and returns the status the step gave. Nothing runs until the
  // test calls it.
  std::function<TConvertStatus(std::string& out)> run;
  // Status expected whether or not `ignore` is set: truncation and range errors are still reported
  // when a shortened or limited value was written.
  TConvertStatus status;
  // Expected rendering, in the notation of the factory that made the row's closure.
  std::string out;
};

// Zeros show as "~" so that whole buffers can be compared as text.
std::string Visible(std::string bytes) {
  // Works on its own copy, so the caller's string stays as it was. Applying it twice changes
  // nothing more, which lets the table test pass already rendered text through it again.
  for (char& c : bytes)
    if (c == 0) c = '~';
  return bytes;
}

// Converts unit by unit without decoding, so it suits ASCII test text only. A zero inside the text
// is kept as a character.
WideString Widen(const std::string& text) { return WideString(text.begin(), text.end()); }
// Keeps just the low byte of each unit, the reverse of Widen for ASCII. `count` decides the
// length, so zeros within the range are carried over.
std::string Narrow(const char16_t* text, size_t count) { return std::string(text, text + count); }

// The Ext kinds, whose slot holds a pointer to a heap buffer, must stay last: CopyCase picks them
// with `kind >= Copy::ExtAStr`.
enum class Copy { AStr, WStr, Bytes, VarBytes, ExtAStr, ExtWStr, ExtVarBytes };

// Marks bytes that no step has written. Several renderings take this value in the first byte, or
// in the first and last, as "untouched", so expected results must not have it there.
constexpr uint8_t kFill = 0xCC;

// Runs one copy step. `before` is the destination's earlier value (the
// heap buffer's for the Ext kinds, none when empty); the rendering is the
// whole written value, "|", and the final DestLen.
std::function<TConvertStatus(std::string&)> CopyCase(Copy kind, std::string source, int64_t sourceOffset,
                                                     int64_t sourceLen, std::string before, int64_t destOffset,
                                                     int64_t destLen, bool ignore) {
  // Captures by value, so the closure owns its strings and can run long after the table was built.
  // Captured values are const here, which is why lengths the step changes need local copies.
  return [=](std::string& out) {
    TStringHeap heap;
    // Two bytes for each unit of room serve the wide kinds, and the 16 spare bytes take a
    // terminator, a length word or a pointer. A DestLen of 4 gives 24 bytes, a negative one still
    // gives 16. `before` has to fit as well: 15 narrow or 7 wide characters always do.
    std::vector<uint8_t> slot(size_t(std::max<int64_t>(destLen, 0)) * 2 + 16, kFill);
    // The added zero ends the text, which the cases with a SourceLen of -1 depend on.
    const WideString wideSource = Widen(source) + u'\0';
    // Only the two wide text kinds read 16-bit units; the others get the bytes of `source`. Source
    // offsets therefore count characters in the wide cases: offset 4 of "abcdef" leaves "ef".
    const void* src = kind == Copy::WStr || kind == Copy::ExtWStr ? static_cast<const void*>(wideSource.data())
                                                                   : static_cast<const void*>(source.c_str());
    void* oldBuf = nullptr;
    switch (kind) {
      // Copies the terminator too, so with an empty `before` the slot starts as an empty string. A
      // refused copy then renders as "" instead of running into fill bytes.
      case Copy::AStr: std::memcpy(slot.data(), before.c_str(), before.size() + 1); break;
      case Copy::WStr: std::memcpy(slot.data(), (Widen(before) + u'\0').data(), 2 * before.size() + 2); break;
      case Copy::ExtAStr:
        if (!before.empty()) oldBuf = heap.AllocStr(before.c_str());
        break;
      case Copy::ExtWStr:
        if (!before.empty()) oldBuf = heap.AllocWideStr(Widen(before).c_str());
        break;
      case Copy::ExtVarBytes:
        if (!before.empty()) {
          // Builds the variable-bytes layout by hand: a 16-bit length, then the bytes without a
          // terminator. That is why two bytes are added to the size.
          auto* buf = static_cast<uint8_t*>(heap.NewBuf(int64_t(before.size()) + 2));
          const uint16_t len = uint16_t(before.size());
          std::memcpy(buf, &len, 2);
          std::memcpy(buf + 2, before.data(), before.size());
          oldBuf = buf;
        }
        break;
      // Bytes and VarBytes ignore `before` and start from fill bytes. Copying "abc" to offset 2 of
      // a VarBytes slot therefore shows two 0xCC bytes ahead of the text, with a length word of 5.
      default: break;
    }
    // For the Ext kinds the slot holds the address of the buffer, not the value itself.
    if (oldBuf) std::memcpy(slot.data(), &oldBuf, sizeof oldBuf);
    // With no earlier value the slot must hold a null pointer; otherwise the step would find the
    // fill bytes there and take them for the address of an old buffer.
    if (kind >= Copy::ExtAStr && !oldBuf) std::memset(slot.data(), 0, sizeof(void*));
    // The steps change both lengths, so each run starts from fresh copies.
    int64_t srcLen = sourceLen, dstLen = destLen;
    TConvertStatus status{};
    switch (kind) {
      case Copy::AStr:
        status = TDataConverters::CopyToAStr(src, sourceOffset, srcLen, slot.data(), destOffset, dstLen, ignore);
        // Reads up to the first zero, so the step has to end the text itself: "QR" at offset 2 of
        // "xyz" overwrites the old terminator, and without a new one fill bytes would follow
        // "xyQR".
        out = reinterpret_cast<const char*>(slot.data());
        break;
      case Copy::WStr: {
        status = TDataConverters::CopyToWStr(src, sourceOffset, srcLen, slot.data(), destOffset, dstLen, ignore);
        const auto* text = reinterpret_cast<const char16_t*>(slot.data());
        out = Narrow(text, std::char_traits<char16_t>::length(text));
        break;
      }
      case Copy::Bytes:
        status = TDataConverters::CopyToBytes(src, sourceOffset, srcLen, slot.data(), destOffset, dstLen, ignore);
        // Renders the whole room, not just the final length, so that the zero fill is checked too:
        // "ab" in a room of 5 must give "ab~~~" with a DestLen of 2.
        out = slot[0] == kFill ? "-" : Visible(std::string(slot.begin(), slot.begin() + destLen));
        break;
      case Copy::VarBytes: {
        // The length word covers offset plus data and can hold at most 65535. Three bytes at
        // offset 65534 would need 65537, so the copy is refused, or with `ignore` cut to the one
        // byte that still fits.
        status = TDataConverters::CopyToVarBytes(src, sourceOffset, srcLen, slot.data(), destOffset, dstLen, ignore);
        uint16_t len;
        std::memcpy(&len, slot.data(), 2);
        // Shows at most eight data bytes, which keeps the 65535-byte case readable. The untouched
        // check looks at the first byte of the length word, so a length of 204 (0xCC) would pass
        // for untouched on a little-endian machine.
        out = slot[0] == kFill ? "-" : std::to_string(len) + ":" + Visible(std::string(slot.begin() + 2, slot.begin() + 2 + std::min<int>(len, 8)));
        break;
      }
      case Copy::ExtAStr:
      case Copy::ExtWStr:
      case Copy::ExtVarBytes: {
        status = kind == Copy::ExtAStr
                     ? TDataConverters::CopyToExtAStr(&heap, src, sourceOffset, srcLen, slot.data(), destOffset,
                                                      dstLen, ignore)
                 : kind == Copy::ExtWStr
                     ? TDataConverters::CopyToExtWStr(&heap, src, sourceOffset, srcLen, slot.data(), destOffset,
                                                      dstLen, ignore)
                     : TDataConverters::CopyToExtVarBytes(&heap, src, sourceOffset, srcLen, slot.data(), destOffset,
                                                          dstLen, ignore);
        void* buf;
        // Read again after the call, because a successful step puts a new buffer's address in the
        // slot.
        std::memcpy(&buf, slot.data(), sizeof buf);
        // An unchanged address means that the step left the slot alone, including null before and
        // after. This relies on the new buffer being allocated while the old one still exists; a
        // reused address would look like no change.
        if (buf == oldBuf) {
          out = "-";
        } else if (kind == Copy::ExtAStr) {
          // Takes one character past the final length so that the terminator shows as the closing
          // "~". Zeros that fill a gap show as well: "Z" at offset 4 over the old text "ab" gives
          // "ab~~Z~".
          out = Visible(std::string(static_cast<const char*>(buf), size_t(dstLen) + 1));
        } else if (kind == Copy::ExtWStr) {
          out = Visible(Narrow(static_cast<const char16_t*>(buf), size_t(dstLen) + 1));
        } else {
          // The length comes from the buffer itself, so it is checked separately from DestLen.
          // "ab" at offset 3 over the old value "x" gives "5:x~~ab", with two zeros filling the
          // gap.
          uint16_t len;
          std::memcpy(&len, buf, 2);
          out = std::to_string(len) + ":" +
                Visible(std::string(static_cast<const char*>(buf) + 2, std::min<size_t>(len, 8)));
        }
        // A replaced buffer was given back by the step.
        heap.DisposeBuf(buf);
        break;
      }
    }
    // The final length counts what lies before the offset: "QR" written at offset 2 ends with 4.
    // An offset beyond the room gives a negative number, 4 - 5 = -1 for offset 5 in a room of 4.
    out += "|" + std::to_string(dstLen);
    return status;
  };
}

// A blob holding `before` is the destination; the rendering is its content
// ("-" when untouched), "R" when a rollback copy was kept, and DestLen.
std::function<TConvertStatus(std::string&)> BlobCase(std::string source, int64_t sourceOffset, int64_t sourceLen,
                                                     std::string before, int64_t destOffset, int64_t destLen,
                                                     bool ignore) {
  return [=](std::string& out) {
    // This reference keeps the blob alive until its content has been read back; the step gets only
    // a bare handle.
    Ref<TBlob> blob = MakeShared<TBlob>(false);
    // Must leave the blob without a rollback copy, since any copy found later is taken as the work
    // of the step.
    blob->SetAsAnsiString(before);
    void* slot = blob->GCHandle();
    int64_t srcLen = sourceLen, dstLen = destLen;
    // A DestLen of 0 or -1 means no limit in these cases. Otherwise the room includes the offset:
    // with offset 1 and a room of 4, "abcdef" over "xyz" keeps "x" and takes three bytes, giving
    // "xabc".
    const TConvertStatus status =
        TDataConverters::CopyToBlob(source.data(), sourceOffset, srcLen, &slot, destOffset, dstLen, ignore);
    const std::string content = blob->AsAnsiString();
    // Both conditions are needed for "-": writing the same bytes again would leave the content
    // equal but could still make a rollback copy. In "wxQRR" the last R is the rollback mark and
    // the rest is content.
    out = (content == before && !blob->CanRollback() ? "-" : Visible(content)) + (blob->CanRollback() ? "R" : "") +
          "|" + std::to_string(dstLen);
    return status;
  };
}

// T must be the type that `step` writes, because it decides how many bytes are read back and which
// byte counts as the last one.
template <class T>
std::function<TConvertStatus(std::string&)> RangeCase(TConvertStatus (*step)(void*, bool, int64_t), int64_t value,
                                                      bool ignore) {
  return [=](std::string& out) {
    uint8_t slot[8];
    std::memset(slot, kFill, sizeof slot);
    // With `ignore` an out-of-range value is replaced by the nearest limit and still reported: 200
    // checked as int8 stores 127 and returns csValueOutOfRange. Without it nothing may be written.
    const TConvertStatus status = step(slot, ignore, value);
    T stored;
    std::memcpy(&stored, slot, sizeof stored);
    // Looks at the first and last byte of T only, so a value with 0xCC in both, such as -52 for
    // int8, cannot serve as an expected result. The 8-bit types are promoted to int here and print
    // as numbers, not as characters.
    out = slot[0] == kFill && slot[sizeof(T) - 1] == kFill ? "-" : std::to_string(stored);
    return status;
  };
}

std::string RenderInt64(const uint8_t* slot) {
  if (slot[0] == kFill && slot[7] == kFill) return "-";
  int64_t value;
  std::memcpy(&value, slot, 8);
  return std::to_string(value);
}

std::function<TConvertStatus(std::string&)> CurrencyScaleCase(int64_t value, int64_t destLen, int32_t destScale,
                                                              bool ignore) {
  return [=](std::string& out) {
    uint8_t slot[8];
    std::memset(slot, kFill, sizeof slot);
    // `value` is already scaled by 10000. At scale 2 the last two digits must be zero: 12345
    // (1.2345) is refused, or cut toward zero to 12300, and -12345 to -12300. Scale 0 is enforced
    // only when a length is given: 15000 with length 10 becomes 10000, while length 0 with scale 0
    // leaves the value alone.
    const TConvertStatus status = TDataConverters::CheckCurrencyScale(slot, destLen, value, destScale, ignore);
    out = RenderInt64(slot);
    return status;
  };
}

TBcd Bcd(const char* text) {
  TBcd value;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one. The closures call this while a test is running, so an unreadable
  // literal is reported by that test.
  EXPECT_TRUE(TryTextToBcd(text, '.', value)) << text;
  return value;
}

std::function<TConvertStatus(std::string&)> BcdCurrencyCase(const char* value, int64_t destLen, int32_t destScale,
                                                            bool ignore) {
  return [=](std::string& out) {
    uint8_t slot[8];
    std::memset(slot, kFill, sizeof slot);
    // Four decimals fit, so 1.23456 is refused or cut to 12345. Values beyond 64 bits differ from
    // the integer checks: the limit is written even without `ignore`. The range is lopsided by one
    // unit: -922337203685477.5808 is the lowest amount that fits, while the same number without
    // the sign is already one too high.
    const TConvertStatus status = TDataConverters::BcdToCurrencyChecked(Bcd(value), slot, destLen, destScale, ignore);
    out = RenderInt64(slot);
    return status;
  };
}

std::function<TConvertStatus(std::string&)> BcdPrecisionCase(const char* value, int64_t destLen, int32_t destScale,
                                                             bool ignore) {
  return [=](std::string& out) {
    TBcd dest;
    // The check on line end below compares this field alone, so 99 must stay a precision that no
    // case produces.
    dest.Precision = 99;  // untouched marker
    // Length minus scale leaves the room for whole digits. NUMERIC(5,2) has three, so 1000 is too
    // large although it has fewer than five digits, and `ignore` turns it into 999.99. Surplus
    // decimals are cut, not rounded: -1.239 becomes -1.23. Length 0 with scale 0 switches the
    // check off.
    const TConvertStatus status = TDataConverters::CheckBcdPrecisionScale(Bcd(value), dest, destLen, destScale, ignore);
    // The number of places is added because the text alone does not show it: zero stored with two
    // places renders as "0/2".
    out = dest.Precision == 99 ? "-" : BcdToText(dest) + "/" + std::to_string(dest.Places());
    return status;
  };
}

// Negative, so it can be neither a day number nor a time of day in these cases.
constexpr int32_t kUntouched = -123456789;

// Computes the expected day through std::chrono, independently of the readers under test. It does
// not refuse impossible days: 2023-02-29 would count as 1 March, so callers must pass real dates.
int32_t DayNumber(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // 0001-01-01 is day 1.
  return int32_t((sys_days(std::chrono::year(year) / month / day) - sys_days(std::chrono::year(1) / 1 / 1)).count() + 1);
}

std::function<TConvertStatus(std::string&)> DateCase(const char16_t* text, const char16_t* format, bool ignore) {
  return [=](std::string& out) {
    int32_t date = kUntouched;
    // A time other than midnight gives csDataTruncated, yet the date is written even without
    // `ignore`. For unreadable text `ignore` matters: it writes 693594, the day number of
    // 1899-12-30, where the slot is otherwise left alone. An empty format selects the process
    // settings.
    const TConvertStatus status = TDataConverters::ParseDateText(text, format, date, ignore);
    out = date == kUntouched ? "-" : std::to_string(date);
    return status;
  };
}

std::function<TConvertStatus(std::string&)> TimeCase(const char16_t* text, const char16_t* format, bool ignore) {
  return [=](std::string& out) {
    int32_t time = kUntouched;
    // The result is milliseconds since midnight: 10:20:30.123 is 36000000 + 1200000 + 30000 + 123
    // = 37230123. Unlike the reverse case in DateCase, a date in front of the time is dropped with
    // plain success. Unreadable text becomes 0 when `ignore` is set.
    const TConvertStatus status = TDataConverters::ParseTimeText(text, format, time, ignore);
    out = time == kUntouched ? "-" : std::to_string(time);
    return status;
  };
}

// ParseDateTimeText answers a Boolean: success or csInvalidDateTimeValue here.
std::function<TConvertStatus(std::string&)> DateTimeCase(const char16_t* text, const char16_t* format) {
  return [=](std::string& out) {
    // A failed read must leave this marker in place.
    TDateTime value = -1e9;
    if (!TDataConverters::ParseDateTimeText(text, format, value)) {
      // No row expects "written", so a reader that fails but still changes the value makes its row
      // fail.
      out = value == -1e9 ? "-" : "written";
      return TConvertStatus::csInvalidDateTimeValue;
    }
    // Splitting the value into whole days and milliseconds allows an exact comparison as text
    // instead of comparing floating-point numbers. A time without a date lands on day 693594, so
    // 06:00 renders as "693594+21600000".
    const TTimeStamp stamp = DateTimeToTimeStamp(value);
    out = std::to_string(stamp.Date) + "+" + std::to_string(stamp.Time);
    return TConvertStatus::csSuccess;
  };
}

std::function<TConvertStatus(std::string&)> StampCase(TSQLTimeStamp stamp) {
  return [=](std::string& out) {
    TSQLTimeStamp dest{};
    // The date or the time may be all zero, but a partly zero date such as month 1, day 1 of year
    // 0 is refused. Fractions stop at 999999999, one below a whole second. Each refused stamp is
    // expected to leave 1899-12-30 00:00:00 in `dest`.
    const TConvertStatus status = TDataConverters::ValidateSQLTimeStamp(stamp, dest);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%u", dest.Year, dest.Month, dest.Day, dest.Hour,
                  dest.Minute, dest.Second, dest.Fractions);
    out = buf;
    return status;
  };
}

// Has to stand before kSteps: namespace-scope objects of one source file are initialized in order
// of definition, and the table reads this string while it is being built.
const std::string kDay20240229 = std::to_string(DayNumber(2024, 2, 29));

// Many rows come in pairs that differ only in `ignore`: the status stays the same and only the
// written value changes. Literals with a zero inside need the `s` suffix, as "ab\0cd" would
// otherwise become a two-character string. Expected texts with 0xCC bytes are split into adjacent
// literals, because a hex escape takes in every hex digit after it: "\xCC" directly followed by
// "abc" would be read as one oversized escape.
const StepCase kSteps[] = {
    // Text copies.
    {"astr fits", CopyCase(Copy::AStr, "abc", 0, 3, "", 0, 10, false), S::csSuccess, "abc|3"},
    {"astr too long", CopyCase(Copy::AStr, "abcdef", 0, 6, "", 0, 4, false), S::csStringTruncated, "|4"},
    {"astr too long, cut", CopyCase(Copy::AStr, "abcdef", 0, 6, "", 0, 4, true), S::csStringTruncated, "abcd|4"},
    {"astr length -1 stops at the zero", CopyCase(Copy::AStr, "ab\0cd"s, 0, -1, "", 0, 10, false), S::csSuccess,
     "ab|2"},
    {"astr zero before SourceLen ends the text", CopyCase(Copy::AStr, "ab\0cd"s, 0, 5, "", 0, 10, false),
     S::csSuccess, "ab|2"},
    {"astr source offset", CopyCase(Copy::AStr, "abcdef", 2, 6, "", 0, 10, false), S::csSuccess, "cdef|4"},
    {"astr dest offset keeps what lies before", CopyCase(Copy::AStr, "QR", 0, 2, "xyz", 2, 10, false), S::csSuccess,
     "xyQR|4"},
    {"astr source offset past the end is empty", CopyCase(Copy::AStr, "ab", 3, 2, "xyz", 1, 10, false), S::csSuccess,
     "x|1"},
    {"astr dest offset past the room", CopyCase(Copy::AStr, "ab", 0, 2, "xyz", 5, 4, true), S::csStringTruncated,
     "xyz|-1"},
    {"astr both offsets past the end", CopyCase(Copy::AStr, "ab", 3, 2, "xyz", 5, 4, false), S::csStringTruncated,
     "xyz|-1"},
    {"bytes dest offset past the room", CopyCase(Copy::Bytes, "", 0, 0, "", 5, 4, true), S::csBinaryTruncated,
     "-|-1"},
    {"astr offset cut exactly at the room", CopyCase(Copy::AStr, "QRS", 0, 3, "xyz", 2, 4, true),
     S::csStringTruncated, "xyQR|4"},
    {"wstr fits", CopyCase(Copy::WStr, "abc", 0, -1, "", 0, 3, false), S::csSuccess, "abc|3"},
    {"wstr too long", CopyCase(Copy::WStr, "abcdef", 0, 6, "", 0, 4, false), S::csStringTruncated, "|4"},
    {"wstr too long, cut", CopyCase(Copy::WStr, "abcdef", 0, 6, "", 0, 4, true), S::csStringTruncated, "abcd|4"},
    {"wstr offsets in characters", CopyCase(Copy::WStr, "abcdef", 4, -1, "xyz", 1, 10, false), S::csSuccess,
     "xef|3"},
    {"extastr new buffer", CopyCase(Copy::ExtAStr, "QR", 0, 2, "", 0, 10, false), S::csSuccess, "QR~|2"},
    {"extastr keeps the first DestOffset characters", CopyCase(Copy::ExtAStr, "QR", 0, 2, "abcxyz", 3, 10, false),
     S::csSuccess, "abcQR~|5"},
    {"extastr old text shorter than the offset", CopyCase(Copy::ExtAStr, "Z", 0, 1, "ab", 4, 10, false),
     S::csSuccess, "ab~~Z~|5"},
    {"extastr too long keeps the old buffer", CopyCase(Copy::ExtAStr, "abcdef", 0, 6, "old", 0, 4, false),
     S::csStringTruncated, "-|4"},
    {"extastr too long, cut", CopyCase(Copy::ExtAStr, "abcdef", 0, 6, "old", 0, 4, true), S::csStringTruncated,
     "abcd~|4"},
    {"extwstr keeps the first DestOffset characters", CopyCase(Copy::ExtWStr, "QR", 0, -1, "abcxyz", 3, 10, false),
     S::csSuccess, "abcQR~|5"},
    // Byte copies.
    {"bytes zero-fill the rest", CopyCase(Copy::Bytes, "ab", 0, 2, "", 0, 5, false), S::csSuccess, "ab~~~|2"},
    {"bytes too long", CopyCase(Copy::Bytes, "abcdef", 0, 6, "", 0, 4, false), S::csBinaryTruncated, "-|4"},
    {"bytes too long, cut", CopyCase(Copy::Bytes, "abcdef", 0, 6, "", 0, 4, true), S::csBinaryTruncated, "abcd|4"},
    {"bytes keep zeros of the source", CopyCase(Copy::Bytes, "a\0b"s, 0, 3, "", 0, 3, false), S::csSuccess,
     "a~b|3"},
    {"bytes source offset past the end", CopyCase(Copy::Bytes, "ab", 3, 2, "", 0, 2, false), S::csSuccess, "~~|0"},
    {"varbytes length word", CopyCase(Copy::VarBytes, "abc", 0, 3, "", 0, 8, false), S::csSuccess, "3:abc|3"},
    {"varbytes offset counts in the length word", CopyCase(Copy::VarBytes, "abc", 0, 3, "", 2, 8, false),
     S::csSuccess, "5:" "\xCC\xCC" "abc|5"},
    {"varbytes too long", CopyCase(Copy::VarBytes, "abcdef", 0, 6, "", 0, 4, false), S::csBinaryTruncated, "-|4"},
    {"varbytes too long, cut", CopyCase(Copy::VarBytes, "abcdef", 0, 6, "", 0, 4, true), S::csBinaryTruncated,
     "4:abcd|4"},
    {"varbytes length word may not wrap", CopyCase(Copy::VarBytes, "abc", 0, 3, "", 65534, 70000, false),
     S::csBinaryTruncated, "-|3"},
    {"varbytes length word may not wrap, cut", CopyCase(Copy::VarBytes, "abc", 0, 3, "", 65534, 70000, true),
     S::csBinaryTruncated, "65535:" "\xCC\xCC\xCC\xCC\xCC\xCC\xCC\xCC" "|65535"},
    {"extvarbytes keeps the first DestOffset bytes", CopyCase(Copy::ExtVarBytes, "abc", 0, 3, "xyz", 2, 8, false),
     S::csSuccess, "5:xyabc|5"},
    {"extvarbytes old value shorter than the offset", CopyCase(Copy::ExtVarBytes, "ab", 0, 2, "x", 3, 8, false),
     S::csSuccess, "5:x~~ab|5"},
    {"extvarbytes length word may not wrap", CopyCase(Copy::ExtVarBytes, "abc", 0, 3, "", 65534, 70000, false),
     S::csBinaryTruncated, "-|3"},
    {"blob without a limit", BlobCase("abcdef", 0, 6, "xyz", 0, 0, false), S::csSuccess, "abcdefR|6"},
    {"blob offset 0 clears first", BlobCase("ab", 0, 2, "xyz", 0, -1, false), S::csSuccess, "abR|2"},
    {"blob offset keeps what lies before", BlobCase("QR", 0, 2, "wxyz", 2, 0, false), S::csSuccess, "wxQRR|4"},
    {"blob source offset", BlobCase("abcdef", 4, 6, "", 0, 0, false), S::csSuccess, "efR|2"},
    {"blob too long", BlobCase("abcdef", 0, 6, "xyz", 0, 4, false), S::csBinaryTruncated, "-|4"},
    {"blob too long, cut", BlobCase("abcdef", 0, 6, "xyz", 0, 4, true), S::csBinaryTruncated, "abcdR|4"},
    {"blob room after the offset", BlobCase("abcdef", 0, 6, "xyz", 1, 4, true), S::csBinaryTruncated, "xabcR|4"},
    // Integer range checks.
    {"int8 in range", RangeCase<int8_t>(TDataConverters::CheckInt8Range, -128, false), S::csSuccess, "-128"},
    {"int8 200", RangeCase<int8_t>(TDataConverters::CheckInt8Range, 200, false), S::csValueOutOfRange, "-"},
    {"int8 200 saturated", RangeCase<int8_t>(TDataConverters::CheckInt8Range, 200, true), S::csValueOutOfRange,
     "127"},
    {"int8 -200 saturated", RangeCase<int8_t>(TDataConverters::CheckInt8Range, -200, true), S::csValueOutOfRange,
     "-128"},
    {"uint8 255", RangeCase<uint8_t>(TDataConverters::CheckUInt8Range, 255, false), S::csSuccess, "255"},
    {"uint8 -1 saturated", RangeCase<uint8_t>(TDataConverters::CheckUInt8Range, -1, true), S::csValueOutOfRange, "0"},
    {"int16 32768 saturated", RangeCase<int16_t>(TDataConverters::CheckInt16Range, 32768, true),
     S::csValueOutOfRange, "32767"},
    {"uint16 -1 saturated", RangeCase<uint16_t>(TDataConverters::CheckUInt16Range, -1, true), S::csValueOutOfRange,
     "0"},
    {"uint16 65536 saturated", RangeCase<uint16_t>(TDataConverters::CheckUInt16Range, 65536, true),
     S::csValueOutOfRange, "65535"},
    {"int32 2^31", RangeCase<int32_t>(TDataConverters::CheckInt32Range, 2147483648LL, false), S::csValueOutOfRange,
     "-"},
    {"int32 -2^31-1 saturated", RangeCase<int32_t>(TDataConverters::CheckInt32Range, -2147483649LL, true),
     S::csValueOutOfRange, "-2147483648"},
    {"uint32 4294967295", RangeCase<uint32_t>(TDataConverters::CheckUInt32Range, 4294967295LL, false), S::csSuccess,
     "4294967295"},
    {"uint32 2^32 saturated", RangeCase<uint32_t>(TDataConverters::CheckUInt32Range, 4294967296LL, true),
     S::csValueOutOfRange, "4294967295"},
    // Currency scale.
    {"currency scale 2, 1.2345", CurrencyScaleCase(12345, 0, 2, false), S::csInvalidValueScale, "-"},
    {"currency scale 2, 1.2345 cut", CurrencyScaleCase(12345, 0, 2, true), S::csInvalidValueScale, "12300"},
    {"currency scale 2, -1.2345 cut", CurrencyScaleCase(-12345, 0, 2, true), S::csInvalidValueScale, "-12300"},
    {"currency scale 2, 1.2300", CurrencyScaleCase(12300, 0, 2, false), S::csSuccess, "12300"},
    {"currency no length, no scale", CurrencyScaleCase(12345, 0, 0, false), S::csSuccess, "12345"},
    {"currency length, scale 0", CurrencyScaleCase(15000, 10, 0, true), S::csInvalidValueScale, "10000"},
    {"currency scale 4 unchecked", CurrencyScaleCase(12345, 10, 4, false), S::csSuccess, "12345"},
    {"bcd to currency 1.5", BcdCurrencyCase("1.5", 0, 0, false), S::csSuccess, "15000"},
    {"bcd to currency 1.23456", BcdCurrencyCase("1.23456", 0, 0, false), S::csFractionTruncated, "-"},
    {"bcd to currency 1.23456 cut", BcdCurrencyCase("1.23456", 0, 0, true), S::csFractionTruncated, "12345"},
    {"bcd to currency -1.23456 cut", BcdCurrencyCase("-1.23456", 0, 0, true), S::csFractionTruncated, "-12345"},
    {"bcd to currency trailing zeros", BcdCurrencyCase("2.500000", 0, 0, false), S::csSuccess, "25000"},
    {"bcd to currency 25 digits", BcdCurrencyCase("1234567890123456789012345", 0, 0, false), S::csValueOutOfRange,
     "9223372036854775807"},
    {"bcd to currency -25 digits", BcdCurrencyCase("-1234567890123456789012345", 0, 0, false),
     S::csValueOutOfRange, "-9223372036854775808"},
    {"bcd to currency lowest", BcdCurrencyCase("-922337203685477.5808", 0, 0, false), S::csSuccess,
     "-9223372036854775808"},
    {"bcd to currency highest + 1", BcdCurrencyCase("922337203685477.5808", 0, 0, false), S::csValueOutOfRange,
     "9223372036854775807"},
    {"bcd to currency scale 2", BcdCurrencyCase("1.2345", 10, 2, false), S::csInvalidValueScale, "-"},
    {"bcd to currency scale 2 cut", BcdCurrencyCase("1.2345", 10, 2, true), S::csInvalidValueScale, "12300"},
    // Precision and scale of decimals, NUMERIC(5,2).
    {"numeric(5,2) 123.45", BcdPrecisionCase("123.45", 5, 2, false), S::csSuccess, "123.45/2"},
    {"numeric(5,2) 1.234", BcdPrecisionCase("1.234", 5, 2, false), S::csInvalidValueScale, "-"},
    {"numeric(5,2) 1.234 cut", BcdPrecisionCase("1.234", 5, 2, true), S::csInvalidValueScale, "1.23/2"},
    {"numeric(5,2) -1.239 cut", BcdPrecisionCase("-1.239", 5, 2, true), S::csInvalidValueScale, "-1.23/2"},
    {"numeric(5,2) 123456", BcdPrecisionCase("123456", 5, 2, false), S::csValueOutOfRange, "-"},
    {"numeric(5,2) 123456 saturated", BcdPrecisionCase("123456", 5, 2, true), S::csValueOutOfRange, "999.99/2"},
    {"numeric(5,2) -123456 saturated", BcdPrecisionCase("-123456", 5, 2, true), S::csValueOutOfRange, "-999.99/2"},
    {"numeric(5,2) 100000 is too large", BcdPrecisionCase("100000", 5, 2, false), S::csValueOutOfRange, "-"},
    {"numeric(5,2) 1000 is too large", BcdPrecisionCase("1000", 5, 2, true), S::csValueOutOfRange, "999.99/2"},
    {"numeric(5,2) 999.99", BcdPrecisionCase("999.99", 5, 2, false), S::csSuccess, "999.99/2"},
    {"numeric(5,2) 0.05", BcdPrecisionCase("0.05", 5, 2, false), S::csSuccess, "0.05/2"},
    {"numeric(5,2) zero", BcdPrecisionCase("0.00", 5, 2, false), S::csSuccess, "0/2"},
    {"numeric(3,0) 999", BcdPrecisionCase("999", 3, 0, false), S::csSuccess, "999/0"},
    {"numeric(3,0) 1000 saturated", BcdPrecisionCase("1000", 3, 0, true), S::csValueOutOfRange, "999/0"},
    {"numeric(2,2) 1.5 saturated", BcdPrecisionCase("1.5", 2, 2, true), S::csValueOutOfRange, "0.99/2"},
    {"precision 0 gives zero", BcdPrecisionCase("1.5", 0, 2, true), S::csValueOutOfRange, "0/2"},
    {"no precision, no scale", BcdPrecisionCase("123456.789", 0, 0, false), S::csSuccess, "123456.789/3"},
    // Date, time and time-stamp text.
    {"date with a time", DateCase(u"2024-02-29 10:00", u"yyyy-mm-dd", false), S::csDataTruncated, kDay20240229},
    {"date alone", DateCase(u"2024-02-29", u"yyyy-mm-dd", false), S::csSuccess, kDay20240229},
    {"date with blanks", DateCase(u"  2024-02-29 ", u"yyyy-mm-dd", false), S::csSuccess, kDay20240229},
    {"date with midnight", DateCase(u"2024-02-29 00:00:00", u"yyyy-mm-dd", false), S::csSuccess, kDay20240229},
    {"date 1899-12-30", DateCase(u"1899-12-30", u"yyyy-mm-dd", false), S::csSuccess, "693594"},
    {"date 0001-01-01", DateCase(u"0001-01-01", u"yyyy-mm-dd", false), S::csSuccess, "1"},
    {"date dd/mm/yyyy reads dots", DateCase(u"13.12.2026", u"dd/mm/yyyy", false), S::csSuccess,
     std::to_string(DayNumber(2026, 12, 13))},
    {"date dd/mm/yyyy refuses slashes", DateCase(u"13/12/2026", u"dd/mm/yyyy", false), S::csInvalidDateTimeValue,
     "-"},
    {"date unreadable, substituted", DateCase(u"13/12/2026", u"dd/mm/yyyy", true), S::csInvalidDateTimeValue,
     "693594"},
    {"date not in the calendar", DateCase(u"2023-02-29", u"yyyy-mm-dd", false), S::csInvalidDateTimeValue, "-"},
    {"date two-digit year", DateCase(u"24-2-29", u"yy-mm-dd", false), S::csSuccess, kDay20240229},
    {"date two-digit year of the last century", DateCase(u"99-12-31", u"yy-mm-dd", false), S::csSuccess,
     std::to_string(DayNumber(1999, 12, 31))},
    {"date with the process settings", DateCase(u"2/29/2024", u"", false), S::csSuccess, kDay20240229},
    {"date with the process settings and AM/PM", DateCase(u"2/29/2024 1:30 PM", u"", false), S::csDataTruncated,
     kDay20240229},
    {"date empty text", DateCase(u"", u"yyyy-mm-dd", false), S::csInvalidDateTimeValue, "-"},
    {"date trailing garbage", DateCase(u"2024-02-29x", u"yyyy-mm-dd", false), S::csInvalidDateTimeValue, "-"},
    {"date a bare number", DateCase(u"2024", u"yyyy-mm-dd", false), S::csInvalidDateTimeValue, "-"},
    {"time with milliseconds", TimeCase(u"10:20:30.123", u"hh:mm:ss.zzz", false), S::csSuccess, "37230123"},
    {"time fraction to the millisecond", TimeCase(u"10:20:30.5", u"hh:mm:ss.zzz", false), S::csSuccess, "37230500"},
    {"time fraction digits past milliseconds dropped", TimeCase(u"00:00:00.1234567", u"hh:mm:ss.zzz", false),
     S::csSuccess, "123"},
    {"time noon", TimeCase(u"12:00", u"hh:mm", false), S::csSuccess, "43200000"},
    {"time PM", TimeCase(u"10:00 pm", u"hh:mm", false), S::csSuccess, "79200000"},
    {"time 12 AM", TimeCase(u"12:00 AM", u"hh:mm", false), S::csSuccess, "0"},
    {"time date part dropped", TimeCase(u"2.29.2024 10:00", u"hh:mm", false), S::csSuccess, "36000000"},
    {"time 25:00", TimeCase(u"25:00", u"hh:mm", false), S::csInvalidDateTimeValue, "-"},
    {"time 25:00 substituted", TimeCase(u"25:00", u"hh:mm", true), S::csInvalidDateTimeValue, "0"},
    {"time 13 PM", TimeCase(u"13:00 PM", u"hh:mm", false), S::csInvalidDateTimeValue, "-"},
    {"time with the process settings", TimeCase(u"1:02:03 AM", u"", false), S::csSuccess, "3723000"},
    {"date-time both parts", DateTimeCase(u"2024-02-29 10:00:00.500", u"yyyy-mm-dd hh:mm:ss.zzz"), S::csSuccess,
     kDay20240229 + "+36000500"},
    {"date-time ISO T", DateTimeCase(u"2024-02-29T10:00:00", u"yyyy-mm-dd hh:mm:ss"), S::csSuccess,
     kDay20240229 + "+36000000"},
    {"date-time date only format", DateTimeCase(u"29.02.2024", u"dd.mm.yyyy"), S::csSuccess, kDay20240229 + "+0"},
    {"date-time time alone", DateTimeCase(u"06:00", u"yyyy-mm-dd hh:mm"), S::csSuccess, "693594+21600000"},
    {"date-time unreadable", DateTimeCase(u"2024-02-30 10:00", u"yyyy-mm-dd hh:mm"), S::csInvalidDateTimeValue, "-"},
    {"time stamp all zero", StampCase({0, 0, 0, 0, 0, 0, 0}), S::csSuccess, "0000-00-00 00:00:00.0"},
    {"time stamp date, zero time", StampCase({2024, 2, 29, 0, 0, 0, 0}), S::csSuccess, "2024-02-29 00:00:00.0"},
    {"time stamp time, zero date", StampCase({0, 0, 0, 23, 59, 59, 999999999}), S::csSuccess,
     "0000-00-00 23:59:59.999999999"},
    {"time stamp 2023-02-29", StampCase({2023, 2, 29, 0, 0, 0, 0}), S::csInvalidSQLTimeStampValue,
     "1899-12-30 00:00:00.0"},
    {"time stamp month 13", StampCase({2023, 13, 1, 0, 0, 0, 0}), S::csInvalidSQLTimeStampValue,
     "1899-12-30 00:00:00.0"},
    {"time stamp 24:00:00", StampCase({2023, 1, 1, 24, 0, 0, 0}), S::csInvalidSQLTimeStampValue,
     "1899-12-30 00:00:00.0"},
    {"time stamp incomplete date", StampCase({0, 1, 1, 0, 0, 0, 0}), S::csInvalidSQLTimeStampValue,
     "1899-12-30 00:00:00.0"},
    {"time stamp negative year", StampCase({-13, 12, 1, 0, 0, 0, 0}), S::csInvalidSQLTimeStampValue,
     "1899-12-30 00:00:00.0"},
    {"time stamp fraction of a whole second", StampCase({2024, 1, 1, 0, 0, 0, 1000000000}),
     S::csInvalidSQLTimeStampValue, "1899-12-30 00:00:00.0"},
};

// Uses EXPECT throughout, so one failing row does not hide the rows after it.
TEST(SharedSteps, TableOfCases) {
  for (const StepCase& c : kSteps) {
    std::string out;
    const TConvertStatus status = c.run(out);
    // Compared as int so that a failure prints both status numbers.
    EXPECT_EQ(int(status), int(c.status)) << c.name;
    // Rendering both sides again turns any leftover zero byte into a visible character in the
    // failure message.
    EXPECT_EQ(Visible(out), Visible(c.out)) << c.name;
  }
}

TEST(SharedSteps, CopyStringToAStr) {
  char slot[8];
  // 99 is wrong on purpose: the call must replace it with the real length, 5. The room of 7 leaves
  // one byte of the slot for the terminator.
  int64_t sourceLen = 99, destLen = 7;
  EXPECT_EQ(TDataConverters::CopyStringToAStr("hello", sourceLen, slot, destLen, false), S::csSuccess);
  EXPECT_STREQ(slot, "hello");
  EXPECT_EQ(sourceLen, 5);
  EXPECT_EQ(destLen, 5);
  // Must be set again, because the first call replaced the room with the copied length.
  destLen = 3;
  EXPECT_EQ(TDataConverters::CopyStringToAStr("hello", sourceLen, slot, destLen, true), S::csStringTruncated);
  // The slot still held "hello", so reading "hel" proves that a new terminator was written at
  // index 3.
  EXPECT_STREQ(slot, "hel");
}

// Both '.' and ',' are replaced wherever they occur. Grouping is not recognized, so "1,234.5" with
// '.' becomes "1.234.5"; callers must not expect a clean number from grouped text.
TEST(SharedSteps, ChangeDecimalSeparator) {
  struct Case {
    std::string in;
    char separator;
    std::string out;
  } cases[] = {{"1,234.5", '.', "1.234.5"}, {"1.5", ',', "1,5"}, {"", '.', ""}, {"12", ',', "12"}, {"-0,5", '.', "-0.5"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    TDataConverters::ChangeDecimalSeparator(text, c.separator);
    EXPECT_EQ(text, c.out) << c.in;
    WideString wide = Widen(c.in);
    // Runs the wide overload on the same data, so the two overloads cannot drift apart.
    TDataConverters::ChangeDecimalSeparator(wide, char16_t(c.separator));
    EXPECT_EQ(wide, Widen(c.out)) << c.in;
  }
  std::string text = "3,25";
  TDataConverters::ChangeDecimalSeparator(text);
  // The one-argument form takes the separator from the process settings, so the expected text is
  // built from them and does not depend on the locale of the machine.
  EXPECT_EQ(text, std::string("3") + char(DefaultFormatSettings().DecimalSeparator) + "25");
}

TEST(SharedSteps, WholeValueCopies) {
  // All eight bytes differ from one another and from kFill, so a missing, shifted or swapped byte
  // shows up in the comparison.
  const uint64_t source = 0x1122334455667788ULL;
  struct Case {
    TConvertProcedure copy;
    size_t bytes;
  } cases[] = {{TDataConverters::CopyByte, 1},
               {TDataConverters::CopyInt16, 2},
               {TDataConverters::CopyInt32, 4},
               {TDataConverters::CopyInt64, 8},
               {TDataConverters::CopyPtr, sizeof(void*)}};
  for (const Case& c : cases) {
    // Larger than the widest copy, so the byte after it can still be inspected.
    uint8_t dest[16];
    std::memset(dest, kFill, sizeof dest);
    TConvertInfo info;
    info.Source = &source;
    info.Dest = dest;
    EXPECT_EQ(c.copy(info), S::csSuccess);
    // Compares in memory order, the first bytes of `source` as stored, so the test holds for
    // either byte order.
    EXPECT_EQ(std::memcmp(dest, &source, c.bytes), 0) << c.bytes;
    // The byte just after the value must be untouched; a copy that is too wide fails here.
    EXPECT_EQ(dest[c.bytes], kFill) << c.bytes;
  }
}

// The step writes into an existing blob and does not create one: an empty slot raises
// EAssertionFailed.
TEST(SharedSteps, CopyToBlobNeedsABlob) {
  void* slot = nullptr;
  int64_t sourceLen = 2, destLen = 0;
  EXPECT_THROW(TDataConverters::CopyToBlob("ab", 0, sourceLen, &slot, 0, destLen, false), EAssertionFailed);
}

TEST(SharedSteps, HeapCopyLeavesNoBufferBehind) {
  TStringHeap heap;
  // Starts empty, then carries the buffer from round to round, so that from the second round on
  // the step has an old buffer to replace.
  void* slot = nullptr;
  for (int i = 0; i < 100; ++i) {
    // Set inside the loop because each call overwrites both lengths.
    int64_t sourceLen = -1, destLen = 40;
    ASSERT_EQ(TDataConverters::CopyToExtAStr(&heap, "some text", 0, sourceLen, &slot, 0, destLen, false),
              S::csSuccess);
  }
  EXPECT_STREQ(static_cast<const char*>(slot), "some text");
  // The step gives back only buffers it replaces; the last one belongs to the test.
  heap.DisposeBuf(slot);
}

// Day numbers count 0001-01-01 as day 1; checked against the standard
// library's calendar on random dates across the whole range.
TEST(SharedSteps, DayNumbersOfRandomDates) {
  // Ties the helper to a fixed value before it serves as the reference below. The table uses the
  // same number as a literal.
  EXPECT_EQ(DayNumber(1899, 12, 30), 693594);
  // The fixed seed lets a failure be repeated with the same standard library.
  std::mt19937 random(20240229);
  std::uniform_int_distribution<int> years(1, 9999), months(1, 12), days(1, 31);
  for (int i = 0; i < 5000; ++i) {
    const int y = years(random), m = months(random);
    // Cuts the day to the month's length, so each date is real: 31 drawn for February 2023 becomes
    // 28. This also makes month ends come up more often.
    const int d = std::min(days(random), DaysInMonth(y, m));
    char16_t text[16];
    // Fills the four digits from right to left, padding with zeros: year 987 gives '7', '8', '9',
    // '0' at indexes 3 to 0, which reads "0987".
    for (int k = 0, v = y; k < 4; ++k, v /= 10) text[3 - k] = char16_t(u'0' + v % 10);
    text[4] = u'-', text[5] = char16_t(u'0' + m / 10), text[6] = char16_t(u'0' + m % 10);
    text[7] = u'-', text[8] = char16_t(u'0' + d / 10), text[9] = char16_t(u'0' + d % 10), text[10] = 0;
    // Zero is no valid result, since day numbers start at 1.
    int32_t date = 0;
    ASSERT_EQ(TDataConverters::ParseDateText(text, u"yyyy-mm-dd", date, false), S::csSuccess)
        << Utf16ToUtf8(text);
    ASSERT_EQ(date, DayNumber(y, unsigned(m), unsigned(d))) << Utf16ToUtf8(text);
  }
}

// Random text never breaks the reader, and what it accepts is a real day
// and a time of day.
TEST(SharedSteps, ReaderOnRandomText) {
  const char16_t alphabet[] = u"0123456789-/.:T APMapm";
  std::mt19937 random(7);
  // The array size includes the closing zero, so the last usable index is size - 2. A length of 0
  // is possible and tests empty text.
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 2), length(0, 24);
  // A local copy; changing the format and separator here does not touch the settings other tests
  // read.
  TFormatSettings settings = ConvertFormatSettings();
  settings.ShortDateFormat = u"yyyy-mm-dd";
  settings.DateSeparator = u'-';
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    WideString text;
    for (size_t n = length(random); n > 0; --n) text += alphabet[pick(random)];
    // Neither field can be -1 in an accepted stamp, so the next check can tell whether refused
    // text changed the date.
    TTimeStamp stamp{-1, -1};
    if (!TryTextToTimeStamp(text, settings, stamp)) {
      EXPECT_EQ(stamp.Date, -1);
      continue;
    }
    ++accepted;
    EXPECT_GE(stamp.Date, 1) << Utf16ToUtf8(text);
    EXPECT_LE(stamp.Date, DayNumber(9999, 12, 31)) << Utf16ToUtf8(text);
    EXPECT_GE(stamp.Time, 0) << Utf16ToUtf8(text);
    // Strictly below a full day: midnight at the end of the day would have to be 0 of the next
    // one.
    EXPECT_LT(stamp.Time, kMSecsPerDay) << Utf16ToUtf8(text);
  }
  // Without this the test would also pass if the reader refused everything.
  EXPECT_GT(accepted, 0);
}

// The readers work on private copies of the settings: eight threads reading
// with different formats at once get what one thread gets.
TEST(SharedSteps, ReadersOnEightThreads) {
  struct Read {
    const char16_t* text;
    const char16_t* format;
  };
  // Mixes formats, separators, an empty format that uses the process settings, and text that
  // cannot be read, so neighbouring calls need different settings.
  const Read reads[] = {{u"2024-02-29 10:00", u"yyyy-mm-dd"},  {u"13.12.2026", u"dd/mm/yyyy"},
                        {u"10:20:30.123", u"hh:mm:ss.zzz"},    {u"2/29/2024 1:30 PM", u""},
                        {u"12/31/1999", u"mm/dd/yyyy"},        {u"bad", u"yyyy-mm-dd"}};
  struct Result {
    TConvertStatus dateStatus, timeStatus;
    int32_t date, time;
    bool stampOk;
    TDateTime stamp;
  };
  // Shared by all threads, but it only reads the constant `reads` array; each caller passes its
  // own result vector.
  auto readAll = [&](std::vector<Result>& results) {
    results.clear();
    for (const Read& r : reads) {
      Result x{};
      // With `ignore` set, unreadable text gives the substitute value, so the failing reads have a
      // date and a time to compare too.
      x.dateStatus = TDataConverters::ParseDateText(r.text, r.format, x.date, true);
      x.timeStatus = TDataConverters::ParseTimeText(r.text, r.format, x.time, true);
      x.stampOk = TDataConverters::ParseDateTimeText(r.text, r.format, x.stamp);
      results.push_back(x);
    }
  };
  std::vector<Result> expected;
  // Filled by one thread before the others start and only read afterwards, so it needs no lock.
  readAll(expected);
  // One counter for each thread, sized up front. Threads write to different elements and the
  // vector never grows, so no atomic is needed.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and must outlive the threads, which the join below ensures.
    threads.emplace_back([&, t] {
      std::vector<Result> got;
      for (int round = 0; round < 300; ++round) {
        readAll(got);
        for (size_t i = 0; i < got.size(); ++i) {
          const Result &a = got[i], &b = expected[i];
          // The stamp counts only when the read succeeded. Exact comparison of the floating-point
          // values is right here, since the same text and format must give the same result.
          if (a.dateStatus != b.dateStatus || a.timeStatus != b.timeStatus || a.date != b.date ||
              a.time != b.time || a.stampOk != b.stampOk || (a.stampOk && a.stamp != b.stamp))
            ++failures[size_t(t)];
        }
      }
    });
  }
  // Must come before the counters are read: joining makes the threads' writes visible here and
  // ends their use of the captured locals.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarnell
