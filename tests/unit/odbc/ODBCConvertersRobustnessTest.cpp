// Every registered converter pair of the ODBC structures, both ways, on
// random values with random lengths, offsets, scales (interval codes among
// them) and substitution: each answers a status; the only failures raised
// are the conversion errors of day numbers, times and decimals that are no
// value at all.
#include <random>

#include "convert/ConverterManager.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

class ODBCConvertersRobustnessTest : public ODBCUnitTest {};

// Characters of numbers, dates, GUIDs and interval text, and a few others.
constexpr char kAlphabet[] = "0123456789:/.,-+'{}() INTERVALDAYHOURMINUTESECONDYEARMONTHTOxX\t\xE9";

std::string RandomBytes(std::mt19937_64& random, size_t count) {
  std::string bytes(count, '\0');
  for (char& b : bytes) b = char(random() % 4 == 0 ? random() % 3 : random());
  return bytes;
}

// Byte strings are often as long as a structure, so that the copies run too.
size_t RandomByteCount(std::mt19937_64& random) {
  static constexpr size_t kSizes[] = {0, 1, 2, 6, 16, 19, 27, 28, 29};
  return random() % 2 ? kSizes[random() % std::size(kSizes)] : random() % 40;
}

Variant RandomVariant(std::mt19937_64& random) {
  switch (random() % 6) {
    case 0: return Variant::Null();
    case 1: return Variant(int32_t(random()));
    case 2: return Variant(double(int64_t(random())) / 1000.0);
    case 3: return Variant(Utf8ToUtf16(RandomText(random, 12, kAlphabet)));
    case 4: return Variant(random() % 2 == 0);
    default: return Variant::FromBytes(Bytes{1, 2});
  }
}

void SetSource(ConversionCall& call, uint16_t type, std::mt19937_64& random) {
  switch (type) {
    case dtAStr: case dtWStr: case dtExtAStr: case dtExtWStr:
      call.SourceText(type, RandomText(random, 45, kAlphabet), random() % 3 ? -1 : int64_t(random() % 50),
                      random() % 10 == 0);
      break;
    case dtGuid: call.SourceText(dtAStr, RandomText(random, 45, kAlphabet)); break;
    case dtBytes: call.SourceImage(RandomBytes(random, RandomByteCount(random))); break;
    case dtVarBytes: case dtExtVarBytes:
      call.SourceVarBytes(type, RandomBytes(random, RandomByteCount(random)), random() % 10 == 0);
      break;
    case dtBlob: call.SourceBlob(RandomBytes(random, RandomByteCount(random))); break;
    case dtVariant: call.SourceVariant(RandomVariant(random)); break;
    default: call.SourceImage(RandomBytes(random, 40)); break;
  }
}

void SetDest(ConversionCall& call, uint16_t type, std::mt19937_64& random) {
  switch (type) {
    case dtExtAStr: case dtExtWStr: case dtExtVarBytes:
      if (random() % 2)
        call.HeapDest();
      else
        call.HeapDest(RandomText(random, 10, kAlphabet), type == dtExtVarBytes);
      break;
    case dtBlob: call.BlobDest(false, RandomBytes(random, random() % 8)); break;
    case dtVariant: call.VariantDest(); break;
    default: break;
  }
  TConvertInfo& info = call.Info();
  info.SourceOffset = random() % 4 ? 0 : int64_t(random() % 12);
  info.DestOffset = random() % 4 ? 0 : int64_t(random() % 12);
  info.DestLen = int64_t(random() % 70) - 5;
  info.SourceScale = int32_t(random() % 18) - 2;
  info.DestScale = int32_t(random() % 18) - 2;
  info.IgnoreConvertErrors = random() % 2 == 0;
  if (random() % 2) call.Settings(ODBCFormatSettings());
}

void RunOne(const char* name, TConvertProcedure proc, uint16_t source, uint16_t dest, std::mt19937_64& random) {
  ConversionCall call(name, proc);
  SetSource(call, source, random);
  SetDest(call, dest, random);
  try {
    EXPECT_LT(size_t(call.Run()), kConvertStatusCount) << name;
  } catch (const EConvertError&) {
    // A day number, time or decimal that is no value: the caller's error.
  }
}

TEST_F(ODBCConvertersRobustnessTest, EveryPairOnRandomValues) {
  TConverterManager manager;
  TSQLODBCConverterManager::AddSQLODBCConvertersTo(manager);
  std::mt19937_64 random(793);
  size_t pairs = 0;
  manager.OnDemandConverters().ForEach([&](const TOnDemandConverter& pair) {
    const uint16_t s = pair.FSourceDataType, d = pair.FDestDataType;
    if (s < dtODBCDate && d < dtODBCDate) return;
    ++pairs;
    const std::string get = ODBCConverterTypeName(s) + "To" + ODBCConverterTypeName(d);
    const std::string put = ODBCConverterTypeName(d) + "To" + ODBCConverterTypeName(s);
    for (int round = 0; round < 12; ++round) {
      RunOne(get.c_str(), pair.FGetDataConverter, s, d, random);
      RunOne(put.c_str(), pair.FPutDataConverter, d, s, random);
    }
  });
  EXPECT_EQ(pairs, 793u);
}

}  // namespace
}  // namespace tarnell::test
