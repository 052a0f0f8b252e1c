/*
 * Checks the registry of converter pairs from the bottom up: the hash dictionaries, the size
 * calculators, the matrix of general pairs with its naming rule, the catalogue that turns names
 * into procedures, and the manager that joins them. A pair reaches the manager when both names the
 * matrix gives it, one for each direction, are found in the catalogue. Converters are compared by
 * address here and not run on data. The tests build their own dictionaries and managers, so
 * clearing or adding entries in one does not affect another.
 */
#include "convert/ConverterManager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "convert/ConverterMatrix.h"
#include "convert/DataConverterCatalog.h"
#include "convert/DataConverters.h"

namespace tarnell {
namespace {

// Two procedures are needed so that swapped get and put converters are noticed. Their different
// results also keep a linker that merges identical functions from giving both one address.
TConvertStatus Dummy(TConvertInfo&) { return TConvertStatus::csSuccess; }
TConvertStatus OtherDummy(TConvertInfo&) { return TConvertStatus::csInvalidDataMapping; }

// Gives the message of a mapping error, or an empty string when `f` throws nothing, so comparing
// with the expected text also fails if the call was wrongly accepted. Exceptions of other types
// pass through and fail the test.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const EDataTypeMappingError& e) {
    return e.what();
  }
  return "";
}

// Both directions use the same procedure because the dictionary tests look only at the key, which
// is made of the two type codes.
std::unique_ptr<TOnDemandConverter> Pair(uint16_t source, uint16_t dest) {
  return std::make_unique<TOnDemandConverter>(source, dest, Dummy, Dummy);
}

// Codes must be positive for the whole 16-bit range of both types, so the largest pair is tried
// besides the 90,000 small ones. ASSERT in the loop stops at the first bad code instead of
// reporting thousands. Source and destination must not be interchangeable, since 7 to 26 and 26 to
// 7 are different conversions.
TEST(ConverterDictionary, HashCodes) {
  EXPECT_EQ(ConverterHashCode(0, 0), 43);
  for (uint32_t a = 0; a < 300; ++a)
    for (uint32_t b = 0; b < 300; ++b) ASSERT_GT(ConverterHashCode(uint16_t(a), uint16_t(b)), 0);
  EXPECT_GT(ConverterHashCode(65535, 65535), 0);
  EXPECT_NE(ConverterHashCode(7, 26), ConverterHashCode(26, 7));
}

// Lengths for capacities above zero agree with the smallest power of two, at least 4, of which
// three quarters hold the capacity: 6 fits a table of 8, but 7 needs 16, and 3000 fits 4096 (up to
// 3072) where 3100 does not. Capacity 0 gives no table at all. The threshold is half the length.
TEST(ConverterDictionary, TableLengthForCapacity) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},  {1, 4},  {3, 4},   {4, 8},     {6, 8},
                                               {7, 16}, {256, 512}, {2048, 4096}, {3000, 4096}, {3100, 8192}};
  for (const auto& [capacity, length] : cases) {
    TOnDemandConverterDictionary dictionary(capacity);
    EXPECT_EQ(dictionary.TableLength(), length) << capacity;
    EXPECT_EQ(dictionary.GrowThreshold(), length / 2) << capacity;
  }
  EXPECT_EQ(ErrorOf([] { TOnDemandConverterDictionary(-1); }), "List capacity out of bounds");
}

// An empty dictionary has no slots, so a lookup must cope with length 0 before the first entry
// brings the table to 4. The third entry finds two present, which is the threshold of 4 / 2, and
// doubles the table.
TEST(ConverterDictionary, GrowsBeforeHalfFull) {
  TOnDemandConverterDictionary dictionary(0);
  EXPECT_EQ(dictionary.Find(1, 2), nullptr);
  dictionary.Add(Pair(1, 2));
  EXPECT_EQ(dictionary.TableLength(), 4);
  dictionary.Add(Pair(1, 3));
  EXPECT_EQ(dictionary.TableLength(), 4);
  dictionary.Add(Pair(1, 4));
  EXPECT_EQ(dictionary.TableLength(), 8);
  for (uint16_t i = 5; i < 100; ++i) dictionary.Add(Pair(1, i));
  EXPECT_EQ(dictionary.Count(), 98);
  // Destinations 2 to 99 make 98 entries. A table of 128 takes 64 of them before it doubles, and
  // 256 takes 128, so growth ends there.
  EXPECT_EQ(dictionary.TableLength(), 256);
  // Looking up all entries after several growths proves that none was lost when the table was
  // rebuilt; the destination check rules out a hit on another key.
  for (uint16_t i = 2; i < 100; ++i) {
    const TOnDemandConverter* found = dictionary.Find(1, i);
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->FDestDataType, i);
  }
  EXPECT_EQ(dictionary.Find(2, 1), nullptr);
}

// Capacity can shrink as far as the number of entries but not below it. Here 100 gives a table of
// 256 and 5 gives one of 8, which then holds five entries, more than half. The lookups confirm
// that entries survive a move in both directions.
TEST(ConverterDictionary, CapacityBelowTheCountIsRefused) {
  TOnDemandConverterDictionary dictionary(8);
  for (uint16_t i = 0; i < 5; ++i) dictionary.Add(Pair(i, 1));
  EXPECT_EQ(ErrorOf([&] { dictionary.SetCapacity(4); }), "List capacity out of bounds");
  dictionary.SetCapacity(100);
  EXPECT_EQ(dictionary.TableLength(), 256);
  EXPECT_NE(dictionary.Find(4, 1), nullptr);
  dictionary.SetCapacity(5);
  EXPECT_EQ(dictionary.TableLength(), 8);
  EXPECT_NE(dictionary.Find(4, 1), nullptr);
}

TEST(ConverterDictionary, DuplicatesAreRefusedAndChangeNothing) {
  TOnDemandConverterDictionary dictionary(2);
  dictionary.Add(Pair(dtInt8, dtBool));
  dictionary.Add(Pair(dtInt8, dtInt16));
  // With two entries in a table of 4 the threshold is reached, so another Add would normally
  // double it. An unchanged length therefore shows that the duplicate is detected before any
  // growth.
  const int32_t length = dictionary.TableLength();
  EXPECT_EQ(ErrorOf([&] { dictionary.Add(Pair(dtInt8, dtBool)); }), "List does not allow duplicates");
  EXPECT_EQ(dictionary.Count(), 2);
  EXPECT_EQ(dictionary.TableLength(), length);
  dictionary.Clear();
  EXPECT_EQ(dictionary.Count(), 0);
  EXPECT_EQ(dictionary.Find(dtInt8, dtBool), nullptr);
  // Adding the same key again works only if Clear has really forgotten it.
  dictionary.Add(Pair(dtInt8, dtBool));
  EXPECT_NE(dictionary.Find(dtInt8, dtBool), nullptr);
}

// A range is written as minimum and maximum, first for length and then for scale, and -1 as a
// bound means no bound. In a lookup, -1 for length or scale matches any range, which is why scale
// -1 finds the entry limited to scale 0 while scale 2 does not.
TEST(ConverterDictionary, FetchRanges) {
  TFetchConverterDictionary dictionary(16);
  dictionary.Add(std::make_unique<TFetchConverter>(306, -1, -1, 0, 0, dtInt32, dtFMTBCD));
  const TFetchConverter* found = dictionary.Find(306, 10, 0, dtInt32);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->FInternalDataType, dtFMTBCD);
  EXPECT_NE(dictionary.Find(306, 10, -1, dtInt32), nullptr);
  EXPECT_EQ(dictionary.Find(306, 10, 2, dtInt32), nullptr);
  EXPECT_EQ(dictionary.Find(306, 10, 0, dtInt64), nullptr);
  EXPECT_EQ(dictionary.Find(305, 10, 0, dtInt32), nullptr);

  // One key, other ranges: both kept; the first registered of those that match wins.
  dictionary.Add(std::make_unique<TFetchConverter>(317, 1, 10, -1, -1, dtAStr, dtAStr));
  // The ranges 1 to 10 and 5 to 100 overlap. Length 10 suits both and gets the earlier entry, 11
  // suits only the later one, and 0 and 101 fall outside both.
  dictionary.Add(std::make_unique<TFetchConverter>(317, 5, 100, -1, -1, dtAStr, dtWStr));
  EXPECT_EQ(dictionary.Find(317, 1, -1, dtAStr)->FInternalDataType, dtAStr);
  EXPECT_EQ(dictionary.Find(317, 10, -1, dtAStr)->FInternalDataType, dtAStr);
  EXPECT_EQ(dictionary.Find(317, 11, -1, dtAStr)->FInternalDataType, dtWStr);
  EXPECT_EQ(dictionary.Find(317, -1, -1, dtAStr)->FInternalDataType, dtAStr);
  EXPECT_EQ(dictionary.Find(317, 101, -1, dtAStr), nullptr);
  EXPECT_EQ(dictionary.Find(317, 0, -1, dtAStr), nullptr);
  // A duplicate is an entry with the same key and the same ranges; a different internal type does
  // not make it a new one.
  EXPECT_EQ(ErrorOf([&] { dictionary.Add(std::make_unique<TFetchConverter>(317, 1, 10, -1, -1, dtAStr, dtWStr)); }),
            "List does not allow duplicates");
}

TEST(SizeConverters, Results) {
  EXPECT_EQ(TSizeConverters::CopySize(17), 17);
  EXPECT_EQ(TSizeConverters::SizeX2(17), 34);
  EXPECT_EQ(TSizeConverters::SizeDiv2(17), 8);
  // Halving rounds towards zero: -17 gives -8, where an arithmetic shift to the right would give
  // -9.
  EXPECT_EQ(TSizeConverters::SizeDiv2(-17), -8);
  EXPECT_EQ(TSizeConverters::Size0(17), 0);
  EXPECT_EQ(TSizeConverters::Size20(17), 20);
  EXPECT_EQ(TSizeConverters::Size32(17), 32);
  EXPECT_EQ(TSizeConverters::GuidSize(17), 38);
}

// Pins the shape of the matrix, so adding or removing a pair means updating the total, the count
// of its row and the total expected from the manager further down.
TEST(ConverterMatrix, PairsRowsAndNames) {
  const std::vector<TMatrixPair> pairs = GeneralConverterMatrix();
  EXPECT_EQ(pairs.size(), 647u);
  std::set<std::pair<uint16_t, uint16_t>> keys;
  std::map<uint16_t, int> perSource;
  for (const TMatrixPair& p : pairs) {
    // Insert reports false for a key already present. Pairs must be unique because the dictionary
    // refuses a second entry with the same two types.
    EXPECT_TRUE(keys.insert({p.Source, p.Dest}).second) << p.GetName;
    ++perSource[p.Source];
  }
  // The row counts add up to the 647 pairs above: thirteen rows of 22, two of 23, two of 10, two
  // of 11, four of 28, two of 6, four of 29, and the rows of 26 and 7.
  const std::map<uint16_t, int> rows = {
      {dtBool, 22},   {dtInt8, 22},       {dtUInt8, 22},        {dtInt16, 22},    {dtUInt16, 22},  {dtInt32, 22},
      {dtUInt32, 22}, {dtInt64, 22},      {dtUInt64, 22},       {dtSingle, 22},   {dtFloat, 22},   {dtCurrency, 22},
      {dtExtended, 22}, {dtBCD, 23},      {dtFMTBCD, 23},       {dtDate, 10},     {dtTime, 10},    {dtDateTime, 11},
      {dtSQLTimeStamp, 11}, {dtAStr, 28}, {dtWStr, 28},         {dtExtAStr, 28},  {dtExtWStr, 28}, {dtMemo, 6},
      {dtWideMemo, 6}, {dtBlob, 29},      {dtBytes, 29},        {dtVarBytes, 29}, {dtExtVarBytes, 29},
      {dtVariant, 26}, {dtGuid, 7}};
  EXPECT_EQ(perSource, rows);
  // Rows are registered in the order of the table, starting with Bool.
  EXPECT_EQ(pairs.front().Source, dtBool);
  EXPECT_EQ(pairs.back().Source, dtGuid);

  // Destinations are restricted by source: dtBlob is reached only from the three byte types, and
  // the memo types only from dtBlob and the memo types themselves. Four type codes do not occur on
  // either side.
  for (const auto& [source, dest] : keys) {
    EXPECT_FALSE(dest == dtBlob && source != dtBytes && source != dtVarBytes && source != dtExtVarBytes) << source;
    EXPECT_FALSE((dest == dtMemo || dest == dtWideMemo) && source != dtBlob && source != dtMemo &&
                 source != dtWideMemo)
        << source;
    for (uint16_t never : {dtSQLTimeStampOffset, dtFixedAStr, dtFixedWStr, dtXml})
      EXPECT_TRUE(source != never && dest != never) << source << "->" << dest;
  }
  // Adding the counts tests two keys in one line: 0 means both are absent, and 2, as for the
  // string and BCD pairs below, means both are present.
  EXPECT_EQ(keys.count({dtDate, dtTime}) + keys.count({dtTime, dtDate}), 0u);
  EXPECT_EQ(keys.count({dtBool, dtBool}), 0u);
  EXPECT_EQ(keys.count({dtAStr, dtAStr}) + keys.count({dtBCD, dtBCD}), 2u);
  for (uint16_t dest : {dtBlob, dtMemo, dtWideMemo, dtGuid}) EXPECT_EQ(keys.count({dtVariant, dest}), 0u);
}

// `get` converts source to destination and `put` the way back; each name is normally the two type
// names joined by "To". The exceptions share converters: dtCurrency goes under the Float names
// except in CurrencyToBCD, dtBlob takes the Memo names towards text, the memo types take the Blob
// names towards bytes, and Float with Currency or one blob kind with another is a plain copy.
TEST(ConverterMatrix, NamingRuleAndItsExceptions) {
  struct Case {
    uint16_t source, dest;
    const char* get;
    const char* put;
  } cases[] = {
      {dtInt8, dtBool, "Int8ToBool", "BoolToInt8"},
      {dtAStr, dtDate, "AStrToDate", "DateToAStr"},
      {dtExtWStr, dtGuid, "ExtWStrToGuid", "GuidToExtWStr"},
      {dtInt8, dtCurrency, "Int8ToFloat", "FloatToInt8"},
      {dtCurrency, dtVariant, "FloatToVariant", "VariantToFloat"},
      {dtBlob, dtCurrency, "BlobToFloat", "FloatToBlob"},
      {dtFloat, dtCurrency, "CopyInt64", "CopyInt64"},
      {dtCurrency, dtFloat, "CopyInt64", "CopyInt64"},
      {dtCurrency, dtBCD, "CurrencyToBCD", "BCDToFloat"},
      {dtBCD, dtCurrency, "BCDToFloat", "FloatToBCD"},
      {dtBlob, dtAStr, "MemoToAStr", "AStrToMemo"},
      {dtBlob, dtExtWStr, "MemoToExtWStr", "ExtWStrToMemo"},
      {dtBlob, dtMemo, "CopyPtr", "CopyPtr"},
      {dtBlob, dtWideMemo, "CopyPtr", "CopyPtr"},
      {dtMemo, dtWideMemo, "CopyPtr", "CopyPtr"},
      {dtWideMemo, dtMemo, "CopyPtr", "CopyPtr"},
      {dtMemo, dtBytes, "BlobToBytes", "BytesToBlob"},
      {dtWideMemo, dtBytes, "BlobToBytes", "BytesToBlob"},
      {dtMemo, dtAStr, "MemoToAStr", "AStrToMemo"},
      {dtBytes, dtBlob, "BytesToBlob", "BlobToBytes"},
  };
  for (const Case& c : cases) {
    std::string get, put;
    ConverterPairNames(c.source, c.dest, get, put);
    EXPECT_EQ(get, c.get) << c.source << "->" << c.dest;
    EXPECT_EQ(put, c.put) << c.source << "->" << c.dest;
  }
}

// A null calculator means the pair has none. The others follow the unit of each side: UTF-16 text
// to bytes doubles the length, so 5 characters need 10 bytes, and bytes to UTF-16 text halve it,
// so 5 bytes give 2 characters. Pairs with a GUID use its fixed text length in both directions.
TEST(ConverterMatrix, Calculators) {
  std::map<std::pair<uint16_t, uint16_t>, TMatrixPair> byKey;
  for (const TMatrixPair& p : GeneralConverterMatrix()) byKey.emplace(std::make_pair(p.Source, p.Dest), p);
  struct Case {
    uint16_t source, dest;
    TCalcSizeFunc length, scale;
  } cases[] = {
      {dtBool, dtBCD, TSizeConverters::Size0, TSizeConverters::Size0},
      {dtInt64, dtFMTBCD, TSizeConverters::Size0, TSizeConverters::Size0},
      {dtBCD, dtBCD, TSizeConverters::CopySize, TSizeConverters::CopySize},
      {dtFMTBCD, dtBCD, TSizeConverters::CopySize, TSizeConverters::CopySize},
      {dtAStr, dtAStr, TSizeConverters::CopySize, nullptr},
      {dtAStr, dtVarBytes, TSizeConverters::CopySize, nullptr},
      {dtWStr, dtBytes, TSizeConverters::SizeX2, nullptr},
      {dtExtWStr, dtExtVarBytes, TSizeConverters::SizeX2, nullptr},
      {dtBytes, dtWStr, TSizeConverters::SizeDiv2, nullptr},
      {dtVarBytes, dtAStr, TSizeConverters::CopySize, nullptr},
      {dtAStr, dtGuid, TSizeConverters::GuidSize, nullptr},
      {dtGuid, dtVarBytes, TSizeConverters::GuidSize, nullptr},
      {dtBlob, dtBCD, nullptr, nullptr},
      {dtVariant, dtFMTBCD, nullptr, nullptr},
      {dtInt8, dtAStr, nullptr, nullptr},
      {dtDate, dtAStr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // `at` throws when the matrix lacks the pair, so a missing pair fails the test instead of
    // being compared as an empty entry.
    const TMatrixPair& p = byKey.at({c.source, c.dest});
    EXPECT_EQ(p.CalcLength, c.length) << c.source << "->" << c.dest;
    EXPECT_EQ(p.CalcScale, c.scale) << c.source << "->" << c.dest;
  }
}

// Every name the matrix asks for is a converter of the catalogue or has the
// form <type>To<type>: the families plug in by listing such names.
TEST(ConverterMatrix, NamesAreWellFormed) {
  std::set<std::string> typeNames;
  for (uint16_t code = 0; code < 64; ++code)
    if (!DataTypeName(code).empty()) typeNames.insert(std::string(DataTypeName(code)));
  // Catalogue names are accepted at once, which covers the copies without "To". Any other name is
  // tried at each "To" it contains, because a type name could include those letters itself; one
  // split with a known type on both sides is enough.
  auto wellFormed = [&](const std::string& name) {
    if (FindDataConverter(name)) return true;
    for (size_t at = name.find("To"); at != std::string::npos; at = name.find("To", at + 1))
      if (typeNames.count(name.substr(0, at)) && typeNames.count(name.substr(at + 2))) return true;
    return false;
  };
  for (const TMatrixPair& p : GeneralConverterMatrix()) {
    EXPECT_TRUE(wellFormed(p.GetName)) << p.GetName;
    EXPECT_TRUE(wellFormed(p.PutName)) << p.PutName;
  }
}

TEST(DataConverterCatalog, SortedAndFound) {
  const auto catalog = DataConverterCatalog();
  ASSERT_FALSE(catalog.empty());
  // The strict comparison demands ascending order and rules out repeated names at the same time.
  // The check above for an empty catalogue keeps these loops from passing without testing
  // anything.
  for (size_t i = 1; i < catalog.size(); ++i) EXPECT_LT(catalog[i - 1].Name, catalog[i].Name);
  for (const TNamedConverter& entry : catalog) EXPECT_EQ(FindDataConverter(entry.Name), entry.Procedure);
  EXPECT_EQ(FindDataConverter("CopyPtr"), &TDataConverters::CopyPtr);
  EXPECT_EQ(FindDataConverter("NoSuchConverter"), nullptr);
  EXPECT_EQ(FindDataConverter(""), nullptr);
}

// Holds even if a family of converters is not in the catalogue: a pair that lacks either direction
// must be absent altogether, never half registered. The 647 pairs stay below 2048, half of the
// table's 4096 slots, so registering them needs no growth.
TEST(ConverterManager, RegistersEveryBuiltPairOfTheMatrix) {
  TConverterManager manager;
  EXPECT_EQ(manager.OnDemandConverters().TableLength(), 4096);
  EXPECT_EQ(manager.FetchConverters().TableLength(), 512);
  int built = 0;
  for (const TMatrixPair& p : GeneralConverterMatrix()) {
    const TConvertProcedure get = FindDataConverter(p.GetName), put = FindDataConverter(p.PutName);
    const TOnDemandConverter* pair = manager.DetectOnDemandConverter(p.Source, p.Dest);
    if (!get || !put) {
      EXPECT_EQ(pair, nullptr) << p.GetName;
      continue;
    }
    ++built;
    ASSERT_NE(pair, nullptr) << p.GetName;
    EXPECT_EQ(pair->FGetDataConverter, get);
    EXPECT_EQ(pair->FPutDataConverter, put);
    EXPECT_EQ(pair->FCalcLength, p.CalcLength);
    EXPECT_EQ(pair->FCalcScale, p.CalcScale);
  }
  // Equality with the number found in the loop shows that the manager holds no pairs beyond those
  // of the matrix.
  EXPECT_EQ(manager.OnDemandConverters().Count(), built);
  EXPECT_EQ(manager.FetchConverters().Count(), 0);
}

// Stricter than the test before it: both names of each pair must exist, and in the other direction
// each converter in the catalogue, apart from the copies, must be named by some pair. A new
// converter that is not used by the matrix therefore fails here.
TEST(ConverterManager, EveryPairOfTheMatrixIsBuilt) {
  std::set<std::string> named;
  for (const TMatrixPair& p : GeneralConverterMatrix()) {
    EXPECT_NE(FindDataConverter(p.GetName), nullptr) << p.GetName;
    EXPECT_NE(FindDataConverter(p.PutName), nullptr) << p.PutName;
    named.insert(p.GetName);
    named.insert(p.PutName);
  }
  TConverterManager manager;
  EXPECT_EQ(manager.OnDemandConverters().Count(), 647);
  // Every converter of the catalogue serves a pair, but for the whole-value
  // copies that the ODBC layer's pairs use as well.
  for (const TNamedConverter& entry : DataConverterCatalog()) {
    if (!entry.Name.starts_with("Copy")) {
      EXPECT_EQ(named.count(std::string(entry.Name)), 1u) << entry.Name;
    }
  }
}

// One entry serves both directions through its get and put converters, so dtBlob to dtMemo is
// found while dtMemo to dtBlob is not. Fetch converters are absent until they are added, and the
// default formats start empty.
TEST(ConverterManager, LookUpsAndAbsences) {
  TConverterManager manager;
  const TOnDemandConverter* currency = manager.DetectOnDemandConverter(dtFloat, dtCurrency);
  ASSERT_NE(currency, nullptr);
  EXPECT_EQ(currency->FGetDataConverter, &TDataConverters::CopyInt64);
  EXPECT_EQ(currency->FPutDataConverter, &TDataConverters::CopyInt64);
  const TOnDemandConverter* memo = manager.DetectOnDemandConverter(dtBlob, dtMemo);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->FGetDataConverter, &TDataConverters::CopyPtr);
  EXPECT_EQ(manager.DetectOnDemandConverter(dtBool, dtBool), nullptr);
  EXPECT_EQ(manager.DetectOnDemandConverter(dtDate, dtTime), nullptr);
  EXPECT_EQ(manager.DetectOnDemandConverter(dtMemo, dtBlob), nullptr);
  EXPECT_EQ(manager.DetectFetchConverter(306, 10, 2, dtFloat), nullptr);
  EXPECT_EQ(manager.DefaultDateFormat(), u"");
  EXPECT_EQ(manager.DefaultTimeFormat(), u"");
  EXPECT_EQ(manager.DefaultDateTimeFormat(), u"");
  EXPECT_EQ(manager.GetDBProvider(), 0);
}

TEST(ConverterManager, AddingPairsAndDuplicates) {
  TConverterManager manager;
  // The constructor has already registered dtInt8 to dtBool, so without this the Add below would
  // be refused as a duplicate.
  manager.ClearOnDemandConverters();
  EXPECT_EQ(manager.DetectOnDemandConverter(dtFloat, dtCurrency), nullptr);
  manager.AddOnDemandConverter(dtInt8, dtBool, Dummy, OtherDummy, TSizeConverters::Size0, nullptr);
  const TOnDemandConverter* pair = manager.DetectOnDemandConverter(dtInt8, dtBool);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->FGetDataConverter, &Dummy);
  EXPECT_EQ(pair->FPutDataConverter, &OtherDummy);
  EXPECT_EQ(pair->FCalcLength, &TSizeConverters::Size0);
  EXPECT_EQ(ErrorOf([&] { manager.AddOnDemandConverter(dtInt8, dtBool, Dummy, Dummy); }),
            "List does not allow duplicates");
  // The refused call offered Dummy for put; finding OtherDummy proves that the first registration
  // was kept.
  EXPECT_EQ(manager.DetectOnDemandConverter(dtInt8, dtBool)->FPutDataConverter, &OtherDummy);
  // The ODBC layer's own codes take part like any other.
  manager.AddOnDemandConverter(dtInt8, 156, Dummy, Dummy);
  EXPECT_NE(manager.DetectOnDemandConverter(dtInt8, 156), nullptr);
}

// The shortest form uses one type for both destination and internal type and leaves the ranges
// open (-1). With three arguments the destination comes before the internal type: 302 is fetched
// as dtUInt8 and delivered as dtInt32. The longer forms add the length and scale ranges, and the
// last one the size calculators too.
TEST(ConverterManager, FetchConverterOverloads) {
  TConverterManager manager;
  manager.AddFetchConverter(301, dtBool);
  manager.AddFetchConverter(302, dtInt32, dtUInt8);
  manager.AddFetchConverter(306, -1, -1, 0, 0, dtInt64);
  manager.AddFetchConverter(317, 1, 10, -1, -1, dtAStr, dtWStr, TSizeConverters::CopySize, nullptr);
  const TFetchConverter* f = manager.DetectFetchConverter(301, -1, -1, dtBool);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FInternalDataType, dtBool);
  EXPECT_EQ(f->FDBLengthMin, -1);
  f = manager.DetectFetchConverter(302, 1, 0, dtInt32);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FDestDataType, dtInt32);
  EXPECT_EQ(f->FInternalDataType, dtUInt8);
  EXPECT_NE(manager.DetectFetchConverter(306, 18, 0, dtInt64), nullptr);
  EXPECT_EQ(manager.DetectFetchConverter(306, 18, 2, dtInt64), nullptr);
  f = manager.DetectFetchConverter(317, 5, -1, dtAStr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FInternalDataType, dtWStr);
  EXPECT_EQ(f->FCalcLength, &TSizeConverters::CopySize);
  EXPECT_EQ(manager.DetectFetchConverter(317, 11, -1, dtAStr), nullptr);
  manager.ClearFetchMappers();
  EXPECT_EQ(manager.DetectFetchConverter(301, -1, -1, dtBool), nullptr);
  EXPECT_EQ(manager.FetchConverters().Count(), 0);
}

// Cloning copies every pair of one source type to another source type, keeping destination,
// converters and calculators. Get and put differ in these pairs so that a swap would show, and the
// count is compared with its earlier value because the matrix pairs are registered as well.
TEST(ConverterManager, CloneOnDemandConverters) {
  TConverterManager manager;
  manager.AddOnDemandConverter(200, dtBool, Dummy, OtherDummy, TSizeConverters::Size0, TSizeConverters::CopySize);
  manager.AddOnDemandConverter(200, dtInt8, OtherDummy, Dummy);
  const int32_t before = manager.OnDemandConverters().Count();
  manager.CloneOnDemandConverters(200, 201);
  EXPECT_EQ(manager.OnDemandConverters().Count(), before + 2);
  const TOnDemandConverter* clone = manager.DetectOnDemandConverter(201, dtBool);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->FSourceDataType, 201);
  EXPECT_EQ(clone->FGetDataConverter, &Dummy);
  EXPECT_EQ(clone->FPutDataConverter, &OtherDummy);
  EXPECT_EQ(clone->FCalcLength, &TSizeConverters::Size0);
  EXPECT_EQ(clone->FCalcScale, &TSizeConverters::CopySize);
  // The original must remain as an entry of its own and not be renamed or shared.
  EXPECT_NE(manager.DetectOnDemandConverter(200, dtBool), clone);
  // A second run meets the keys left by the first, and cloning does not overwrite them.
  EXPECT_EQ(ErrorOf([&] { manager.CloneOnDemandConverters(200, 201); }), "List does not allow duplicates");
  // The matrix's own pairs clone the same way.
  manager.CloneOnDemandConverters(dtBlob, 202);
  const TOnDemandConverter* memo = manager.DetectOnDemandConverter(202, dtMemo);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->FGetDataConverter, &TDataConverters::CopyPtr);
}

}  // namespace
}  // namespace tarnell
