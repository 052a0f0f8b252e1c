/*
 * Supplies the COM basics the program needs on this platform: BSTR strings, task memory, the
 * IMalloc object and a table of class factories. Strings and task memory both come from malloc,
 * but a BSTR pointer lies past its length prefix, so each kind must be freed by its own function.
 * Classes are registered first and then created by CLSID; the table is shared by all threads and
 * guarded by gClassLock.
 */
#include "platform/ComBase.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <mutex>

#include "core/KdFork.h"

namespace tarnell::com {

namespace {

// The BSTR's length in bytes sits in the four bytes before its first character.
constexpr size_t kBstrPrefix = sizeof(uint32_t);

// An IMalloc face on the task memory functions, so a block from either side can be freed by the
// other.
class TTaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = Implements<IMalloc>(iid) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  // The allocator lives as long as the process: counting changes nothing.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void* Alloc(size_t size) override { return CoTaskMemAlloc(size); }
  // realloc with size 0 may free the block and return null, which a caller would take for a
  // failure; asking for one byte keeps a live block.
  void* Realloc(void* block, size_t size) override { return std::realloc(block, size == 0 ? 1 : size); }
  void Free(void* block) override { CoTaskMemFree(block); }
};

// The class table: a fixed array, so it needs no start-up and no clean-up.
struct TClassEntry {
  CLSID Clsid;
  TComClassFactory Factory;
};
constexpr size_t kMaxClasses = 32;
std::mutex gClassLock;
TClassEntry gClasses[kMaxClasses];
size_t gClassCount = 0;

// The caller must hold gClassLock and use the result only while holding it, since CoRevokeClass
// moves entries within the array.
TClassEntry* FindClass(const CLSID& clsid) {
  for (size_t i = 0; i < gClassCount; ++i)
    if (gClasses[i].Clsid == clsid) return &gClasses[i];
  return nullptr;
}

}  // namespace

TGuid GuidToCore(const GUID& guid) {
  TGuid result;
  result.D1 = guid.Data1;
  result.D2 = guid.Data2;
  result.D3 = guid.Data3;
  std::copy(std::begin(guid.Data4), std::end(guid.Data4), result.D4);
  return result;
}

GUID GuidFromCore(const TGuid& guid) {
  GUID result;
  result.Data1 = guid.D1;
  result.Data2 = guid.D2;
  result.Data3 = guid.D3;
  std::copy(std::begin(guid.D4), std::end(guid.D4), result.Data4);
  return result;
}

std::u16string GuidToString(const GUID& guid) { return GuidToText(GuidToCore(guid)); }

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  // Three characters take 4 + 6 + 2 = 12 bytes: prefix, text and closing zero. The prefix then
  // holds 6, as the zero is not counted.
  auto* block = static_cast<uint8_t*>(std::malloc(kBstrPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto byteLength = static_cast<uint32_t>(bytes);
  std::memcpy(block, &byteLength, kBstrPrefix);
  auto* chars = reinterpret_cast<OLECHAR*>(block + kBstrPrefix);
  // A null text with a length gives a zero-filled string of that length for the caller to fill in.
  if (text != nullptr && length > 0) std::memcpy(chars, text, bytes);
  else if (length > 0) std::memset(chars, 0, bytes);
  chars[length] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<OLECHAR>::length(text)));
}

void SysFreeString(BSTR text) {
  // The allocation starts at the prefix, so the pointer is moved back before it is freed.
  if (text != nullptr) std::free(reinterpret_cast<uint8_t*>(text) - kBstrPrefix);
}

uint32_t SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  // The length comes from the prefix, so zeros inside the text are counted too; a prefix of 6
  // gives 3 characters.
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - kBstrPrefix, kBstrPrefix);
  return bytes / sizeof(OLECHAR);
}

std::u16string BstrText(BSTR text) { return text == nullptr ? std::u16string() : std::u16string(text, SysStringLen(text)); }

// malloc(0) may return null, so one byte is requested and null is left to mean out of memory.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(void* block) { std::free(block); }

OLECHAR* CoTaskMemString(const std::u16string& text) {
  // The extra character is for the closing zero. The caller owns the copy and frees it with
  // CoTaskMemFree.
  auto* copy = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
  copy[text.size()] = 0;
  return copy;
}

HRESULT CoGetMalloc(DWORD, IMalloc** malloc) {
  if (malloc == nullptr) return E_POINTER;
  static TTaskAllocator allocator;  // trivially destructible: no clean-up at exit
  *malloc = &allocator;
  return S_OK;
}

IUnknown* ComMarshal::GetIUnknownForObject(IUnknown* object) {
  IUnknown* unknown = nullptr;
  // By COM's identity rule, asking for IUnknown gives the same pointer whichever interface of the
  // object was passed in, so results can be compared. The reference gained belongs to the caller.
  if (object == nullptr || Failed(object->QueryInterface(IUnknown::Iid, reinterpret_cast<void**>(&unknown))))
    return nullptr;
  return unknown;
}

bool CoRegisterClass(const CLSID& clsid, TComClassFactory factory) {
  // Looked up by any thread once a class is registered.
  KdAtForkRenewLock(TKdForkOrder::foClasses, []() noexcept { return &gClassLock; });
  std::lock_guard lock(gClassLock);
  if (TClassEntry* entry = FindClass(clsid)) {
    // Registering a class again replaces its factory and takes no new slot, so this works even
    // when the table is full.
    entry->Factory = factory;
    return true;
  }
  if (gClassCount == kMaxClasses) return false;
  gClasses[gClassCount++] = {clsid, factory};
  return true;
}

void CoRevokeClass(const CLSID& clsid) {
  std::lock_guard lock(gClassLock);
  // The last entry fills the gap: revoking A from A, B, C leaves C, B. Order carries no meaning,
  // and an unknown class changes nothing.
  if (TClassEntry* entry = FindClass(clsid)) *entry = gClasses[--gClassCount];
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  TComClassFactory factory = nullptr;
  {
    std::lock_guard lock(gClassLock);
    // The factory is copied under the lock but called after its release, so it can itself create
    // or register classes without deadlocking on the non-recursive mutex.
    if (TClassEntry* entry = FindClass(clsid)) factory = entry->Factory;
  }
  if (factory == nullptr) return REGDB_E_CLASSNOTREG;
  return factory(outer, iid, object);
}

}  // namespace tarnell::com
