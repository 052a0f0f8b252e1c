// Runs fuzz targets over saved corpora: `fuzz_replay <target> <file or
// directory>...`. Every input that once crashed a target is kept in its corpus,
// so this replay, built with the sanitizers, keeps those faults fixed. An input
// kept because it once cost seconds (work out of proportion to its bytes, named
// `slow-<what>`) must be done with in under 100 ms of CPU time, in the least
// of three tries.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace tarnell::fuzz {

namespace {

// The replaying thread's CPU time rather than wall time, and the least of a
// few tries: a loaded machine (other threads of the process, page reclaim, a
// starved cache) can add to one try, while work out of proportion to the
// input costs every try alike.
constexpr double MaxInputMilliseconds = 100;
constexpr int CostTries = 3;
constexpr std::string_view KeptForItsCost = "slow-";

double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The least CPU time of `tries` runs of a target over one input.
double LeastCpuMilliseconds(TFuzzTarget target, const std::vector<uint8_t>& data, int tries) {
  double least = 0;
  for (int i = 0; i < tries; ++i) {
    const double start = ThreadCpuMilliseconds();
    target(data.data(), data.size());
    const double spent = ThreadCpuMilliseconds() - start;
    if (i == 0 || spent < least) least = spent;
  }
  return least;
}

std::map<std::string, TFuzzTarget, std::less<>>& Registry() {
  static std::map<std::string, TFuzzTarget, std::less<>> targets;
  return targets;
}

}  // namespace

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TFuzzRegistration::TFuzzRegistration(std::string_view name, TFuzzTarget target) {
  Registry().emplace(std::string(name), target);
}

TFuzzTarget FindFuzzTarget(std::string_view name) {
  const auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace tarnell::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const auto target = argc >= 3 ? tarnell::fuzz::FindFuzzTarget(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or directory>...\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::directory_iterator(argv[i]))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  // A missing or empty corpus would make the test pass without testing anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", argv[1]);
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  int slow = 0;
  for (const fs::path& path : inputs) {
    std::vector<uint8_t> data = tarnell::fuzz::ReadFile(path);
    if (data.size() > tarnell::fuzz::MaxFuzzInput) data.resize(tarnell::fuzz::MaxFuzzInput);
    const bool timed = path.filename().string().rfind(tarnell::fuzz::KeptForItsCost, 0) == 0;
    const double spent = tarnell::fuzz::LeastCpuMilliseconds(target, data, timed ? tarnell::fuzz::CostTries : 1);
    if (timed && spent >= tarnell::fuzz::MaxInputMilliseconds) {
      std::fprintf(stderr, "fuzz_replay: %s took %.0f ms of CPU time (at most %.0f)\n", path.c_str(), spent,
                   tarnell::fuzz::MaxInputMilliseconds);
      ++slow;
    }
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return slow == 0 ? 0 : 1;
}
