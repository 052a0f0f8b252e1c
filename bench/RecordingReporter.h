// A console reporter that also keeps one figure per benchmark name (the counter
// named, else the real time), so a benchmark can print ours beside a peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tarnell::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  explicit RecordingReporter(std::string counter = "") : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find(counter_);
      figures_[run.benchmark_name()] = it != run.counters.end() ? it->second.value : run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figure of `name`, 0 when it did not run.
  double Figure(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second;
  }

 private:
  std::string counter_;
  std::map<std::string, double> figures_;
};

// Runs the benchmarks the command line selects, then `after` over the figures.
template <class Print>
int RunAndReport(int argc, char** argv, RecordingReporter& reporter, Print after) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  after(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnell::bench
