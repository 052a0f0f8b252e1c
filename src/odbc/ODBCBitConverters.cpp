// Converters of the SQL_C_BIT byte. A bit is read as the byte it holds (so
// it converts as a UInt8 value: a byte of 2 keeps its value) and written as
// 1 for a non-zero value, else 0.
#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"
#include "core/Blob.h"
#include "core/MemData.h"
#include "odbc/ODBCConvertSteps.h"
#include "odbc/ODBCDataConverters.h"

namespace tarnell {

namespace {

using S = TConvertStatus;

uint8_t Bit(bool value) { return value ? 1 : 0; }

// Text that is an optionally signed decimal integer of 32 bits, blanks and
// control characters around it ignored; "True" and "False" are not.
bool TryReadBitText(WideStringView text, bool& nonZero) {
  text = TrimNumberText(text);
  const bool negative = !text.empty() && text[0] == u'-';
  if (!text.empty() && (negative || text[0] == u'+')) text.remove_prefix(1);
  if (text.empty()) return false;
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    magnitude = magnitude * 10 + (c - u'0');
    if (magnitude > limit) return false;
  }
  nonZero = magnitude != 0;
  return true;
}

// A value of the wrong size: with IgnoreConvertErrors its first byte (if
// any) decides, otherwise the bit is 0.
S StoreFirstByte(TConvertInfo& info, S status, const uint8_t* data, int64_t length) {
  const bool ok = status == S::csSuccess || info.IgnoreConvertErrors;
  StoreValue(info.Dest, Bit(ok && length > 0 && data[0] != 0));
  return status;
}

S ToBit(uint16_t sourceType, TConvertInfo& info) {
  if (IsIntegerDataType(sourceType) || sourceType == dtBool)
    return StoreUnlessFailed(info, S::csSuccess, Bit(LoadInteger(sourceType, info.Source) != 0));
  switch (sourceType) {
    case dtSingle: case dtFloat: case dtExtended: {
      const long double value = LoadReal(sourceType, info.Source);
      return StoreUnlessFailed(info, S::csSuccess, Bit(value < 0 || value > 0));
    }
    case dtBCD: {
      const auto raw = LoadValue<int64_t>(info.Source);
      return StoreUnlessFailed(info, raw % 10000 != 0 ? S::csFractionTruncated : S::csSuccess, Bit(raw / 10000 != 0));
    }
    case dtFMTBCD: {
      const TBcd& value = BcdSlot(info.Source);
      if (!IsValidBcd(value)) return StoreUnlessFailed(info, S::csInvalidNumericValue, Bit(false));
      bool fractionDropped;
      const int64_t whole = BcdIntegerPart(value, fractionDropped);
      return StoreUnlessFailed(info, fractionDropped ? S::csFractionTruncated : S::csSuccess, Bit(whole != 0));
    }
    case dtBlob: {
      TBlob& blob = SlotBlob(info.Source);
      uint8_t first = 0;
      const int64_t size = blob.Size();
      if (size > 0) blob.Read(0, 1, &first);
      return StoreFirstByte(info, size <= 1 ? S::csSuccess : S::csInvalidBlobValue, &first, size > 0 ? 1 : 0);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: {
      const TByteSource source = ByteSourceOf(sourceType, info);
      return StoreFirstByte(info, source.Length == 1 ? S::csSuccess : S::csInvalidBinaryValue, source.Data,
                            source.Length);
    }
    case dtVariant: {
      int64_t value = 0;
      S status = S::csSuccess;
      try {
        value = SlotVariant(info.Source).Value().AsInt64();
      } catch (const EConvertError&) {
        status = S::csInvalidBooleanValue;
      }
      return StoreUnlessFailed(info, status, Bit(value != 0));
    }
    default: {
      bool nonZero = false;
      const S status = TryReadBitText(ReadSourceText(sourceType, info), nonZero) ? S::csSuccess
                                                                                 : S::csInvalidBooleanValue;
      return StoreUnlessFailed(info, status, Bit(nonZero));
    }
  }
}

}  // namespace

TConvertStatus TSQLODBCDataConverters::BitToUInt8(TConvertInfo& info) { return CopyByte(info); }

#define KD_DEFINE_AS_UINT8(S, D) \
  TConvertStatus TSQLODBCDataConverters::S##To##D(TConvertInfo& info) { return UInt8To##D(info); }
KD_ODBC_BIT_AS_UINT8(KD_ODBC_FROM, KD_DEFINE_AS_UINT8)
KD_ODBC_BIT_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)
#undef KD_DEFINE_AS_UINT8

}  // namespace tarnell
