// The COM VARIANT of the COM-like layer: a type tag and a value, owning the
// BSTR, interface reference or array it holds. Property values, schema
// restrictions and error parameters travel in it.
#pragma once

#include <cstdint>
#include <vector>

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
  // Ored into a scalar type: the variant holds a safe array of that type.
  VT_ARRAY = 0x2000,
};

using LONG = int32_t;
using UINT = uint32_t;

inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000D);

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// A safe array of this layer: one dimension of fixed-size scalar elements
// (the integer, real, currency, date, Boolean and error types), which is
// what property values need. Made, copied and destroyed only by the
// functions below; the elements follow the header in one allocation.
struct SAFEARRAY {
  uint16_t cDims;
  VARTYPE vt;  // the element type
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// A one-dimensional array of `count` zeroed elements of `vt` indexed from
// `lowerBound`; null for another element type or when memory runs out.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// Frees the array (null is fine); DISP_E_ARRAYISLOCKED while its data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// `*copy` := a new array of the same type, bounds and elements.
HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy);
UINT SafeArrayGetDim(const SAFEARRAY* array);
HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt);
// The bounds of dimension `dim` (1-based); DISP_E_BADINDEX for another dimension.
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, UINT dim, LONG* bound);
// One element (one index per dimension) copied out of or into the array;
// DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayGetElement(const SAFEARRAY* array, const LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value);
// The elements in place, locked against destruction until unaccessed.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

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
    SAFEARRAY* parray;  // with VT_ARRAY
  };
  VARIANT() : llVal(0) {}
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR, interface reference or array) and
// leaves it empty; a locked array stays, with DISP_E_ARRAYISLOCKED.
HRESULT VariantClear(VARIANT* v);
// `dest` is cleared, then receives a deep copy of `source` (a new BSTR, a new
// reference, a new array).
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
// An array of unsigned 16-bit numbers (VT_ARRAY | VT_UI2) indexed from 0;
// empty when memory runs out.
VARIANT VariantOfUInt16Array(const std::vector<uint16_t>& values);

}  // namespace tarnell::com
