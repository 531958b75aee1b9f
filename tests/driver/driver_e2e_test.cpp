// Runs the built executable for real: ten 5-second intervals, about 50 s.
#include <child_process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

TEST(driver_e2e, real_run_prints_each_interval_as_it_comes) {
    const auto start = clock_type::now();
    std::vector<std::string> lines;
    std::vector<double> arrival_s;
    const auto r = ent_test_support::run_program(
        {ENT_DRIVER, ENT_FIXTURE_PLUGIN_DIR, "meter.so"},
        ent_test_support::child_options()
            .within(std::chrono::seconds(240))
            .each_line([&](const std::string &line) {
                lines.push_back(line);
                arrival_s.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
            }));
    EXPECT_TRUE(r.succeeded()) << r.describe() << "\n" << r.err;

    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "Energy units 1000 Energy size 16\n");
    for (size_t i = 1; i <= 10; ++i)
        EXPECT_EQ(lines[i], "Total energy 5000 mj. Avg Power 1.00 W\n") << "interval " << i;
    EXPECT_EQ(lines[11], "energy_dispose 0\n");

    // Each interval line reaches the pipe after its own sleep, not all at the end.
    for (size_t i = 1; i <= 10; ++i)
        EXPECT_GE(arrival_s[i], 5.0 * static_cast<double>(i) - 0.5) << "interval " << i;
    EXPECT_LT(arrival_s[1], arrival_s[10] - 30.0);
}

} // namespace
