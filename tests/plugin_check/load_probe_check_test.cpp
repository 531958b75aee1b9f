// energy_plugin_check --probe against sensors of known shape: a fixture that shows the CPU time of
// its own process (where the probe's load runs) as power, through a set period, window, delay and
// coverage, and a constant source.
// Each run loads every CPU for up to its --probe-seconds; a run the machine's own load spoils is
// tried once more.

#include "checker_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace plugin_check_test;

struct sensor_case {
    const char *name;
    double period_ms, window_ms, delay_ms, coverage;
    double seconds; // --probe-seconds
};

// Its name in the test's: the figures are in the table below.
void PrintTo(const sensor_case &c, std::ostream *os) {
    *os << c.name;
}

// What of the card is off, one line each; empty when every figure holds.
std::string off_figures(const nlohmann::json &probe, const sensor_case &c) {
    std::string off;
    auto near = [&](const char *field, double want, double within) {
        const auto &v = probe[field];
        if (!v.is_number() || std::fabs(v.get<double>() - want) > within)
            off += std::string(field) + " " + v.dump() + ", not " + std::to_string(want) + " within " +
                   std::to_string(within) + "\n";
    };
    near("update_period_ms", c.period_ms, 0.1 * c.period_ms);
    near("window_ms", c.window_ms, 0.1 * c.window_ms);
    near("delay_ms", c.delay_ms, 20);
    near("coverage", c.coverage, 0.1);
    // Every CPU busy is the model's 300 W; less where another program takes CPU time from the
    // probe's workers, which yield to everything.
    const auto &full = probe["full_w"];
    if (!full.is_number() || full.get<double>() > 330)
        off += "full_w " + full.dump() + " is above the model's 300 W\n";
    const auto &idle = probe["idle_w"];
    if (!idle.is_number() || idle.get<double>() < 95 ||
        idle.get<double>() > probe["full_w"].get<double>() - 20)
        off += "idle_w " + idle.dump() + " is not from 95 W to 20 W below full_w\n";
    if (!probe["noise_w"].is_number() || probe["noise_w"].get<double>() < 0)
        off += "noise_w " + probe["noise_w"].dump() + "\n";
    if (!probe["seconds"].is_number() || probe["seconds"].get<double>() > c.seconds + 1)
        off += "seconds " + probe["seconds"].dump() + " beyond --probe-seconds\n";
    return off;
}

class probe_recovers : public testing::TestWithParam<sensor_case> {};

TEST_P(probe_recovers, the_sensor_shape) {
    const sensor_case &c = GetParam();
    const std::vector<std::string> env = {
        "SENSOR_PERIOD_MS=" + std::to_string(c.period_ms), "SENSOR_WINDOW_MS=" + std::to_string(c.window_ms),
        "SENSOR_DELAY_MS=" + std::to_string(c.delay_ms), "SENSOR_COVERAGE=" + std::to_string(c.coverage)};
    std::string attempts;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = run_checker({"--json", "--seconds", "4", "--interval", "0.5", "--probe", "--probe-seconds",
                              std::to_string(c.seconds), fixture("sensor_model")},
                             env);
        ASSERT_TRUE(r.exited) << r.err;
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.contains("probe")) << r.out;
        auto checks = checks_of(report);
        ASSERT_EQ(checks.size(), all_checks.size() + 1) << r.out;
        std::string off = checks["sensor"].verdict != "pass" ? "sensor " + checks["sensor"].detail + "\n"
                                                             : off_figures(report["probe"], c);
        // The run after the probe takes its coverage into the error bar: the share the sensor does
        // not see, of the run's power (the model says nothing of it; its period and window over the
        // 4 s run make a fifth of that at most).
        const auto &bar = report["uncertainty_w"];
        const auto &coverage = report["probe"]["coverage"];
        if (off.empty() &&
            (!bar.is_number() || !coverage.is_number() ||
             bar.get<double>() < 0.95 * (1 - coverage.get<double>()) * report["avg_power_w"].get<double>()))
            off += "uncertainty_w " + bar.dump() + " leaves out the coverage " + coverage.dump() + " at " +
                   report["avg_power_w"].dump() + " W\n";
        if (off.empty())
            return;
        attempts += "attempt " + std::to_string(attempt + 1) + ": " + report["probe"].dump() + "\n" + off;
    }
    ADD_FAILURE() << attempts;
}

INSTANTIATE_TEST_SUITE_P(plugin_check_probe, probe_recovers,
                         testing::Values(
                             // A smoothing sensor, read late; it sees all the time.
                             sensor_case{"smoothing", 100, 300, 50, 1, 24},
                             // One that samples a quarter of each period, averages over 0.5 s and
                             // is read late.
                             sensor_case{"sampled", 200, 500, 50, 0.25, 40}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A constant power: not a fault, and no card.
TEST(plugin_check_probe, a_source_that_does_not_follow_the_load) {
    auto r = run_checker({"--json", "--seconds", "1", "--interval", "0.25", "--probe", "--probe-seconds", "4",
                          fixture("sound")});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    auto checks = checks_of(report);
    EXPECT_EQ(checks["sensor"].verdict, "skip");
    EXPECT_NE(checks["sensor"].detail.find("does not follow the CPU load within "), std::string::npos)
        << checks["sensor"].detail;
    const auto &probe = report["probe"];
    ASSERT_TRUE(probe.is_object()) << r.out;
    for (const char *field :
         {"update_period_ms", "window_ms", "delay_ms", "coverage", "idle_w", "full_w", "noise_w"})
        EXPECT_TRUE(probe[field].is_null()) << field << ": " << probe.dump();
    ASSERT_TRUE(probe["seconds"].is_number()) << probe.dump();
    EXPECT_LE(probe["seconds"].get<double>(), 4 + 1);
}

} // namespace
