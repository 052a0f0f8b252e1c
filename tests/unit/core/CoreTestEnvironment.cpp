// Starts the core modules once for the whole executable and stops them at the
// end, as a library's load and unload do.
#include <gtest/gtest.h>

#include "core/KdModules.h"

namespace {

class CoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tarnell::StartupModules(tarnell::kCoreModules); }
  void TearDown() override { tarnell::ShutdownModules(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace

// glibc's newlocale never frees the search list it builds from LOCPATH, which
// the tests that build a locale of their own set (CommaLocale.h).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\nleak:__argz_create_sep\n"; }
