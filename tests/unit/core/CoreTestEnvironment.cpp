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
