// Every converter of the text, date and time, large-value, byte, variant and
// GUID families on random values with random lengths, offsets, formats and
// substitution: each answers a status and none raises.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ConversionCall.h"
#include "convert/ValueConverterLists.h"

namespace tarnell {
namespace {

// Each list entry expands to one string: stringizing and literal concatenation turn a pair such as
// AStr and Int32 into "AStrToInt32", and the trailing comma separates the array elements. A
// converter added to one of these lists is therefore tested here without an edit.
#define KD_CONVERTER_NAME(S, D) #S "To" #D,
const char* const kConverters[] = {KD_STRING_VALUE_CONVERTERS(KD_CONVERTER_NAME) KD_DATETIME_CONVERTERS(
    KD_CONVERTER_NAME) KD_LARGE_VALUE_CONVERTERS(KD_CONVERTER_NAME) KD_BYTES_CONVERTERS(KD_CONVERTER_NAME)
                                       KD_VARIANT_GUID_CONVERTERS(KD_CONVERTER_NAME)};
#undef KD_CONVERTER_NAME

// Characters of dates, numbers and GUIDs, and a few that are none of them.
constexpr char kAlphabet[] = "0123456789:/.-{} APMaAfFzZxX\t\x7F\xA0\xE9";
// Usable patterns stand beside odd ones, such as an unclosed quote, a run of twelve z and a lone
// AMPM. SetDest picks one for every call, whatever the converter's types are.
const char16_t* const kFormats[] = {u"", u"yyyy-mm-dd", u"hh:nn:ss.zzz", u"c", u"dd/mm/yyyy hh:nn AM/PM",
                                    u"zzzzzzzzzzzz", u"h:n A/P", u"AMPM", u"\"quoted", u"ddddd tt"};

// Keeps the low eight bits of one draw per byte, so zero bytes and bytes above 0x7F occur; the
// count, not a terminator, sets the length.
std::string RandomBytes(std::mt19937_64& random, size_t count) {
  std::string bytes(count, '\0');
  for (char& b : bytes) b = char(random());
  return bytes;
}

// Draws one of fourteen kinds; 13 falls to the default, an array. The divisor of the double starts
// at 1, so it is never zero. Dates come in half days from -1000000.0 to 2999999.5: a draw of
// 2000001 gives 1000000.5 - 1000000.0 = 0.5.
Variant RandomVariant(std::mt19937_64& random) {
  switch (random() % 14) {
    case 0: return Variant();
    case 1: return Variant::Null();
    case 2: return Variant(int32_t(random()));
    case 3: return Variant(int64_t(random()));
    case 4: return Variant(uint64_t(random()));
    case 5: return Variant(double(int64_t(random())) / double(1 + random() % 1000000));
    case 6: return Variant::FromDate(double(int64_t(random() % 8000000)) / 2.0 - 1000000.0);
    case 7: return Variant(random() % 2 == 0);
    case 8: return Variant(Utf8ToUtf16(RandomText(random, 20, kAlphabet)));
    case 9: return Variant::FromAnsi(RandomText(random, 20, kAlphabet));
    case 10: return Variant::FromBytes(Bytes{1, 2, 3});
    case 11: return Variant(ZeroBcd());
    case 12: return Variant::FromCurrency(int64_t(random()));
    default: return Variant::FromArray({Variant(int16_t(1))});
  }
}

// Every prefix includes the "To", so no entry is the beginning of another and their order does not
// matter. Names without an entry, such as the date and time sources, give dtUnknown, which leads
// SetSource to its record branch.
uint16_t SourceType(std::string_view name) {
  for (auto [prefix, type] :
       {std::pair{"ExtAStrTo", dtExtAStr}, {"ExtWStrTo", dtExtWStr}, {"AStrTo", dtAStr}, {"WStrTo", dtWStr},
        {"ExtVarBytesTo", dtExtVarBytes}, {"VarBytesTo", dtVarBytes}, {"BytesTo", dtBytes}, {"WideMemoTo", dtWideMemo},
        {"MemoTo", dtMemo}, {"BlobTo", dtBlob}, {"VariantTo", dtVariant}, {"GuidTo", dtGuid}})
    if (name.starts_with(prefix)) return type;
  return dtUnknown;
}

void SetSource(ConversionCall& call, std::string_view name, std::mt19937_64& random) {
  const uint16_t type = SourceType(name);
  switch (type) {
    case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr:
      // The stated length runs from -5 to 44 and is drawn apart from the text, so it can be
      // negative, too short or longer than the text.
      call.SourceText(type, RandomText(random, 40, kAlphabet), int64_t(random() % 50) - 5, random() % 10 == 0);
      break;
    // A GUID source is read as 8-bit text, hence the dtAStr slot.
    case dtGuid: call.SourceText(dtAStr, RandomText(random, 45, kAlphabet), int64_t(random() % 50) - 5); break;
    case dtBytes: {
      call.SourceImage(RandomBytes(random, random() % 40));
      // Shortens the stated length to anything from 0 to its present value, so it does not grow
      // past it. The + 1 keeps the divisor from being zero when the image is empty.
      call.Info().SourceLen = int64_t(random() % (call.Info().SourceLen + 1));
      break;
    }
    case dtVarBytes: case dtExtVarBytes:
      call.SourceVarBytes(type, RandomBytes(random, random() % 40), random() % 10 == 0);
      break;
    case dtBlob: case dtMemo: case dtWideMemo:
      call.SourceBlob(RandomBytes(random, random() % 40), type == dtWideMemo);
      break;
    case dtVariant: call.SourceVariant(RandomVariant(random)); break;
    default: {
      // A date or time record, half of them plausible so that the valid paths run too.
      std::string record = RandomBytes(random, 16);
      if (random() % 2) {
        // The ranges step just past the valid ones on purpose: months 0 to 13, hours up to 24,
        // minutes and seconds up to 60, fractions above 999999999. Both sides of each limit are
        // reached this way.
        const TSQLTimeStamp stamp{int16_t(random() % 10002), uint16_t(random() % 14), uint16_t(random() % 32),
                                  uint16_t(random() % 25), uint16_t(random() % 61), uint16_t(random() % 61),
                                  uint32_t(random() % 1100000000)};
        std::memcpy(record.data(), &stamp, sizeof stamp);
        if (name.starts_with("DateTimeTo")) {
          // A DateTime source is a double of milliseconds, so it overwrites the first eight bytes
          // of the stamp, with values from -1e13 to just under 3.9e14.
          const double msecs = double(int64_t(random() % 400000000000000)) - 1e13;
          std::memcpy(record.data(), &msecs, sizeof msecs);
        } else if (!name.starts_with("SQLTimeStampTo")) {
          // The remaining sources read a 32-bit integer; -100000 to 3899999 includes negative
          // values.
          const int32_t value = int32_t(random() % 4000000) - 100000;
          std::memcpy(record.data(), &value, sizeof value);
        }
      }
      call.SourceImage(record);
      break;
    }
  }
}

// The name's ending decides what the slot must hold before the run: variant and blob destinations
// need an object, heap destinations a null or an existing buffer. Other destinations get no
// preparation here.
void SetDest(ConversionCall& call, std::string_view name, std::mt19937_64& random) {
  if (name.ends_with("ToVariant")) call.VariantDest();
  if (name.ends_with("ToBlob") || name.ends_with("ToMemo")) call.BlobDest(false, RandomBytes(random, random() % 8));
  // The count is doubled because a Unicode blob holds two-byte units: 0, 2, 4 or 6 bytes.
  if (name.ends_with("ToWideMemo")) call.BlobDest(true, RandomBytes(random, 2 * (random() % 4)));
  if (name.ends_with("ToExtAStr") || name.ends_with("ToExtWStr") || name.ends_with("ToExtVarBytes")) {
    if (random() % 2)
      call.HeapDest();
    else
      call.HeapDest(RandomText(random, 10, kAlphabet), name.ends_with("VarBytes"));
  }
  // Offsets of 0 to 11 can lie beyond the data, and the room of -5 to 64 can be negative or
  // smaller than the offset.
  call.Lengths(int64_t(random() % 12), int64_t(random() % 12), int64_t(random() % 70) - 5).Ignore(random() % 2 == 0);
  call.Info().SourceScale = int32_t(random() % 14) - 2;
  call.Info().Format = kFormats[random() % std::size(kFormats)];
}

TEST(ValueConvertersRobustness, RandomValues) {
  // The fixed seed repeats the same sequence of draws, so the name and round in a failure message
  // lead back to the failing call.
  std::mt19937_64 random(4711);
  TFormatSettings german;
  german.ShortDateFormat = u"dd.mm.yyyy";
  german.LongTimeFormat = u"hh:nn:ss";
  for (const char* name : kConverters) {
    for (int round = 0; round < 150; ++round) {
      ConversionCall call(name);
      SetSource(call, name, random);
      SetDest(call, name, random);
      if (round % 3 == 0) call.Settings(german);
      // Initialized so that the check below reads a defined value even if Run raises.
      TConvertStatus status{};
      EXPECT_NO_THROW(status = call.Run()) << name << " round " << round;
      // The cast turns a negative status into a huge number, so this one comparison catches both
      // ends.
      EXPECT_LT(size_t(status), kConvertStatusCount) << name;
    }
  }
}

}  // namespace
}  // namespace tarnell
