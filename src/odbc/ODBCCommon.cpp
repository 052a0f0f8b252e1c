/*
 * Moves text between the application's buffers and the driver's UTF-16 strings, and holds the
 * checks and fixed settings that go with it. Input passes through InStringArgsState first, so a
 * null pointer or a bad length is answered with a state before the text is read. Output goes the
 * other way and reports the full length of the value even when only part of it fitted. The format
 * settings are one shared object: CreateODBCFormatSettings has to run before ODBCFormatSettings is
 * asked for it, and FreeODBCFormatSettings ends the life of the references handed out.
 */
#include "odbc/ODBCCommon.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/KdCodePage.h"
#include "core/KdExceptions.h"
#include "core/MemUtils.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

namespace {

// Characters before the terminating zero; the text need not be 2-byte aligned.
SQLLEN TextLength(const SQLWCHAR* text) {
  auto bytes = reinterpret_cast<const char*>(text);
  SQLLEN n = 0;
  for (char16_t c;; ++n) {
    std::memcpy(&c, bytes + n * sizeof c, sizeof c);
    if (c == 0) return n;
  }
}

// The state an input string's pointer and length call for: HY009 without a
// text, HY090 for a negative length other than SQL_NTS.
TSQLState InStringArgsState(const void* text, SQLLEN length) {
  if (!text) return TSQLState::ssHY009;
  if (length < 0 && length != SQL_NTS) return TSQLState::ssHY090;
  return TSQLState::ssSuccess;
}

}  // namespace

namespace {
TFormatSettings* FixedFormatSettings = nullptr;
}

void CreateODBCFormatSettings() {
  // A second call keeps the settings already made, so references to them stay good.
  if (FixedFormatSettings) return;
  auto* settings = new TFormatSettings;  // English, United States
  settings->DecimalSeparator = u'.';
  settings->ThousandSeparator = u' ';
  settings->DateSeparator = u'-';
  settings->ShortDateFormat = u"yyyy-mm-dd";
  settings->LongDateFormat = u"yyyy-mmm-dd";
  settings->TimeSeparator = u':';
  settings->ShortTimeFormat = u"hh:mm";
  settings->LongTimeFormat = u"hh:mm:ss";
  // Only the short names are upper-cased, the ones a yyyy-mmm-dd date is written with
  // (2024-MAR-05); the long names keep their default spelling.
  for (WideString& name : settings->ShortMonthNames) name = AsciiUpperCase(name);
  for (WideString& name : settings->ShortDayNames) name = AsciiUpperCase(name);
  settings->TimeAMString = AsciiUpperCase(settings->TimeAMString);
  settings->TimePMString = AsciiUpperCase(settings->TimePMString);
  // Set last: the pointer is non-null only once the fields above hold their ODBC values.
  FixedFormatSettings = settings;
}

void FreeODBCFormatSettings() noexcept {
  delete FixedFormatSettings;
  // Back to null, so that a later CreateODBCFormatSettings builds new settings and an early read
  // asserts.
  FixedFormatSettings = nullptr;
}

const TFormatSettings& ODBCFormatSettings() {
  KD_ASSERT(FixedFormatSettings, "The ODBC format settings are not prepared");
  return *FixedFormatSettings;
}

TInString GetInString(const SQLWCHAR* text, SQLLEN length, bool lengthInBytes) {
  TInString result;
  result.State = InStringArgsState(text, length);
  if (result.State != TSQLState::ssSuccess) return result;
  // SQL_NTS is tested first, being itself a negative length. An odd byte count is rounded down to
  // whole characters: 7 bytes give 3.
  const SQLLEN count = length == SQL_NTS ? TextLength(text) : lengthInBytes ? length / 2 : length;
  result.Value.resize(count);
  std::memcpy(result.Value.data(), text, count * sizeof(char16_t));
  return result;
}

TInString GetAnsiInString(const SQLCHAR* text, SQLLEN length) {
  TInString result;
  result.State = InStringArgsState(text, length);
  if (result.State != TSQLState::ssSuccess) return result;
  const auto* bytes = reinterpret_cast<const char*>(text);
  const std::string_view value(bytes, length == SQL_NTS ? std::strlen(bytes) : size_t(length));
  size_t whole;
  // Text cut short inside its last character is refused like any other malformed text, since the
  // application passes its value whole here. On refusal Value stays empty and `whole` is the
  // offset of the offending byte.
  if (CheckCodePageText(AnsiCodePage(), value, whole) != TTextCheck::tcValid) {
    result.State = TSQLState::ss22018;
    result.InvalidAt = whole;
    result.InvalidByte = static_cast<uint8_t>(value[whole]);
    return result;
  }
  result.Value = AnsiToWide(value);
  return result;
}

void DropCutCharacter(char* text, SQLLEN room) {
  // A buffer of no room was not written, and is not read either.
  if (room <= 0) return;
  const std::string_view value(text, strnlen(text, size_t(room)));
  size_t whole = 0;
  // Only a text that starts with an incomplete character is emptied. With room for one byte of a
  // two-byte UTF-8 character, `whole` is 0 and the lone byte goes; with a complete character
  // before the cut, `whole` is above 0 and the buffer stays as it is.
  if (CheckCodePageText(AnsiCodePage(), value, whole) == TTextCheck::tcCutShort && whole == 0) text[0] = '\0';
}

std::string InvalidAppText(std::string_view what) {
  const uint32_t codePage = AnsiCodePage();
  const std::string charset = codePage == CP_UTF8 ? "UTF-8" : "code page " + std::to_string(codePage);
  return std::string(what) + " is not valid in the application's character set (" + charset + ")";
}

SQLRETURN RefuseText(TODBCObject& object, const TInString& in, std::string_view what) {
  // Only 22018 fills InvalidAt and InvalidByte; the other states go out without a position. The
  // offset counts from 0 and the message from 1, so InvalidAt 7 reads "at byte 8".
  if (in.State != TSQLState::ss22018) return Refuse(object, in.State);
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", in.InvalidByte);
  object.AddErrorDetail(in.State, Utf8ToUtf16(InvalidAppText(what) + " at byte " + std::to_string(in.InvalidAt + 1) +
                                              " (" + byte + ")"));
  return SQL_ERROR;
}

TInString GetInText(TTextForm form, const void* text, SQLLEN length, bool lengthInBytes) {
  if (form == TTextForm::tfAnsi) return GetAnsiInString(static_cast<const SQLCHAR*>(text), length);
  return GetInString(static_cast<const SQLWCHAR*>(text), length, lengthInBytes);
}

TOutString PutOutString(WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength, bool lengthInBytes) {
  const SQLLEN n = static_cast<SQLLEN>(value.size());
  TOutString result{lengthInBytes ? 2 * n : n, TSQLState::ssSuccess};
  // Without a buffer the call only asks for the length, which is a success and not a cut.
  if (!buffer) return result;
  if (bufferLength < 0) {
    result.State = TSQLState::ssHY090;
    return result;
  }
  if (bufferLength == 0) {
    result.State = TSQLState::ss01004;
    return result;
  }
  // Room in bytes, always even: a byte count of 7 gives 6. Below 2 not even the terminating zero
  // fits, and the cut further down would come out negative.
  const SQLLEN room = lengthInBytes ? bufferLength & ~SQLLEN(1) : 2 * bufferLength;
  if (room < 2) {
    result.State = TSQLState::ss01004;
    return result;
  }
  SQLLEN written = n;  // characters of the value that fit before the zero
  // Five characters need 12 bytes with their zero. In a buffer of 8 bytes, 3 characters and the
  // zero are written, while Length still says 10.
  if (2 * n + 2 > room) {
    written = (room - 2) / 2;
    // A surrogate pair is not split: its first half goes with the second.
    if (written > 1 && value[size_t(written - 1)] >= 0xD800 && value[size_t(written - 1)] < 0xDC00) --written;
    result.State = TSQLState::ss01004;
  }
  // Byte-counted buffers need not be 2-byte aligned: write through memcpy.
  auto out = static_cast<char*>(buffer);
  const char16_t zero = 0;
  std::memcpy(out, value.data(), written * sizeof(char16_t));
  std::memcpy(out + written * sizeof(char16_t), &zero, sizeof zero);
  return result;
}

TOutString PutAnsiOutString(WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength) {
  const uint32_t codePage = AnsiCodePage();
  std::string text = WideToCodePage(codePage, value);
  TOutString result{SQLLEN(text.size()), TSQLState::ssSuccess};
  if (!buffer) {
    WipeText(text);
    return result;
  }
  if (bufferLength <= 0) {
    result.State = bufferLength < 0 ? TSQLState::ssHY090 : TSQLState::ss01004;
    WipeText(text);
    return result;
  }
  size_t written = text.size();
  // Equal sizes are a cut too, as the zero needs a byte: 4 bytes of text in a buffer of 4 leave at
  // most 3.
  if (written >= size_t(bufferLength)) {
    // Whole characters only: a first character wider than the room leaves the text empty.
    written = WholeCharsWithin(codePage, text.data(), text.size(), size_t(bufferLength - 1));
    result.State = TSQLState::ss01004;
  }
  auto out = static_cast<char*>(buffer);
  std::memcpy(out, text.data(), written);
  out[written] = 0;
  WipeText(text);
  return result;
}

TOutString PutOutText(TTextForm form, WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength,
                      bool lengthInBytes) {
  if (form == TTextForm::tfAnsi) return PutAnsiOutString(value, buffer, bufferLength);
  return PutOutString(value, buffer, bufferLength, lengthInBytes);
}

// The C and SQL lists differ, so neither check can stand in for the other: 99 passes only here, 3
// and 12 only in IsValidSqlType.
bool IsValidCType(SQLSMALLINT t) {
  return (t >= 1 && t <= 2) || (t >= 4 && t <= 5) || (t >= 7 && t <= 11) ||
         (t >= 91 && t <= 93) || t == 99 || (t >= 101 && t <= 113) || t == -2 ||
         (t >= -8 && t <= -5) || t == -11 || (t >= -18 && t <= -15) || (t >= -28 && t <= -25);
}

bool IsValidSqlType(SQLSMALLINT t) {
  return (t >= 1 && t <= 8) || t == 12 || (t >= 91 && t <= 93) || (t >= 101 && t <= 113) ||
         (t >= -11 && t <= -1) || t == -150 || t == -152 || t == -1000;
}

bool IsDefinedAttribute(SQLINTEGER attribute) {
  constexpr SQLINTEGER ManagerAndDriverOwnFirst = 1000, ManagerAndDriverOwnLast = 1299;
  // Ids in the gaps between these ranges are undefined. The last range has no upper end, so
  // whatever a driver may number for itself counts as defined, even if this driver does not know
  // it.
  return (attribute >= SQL_ATTR_CURSOR_SENSITIVITY && attribute <= SQL_ATTR_ASYNC_STMT_EVENT + 2) ||
         (attribute >= SQL_ATTR_ACCESS_MODE && attribute <= SQL_ATTR_ACCESS_MODE + 21) ||
         (attribute >= SQL_ATTR_ODBC_VERSION && attribute <= SQL_ATTR_CP_MATCH) ||
         (attribute >= ManagerAndDriverOwnFirst && attribute <= ManagerAndDriverOwnLast) ||
         (attribute >= SQL_ATTR_AUTO_IPD && attribute <= SQL_ATTR_METADATA_ID) ||
         attribute >= SQL_DRIVER_CONN_ATTR_BASE;
}

}  // namespace tarnell
