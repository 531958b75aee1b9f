#ifndef BENCH_COMMON_RATIO_REPORTER_HPP
#define BENCH_COMMON_RATIO_REPORTER_HPP

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ent_bench {

// A figure and the baseline it is held against, by their benchmark run names.
struct ratio_pair {
    std::string plugin;
    std::string baseline;
};

// The console table, then each figure over its baseline: the medians when the run has
// repetitions, the single runs otherwise.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    ratio_reporter(std::vector<ratio_pair> pairs, double goal) : pairs_(std::move(pairs)), goal_(goal) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.aggregate_name == "median")
                medians_[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.aggregate_name.empty())
                singles_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &p : pairs_) {
            double plugin = time_of(p.plugin), base = time_of(p.baseline);
            if (plugin > 0 && base > 0)
                std::printf("%s %.1f ns, %s %.1f ns, ratio %.3f (goal <= %.1f)\n", p.plugin.c_str(), plugin,
                            p.baseline.c_str(), base, plugin / base, goal_);
        }
    }

  private:
    double time_of(const std::string &name) const {
        if (auto m = medians_.find(name); m != medians_.end())
            return m->second;
        auto s = singles_.find(name);
        return s != singles_.end() ? s->second : 0;
    }

    std::vector<ratio_pair> pairs_;
    double goal_;
    std::map<std::string, double> medians_, singles_;
};

} // namespace ent_bench

#endif
