// The general matrix of converter pairs that every converter manager starts
// with, in registration order, and the rule that names a pair's converters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/DataTypes.h"

namespace tarnell {

struct TMatrixPair {
  uint16_t Source;
  uint16_t Dest;
  std::string GetName;  // reads a Source value as Dest
  std::string PutName;  // writes a Dest value back as Source
  TCalcSizeFunc CalcLength;
  TCalcSizeFunc CalcScale;
};

// The converter names of the pair (source, dest): "<S>To<D>" to read and
// "<D>To<S>" to write, where S and D are the types' names, except that
// currency goes through the Float converters (and Float <-> Currency is
// CopyInt64; Currency -> BCD reads with CurrencyToBCD), a blob read as text
// uses the Memo converters, handles shared between Blob, Memo and WideMemo
// are CopyPtr, and Memo and WideMemo to Bytes use the Blob converters.
void ConverterPairNames(uint16_t source, uint16_t dest, std::string& getName, std::string& putName);

// The 647 pairs, grouped by source type.
std::vector<TMatrixPair> GeneralConverterMatrix();

}  // namespace tarnell
