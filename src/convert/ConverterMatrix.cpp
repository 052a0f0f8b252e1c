/*
 * Builds the general converter pairs as plain data: rows of a source type with its destinations,
 * and for each destination two converter names and optional length and scale calculators.
 * GeneralConverterMatrix walks the rows of MatrixRows in order and completes each pair with
 * ConverterPairNames and SetCalculators. Converters appear here by name only, so a name that no
 * converter carries goes unnoticed until it is looked up. No state is kept between calls; the list
 * is built afresh each time.
 */
#include "convert/ConverterMatrix.h"

#include <initializer_list>

#include "convert/ConverterManager.h"

namespace tarnell {

namespace {

// The calculators of a pair.
enum class TCalc { None, Size0Both, CopySize, CopySizeBoth, SizeX2, SizeDiv2, GuidSize };

// Calc defaults to None, so a bare {dtDate} in a row means a pair without calculators.
struct TDest {
  uint16_t Type;
  TCalc Calc = TCalc::None;
};

using TDests = std::vector<TDest>;

// Only the two kinds ending in Both set CalcScale. None changes nothing, so it relies on the pair
// arriving with null calculators.
void SetCalculators(TCalc calc, TMatrixPair& pair) {
  switch (calc) {
    case TCalc::None: break;
    case TCalc::Size0Both: pair.CalcLength = pair.CalcScale = TSizeConverters::Size0; break;
    case TCalc::CopySize: pair.CalcLength = TSizeConverters::CopySize; break;
    case TCalc::CopySizeBoth: pair.CalcLength = pair.CalcScale = TSizeConverters::CopySize; break;
    case TCalc::SizeX2: pair.CalcLength = TSizeConverters::SizeX2; break;
    case TCalc::SizeDiv2: pair.CalcLength = TSizeConverters::SizeDiv2; break;
    case TCalc::GuidSize: pair.CalcLength = TSizeConverters::GuidSize; break;
  }
}

// Keeps the order of the parts and drops no duplicates. A destination listed twice in one row
// would become two pairs of one key, which the converter dictionary refuses with an exception.
TDests Join(std::initializer_list<TDests> parts) {
  TDests all;
  for (const TDests& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The thirteen number and Boolean types, in the matrix's usual order.
constexpr uint16_t kNumbers[] = {dtBool,   dtInt8,   dtUInt8,  dtInt16,  dtUInt16,
                                                  dtInt32,  dtUInt32, dtInt64,  dtUInt64, dtSingle,
                                                  dtFloat,  dtCurrency, dtExtended};

// The numbers other than `self`; Int16 lists Int32 before UInt16.
TDests Numbers(uint16_t self = dtUnknown) {
  if (self == dtInt16)
    return {{dtBool}, {dtInt8}, {dtUInt8}, {dtInt32}, {dtUInt16}, {dtUInt32}, {dtInt64},
            {dtUInt64}, {dtSingle}, {dtFloat}, {dtCurrency}, {dtExtended}};
  // dtUnknown is not in kNumbers, so the default argument filters nothing and yields all thirteen
  // types, while a number as `self` yields twelve.
  TDests dests;
  for (uint16_t type : kNumbers)
    if (type != self) dests.push_back({type});
  return dests;
}

TDests Decimals(TCalc calc) { return {{dtBCD, calc}, {dtFMTBCD, calc}}; }
TDests Dates() { return {{dtDate}, {dtTime}, {dtDateTime}, {dtSQLTimeStamp}}; }
TDests Texts(TCalc calc) { return {{dtAStr, calc}, {dtExtAStr, calc}, {dtWStr, calc}, {dtExtWStr, calc}}; }
TDests ByteTypes(TCalc calc) { return {{dtBytes, calc}, {dtVarBytes, calc}, {dtExtVarBytes, calc}}; }

// What numbers, decimals and dates turn into besides each other.
TDests TextsBytesVariant() { return Join({Texts(TCalc::None), ByteTypes(TCalc::None), {{dtVariant}}}); }

// The rows of the matrix: a source type and its destinations.
std::vector<std::pair<uint16_t, TDests>> MatrixRows() {
  std::vector<std::pair<uint16_t, TDests>> rows;
  for (uint16_t number : kNumbers)
    rows.push_back({number, Join({Numbers(number), Decimals(TCalc::Size0Both), TextsBytesVariant()})});
  // Unlike the number rows, these keep the source among its own destinations: dtBCD to dtBCD is a
  // pair too, with calculators for length and scale.
  for (uint16_t decimal : {dtBCD, dtFMTBCD})
    rows.push_back({decimal, Join({Numbers(), Decimals(TCalc::CopySizeBoth), TextsBytesVariant()})});
  rows.push_back({dtDate, Join({{{dtDateTime}, {dtSQLTimeStamp}}, TextsBytesVariant()})});
  rows.push_back({dtTime, Join({{{dtDateTime}, {dtSQLTimeStamp}}, TextsBytesVariant()})});
  rows.push_back({dtDateTime, Join({{{dtDate}, {dtTime}, {dtSQLTimeStamp}}, TextsBytesVariant()})});
  rows.push_back({dtSQLTimeStamp, Join({{{dtDate}, {dtTime}, {dtDateTime}}, TextsBytesVariant()})});
  // The two text rows differ only in the calculator for byte types: a wide character takes two
  // bytes, so a length in characters is not a length in bytes.
  const TDests fromAStr = Join({Numbers(), Decimals(TCalc::Size0Both), Dates(), Texts(TCalc::CopySize),
                                ByteTypes(TCalc::CopySize), {{dtVariant}, {dtGuid, TCalc::GuidSize}}});
  const TDests fromWStr = Join({Numbers(), Decimals(TCalc::Size0Both), Dates(), Texts(TCalc::CopySize),
                                ByteTypes(TCalc::SizeX2), {{dtVariant}, {dtGuid, TCalc::GuidSize}}});
  rows.push_back({dtAStr, fromAStr});
  rows.push_back({dtWStr, fromWStr});
  rows.push_back({dtExtAStr, fromAStr});
  rows.push_back({dtExtWStr, fromWStr});
  rows.push_back({dtMemo, {{dtAStr}, {dtWStr}, {dtExtAStr}, {dtExtWStr}, {dtWideMemo}, {dtBytes}}});
  rows.push_back({dtWideMemo, {{dtAStr}, {dtWStr}, {dtExtAStr}, {dtExtWStr}, {dtMemo}, {dtBytes}}});
  rows.push_back({dtBlob, Join({Numbers(), Decimals(TCalc::None), Dates(), Texts(TCalc::None),
                                {{dtMemo}, {dtWideMemo}}, ByteTypes(TCalc::None), {{dtVariant}}})});
  // The reverse of the text rows: 8-bit text keeps the byte length, wide text goes through
  // SizeDiv2.
  const TDests fromBytes =
      Join({Numbers(), Decimals(TCalc::Size0Both), Dates(),
            {{dtAStr, TCalc::CopySize}, {dtExtAStr, TCalc::CopySize}, {dtWStr, TCalc::SizeDiv2},
             {dtExtWStr, TCalc::SizeDiv2}},
            ByteTypes(TCalc::CopySize), {{dtVariant}, {dtBlob}, {dtGuid, TCalc::GuidSize}}});
  for (uint16_t bytes : {dtBytes, dtVarBytes, dtExtVarBytes}) rows.push_back({bytes, fromBytes});
  rows.push_back({dtVariant, Join({Numbers(), Decimals(TCalc::None), Dates(), Texts(TCalc::None),
                                   ByteTypes(TCalc::None)})});
  rows.push_back({dtGuid, Join({Texts(TCalc::GuidSize), ByteTypes(TCalc::GuidSize)})});
  return rows;
}

// Rests on the numeric order of the type codes: dtAStr to dtExtWStr must stay one unbroken run of
// text types.
bool IsText(uint16_t type) { return type >= dtAStr && type <= dtExtWStr; }

bool SharesHandle(uint16_t source, uint16_t dest) {
  return (source == dtBlob && (dest == dtMemo || dest == dtWideMemo)) ||
         (source == dtMemo && dest == dtWideMemo) || (source == dtWideMemo && dest == dtMemo);
}

}  // namespace

void ConverterPairNames(uint16_t source, uint16_t dest, std::string& getName, std::string& putName) {
  if ((source == dtFloat && dest == dtCurrency) || (source == dtCurrency && dest == dtFloat)) {
    getName = putName = "CopyInt64";
    return;
  }
  if (source == dtCurrency && dest == dtBCD) {
    getName = "CurrencyToBCD";
    putName = "BCDToFloat";
    return;
  }
  if (SharesHandle(source, dest)) {
    getName = putName = "CopyPtr";
    return;
  }
  // Order matters: the special pairs above have returned, so currency can now simply take the
  // Float names. Int32 with Currency reads as Int32ToFloat and writes as FloatToInt32.
  std::string s(DataTypeName(source == dtCurrency ? dtFloat : source));
  const std::string d(DataTypeName(dest == dtCurrency ? dtFloat : dest));
  // Only `s` is swapped, which changes both names: a Blob read as text takes the Memo reader and,
  // on the way back, the Memo writer.
  if (source == dtBlob && IsText(dest)) s = DataTypeName(dtMemo);
  if ((source == dtMemo || source == dtWideMemo) && dest == dtBytes) s = DataTypeName(dtBlob);
  getName = s + "To" + d;
  putName = d + "To" + s;
}

std::vector<TMatrixPair> GeneralConverterMatrix() {
  std::vector<TMatrixPair> pairs;
  for (const auto& [source, dests] : MatrixRows()) {
    for (const TDest& dest : dests) {
      TMatrixPair pair{source, dest.Type, {}, {}, nullptr, nullptr};
      ConverterPairNames(source, dest.Type, pair.GetName, pair.PutName);
      SetCalculators(dest.Calc, pair);
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

}  // namespace tarnell
