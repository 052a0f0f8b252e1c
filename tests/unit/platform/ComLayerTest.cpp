// The COM-like layer: GUID texts, BSTRs, variants, reference counting,
// activation by class and the thread's error object.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ComErrors.h"
#include "platform/ComVariant.h"
#include "platform/OleDb.h"

namespace tarnell::com {
namespace {

// The Base alias names the parent interface. TProbe lists only IProbe2 and ISequentialStream, yet
// the tests also ask it for IProbe and IUnknown, so an interface added here has to name its parent
// in the same way.
struct IProbe : IUnknown {
  using Base = IUnknown;
  static constexpr IID Iid = MakeGuid("{6A1E0C52-92B4-4E0B-9B0C-3F1D2A7E5B10}");
  virtual int Value() = 0;
};

struct IProbe2 : IProbe {
  using Base = IProbe;
  // The two interface IDs and the class ID below differ only in their last byte (10, 11, 12), so a
  // comparison that stopped short of the end would mix them up.
  static constexpr IID Iid = MakeGuid("{6A1E0C52-92B4-4E0B-9B0C-3F1D2A7E5B11}");
};

// Counts the probes that exist, so that a test can end by proving that the last Release destroyed
// its object. It is a plain int: probes are created and destroyed on the test's own thread only.
int gAlive = 0;

// The destructor is private, so a probe can't live on the stack or be deleted directly; it goes
// away through Release alone. A new one starts with a count of 1, owned by whoever called new.
class TProbe : public TComObject<IProbe2, ISequentialStream> {
 public:
  TProbe() { ++gAlive; }
  int Value() override { return 7; }
  HRESULT Read(void*, ULONG, ULONG*) override { return S_OK; }
  HRESULT Write(const void*, ULONG, ULONG*) override { return S_OK; }

 private:
  ~TProbe() override { --gAlive; }
};

// Class factory handed to CoRegisterClass. A request with an outer object is turned down before
// anything is allocated.
HRESULT CreateProbe(IUnknown* outer, const IID& iid, void** object) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* probe = new TProbe();
  const HRESULT hr = probe->QueryInterface(iid, object);
  // Gives up the creator's reference. After a successful QueryInterface the caller's reference
  // remains (1, 2, then 1); after a failed one the count drops to 0 and the probe is destroyed, so
  // no path leaks it.
  probe->Release();
  return hr;
}

constexpr CLSID kProbeClass = MakeGuid("{6A1E0C52-92B4-4E0B-9B0C-3F1D2A7E5B12}");

TEST(ComLayer, GuidTextRoundTrip) {
  // Parsed in lower case and printed in upper case with braces, so the texts of one GUID compare
  // equal whatever case they were written in.
  constexpr GUID g = MakeGuid("{0c7ff16c-38e3-11d0-97ab-00c04fc2ad98}");
  EXPECT_EQ(g.Data1, 0x0C7FF16Cu);
  EXPECT_EQ(g.Data4[7], 0x98);
  EXPECT_EQ(GuidToString(g), u"{0C7FF16C-38E3-11D0-97AB-00C04FC2AD98}");
  EXPECT_EQ(GuidToString(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(ComLayer, StringsAndVariants) {
  // The length is passed explicitly because the text has a zero in the middle; built from the bare
  // pointer, it would end after "a". A BSTR carries its length, so all 3 characters must come
  // back.
  BSTR text = SysAllocString(std::u16string(u"a\0b", 3));
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(BstrText(text), std::u16string(u"a\0b", 3));
  SysFreeString(text);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  VARIANT source = VariantOfText(u"value");
  VARIANT copy;
  // The two helpers take their arguments in opposite order: VariantCopyTo has the source first,
  // VariantCopyFrom the destination.
  ASSERT_EQ(VariantCopyTo(source, copy), S_OK);
  EXPECT_NE(copy.bstrVal, source.bstrVal);
  EXPECT_EQ(BstrText(copy.bstrVal), u"value");
  // Emptying the source comes before the copy is used again, so the second copy below works only
  // if the first has text of its own.
  VariantSetEmpty(source);
  EXPECT_EQ(source.vt, VT_EMPTY);
  VARIANT back = VariantOfInt(3);
  // The target already holds an integer; copying over it must change its type along with its
  // value.
  ASSERT_EQ(VariantCopyFrom(back, copy), S_OK);
  EXPECT_EQ(back.vt, VT_BSTR);
  VariantClear(&copy);
  VariantClear(&back);

  // A variant holding an interface holds a reference.
  auto* probe = new TProbe();
  VARIANT unknown;
  unknown.vt = VT_UNKNOWN;
  // The count goes from 1 to 2 because the returned pointer carries its own reference, which the
  // variant now owns. VariantCopy makes it 3, the two clears bring it back to 1, and the AddRef
  // and Release pair reports 2 and 1.
  unknown.punkVal = ComMarshal::GetIUnknownForObject(static_cast<IProbe2*>(probe));
  EXPECT_EQ(probe->RefCount(), 2u);
  VARIANT second;
  VariantCopy(&second, &unknown);
  EXPECT_EQ(probe->RefCount(), 3u);
  VariantClear(&unknown);
  VariantClear(&second);
  EXPECT_EQ(ComMarshal::AddRef(static_cast<IProbe*>(probe)), 2u);
  EXPECT_EQ(ComMarshal::Release(static_cast<IProbe*>(probe)), 1u);
  probe->Release();
  EXPECT_EQ(gAlive, 0);
}

// Safe arrays: one dimension of scalar elements with their bounds, element
// access inside them only, and a variant that owns its array (copied whole,
// freed on clear; a locked one is not freed under its user).
TEST(ComLayer, SafeArraysInVariants) {
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr) << "no element type of its own size";
  // Lower bound 5 and 3 elements give the indexes 5 to 7: the upper bound is 5 + 3 - 1. A lower
  // bound other than 0 shows that indexes are not taken as plain offsets.
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 5, 3);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(SafeArrayGetDim(array), 1u);
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  LONG lower = 0, upper = 0;
  ASSERT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, 5);
  EXPECT_EQ(upper, 7);
  // Dimensions are numbered from 1, so 2 lies past the only one.
  EXPECT_EQ(SafeArrayGetLBound(array, 2, &lower), DISP_E_BADINDEX);
  for (LONG i = 5; i <= 7; ++i) {
    const int32_t value = i * 100;
    ASSERT_EQ(SafeArrayPutElement(array, &i, &value), S_OK);
  }
  int32_t read = 0;
  // The direct neighbours of the range 5 to 7, where a bound off by one would show.
  for (LONG outside : {4, 8}) {
    EXPECT_EQ(SafeArrayGetElement(array, &outside, &read), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(array, &outside, &read), DISP_E_BADINDEX);
  }
  LONG index = 6;
  ASSERT_EQ(SafeArrayGetElement(array, &index, &read), S_OK);
  EXPECT_EQ(read, 600);

  VARIANT held;
  held.vt = VT_ARRAY | VT_I4;
  // From here the variant owns the array: the successful VariantClear further down frees it, so
  // there is no separate destroy call and the array must not be touched after that.
  held.parray = array;
  VARIANT copy;
  ASSERT_EQ(VariantCopy(&copy, &held), S_OK);
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_I4);
  ASSERT_NE(copy.parray, array);
  const int32_t changed = -1;
  // Overwrites element 6 in the copy and then reads element 6 of the original, which must still be
  // 600.
  ASSERT_EQ(SafeArrayPutElement(copy.parray, &index, &changed), S_OK);
  ASSERT_EQ(SafeArrayGetElement(array, &index, &read), S_OK);
  EXPECT_EQ(read, 600) << "the copy has elements of its own";
  ASSERT_EQ(SafeArrayGetLBound(copy.parray, 1, &lower), S_OK);
  EXPECT_EQ(lower, 5);

  void* data = nullptr;
  // Locks the array and gives its raw storage, which counts from 0: position 2 is index 7, hence
  // 700.
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(static_cast<int32_t*>(data)[2], 700);
  EXPECT_EQ(VariantClear(&held), DISP_E_ARRAYISLOCKED);
  // A refused clear leaves the variant as it was, so it can be cleared again once the lock is
  // gone.
  EXPECT_EQ(held.parray, array);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  // An unlock without a matching lock is an error. This has to be tried before the clear, while
  // the array still exists.
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  EXPECT_EQ(VariantClear(&held), S_OK);
  EXPECT_EQ(held.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&copy), S_OK);

  // The maker of 16-bit lists; an empty one has its upper bound below its lower.
  VARIANT list = VariantOfUInt16Array({1, 3});
  ASSERT_EQ(list.vt, VT_ARRAY | VT_UI2);
  uint16_t second = 0;
  // These lists start at index 0, so 1 is the second element.
  index = 1;
  ASSERT_EQ(SafeArrayGetElement(list.parray, &index, &second), S_OK);
  EXPECT_EQ(second, 3);
  VariantClear(&list);
  VARIANT none = VariantOfUInt16Array({});
  ASSERT_EQ(SafeArrayGetUBound(none.parray, 1, &upper), S_OK);
  // With no elements the upper bound is 0 + 0 - 1, which leaves even index 0 outside.
  EXPECT_EQ(upper, -1);
  index = 0;
  EXPECT_EQ(SafeArrayGetElement(none.parray, &index, &second), DISP_E_BADINDEX);
  VariantClear(&none);
}

TEST(ComLayer, QueryInterfaceAnswersEveryInterfaceAndItsBases) {
  // Activation finds the factory by class ID, so registration comes first. It is revoked within
  // the test, and the same request then reports an unknown class.
  ASSERT_TRUE(CoRegisterClass(kProbeClass, CreateProbe));
  ComPtr<IProbe2> probe;
  ASSERT_EQ(CoCreateInstance(kProbeClass, nullptr, CLSCTX_INPROC_SERVER, IProbe2::Iid, probe.PutVoid()), S_OK);
  EXPECT_EQ(probe.As<IProbe>()->Value(), 7);
  EXPECT_TRUE(probe.As<ISequentialStream>());
  EXPECT_TRUE(probe.As<IUnknown>());
  EXPECT_FALSE(probe.As<IErrorInfo>());
  // Starts as a non-null value so that the check for null proves that a failed QueryInterface
  // clears the result.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(probe->QueryInterface(IErrorInfo::Iid, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(CoCreateInstance(kProbeClass, probe.Get(), CLSCTX_INPROC_SERVER, IUnknown::Iid, aggregated.PutVoid()),
            CLASS_E_NOAGGREGATION);
  // Revoking only stops new activations; the probe made earlier lives on until its last pointer is
  // reset.
  CoRevokeClass(kProbeClass);
  EXPECT_EQ(CoCreateInstance(kProbeClass, nullptr, CLSCTX_INPROC_SERVER, IUnknown::Iid, aggregated.PutVoid()),
            REGDB_E_CLASSNOTREG);
  probe.Reset();
  EXPECT_EQ(gAlive, 0);
}

// Four threads take and drop 2 references 10,000 times each, 80,000 pairs in all. A lost update
// would leave the count off 1 or destroy the probe early. The test's own reference keeps it alive
// meanwhile.
TEST(ComLayer, ReferenceCountsBalanceAcrossThreads) {
  auto* probe = new TProbe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([probe] {
      for (int i = 0; i < 10000; ++i) {
        ComPtr<IProbe> copy(static_cast<IProbe*>(probe));
        ComPtr<IProbe> other = copy;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(probe->RefCount(), 1u);
  probe->Release();
  EXPECT_EQ(gAlive, 0);
}

TEST(ComLayer, ErrorObjectIsPerThreadAndTakenOnce) {
  auto* errors = new TErrorRecordsObject(u"described");
  ERRORINFO info;
  info.hrError = E_FAIL;
  auto* custom = new TSQLServerErrorObject(u"message", u"server", u"proc", 547, 1, 16, 9);
  errors->AddErrorRecord(&info, 0, nullptr, custom, 0);
  // The record keeps its own reference to the custom object, so the local one can go. The same
  // holds for the records object once SetErrorInfo has it.
  custom->Release();
  SetErrorInfo(0, errors);
  errors->Release();

  // The error was set on the test's thread, so a new thread finds none and gets S_FALSE.
  std::thread([] {
    IErrorInfo* none = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
  }).join();

  ComPtr<IErrorInfo> taken;
  // Reading the error also takes it away from the thread, which is why the last call of this test
  // gets S_FALSE.
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  BSTR description = nullptr;
  taken->GetDescription(&description);
  EXPECT_EQ(BstrText(description), u"described");
  SysFreeString(description);
  ComPtr<IErrorRecords> records = taken.As<IErrorRecords>();
  ULONG count = 0;
  records->GetRecordCount(&count);
  ASSERT_EQ(count, 1u);
  ComPtr<IUnknown> object;
  ASSERT_EQ(records->GetCustomErrorObject(0, ISQLServerErrorInfo::Iid, object.Put()), S_OK);
  SSERRORINFO* sql = nullptr;
  OLECHAR* strings = nullptr;
  // Hands back two blocks that the caller frees separately. The texts are reached through pointers
  // in the first, so they are compared before either is freed.
  ASSERT_EQ(static_cast<ISQLServerErrorInfo*>(object.Get())->GetErrorInfo(&sql, &strings), S_OK);
  EXPECT_EQ(std::u16string(sql->pwszMessage), u"message");
  EXPECT_EQ(std::u16string(sql->pwszProcedure), u"proc");
  EXPECT_EQ(sql->lNative, 547);
  EXPECT_EQ(sql->wLineNumber, 9);
  CoTaskMemFree(sql);
  CoTaskMemFree(strings);
  // Records are numbered from 0, so with one record index 1 is out of range.
  EXPECT_EQ(records->GetCustomErrorObject(1, ISQLServerErrorInfo::Iid, object.Put()), E_INVALIDARG);
  IErrorInfo* again = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
}

}  // namespace
}  // namespace tarnell::com
