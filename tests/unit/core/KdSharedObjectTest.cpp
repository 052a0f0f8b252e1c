/*
 * Checks that a shared object starts with one reference, its creator's, and is destroyed when the
 * last one is given back. Counted keeps its number of living instances in the test's own integer,
 * which stays readable after the object is gone. References are taken by hand, through Ref
 * handles, from several threads and by a Variant.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/KdSharedObject.h"
#include "core/KdVariant.h"

using namespace tarnell;

namespace {

struct Counted : TSharedObject {
  explicit Counted(int* live) : Live(live) { ++*Live; }
  ~Counted() override { --*Live; }
  int* Live;
};

}  // namespace

TEST(TSharedObject, LastReleaseDestroys) {
  int live = 0;
  auto* object = new Counted(&live);
  EXPECT_EQ(object->RefCount(), 1);
  object->AddRef();
  // Gives back one reference, like Release; the object survives because AddRef had raised the
  // count to 2.
  object->Free();
  EXPECT_EQ(live, 1);
  EXPECT_EQ(object->RefCount(), 1);
  object->Release();
  EXPECT_EQ(live, 0);
}

TEST(TSharedObject, RefHandlesCountReferences) {
  int live = 0;
  {
    Ref<Counted> a = MakeShared<Counted>(&live);
    EXPECT_EQ(a->RefCount(), 1);
    Ref<Counted> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    Ref<TSharedObject> base = b;  // upcast shares
    EXPECT_EQ(a->RefCount(), 3);
    Ref<Counted> moved = std::move(b);
    EXPECT_FALSE(b);
    // A move passes the reference on: a, base and moved hold the three.
    EXPECT_EQ(a->RefCount(), 3);
    moved.Reset();
    EXPECT_EQ(a->RefCount(), 2);
  }
  EXPECT_EQ(live, 0);
}

TEST(TSharedObject, CountsStayExactUnderThreads) {
  int live = 0;
  Ref<Counted> shared = MakeShared<Counted>(&live);
  Counted& object = *shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&shared, &object] {
      // Both ways of counting run at once; a single lost update would leave a final count other
      // than 1.
      for (int i = 0; i < 20000; ++i) {
        Ref<Counted> copy = shared;
        object.AddRef();
        object.Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->RefCount(), 1);
  shared.Reset();
  EXPECT_EQ(live, 0);
}

TEST(TSharedObject, VariantHoldsAReference) {
  int live = 0;
  auto* object = new Counted(&live);
  Variant v;
  object->ToVariant(v);
  EXPECT_EQ(v.Type(), varByRef);
  EXPECT_EQ(object->RefCount(), 2);
  EXPECT_EQ(TSharedObject::FromVariant(v), object);
  EXPECT_EQ(object->GCHandle(), static_cast<void*>(object));
  object->Release();  // the creator's reference; the variant keeps it alive
  EXPECT_EQ(live, 1);
  v = Variant();
  EXPECT_EQ(live, 0);
}

TEST(TSharedObject, FromVariantOfOtherKinds) {
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  // Null and empty variants yield a null pointer, but a value of another kind is refused.
  EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t{5})), EAssertionFailed);
}
