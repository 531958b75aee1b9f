// The built energy_node_test on energy_dcmi.so against OpenIPMI's simulator, as an administrator
// runs it: the real ten 5-second intervals, and the refusals that stop it at once.
#include "bmc_simulator.hpp"

#include <child_process.hpp>

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::Not;

namespace dcmi_test {
namespace {

// Runs the built driver as a child process against a simulated BMC at 250 W and compares its exit
// status and output with what is expected. The fixture starts the simulator and puts the settings
// into this process's environment, which the child gets; a test adds the password file before it
// calls run_driver(). That call returns a run_result with both streams whole and standard output
// also split into lines, which the tests index by position.
struct run_result {
    int status = -1;
    std::vector<std::string> lines; // standard output
    std::string out, err;
};

class dcmi_driver : public testing::Test {
  protected:
    void SetUp() override {
        if (std::string(ENT_IPMI_SIM).empty() || std::string(ENT_SIM_DCMI_MODULE).empty())
            GTEST_SKIP()
                << "ipmi_sim or the OpenIPMI headers for its test module are missing (Debian openipmi, "
                   "libopenipmi-dev)";
        ASSERT_EQ(sim_.start("250"), "");
        setenv("ENERGY_DCMI_HOST", sim_.host().c_str(), 1);
        setenv("ENERGY_DCMI_USER", bmc_simulator::user, 1);
        setenv("ENERGY_DCMI_WORKAROUNDS", "opensesspriv", 1);
        // With these two unset, values inherited from the shell or left by another test cannot
        // change the privilege or the poll period of the run.
        unsetenv("ENERGY_DCMI_PRIVILEGE");
        unsetenv("ENERGY_DCMI_PERIOD_MS");
    }

    // The driver with the settings in the environment (the password is on no command line).
    run_result run_driver() {
        const auto c = ent_test_support::run_program({ENT_DRIVER, ENT_PLUGIN_DIR, "energy_dcmi.so"},
                                                     ent_test_support::child_options().captured());
        run_result r;
        // A driver that did not exit by itself, for example one ended by a signal, leaves -1,
        // which matches neither the 0 nor the 1 the tests expect.
        r.status = c.exited ? c.status : -1;
        r.out = c.out;
        r.err = c.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            r.lines.push_back(line);
        return r;
    }

    void expect_no_password(const run_result &r) {
        EXPECT_THAT(r.out, Not(HasSubstr(sim_.password())));
        EXPECT_THAT(r.err, Not(HasSubstr(sim_.password())));
    }

    bmc_simulator sim_;
};

TEST_F(dcmi_driver, ten_intervals_at_250_w) {
    setenv("ENERGY_DCMI_PASSWORD_FILE", sim_.password_file().c_str(), 1);
    run_result r = run_driver();
    EXPECT_EQ(r.status, 0) << r.err;
    // One header, ten intervals and the dispose line make 12. It is an assertion because the
    // indexes up to 11 below would otherwise run past the vector.
    ASSERT_EQ(r.lines.size(), 12u) << r.out << r.err;
    EXPECT_EQ(r.lines[0], "Energy units 1000 Energy size 32");
    for (size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(r.lines[i]);
        double mj = 0, watts = 0;
        ASSERT_EQ(std::sscanf(r.lines[i].c_str(), "Total energy %lf mj. Avg Power %lf W", &mj, &watts), 2);
        // The tolerance is 1 % of the power: 247.5 to 252.5 W passes.
        EXPECT_NEAR(watts, 250.0, 2.5) << "interval " << i;
    }
    EXPECT_EQ(r.lines[11], "energy_dispose 0");
    expect_no_password(r);
}

TEST_F(dcmi_driver, refused_password_stops_the_run_with_status_1) {
    struct case_t {
        const char *what;
        mode_t mode;
        std::string content; // empty: the right password
        const char *expect;
    };
    // The first row has an accepted mode and a wrong text; the second has the right password, so
    // its mode alone is the reason for the refusal.
    const case_t cases[] = {
        {"wrong password", 0600, "NotThePassword", "password invalid"},
        {"password file readable by others", 0644, "", "chmod 600"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("ENERGY_DCMI_PASSWORD_FILE", sim_.password_file(c.mode, c.content).c_str(), 1);
        run_result r = run_driver();
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("energy_init"));
        EXPECT_THAT(r.err, HasSubstr(c.expect));
        // No interval may have been printed, which shows that the run ended at energy_init and not
        // after some measuring.
        EXPECT_THAT(r.out, Not(HasSubstr("Total energy")));
        expect_no_password(r);
    }
}

} // namespace
} // namespace dcmi_test
