// energy_plugin_check on energy_redfish.so against the stand-in: its verdicts and what it reads of
// the source, a stuck ReadingTime it sees, and its comparison with energy_dcmi.so on a node whose
// two BMC interfaces agree. Its output holds no password.
#if ENT_HAVE_DCMI
#include "../dcmi/bmc_simulator.hpp"
#endif
#include "../plugin_check/checker_support.hpp"
#include "standin.hpp"

#include <gmock/gmock.h>

using testing::HasSubstr;
using testing::Not;

namespace redfish_test {
namespace {

using nlohmann::json;
const json off = false;

class redfish_check : public testing::Test {
  protected:
    // start() answers with an empty string on success. A text with "needs" or "not installed"
    // means a tool is missing on this machine and marks the test skipped; any other text is a
    // failure.
    void start_bmc(const json &control = json::object()) {
        std::string why = bmc_.start(control);
        if (why.find("needs") != std::string::npos || why.find("not installed") != std::string::npos)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
    }

    // The option --json goes first and the plugin's path last, so a caller passes only what
    // belongs between them. Both vectors are taken by value because they are extended here.
    plugin_check_test::run_result check(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), "--json");
        args.push_back(plugin_check_test::shipped("energy_redfish.so"));
        for (const std::string &s : bmc_.settings())
            env.push_back(s);
        auto r = plugin_check_test::run_checker(args, env);
        // EXPECT and not ASSERT: the method returns a value, and the ASSERT macros compile only in
        // functions returning void.
        EXPECT_TRUE(r.exited);
        // Both streams are searched, and here rather than in the tests, so that every run of the
        // checker is covered.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(bmc_.password())));
        return r;
    }

    standin_bmc bmc_;
};

TEST_F(redfish_check, passes_from_the_counter_and_from_polled_power) {
    struct case_t {
        const char *what;
        json control;
        const char *method;
    };
    // The first case leaves all sources on and must use the energy counter. The second takes away
    // three, which leaves the older Power resource, whose watts have to be summed over time: hence
    // "integrated".
    const case_t cases[] = {
        {"energy sensor", json::object(), "counter"},
        {"PowerConsumedWatts",
         {{"energy_sensor", off}, {"environment_energy", off}, {"environment_power", off}},
         "integrated"},
    };
    start_bmc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bmc_.set_control(c.control);
        auto r = check({"--seconds", "3"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // With the last argument false, bad JSON gives a discarded value instead of an exception.
        // is_object() is then false and the assertion prints the raw output.
        auto report = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_NE(report.value("verdict", ""), "fail") << r.out;
        // A sound source at 1 s, sampled every second: not a warning either.
        for (const auto &[name, seen] : plugin_check_test::checks_of(report))
            EXPECT_TRUE(seen.verdict == "pass" || seen.verdict == "skip") << name << ": " << seen.detail;
        EXPECT_NEAR(report["avg_power_w"].get<double>(), 250, 2.5);
        EXPECT_EQ(report["measurement"]["method"], c.method);
        EXPECT_EQ(report["measurement"]["scope"], "node_ac");
        EXPECT_EQ(report["measurement"]["max_power_w"], 1600);
        EXPECT_TRUE(report["measurement"]["age_ms"].is_number()) << report["measurement"];
    }
}

// The sensor is stuck from the start here, so the checker never sees its ReadingTime move.
TEST_F(redfish_check, a_stuck_reading_time_fails_the_reads) {
    start_bmc({{"stuck", true}});
    auto r = check({"--seconds", "6"});
    EXPECT_NE(r.status, 0) << r.out;
    auto report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report.value("verdict", ""), "fail");
    auto checks = plugin_check_test::checks_of(report);
    EXPECT_EQ(checks["counter"].verdict, "fail");
    // The plugin's own error text has to come through in the checker's detail, not just a failed
    // verdict.
    EXPECT_THAT(checks["counter"].detail, HasSubstr("has not moved")) << checks["counter"].detail;
}

#if ENT_HAVE_DCMI
// The same node read through its other BMC interface: our Redfish stand-in and OpenIPMI's DCMI
// simulator both at 250 W.
TEST_F(redfish_check, agrees_with_energy_dcmi_on_the_same_node) {
    // Having DCMI compiled in does not mean that the simulator is there: its program and its
    // module are looked for separately, and one missing is enough to skip.
    if (std::string(ENT_IPMI_SIM).empty() || std::string(ENT_SIM_DCMI_MODULE).empty())
        GTEST_SKIP() << "ipmi_sim or the OpenIPMI headers for its test module are missing (Debian openipmi, "
                        "libopenipmi-dev)";
    start_bmc();
    dcmi_test::bmc_simulator sim;
    ASSERT_EQ(sim.start("250"), "");
    // One environment serves both plugins, since each reads variables with its own prefix. check()
    // adds the Redfish ones to the DCMI ones given here.
    auto r = check({"--seconds", "4", "--compare", plugin_check_test::shipped("energy_dcmi.so")},
                   {"ENERGY_DCMI_HOST=" + sim.host(),
                    std::string("ENERGY_DCMI_USER=") + dcmi_test::bmc_simulator::user,
                    "ENERGY_DCMI_PASSWORD_FILE=" + sim.password_file(),
                    "ENERGY_DCMI_WORKAROUNDS=opensesspriv", "ENERGY_DCMI_PERIOD_MS=200"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr(sim.password())));
    auto report = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    // One --compare gives one row. The assertion must come before the [0] below, which needs an
    // array that is not empty.
    ASSERT_TRUE(report["compare"].is_array() && report["compare"].size() == 1) << r.out;
    const json &row = report["compare"][0];
    EXPECT_EQ(row["verdict"], "pass") << row;
    ASSERT_TRUE(row["ratio"].is_number()) << row;
    // 0.98 to 1.02: at 250 W the two plugins may differ by about 5 W.
    EXPECT_NEAR(row["ratio"].get<double>(), 1.0, 0.02) << row;
}
#endif

} // namespace
} // namespace redfish_test
