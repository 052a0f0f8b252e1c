// Checks shared by the property-code tests of every class that has SetProp/GetProp.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/KdExceptions.h"

namespace tarnell::test {

// `call` must fail the root assertion whose message is `code` in decimal.
template <class F>
void ExpectRootAssertion(F&& call, int code) {
  try {
    call();
    ADD_FAILURE() << "code " << code << ": no error";
  } catch (const EAssertionFailed& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(code)) << text;
  }
}

}  // namespace tarnell::test
