/*
 * Checks that an unknown property code raises an assertion whose text starts with that code in
 * decimal, followed by a space, and names the source file.
 */
#include <gtest/gtest.h>

#include "core/KdExceptions.h"
#include "core/KdProps.h"

using namespace tarnell;

TEST(KdProps, RootAssertionNamesTheCodeInDecimal) {
  for (const int code : {6, 36, propUseBlankValues + 1, 1002, 10014}) {
    try {
      RaiseUnknownPropCode(code);
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(code));
      EXPECT_NE(text.find("KdProps.cpp"), std::string::npos);
    }
  }
}
