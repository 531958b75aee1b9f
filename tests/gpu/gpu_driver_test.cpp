// The driver's ten intervals on the GPU plugins: its sleep moves the stand-in's clock on, so the
// intervals take no real time; one real run of the built executable for the integrated powers.
#include "gpu_support.hpp"

#include <metrics/energy/driver.hpp>

#include <child_process.hpp>

#include <gmock/gmock.h>

#include <cstdio>
#include <sstream>

using testing::HasSubstr;

namespace gpu_test {
namespace {

struct run_result {
    int status = -1;
    std::vector<double> watts; // per interval
    std::string out, err;
};

run_result parse(int status, const std::string &out, const std::string &err) {
    run_result r{status, {}, out, err};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        double mj = 0, w = 0;
        if (std::sscanf(line.c_str(), "Total energy %lf mj. Avg Power %lf W", &mj, &w) == 2)
            r.watts.push_back(w);
    }
    return r;
}

const gpu_kind *running = nullptr;
void standin_sleep(unsigned seconds) {
    advance(*running, seconds * 1000UL);
}

// The driver in a child of its own, its sleeps moving the stand-in's clock.
run_result run_driver(const gpu_kind &k, const std::vector<std::string> &env) {
    const auto c = ent_test_support::run_forked(
        [&] {
            apply_env(k, env);
            running = &k;
            std::string dir = ENT_PLUGIN_DIR, file = k.file, prog = "energy_node_test";
            char *argv[] = {prog.data(), dir.data(), file.data(), nullptr};
            return zel::driver::run(3, argv, standin_sleep);
        },
        ent_test_support::child_options().captured());
    return parse(c.shell_status(), c.out, c.err);
}

class gpu_driver : public testing::TestWithParam<gpu_kind> {};

TEST_P(gpu_driver, ten_intervals_at_the_set_power) {
    struct case_t {
        const char *what;
        std::vector<std::string> env;
        double watts;
    };
    const case_t cases[] = {
        {"two GPUs at 150 W", {"STANDIN_GPU_WATTS=150,150"}, 300},
        {"four GPUs of 400 to 700 W", {"STANDIN_GPU_WATTS=400,550,700,650"}, 2300},
        {"one of them picked", {"STANDIN_GPU_WATTS=400,550,700", std::string(GetParam().devices_env) + "=1"}, 550},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run_driver(GetParam(), standin_env(GetParam(), c.env));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Energy units 1000 Energy size "));
        ASSERT_EQ(r.watts.size(), 10u) << r.out << r.err;
        for (size_t i = 0; i < r.watts.size(); ++i)
            EXPECT_NEAR(r.watts[i], c.watts, c.watts * 0.01) << "interval " << i + 1;
        EXPECT_THAT(r.out, HasSubstr("energy_dispose 0"));
    }
}

// GPU 1's driver reloads in the fifth interval: no interval above what the GPUs drew, none below 0;
// that interval's pair is refused as a reset, which makes the run's status 1.
TEST_P(gpu_driver, counter_reset_mid_run_stays_within_the_power) {
    run_result r =
        run_driver(GetParam(), standin_env(GetParam(), {"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_RESET=1:22"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("interval 5: energy_accumulated failed"));
    EXPECT_THAT(r.err, HasSubstr("counter reset (it went back)"));
    ASSERT_EQ(r.watts.size(), 10u) << r.out << r.err;
    size_t below = 0;
    for (size_t i = 0; i < r.watts.size(); ++i) {
        EXPECT_LE(r.watts[i], 330) << "interval " << i + 1;
        EXPECT_GE(r.watts[i], 0) << "interval " << i + 1;
        below += r.watts[i] < 297 ? 1 : 0;
    }
    // Only the interval of the reload lost GPU 1's share of a step.
    EXPECT_EQ(below, 1u) << r.out;
}

// GPU 1's counter call hangs from the third interval to past the end of the run, with a 200 ms
// bound: that read fails within it, the next ones at once, and the driver runs its ten intervals
// and disposes of the plugin with the call still stuck.
TEST_P(gpu_driver, hung_call_fails_its_reads_and_the_run_goes_on) {
    run_result r = run_driver(
        GetParam(), standin_env(GetParam(), {"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_HANG=1:12:1000000",
                                             std::string(GetParam().timeout_env) + "=200"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.watts.size(), 10u) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("did not answer within 200 ms"));
    EXPECT_THAT(r.err, HasSubstr("on GPU 1 has not returned for "));
    EXPECT_THAT(r.out, HasSubstr("energy_dispose 0"));
}

// No library: one clear line on standard error, exit status 1, no interval.
TEST_P(gpu_driver, without_a_library_one_line_and_status_1) {
    const auto c = ent_test_support::run_program(
        {ENT_DRIVER, ENT_PLUGIN_DIR, GetParam().file},
        ent_test_support::child_options().captured().with_env(
            {std::string(GetParam().library_env) + "=/nonexistent/libvendor.so.1"}));
    ASSERT_TRUE(c.exited);
    EXPECT_EQ(c.status, 1);
    EXPECT_THAT(c.out, testing::Not(HasSubstr("Total energy")));
    std::istringstream lines(c.err);
    std::vector<std::string> reasons;
    for (std::string line; std::getline(lines, line);)
        if (line.find("/nonexistent/libvendor.so.1") != std::string::npos)
            reasons.push_back(line);
    ASSERT_EQ(reasons.size(), 1u) << c.err;
    EXPECT_THAT(reasons[0], HasSubstr("cannot open shared object file"));
}

INSTANTIATE_TEST_SUITE_P(plugins, gpu_driver, testing::ValuesIn(kinds()), kind_name);

// The one real run: the built executable's ten 5-second intervals on two GPUs without counters,
// their power integrated on the monitor.
TEST(gpu_driver_real, integrated_power_over_ten_real_intervals) {
    const gpu_kind &k = kinds().front();
    const auto c = ent_test_support::run_program(
        {ENT_DRIVER, ENT_PLUGIN_DIR, k.file},
        ent_test_support::child_options().captured().within(std::chrono::seconds(150)).with_env(
            standin_env(k, {"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_NO_COUNTER=all"})));
    run_result r = parse(c.exited ? c.status : -1, c.out, c.err);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.watts.size(), 10u) << r.out << r.err;
    for (size_t i = 0; i < r.watts.size(); ++i)
        EXPECT_NEAR(r.watts[i], 300, 3) << "interval " << i + 1;
}

} // namespace
} // namespace gpu_test
