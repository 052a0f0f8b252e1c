// A small COM-like layer of our own, standing in for the Windows component
// runtime that the OLE DB family talks to: result codes, GUIDs, UTF-16
// BSTRs, VARIANTs, the task allocator, IUnknown with atomic reference
// counts, a smart reference, and activation by class identifier from a
// process-wide class table (what the system registry holds on Windows).
// Only what the family and its test provider use is here.
//
// Interfaces are abstract classes whose methods keep COM's order; each names
// its identifier (`Iid`) and the interface it extends (`Base`), which is all
// QueryInterface needs. Nothing here is binary-compatible with Windows COM,
// nor needs to be: every object on both sides is built from these headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "core/KdFunctions.h"

namespace tarnell::com {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using LCID = uint32_t;
using OLECHAR = char16_t;
// A length-prefixed UTF-16 text from SysAllocString; null is the empty text.
using BSTR = OLECHAR*;

constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
inline constexpr GUID GUID_NULL{};

namespace detail {
constexpr uint32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  throw "not a hexadecimal digit";  // only reached in a constant expression: a compile error
}
constexpr uint32_t HexValue(const char* text, int digits) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) value = value << 4 | HexDigit(text[i]);
  return value;
}
}  // namespace detail

// A GUID from its registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", at compile time.
consteval GUID MakeGuid(const char (&text)[39]) {
  GUID g;
  g.Data1 = detail::HexValue(text + 1, 8);
  g.Data2 = static_cast<uint16_t>(detail::HexValue(text + 10, 4));
  g.Data3 = static_cast<uint16_t>(detail::HexValue(text + 15, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::HexValue(text + 20, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::HexValue(text + 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexValue(text + 25 + 2 * i, 2));
  return g;
}

// The same identifier as the core's GUID value, and back.
TGuid GuidToCore(const GUID& guid);
GUID GuidFromCore(const TGuid& guid);
// The registry form, upper case, in braces.
std::u16string GuidToString(const GUID& guid);

// ---- BSTR -------------------------------------------------------------------
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
inline BSTR SysAllocString(const std::u16string& text) {
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);
// The text of a BSTR (empty for null).
std::u16string BstrText(BSTR text);

// ---- Task allocator -----------------------------------------------------------
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* block);
// A zero-terminated copy of `text` in task memory, as providers return texts.
OLECHAR* CoTaskMemString(const std::u16string& text);

// ---- IUnknown -----------------------------------------------------------------
struct IUnknown {
  static constexpr IID Iid = MakeGuid("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};

// True when interface I (or one it extends) is `iid`.
template <class I>
constexpr bool Implements(const IID& iid) {
  if (iid == I::Iid) return true;
  if constexpr (std::is_same_v<I, IUnknown>)
    return false;
  else
    return Implements<typename I::Base>(iid);
}

// The task allocator's interface, as CoGetMalloc hands it out.
struct IMalloc : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{00000002-0000-0000-C000-000000000046}");
  virtual void* Alloc(size_t size) = 0;
  virtual void* Realloc(void* block, size_t size) = 0;
  virtual void Free(void* block) = 0;
};
// The process's task allocator (one object; the reference is counted).
HRESULT CoGetMalloc(DWORD context, IMalloc** malloc);

// The reference-counted implementation of one or more interfaces: the object
// is born with one reference, which its creator owns, and deletes itself at
// the last Release. QueryInterface answers every listed interface and each
// one it extends; a subclass may widen or narrow that by overriding it.
template <class... Interfaces>
class TComObject : public Interfaces... {
 public:
  TComObject() = default;
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = Find<Interfaces...>(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  ULONG RefCount() const noexcept { return FRefCount.load(std::memory_order_relaxed); }

 protected:
  virtual ~TComObject() = default;

  template <class First, class... Rest>
  void* Find(const IID& iid) {
    if (iid == IUnknown::Iid || Implements<First>(iid)) return static_cast<First*>(this);
    if constexpr (sizeof...(Rest) > 0)
      return FindRest<Rest...>(iid);
    else
      return nullptr;
  }

 private:
  template <class First, class... Rest>
  void* FindRest(const IID& iid) {
    if (Implements<First>(iid)) return static_cast<First*>(this);
    if constexpr (sizeof...(Rest) > 0)
      return FindRest<Rest...>(iid);
    else
      return nullptr;
  }

  std::atomic<ULONG> FRefCount{1};
};

// One counted reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.FPtr) {}
  ComPtr(ComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(FPtr, other.FPtr);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference the caller owns (a new object, an out parameter).
  static ComPtr Attach(T* p) {
    ComPtr result;
    result.FPtr = p;
    return result;
  }
  T* Detach() noexcept { return std::exchange(FPtr, nullptr); }
  void Reset() noexcept {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  // Releases the current reference and gives the slot for an out parameter.
  T** Put() noexcept {
    Reset();
    return &FPtr;
  }
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }
  T* Get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

  // QueryInterface for U; an empty result on failure.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> result;
    if (FPtr) FPtr->QueryInterface(U::Iid, result.PutVoid());
    return result;
  }

 private:
  T* FPtr = nullptr;
};

// The marshalling helpers of COM references: the object's IUnknown with one
// reference added, and its reference counting (each answers the new count).
struct ComMarshal {
  static IUnknown* GetIUnknownForObject(IUnknown* object);
  static ULONG AddRef(IUnknown* unknown) { return unknown->AddRef(); }
  static ULONG Release(IUnknown* unknown) { return unknown->Release(); }
};

// ---- Activation -------------------------------------------------------------
inline constexpr DWORD CLSCTX_INPROC_SERVER = 1;
// Makes a new object of a registered class: an owned reference to `iid` of
// it, or a failure (aggregation through `outer` may be refused).
using TComClassFactory = HRESULT (*)(IUnknown* outer, const IID& iid, void** object);

// Registers (or replaces) the class `clsid`; false when the table is full.
bool CoRegisterClass(const CLSID& clsid, TComClassFactory factory);
void CoRevokeClass(const CLSID& clsid);
// REGDB_E_CLASSNOTREG for a class not in the table; otherwise the factory's result.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid, void** object);

}  // namespace tarnell::com
