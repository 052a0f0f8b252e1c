/*
 * Exercises the base transaction class both directly and through a small subclass whose start does
 * nothing but set the active flag. The base class refuses start, commit and rollback, so the tests
 * that need an active transaction go through the subclass. The cases follow the connection list,
 * property access by numeric code, the kinds of error raised by unsupported operations, the active
 * and inactive checks, and the copying of state with AssignConnect.
 */
#include <gtest/gtest.h>

#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "unit/core/PropTestSupport.h"

using namespace tarnell;
using tarnell::test::ExpectRootAssertion;

namespace {

// A transaction whose server state is only a flag.
class TFlagTransaction : public TKdTransaction {
 public:
  void StartTransaction() override {
    // The check comes before the flag is set, so a second start throws and the transaction stays
    // active.
    CheckInactive();
    FActive = true;
  }
};

}  // namespace

TEST(TKdTransaction, ConnectionList) {
  TKdTransaction t;
  // These addresses are invented and must not be dereferenced. The list may only store and compare
  // them, even on destruction, when b is still in it.
  auto* a = reinterpret_cast<TKdConnection*>(0x10);
  auto* b = reinterpret_cast<TKdConnection*>(0x20);
  EXPECT_TRUE(t.AddConnection(a));
  EXPECT_TRUE(t.AddConnection(b));
  EXPECT_FALSE(t.AddConnection(a));
  EXPECT_EQ(t.Connections(), (TKdConnections{a, b}));
  EXPECT_TRUE(t.RemoveConnection(a));
  EXPECT_FALSE(t.RemoveConnection(a));
  EXPECT_EQ(t.Connections(), (TKdConnections{b}));
}

TEST(TKdTransaction, PropertyCodes) {
  TKdTransaction t;
  Variant v;
  EXPECT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_TRUE(t.SetProp(propIsolationLevel, int32_t{3}));
  EXPECT_TRUE(t.GetProp(propIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), 3);
  EXPECT_EQ(t.IsolationLevel(), TKdIsolationLevel::ilIsolated);
  EXPECT_TRUE(t.SetProp(propTransactionReadOnly, true));
  EXPECT_TRUE(t.GetProp(propTransactionReadOnly, v));
  EXPECT_TRUE(v.AsBoolean());

  // An ordinal outside the enumeration is the caller's bad value, not an assertion.
  EXPECT_THROW(t.SetProp(propIsolationLevel, int32_t{6}), EConvertError);
  // Neither an out-of-range ordinal nor unreadable text may change the level, so it must still be
  // the one set from ordinal 3.
  EXPECT_THROW(t.SetProp(propIsolationLevel, Variant(u"x")), EConvertError);
  EXPECT_EQ(t.IsolationLevel(), TKdIsolationLevel::ilIsolated);

  for (const int code : {propDatabase, propAutoCommit, 1}) {
    ExpectRootAssertion([&] { t.SetProp(code, int32_t{1}); }, code);
    ExpectRootAssertion([&] { t.GetProp(code, v); }, code);
  }
}

TEST(TKdTransaction, BaseOperations) {
  TKdTransaction t;
  for (auto op : {&TKdTransaction::StartTransaction, &TKdTransaction::Commit, &TKdTransaction::Rollback}) {
    try {
      (t.*op)();
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
      // rfind with position 0 matches only at the start, so the message may go on after this
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Must be overrided", 0), 0u) << e.what();
    }
  }
  // Savepoint calls must fail with an ordinary error. The assertion type is caught first, so that
  // the general handler cannot accept it by mistake.
  for (auto op : {&TKdTransaction::Savepoint, &TKdTransaction::ReleaseSavepoint,
                  &TKdTransaction::RollbackToSavepoint}) {
    try {
      (t.*op)(u"sp1");
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed&) {
      ADD_FAILURE() << "an assertion";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Operation is not supported by the database");
    }
  }
  EXPECT_THROW(t.CommitRetaining(), Exception);
  EXPECT_THROW(t.RollbackRetaining(), Exception);
  EXPECT_EQ(t.GetMultiTransactionID(), 0);
  EXPECT_FALSE(t.CanRestoreAfterFailover());
}

TEST(TKdTransaction, ActiveChecksAndReset) {
  TFlagTransaction t;
  try {
    t.CheckActive();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't perform operation on inactive transaction");
  }
  t.StartTransaction();
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_TRUE(t.DetectInTransaction(false));
  try {
    t.StartTransaction();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't perform operation on active transaction");
  }
  t.Reset();
  EXPECT_FALSE(t.GetInTransaction());
}

TEST(TKdTransaction, AssignConnect) {
  TFlagTransaction active;
  active.StartTransaction();
  TFlagTransaction inactive;

  TFlagTransaction t;
  t.AssignConnect(&inactive);
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_TRUE(t.NativeTransaction());

  // Taking over an active source also clears the native flag, which was still true after the
  // inactive source above.
  t.AssignConnect(&active);
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_FALSE(t.NativeTransaction());

  // An inactive source makes it inactive and leaves the native flag as it was.
  t.AssignConnect(&inactive);
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_FALSE(t.NativeTransaction());
}
