// Every unit test executable holds 8-bit text in code page 1252, whatever the
// locale of the machine that runs it: the tests give 8-bit text as bytes of
// that page. The rule that takes the page from the locale has tests of its
// own (KdCodePageTest), and the end-to-end tests run under the locale.
#include <gtest/gtest.h>

#include "core/KdCodePage.h"

namespace {

class AnsiCodePageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tarnell::SetAnsiCodePage(1252); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AnsiCodePageEnvironment);

}  // namespace
