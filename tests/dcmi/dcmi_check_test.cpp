// energy_plugin_check passes energy_dcmi.so against the simulator, and its output holds no password.
#include "../plugin_check/checker_support.hpp"
#include "bmc_simulator.hpp"

#include <gmock/gmock.h>

using testing::HasSubstr;
using testing::Not;

namespace dcmi_test {
namespace {

// Runs the plugin checker as a child process on the plugin, with a simulated BMC at 250 W behind
// it, and judges its exit status, its JSON report and both of its output streams.
TEST(dcmi_check, energy_plugin_check_passes_against_the_simulator) {
    if (std::string(ENT_IPMI_SIM).empty() || std::string(ENT_SIM_DCMI_MODULE).empty())
        GTEST_SKIP() << "ipmi_sim or the OpenIPMI headers for its test module are missing (Debian openipmi, "
                        "libopenipmi-dev)";
    bmc_simulator sim;
    ASSERT_EQ(sim.start("250"), "");
    // The settings are handed over as the checker's environment, so this process's own stays
    // unchanged. The password travels as a file path, and a 200 ms period leaves room for about 15
    // polls in the 3 seconds.
    auto r = plugin_check_test::run_checker(
        {"--json", "--seconds", "3", plugin_check_test::shipped("energy_dcmi.so")},
        {"ENERGY_DCMI_HOST=" + sim.host(), std::string("ENERGY_DCMI_USER=") + bmc_simulator::user,
         "ENERGY_DCMI_PASSWORD_FILE=" + sim.password_file(), "ENERGY_DCMI_WORKAROUNDS=opensesspriv",
         "ENERGY_DCMI_PERIOD_MS=200"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("verdict", ""), "pass") << r.out;
    // The overall verdict does not say which check failed, so this loop names it with its detail.
    // A verdict other than "fail" is accepted here.
    for (const auto &[name, seen] : plugin_check_test::checks_of(report))
        EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
    EXPECT_EQ(report["unit"], 1000);
    EXPECT_NEAR(report["avg_power_w"].get<double>(), 250, 5);
    // Polls integrated: an error bar of their lag, less than the power itself.
    ASSERT_TRUE(report["uncertainty_w"].is_number()) << r.out;
    EXPECT_GT(report["uncertainty_w"].get<double>(), 0);
    EXPECT_LT(report["uncertainty_w"].get<double>(), report["avg_power_w"].get<double>());
    EXPECT_THAT(r.out, Not(HasSubstr(sim.password())));
    EXPECT_THAT(r.err, Not(HasSubstr(sim.password())));
}

} // namespace
} // namespace dcmi_test
