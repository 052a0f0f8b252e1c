// No transaction coordinator on Linux: the binding refuses clearly, every time.
#include <gtest/gtest.h>

#include "core/KdExceptions.h"
#include "core/MTSCall.h"

using namespace tarnell;

TEST(MTSCall, RefusesWithoutACoordinator) {
  // The second pass checks that a failed Load leaves nothing behind: the same error comes again
  // and Loaded stays false.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      MTSCall::Load();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "MS DTC transactions not supported");
    }
    EXPECT_FALSE(MTSCall::Loaded());
  }
  try {
    MTSCall::DtcGetTransactionManagerEx();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Function is not linked");
  }
  // Unload must be accepted even though no Load has succeeded.
  MTSCall::Unload();
  EXPECT_FALSE(MTSCall::Loaded());
}
