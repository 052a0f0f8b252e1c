// Starts the core's and the conversion subsystem's modules once for the whole
// executable, as the driver's load routine does, and stops them at the end.
#include <gtest/gtest.h>

#include "convert/ConvertModule.h"
#include "core/KdModules.h"

namespace {

class ConvertEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tarnell::StartupModules(tarnell::kCoreModules);
    tarnell::StartupModules(tarnell::kConvertModules);
  }
  void TearDown() override { tarnell::ShutdownModules(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ConvertEnvironment);

}  // namespace
