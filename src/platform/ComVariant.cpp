/*
 * Implements variants that own their contents and the one-dimensional arrays they can hold. An
 * array is a single heap block, header first, and its elements are plain scalars, so copying is a
 * memcpy and destroying is one free. VariantClear and VariantCopy choose by type tag how to
 * release or duplicate the contents, going through the array functions for VT_ARRAY. VARIANT has
 * no destructor, so whoever receives one from the makers must clear it.
 */
#include "platform/ComVariant.h"

#include <cstdlib>
#include <cstring>

namespace tarnell::com {

namespace {

// The byte size of an element type the arrays carry; 0 for any other.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    default: return 0;
  }
}

// The element `indices` point at, or null outside the bounds.
uint8_t* ElementAt(const SAFEARRAY* array, const LONG* indices) {
  if (array == nullptr || indices == nullptr) return nullptr;
  const SAFEARRAYBOUND& bound = array->rgsabound[0];
  // Widened to 64 bits because the difference of two 32-bit numbers may not fit in 32. With lower
  // bound 5, three elements and 4-byte size, index 7 gives byte offset 8, while index 8 gives
  // element offset 3 and is rejected.
  const int64_t offset = int64_t(indices[0]) - bound.lLbound;
  if (offset < 0 || offset >= int64_t(bound.cElements)) return nullptr;
  return static_cast<uint8_t*>(array->pvData) + size_t(offset) * array->cbElements;
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  const ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  // The elements follow the header, aligned for the largest element (a
  // 32-bit count of at most 8-byte elements cannot overflow the sum).
  const size_t header = (sizeof(SAFEARRAY) + 7) & ~size_t(7);
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, header + size_t(count) * size));
  if (array == nullptr) return nullptr;
  array->cDims = 1;
  array->vt = vt;
  array->cbElements = size;
  array->pvData = reinterpret_cast<uint8_t*>(array) + header;
  array->rgsabound[0] = SAFEARRAYBOUND{count, lowerBound};
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  // A lock means someone still holds the pointer from SafeArrayAccessData, which the free would
  // leave dangling.
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy) {
  if (copy == nullptr) return E_POINTER;
  *copy = nullptr;
  if (array == nullptr) return S_OK;
  const SAFEARRAYBOUND& bound = array->rgsabound[0];
  // The copy starts with no locks, whatever the source's count, so it can be destroyed on its own.
  SAFEARRAY* made = SafeArrayCreateVector(array->vt, bound.lLbound, bound.cElements);
  if (made == nullptr) return E_OUTOFMEMORY;
  if (bound.cElements > 0) std::memcpy(made->pvData, array->pvData, size_t(bound.cElements) * array->cbElements);
  *copy = made;
  return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

// Lower bound 5 with three elements gives 7; lower bound 0 with none gives -1.
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  // An empty array's upper bound lies below its lower one.
  *bound = static_cast<LONG>(int64_t(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetElement(const SAFEARRAY* array, const LONG* indices, void* value) {
  if (value == nullptr) return E_INVALIDARG;
  const uint8_t* at = ElementAt(array, indices);
  // ElementAt returns null for both kinds of failure, so the pointers are tested again to tell a
  // missing argument from an index out of range.
  if (at == nullptr) return array && indices ? DISP_E_BADINDEX : E_INVALIDARG;
  // The caller's buffer must hold cbElements bytes; no type is checked here.
  std::memcpy(value, at, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) {
  if (value == nullptr) return E_INVALIDARG;
  uint8_t* at = ElementAt(array, indices);
  if (at == nullptr) return array && indices ? DISP_E_BADINDEX : E_INVALIDARG;
  std::memcpy(at, value, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // Locks are counted, so each access needs its own SafeArrayUnaccessData before the array can be
  // destroyed.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

// Overwrites without freeing, so it suits a variant that owns nothing; use VariantClear for one
// that does.
void VariantInit(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_POINTER;
  // The array flag is tested first because it is combined with the element type: VT_ARRAY | VT_UI2
  // is 0x2012 and equals no scalar tag.
  if (v->vt & VT_ARRAY) {
    // Returning before VariantInit keeps the tag and pointer of a locked array, so the variant can
    // be cleared again later.
    if (const HRESULT hr = SafeArrayDestroy(v->parray); Failed(hr)) return hr;
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN && v->punkVal != nullptr) {
    v->punkVal->Release();
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
  if (dest == nullptr || source == nullptr) return E_POINTER;
  // Copying onto itself must stop here, or the clear below would destroy the source.
  if (dest == source) return S_OK;
  if (const HRESULT hr = VariantClear(dest); Failed(hr)) return hr;
  *dest = *source;
  if (source->vt & VT_ARRAY) {
    if (const HRESULT hr = SafeArrayCopy(source->parray, &dest->parray); Failed(hr)) {
      // The failed copy left a null pointer under an array tag; resetting the tag makes the
      // destination a proper empty variant.
      VariantInit(dest);
      return hr;
    }
  } else if (source->vt == VT_BSTR) {
    // Copying by stored length rather than up to a zero keeps zeros inside the text.
    dest->bstrVal = source->bstrVal ? SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal)) : nullptr;
    if (source->bstrVal && !dest->bstrVal) {
      VariantInit(dest);
      return E_OUTOFMEMORY;
    }
  } else if (source->vt == VT_UNKNOWN && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  return S_OK;
}

VARIANT VariantOfInt(int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT VariantOfBool(bool value) {
  VARIANT v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT VariantOfText(const std::u16string& text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

VARIANT VariantOfUInt16Array(const std::vector<uint16_t>& values) {
  VARIANT v;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI2, 0, static_cast<ULONG>(values.size()));
  // The tag is set only once the array exists, so a failed allocation returns VT_EMPTY instead of
  // an array tag with a null pointer.
  if (array == nullptr) return v;
  if (!values.empty()) std::memcpy(array->pvData, values.data(), values.size() * sizeof(uint16_t));
  v.vt = VT_ARRAY | VT_UI2;
  v.parray = array;
  return v;
}

}  // namespace tarnell::com
