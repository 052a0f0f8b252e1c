// The COM VARIANT of the COM-like layer: a type tag and a value, owning the
// BSTR or interface reference it holds. Property values, schema restrictions
// and error parameters travel in it.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace tarnell::com {

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t wReserved1 = 0, wReserved2 = 0, wReserved3 = 0;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t llVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    int64_t cyVal;  // currency: the value times 10000
    double date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
  };
  VARIANT() : llVal(0) {}
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR, its interface reference) and leaves it empty.
HRESULT VariantClear(VARIANT* v);
// `dest` is cleared, then receives a deep copy of `source` (a new BSTR, a new reference).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);

// The core's variant helpers in COM form: the empty variant as interfaces
// expect it (whatever it held is freed), and deep copies either way.
inline void VariantSetEmpty(VARIANT& v) { VariantClear(&v); }
inline HRESULT VariantCopyTo(const VARIANT& source, VARIANT& dest) { return VariantCopy(&dest, &source); }
inline HRESULT VariantCopyFrom(VARIANT& dest, const VARIANT& source) { return VariantCopy(&dest, &source); }

// Makers of owned variants, for the common kinds.
VARIANT VariantOfInt(int32_t value);
VARIANT VariantOfBool(bool value);
VARIANT VariantOfText(const std::u16string& text);

}  // namespace tarnell::com
