// A console reporter that also keeps each benchmark's time per iteration (the
// median when repeated), so that a run can end by setting ours against the
// baseline measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::bench {

class MedianTimes : public benchmark::ConsoleReporter {
 public:
  // Processor time is steadier on a busy machine; wall time is what counts
  // where the work waits on sockets and other threads.
  enum class Clock { cpu, wall };
  explicit MedianTimes(Clock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto& name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool first = run.run_type == Run::RT_Iteration && !times_.count(name);
      if (median || first)
        times_[name] = clock_ == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    }
  }

  // How many times the baseline's time ours takes (baseline / ours); none
  // when either did not run.
  std::optional<double> ratio(const std::string& baseline, const std::string& ours) const {
    const auto b = times_.find(baseline);
    const auto o = times_.find(ours);
    if (b == times_.end() || o == times_.end() || o->second <= 0) return std::nullopt;
    return b->second / o->second;
  }

 private:
  Clock clock_;
  std::map<std::string, double> times_;
};

}  // namespace kavro::bench
