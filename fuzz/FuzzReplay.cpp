// Runs fuzz targets over saved corpora: `fuzz_replay <target> <file or
// directory>...`. Every input that once crashed a target is kept in its corpus,
// so this replay, built with the sanitizers, keeps those faults fixed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace tarnell::fuzz {

namespace {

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
  for (const fs::path& path : inputs) {
    std::vector<uint8_t> data = tarnell::fuzz::ReadFile(path);
    if (data.size() > tarnell::fuzz::MaxFuzzInput) data.resize(tarnell::fuzz::MaxFuzzInput);
    target(data.data(), data.size());
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
  return 0;
}
