// The built energy_node_test on energy_redfish.so against the stand-in, as an administrator runs
// it: the real ten 5-second intervals, once from the energy sensor and once from polled power.
#include "standin.hpp"

#include <child_process.hpp>

#include <gmock/gmock.h>

#include <cstdio>
#include <sstream>

using testing::HasSubstr;
using testing::Not;

namespace redfish_test {
namespace {

struct source_case {
    const char *what;
    nlohmann::json control;
};

class redfish_driver : public testing::TestWithParam<source_case> {};

TEST_P(redfish_driver, ten_intervals_at_250_w_within_1_percent) {
    standin_bmc bmc;
    std::string why = bmc.start(GetParam().control);
    if (why.find("needs") != std::string::npos || why.find("not installed") != std::string::npos)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    std::vector<std::string> env = bmc.settings();
    // One poll a second gives about five in each 5-second interval.
    env.push_back("ENERGY_REDFISH_PERIOD_MS=1000");
    // The driver takes the plugin's directory and file name as separate arguments. Its output is
    // captured because the lines are the result to check.
    const auto c = ent_test_support::run_program({ENT_DRIVER, ENT_PLUGIN_DIR, "energy_redfish.so"},
                                                 ent_test_support::child_options().captured().with_env(env));
    ASSERT_TRUE(c.exited);
    EXPECT_EQ(c.status, 0) << c.err;
    std::vector<std::string> lines;
    std::istringstream in(c.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // One line of units, ten intervals and one of energy_dispose: 1 + 10 + 1. It has to be an
    // assertion, as lines[0] to lines[11] are indexed below.
    ASSERT_EQ(lines.size(), 12u) << c.out << c.err;
    EXPECT_EQ(lines[0], "Energy units 1000 Energy size 32");
    for (size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(lines[i]);
        double mj = 0, watts = 0;
        // sscanf returns how many numbers it converted. Fewer than 2 means that the line's format
        // changed, and the watts would still be the 0 set above.
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "Total energy %lf mj. Avg Power %lf W", &mj, &watts), 2);
        // Each interval is judged alone, so a high one cannot make up for a low one as it would in
        // a mean over the 50 seconds.
        EXPECT_NEAR(watts, 250.0, 2.5) << "interval " << i;
    }
    EXPECT_EQ(lines[11], "energy_dispose 0");
    EXPECT_THAT(c.out + c.err, Not(HasSubstr(bmc.password())));
}

const nlohmann::json off = false;
INSTANTIATE_TEST_SUITE_P(
    sources, redfish_driver,
    testing::Values(source_case{"energy_sensor", nlohmann::json::object()},
                    source_case{
                        "polled_power",
                        {{"energy_sensor", off}, {"environment_energy", off}, {"environment_power", off}}}),
    [](const testing::TestParamInfo<source_case> &i) { return std::string(i.param.what); });

} // namespace
} // namespace redfish_test
