// Every converter of the number families on random source records and
// random text, with random lengths, scales and substitution: each answers a
// status and none raises.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ConversionCall.h"

namespace tarnell {
namespace {

// Stringizes the type names and joins the adjacent literals, so Int32 and AStr become
// "Int32ToAStr". The trailing comma lets the converter lists expand straight into an array
// initializer.
#define KD_CONVERTER_NAME(S, D) #S "To" #D,
const char* const kNumberSources[] = {KD_INTEGER_CONVERTERS(KD_CONVERTER_NAME) KD_FLOAT_CONVERTERS(KD_CONVERTER_NAME)
                                          KD_BCD_CONVERTERS(KD_CONVERTER_NAME)};
const char* const kTextSources[] = {KD_STRING_NUMBER_CONVERTERS(KD_CONVERTER_NAME)};
#undef KD_CONVERTER_NAME

// Characters that number text is made of, and a few that it is not.
constexpr char kAlphabet[] = "0123456789+-.,eExX$ \t\r\nabcdefABCDEFtruls\x7F\xA0\xE9";

// Gives 0 to 29 characters; the - 1 keeps the literal's terminating zero out of the choice.
std::string RandomText(std::mt19937_64& random) {
  std::string text;
  const size_t length = random() % 30;
  for (size_t i = 0; i < length; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return text;
}

// Picks the destination form that the converter's name calls for, then sets random limits: length
// -5 to 54, scale -2 to 11 and source scale -2 to 9, so negative values are tried too.
void Prepare(ConversionCall& call, std::string_view name, std::mt19937_64& random) {
  if (name.ends_with("Variant")) call.VariantDest();
  if (name.ends_with("Blob")) call.BlobDest();
  if (name.ends_with("ToExtAStr") || name.ends_with("ToExtWStr") || name.ends_with("ToExtVarBytes")) call.HeapDest();
  call.DestLen(int64_t(random() % 60) - 5, int32_t(random() % 14) - 2)
      .SourceScale(int32_t(random() % 12) - 2)
      .Ignore(random() % 2 == 0);
}

TEST(NumberConvertersRobustness, RandomRecords) {
  // The fixed seed repeats the same sequence of random values, so a failure can be run again.
  std::mt19937_64 random(2024);
  for (const char* name : kNumberSources) {
    for (int round = 0; round < 200; ++round) {
      ConversionCall call(name);
      uint8_t record[40];
      for (uint8_t& b : record) b = uint8_t(random());
      // Half the decimal records get a plausible layout so that the valid paths run too.
      if (round % 2) {
        // A first byte of 0 to 64, a second whose low part never exceeds it, with the top bit set
        // at random, then 32 bytes of two decimal digits each.
        record[0] = uint8_t(random() % 65);
        record[1] = uint8_t((random() % (record[0] + 1)) | (random() % 2 ? 0x80 : 0));
        for (int i = 0; i < 32; ++i) record[2 + i] = uint8_t((random() % 10) << 4 | random() % 10);
      }
      call.SourceBytes(record, sizeof record);
      Prepare(call, name, random);
      // Initialized so that the check after a raised exception still reads a defined value.
      TConvertStatus status{};
      EXPECT_NO_THROW(status = call.Run()) << name;
      EXPECT_LT(size_t(status), kConvertStatusCount) << name;
    }
  }
}

TEST(NumberConvertersRobustness, RandomText) {
  std::mt19937_64 random(77);
  for (const char* name : kTextSources) {
    const std::string_view n(name);
    const bool wide = n.starts_with("WStr") || n.starts_with("ExtWStr");
    const bool heap = n.starts_with("Ext");
    for (int round = 0; round < 300; ++round) {
      const std::string text = RandomText(random);
      const WideString wideText(text.begin(), text.end());
      // Must outlive Run, because an Ext source is given the address of this variable rather than
      // the text itself.
      const void* address = wide ? static_cast<const void*>(wideText.c_str()) : text.c_str();
      ConversionCall call(name);
      call.Info().Source = heap ? static_cast<const void*>(&address) : address;
      // Drawn from -5 to 34 independently of the text, so the length may be negative, too short or
      // beyond the terminating zero.
      call.Info().SourceLen = int64_t(random() % 40) - 5;
      Prepare(call, name, random);
      TConvertStatus status{};
      EXPECT_NO_THROW(status = call.Run()) << name << " of \"" << text << "\"";
      EXPECT_LT(size_t(status), kConvertStatusCount) << name;
    }
  }
}

}  // namespace
}  // namespace tarnell
