// energy_dcmi.so through the API against OpenIPMI's simulator, in short runs polled every 200 ms.
#include "../plugins/plugin_fixture.hpp"
#include "bmc_simulator.hpp"

#include <common/system/monitor.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

using plugins_test::message;
using plugins_test::watts_between;
using testing::HasSubstr;
using testing::Not;

namespace dcmi_test {
namespace {

using clock_type = std::chrono::steady_clock;

// Drives the plugin inside this process through its API, with the simulator as the BMC, and checks
// the energy figures, the source record and the error texts. The fixture clears these settings and
// loads the plugin; start_bmc() then starts the simulator and sets the variables that reach it, so
// a test overrides a setting after that call and before init(). Once the plugin runs, set_watts()
// changes what the BMC answers and read_until() waits for the reads to show it. Table rows within
// a test share one simulator and one environment, so what a row changes has to be put back or
// overwritten before the next.
constexpr const char *settings[] = {
    "ENERGY_DCMI_HOST",        "ENERGY_DCMI_USER",      "ENERGY_DCMI_PASSWORD_FILE", "ENERGY_DCMI_PRIVILEGE",
    "ENERGY_DCMI_WORKAROUNDS", "ENERGY_DCMI_PERIOD_MS", "ENERGY_DCMI_MAX_W",         "SLURMD_NODENAME"};

// Mappings of this process that core dumps leave out.
int undumped_mappings() {
    // The kernel lists a mapping's flags on its VmFlags line in smaps, and "dd" there marks memory
    // excluded from dumps. The count covers the whole process, so a caller compares two counts
    // instead of expecting a fixed one.
    std::ifstream in("/proc/self/smaps");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" dd ") != std::string::npos)
            ++n;
    return n;
}

// Fixture for the tests below: the base class supplies the calls on the plugin, and this one adds
// the simulator. A test that never calls start_bmc() runs without a simulator process, and its
// destructor then has nothing to stop or remove.
class dcmi_api : public plugins_test::plugin_fixture {
  protected:
    void SetUp() override {
        plugin_fixture::SetUp();
        // setenv() lasts for the life of the process, so a value from an earlier test or from the
        // shell would otherwise still be in force when this test calls init().
        for (const char *name : settings)
            unsetenv(name);
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        load("energy_dcmi.so");
    }

    // A simulator at that power, and the settings that reach it.
    void start_bmc(const std::string &watts = "250") {
        if (std::string(ENT_IPMI_SIM).empty() || std::string(ENT_SIM_DCMI_MODULE).empty())
            GTEST_SKIP()
                << "ipmi_sim or the OpenIPMI headers for its test module are missing (Debian openipmi, "
                   "libopenipmi-dev)";
        std::string why = sim_.start(watts);
        ASSERT_EQ(why, "");
        setenv("ENERGY_DCMI_HOST", sim_.host().c_str(), 1);
        setenv("ENERGY_DCMI_USER", bmc_simulator::user, 1);
        setenv("ENERGY_DCMI_PASSWORD_FILE", sim_.password_file().c_str(), 1);
        setenv("ENERGY_DCMI_WORKAROUNDS", "opensesspriv", 1);
        setenv("ENERGY_DCMI_PERIOD_MS", "200", 1);
    }

    // Another password file, mode 0600, holding content.
    std::string dir_password_file(const std::string &content) const {
        // The name differs from the simulator's own password file, so the good file stays usable
        // next to it. A second call replaces what the first one wrote, so two such files cannot be
        // held at once.
        std::string path = sim_.dir() + "/other_password";
        write_private(path, content + "\n");
        return path;
    }

    void expect_no_password(const std::string &text) {
        // An empty text is contained in any string, so without this guard the check would fail
        // wherever the simulator was never started.
        if (!sim_.password().empty()) {
            EXPECT_THAT(text, Not(HasSubstr(sim_.password())));
        }
    }

    bmc_simulator sim_;
};

TEST_F(dcmi_api, constant_power_is_integrated) {
    start_bmc("250");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(units(), 1000u);
    // A sample is four words: [0] the energy in mJ, [1] the time, [2] the last power in mW and [3]
    // that reading's age in ms. With an 8-byte ulong that makes 32 bytes.
    EXPECT_EQ(datasize(), 4 * sizeof(ulong));
    // The vector starts out zeroed, and a zeroed sample has to count as null; the first real one,
    // read below, must not.
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);

    auto first = read();
    EXPECT_EQ(energy_data_is_null(&eh_, first.data()), 0u);
    // 250 W in the plugin's unit of a thousandth: 250 * 1000 = 250000 mW.
    EXPECT_EQ(plugins_test::words(first)[2], 250000u);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto second = read();
    ulong mj = accumulated(first, second);
    EXPECT_GT(mj, 0u);
    EXPECT_NEAR(watts_between(first, second), 250.0, 2.5);
    auto w = plugins_test::words(second);
    // Polls come every 200 ms, so 2000 ms allows for about ten late or missed ones before the
    // reading counts as stale.
    EXPECT_LE(w[3], 2000u) << "the last reading's age in ms";

    std::string text = to_str(second);
    EXPECT_THAT(text, HasSubstr("BMC " + sim_.host()));
    EXPECT_THAT(text, HasSubstr("user admin"));
    EXPECT_THAT(text, HasSubstr("250.000 W"));
    EXPECT_THAT(text, HasSubstr(std::to_string(w[0]) + " mJ"));
    expect_no_password(text);

    ulong tms = 0;
    // A copy, so the buffer has the right size and the sample in second stays as it was. The later
    // read may repeat the time and energy of the earlier one but must not go below them.
    auto third = second;
    EXPECT_EQ(energy_dc_time_read(&eh_, third.data(), &tms), ST_SUCCESS) << message();
    EXPECT_GE(tms, w[1]);
    EXPECT_GE(plugins_test::words(third)[0], w[0]);
}

// The energy follows a step of the BMC's power between two polls.
TEST_F(dcmi_api, step_from_200_to_400_w_is_followed) {
    start_bmc("200");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s0 = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto s1 = read();
    sim_.set_watts("400");
    // The plugin shows the new power after its next poll, so the test waits for 400000 mW to
    // appear. Taking s2 only then keeps the 200 W stretch out of the window from s2 to s3.
    ASSERT_TRUE(read_until(
        [](state_t s, const auto &sample) {
            return s == ST_SUCCESS && plugins_test::words(sample)[2] == 400000;
        },
        std::chrono::seconds(10)))
        << "the new power never came: " << message();
    auto s2 = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto s3 = read();

    // 5 %: over 1.5 s a poll that a loaded machine delays moves the figure by a few watts.
    EXPECT_NEAR(watts_between(s0, s1), 200.0, 10.0);
    EXPECT_NEAR(watts_between(s2, s3), 400.0, 20.0);
    // Across the step only the whole run is bounded: a read between two polls carries the last
    // power forward, and the trapezoid of the next poll then makes up the difference, so a short
    // window around the step may read above the new power.
    const double whole = watts_between(s0, s3);
    // The run mixes both powers, so its mean must lie between them, with 5 % allowed at either
    // end: 200 - 10 = 190 and 400 + 20 = 420.
    EXPECT_GE(whole, 190.0);
    EXPECT_LE(whole, 420.0);
    // Never backwards: each sample at least the one before.
    EXPECT_GT(accumulated(s0, s3), accumulated(s0, s1) + accumulated(s2, s3));
}

// A reading whose measurement is off, or a refusal, fails with the BMC's text: at energy_init,
// and during a run until the BMC answers again. A second energy_init after dispose works.
TEST_F(dcmi_api, readings_that_are_no_measurement_fail_until_the_bmc_recovers) {
    // One row is a bad answer and the text it must give. The defaults describe a BMC at 250 W with
    // no upper bound known, for which energy_source_info reports 0.
    struct case_t {
        const char *what;
        const char *answer;
        const char *expect;
        const char *max_w = nullptr; // ENERGY_DCMI_MAX_W
        const char *healthy = "250"; // the answer of a BMC that measures
        double max_power_w = 0;      // what energy_source_info then says
    };
    // In the last three rows the bound comes from the settings or the BMC. A limit of 400 W gives
    // 2 * 400 = 800, so 1100 W is refused; with ENERGY_DCMI_MAX_W at 500 the bound is 500 and the
    // BMC's limit no longer counts. The healthy 250 W stays under each of these bounds.
    static constexpr case_t cases[] = {
        {"measurement inactive", "250 inactive", "power measurement is not active"},
        {"completion code 0xd5", "cc 0xd5", "refused Get Power Reading: Cannot execute command"},
        {"completion code 0xc1", "cc 0xc1", "refused Get Power Reading: Invalid Command"},
        {"above ENERGY_DCMI_MAX_W", "900", "a reading of 900.000 W is above the 300 W the source can draw",
         "300", "250", 300},
        {"above twice the BMC's active power limit", "1100 limit 400",
         "a reading of 1100.000 W is above the 800 W the source can draw", nullptr, "250 limit 400", 800},
        {"ENERGY_DCMI_MAX_W before the BMC's limit", "1100 limit 400",
         "a reading of 1100.000 W is above the 500 W the source can draw", "500", "250 limit 400", 500},
    };
    start_bmc("250");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The variable is cleared where a row has none, or the bound of the row before would carry
        // over.
        if (c.max_w != nullptr)
            setenv("ENERGY_DCMI_MAX_W", c.max_w, 1);
        else
            unsetenv("ENERGY_DCMI_MAX_W");
        sim_.set_watts(c.answer);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.expect));
        EXPECT_THAT(message(), HasSubstr(sim_.host()));
        // A failed init must leave no context behind. The call after it then fails as well, and
        // its message has to repeat why init failed, not just that there is no instance.
        EXPECT_EQ(eh_.context, nullptr);
        size_t size = 0;
        EXPECT_EQ(energy_datasize(&eh_, &size), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("not initialised"));
        EXPECT_THAT(message(), HasSubstr(c.expect));

        sim_.set_watts(c.healthy);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        EXPECT_DOUBLE_EQ(source().max_power_w, c.max_power_w);
        auto before = read();
        sim_.set_watts(c.answer);
        // The text is taken inside the callback, at the moment a read fails, since calls made
        // after the wait could replace it.
        std::string failure;
        ASSERT_TRUE(read_until(
            [&](state_t s, const auto &) {
                failure = message();
                return s != ST_SUCCESS;
            },
            std::chrono::seconds(10)))
            << "the reads never failed";
        EXPECT_THAT(failure, HasSubstr(c.expect));
        // No new init() follows: the same instance has to recover by itself once the BMC gives a
        // valid answer.
        sim_.set_watts(c.healthy);
        std::vector<unsigned char> after;
        ASSERT_TRUE(read_until(
            [&](state_t s, const auto &sample) {
                after = sample;
                return s == ST_SUCCESS;
            },
            std::chrono::seconds(10)))
            << "the reads never recovered: " << message();
        EXPECT_GE(accumulated(before, after), 0u);
        EXPECT_EQ(plugins_test::words(after)[2], 250000u);
        // The next row starts with an init() that must fail and leave a null context, so the
        // instance of this row has to be gone by then.
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// Session failures name the BMC and the setting to check, and never the password.
TEST_F(dcmi_api, sessions_the_bmc_refuses_fail_init) {
    struct case_t {
        const char *what;
        const char *variable;
        const char *value; // null: the password file holds a wrong password
        const char *expect;
        const char *hint;
    };
    // Each row spoils one setting and leaves the others working, so the refusal can come from that
    // setting alone. Both the reason and the variable to look at must be in the message.
    static constexpr case_t cases[] = {
        {"wrong password", "ENERGY_DCMI_PASSWORD_FILE", nullptr, "password invalid",
         "ENERGY_DCMI_PASSWORD_FILE"},
        {"unknown user", "ENERGY_DCMI_USER", "nobody", "username invalid", "ENERGY_DCMI_USER"},
        {"privilege below what the command needs", "ENERGY_DCMI_PRIVILEGE", "user", "privilege",
         "ENERGY_DCMI_PRIVILEGE"},
    };
    start_bmc("250");
    std::string good_file = sim_.password_file();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.value != nullptr) {
            setenv(c.variable, c.value, 1);
        } else {
            // Swapping the first five characters keeps the length at 5 + 11 = 16, so the BMC
            // refuses the password for its content and not for its size.
            std::string wrong = dir_password_file("Wrong" + sim_.password().substr(5));
            setenv(c.variable, wrong.c_str(), 1);
        }
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.expect));
        EXPECT_THAT(message(), HasSubstr(c.hint));
        EXPECT_THAT(message(), HasSubstr(sim_.host()));
        expect_no_password(message());
        // The right and the wrong password share these last 11 characters, so this one check
        // catches a leak of either.
        EXPECT_THAT(message(), Not(HasSubstr(sim_.password().substr(5))));
        EXPECT_EQ(eh_.context, nullptr);
        // Back to the working settings.
        setenv("ENERGY_DCMI_USER", bmc_simulator::user, 1);
        setenv("ENERGY_DCMI_PASSWORD_FILE", good_file.c_str(), 1);
        unsetenv("ENERGY_DCMI_PRIVILEGE");
    }
    // With the settings restored the same handle must work, which shows that the refusals left
    // nothing behind that blocks a later session.
    EXPECT_EQ(init(), ST_SUCCESS) << message();
}

TEST_F(dcmi_api, password_file_must_be_private) {
    struct case_t {
        mode_t mode;
        bool accepted;
        const char *who;
    };
    // What counts is the read permission of group and others. 0640 has it for the group; 0604 and
    // 0644 have it for others, and the text then says "group and others" even where the group has
    // none. 0620 passes because the group may write but not read.
    static constexpr case_t cases[] = {
        {0600, true, ""},
        {0400, true, ""},
        {0640, false, "group"},
        {0604, false, "group and others"},
        {0644, false, "group and others"},
        {0660, false, "group"},
        {0620, true, ""},
    };
    start_bmc("250");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        // The file is removed and created anew with each call, so a row's mode does not depend on
        // the row before. It holds the right password, which leaves the mode as the only reason
        // for a refusal.
        std::string file = sim_.password_file(c.mode);
        setenv("ENERGY_DCMI_PASSWORD_FILE", file.c_str(), 1);
        state_t s = init();
        if (c.accepted) {
            EXPECT_EQ(s, ST_SUCCESS) << message();
            energy_dispose(&eh_);
            continue;
        }
        EXPECT_EQ(s, ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(file));
        EXPECT_THAT(message(), HasSubstr(std::string("may be read by its ") + c.who + " "));
        EXPECT_THAT(message(), HasSubstr("chmod 600"));
        expect_no_password(message());
    }

    // The path comes from a function that runs when its row is reached. Two of the rows write the
    // same file, so building them in advance would leave both with the content of the later one.
    struct bad_t {
        const char *what;
        std::function<std::string()> make;
        const char *expect;
    };
    // 21 bytes is one more than allowed. The two-line file is well below 20 bytes and is refused
    // for its second line, with the same text.
    const bad_t bad[] = {
        {"missing", [&] { return sim_.dir() + "/absent"; }, "No such file"},
        {"a directory", [&] { return sim_.dir(); }, "not a regular file but a directory"},
        {"longer than 20 bytes", [&] { return dir_password_file(std::string(21, 'x')); }, "at most 20 bytes"},
        {"two lines", [&] { return dir_password_file("abc\ndef"); }, "at most 20 bytes"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        std::string file = b.make();
        setenv("ENERGY_DCMI_PASSWORD_FILE", file.c_str(), 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(file));
        EXPECT_THAT(message(), HasSubstr(b.expect));
    }
}

// The BMC stops answering: the reads fail with the session's text. It comes back rebooted, its
// sessions gone: the plugin opens a new one and the energy carries on from where it was.
TEST_F(dcmi_api, bmc_that_stops_answering_and_comes_back) {
    start_bmc("250");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto before = read();
    // A stopped process keeps its socket, so requests are not rejected but simply get no reply.
    // That is why the failure must read as a timeout.
    sim_.pause();
    std::string failure;
    // The outcome is kept and asserted further down, so the simulator is running again before the
    // test can end on it.
    bool failed = read_until(
        [&](state_t s, const auto &) {
            failure = message();
            return s != ST_SUCCESS;
        },
        std::chrono::seconds(30));
    // The port stays the same, so ENERGY_DCMI_HOST is still right and the plugin needs no new
    // init(). stop() inside it also wakes the paused process, which could not act on SIGTERM
    // otherwise.
    ASSERT_EQ(sim_.restart(), "");
    ASSERT_TRUE(failed) << "the reads never failed while the BMC was stopped";
    EXPECT_THAT(failure, HasSubstr(sim_.host()));
    EXPECT_THAT(failure, HasSubstr("timeout"));
    std::vector<unsigned char> after;
    // The plugin first has to notice that its old session is dead and then open another, so the
    // wait is longer than in the other tests.
    ASSERT_TRUE(read_until(
        [&](state_t s, const auto &sample) {
            after = sample;
            return s == ST_SUCCESS;
        },
        std::chrono::seconds(60)))
        << "no reading after the BMC came back: " << message() << " (simulator " << sim_.state()
        << "; its log: " << sim_.log() << ")";
    EXPECT_GT(accumulated(before, after), 0u);
    EXPECT_EQ(plugins_test::words(after)[2], 250000u);
}

TEST_F(dcmi_api, settings_out_of_range_are_refused) {
    struct case_t {
        const char *variable;
        const char *value;
        const char *expect;
    };
    // The numbers lie outside the accepted range: 50 is below 100, 70000 is above 65535, and the
    // user name has 17 characters where 16 fit. "1000.5" and "1s" start with a valid number, so
    // reading just the leading digits would wrongly accept them.
    static constexpr case_t cases[] = {
        {"ENERGY_DCMI_PRIVILEGE", "root", "none of user, operator, admin"},
        {"ENERGY_DCMI_PERIOD_MS", "50", "from 100 to 3600000"},
        {"ENERGY_DCMI_PERIOD_MS", "1000.5", "whole number"},
        {"ENERGY_DCMI_PERIOD_MS", "1s", "whole number"},
        {"ENERGY_DCMI_WORKAROUNDS", "opensesspriv,bogus", "unknown workaround \"bogus\""},
        {"ENERGY_DCMI_USER", "a-user-name-of-17", "longer than the 16 characters"},
        {"ENERGY_DCMI_MAX_W", "70000", "is not a power in watts from 0 to 65535"},
        {"ENERGY_DCMI_MAX_W", "inf", "is not a power in watts"},
    };
    // No simulator runs here. The host only has to be well formed, as the message is expected to
    // be about the setting under test.
    setenv("ENERGY_DCMI_HOST", "127.0.0.1:1", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        setenv(c.variable, c.value, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.variable));
        EXPECT_THAT(message(), HasSubstr(c.expect));
        // Left in place, this value would make the next row fail for the wrong reason.
        unsetenv(c.variable);
    }
}

// What the BMC's reply says reaches the record: its statistics period as the window, its time
// stamp in the age where its clock agrees with ours, and never the user or the password.
TEST_F(dcmi_api, source_comes_from_the_bmc_reply) {
    struct case_t {
        const char *what;
        const char *answer;
        uint64_t window_us;
        int64_t min_age_ms, max_age_ms; // generous: a poll on a loaded machine may come late
    };
    // A period of 5000 ms becomes a window of 5000000 us; without one the window is 1000000 us. A
    // stamp 30 s old raises the age to about 30000 ms, while one 7200 s old is taken as a clock
    // that disagrees: the age then counts from the poll and stays near zero.
    static constexpr case_t cases[] = {
        {"a BMC whose clock was never set", "250", 1000000, 0, 15000},
        {"a five-second statistics period", "250 period 5000", 5000000, 0, 15000},
        {"a reading 30 s old by the BMC's stamp", "250 age 30", 1000000, 29000, 45000},
        {"a BMC clock two hours off", "250 age 7200", 1000000, 0, 15000},
    };
    start_bmc("250");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_.set_watts(c.answer);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        energy_source_info_t info = source();
        EXPECT_EQ(info.scope, ENERGY_SCOPE_NODE_AC);
        EXPECT_EQ(info.components, 0u);
        EXPECT_EQ(info.method, ENERGY_METHOD_INTEGRATED);
        EXPECT_EQ(info.flags, 0u);
        // 200 ms from start_bmc(), in microseconds.
        EXPECT_EQ(info.source_period_us, 200000u) << "the poll period";
        EXPECT_EQ(info.window_us, c.window_us);
        EXPECT_GE(info.age_ms, c.min_age_ms);
        EXPECT_LE(info.age_ms, c.max_age_ms);
        // 1000 uJ is 1 mJ, the step of the energy counter whose unit is a thousandth of a joule.
        EXPECT_DOUBLE_EQ(info.resolution_uj, 1000.0);
        EXPECT_EQ(std::string(info.origin), "bmc " + sim_.host());
        expect_no_password(info.origin);
        EXPECT_THAT(info.origin, Not(HasSubstr(bmc_simulator::user)));
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// A BMC that stops measuring is flagged while it says so, and no longer once it measures again.
TEST_F(dcmi_api, source_is_inactive_while_the_bmc_says_so) {
    start_bmc("250");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(source().flags, 0u);
    // The record follows the plugin's polls, so a change at the BMC shows up with a delay. This
    // asks again every 50 ms and gives up after 20 s.
    auto flags_become = [&](uint32_t want) {
        auto deadline = clock_type::now() + std::chrono::seconds(20);
        while (clock_type::now() < deadline) {
            if (source().flags == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // The power value stays at 250 in both answers, so the flag can change only because of the
    // word that the measurement is inactive.
    sim_.set_watts("250 inactive");
    EXPECT_TRUE(flags_become(ENERGY_SOURCE_INACTIVE));
    sim_.set_watts("250");
    EXPECT_TRUE(flags_become(0));
}

// Before a successful energy_init the record is refused with why the last one failed.
TEST_F(dcmi_api, source_before_init_says_why) {
    energy_source_info_fn fn = source_info_function();
    ASSERT_NE(fn, nullptr);
    energy_source_info_t info{};
    // The caller states the size of its record before the call.
    info.size = sizeof info;
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_dcmi is not initialised"));
    setenv("ENERGY_DCMI_HOST", "127.0.0.1:1", 1);
    // 50 ms is below the lowest period of 100, so init() fails on the setting with no BMC needed.
    // The same record call must then name that variable as the cause.
    setenv("ENERGY_DCMI_PERIOD_MS", "50", 1);
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("not initialised"));
    EXPECT_THAT(message(), HasSubstr("ENERGY_DCMI_PERIOD_MS"));
    EXPECT_EQ(info.scope, ENERGY_SCOPE_UNKNOWN);
}

// %n in ENERGY_DCMI_HOST is the node's name, %% a %. The rows that should not reach a BMC are
// stopped before the network by an unknown privilege, checked after the host.
TEST_F(dcmi_api, node_name_in_the_host) {
    char host_name[256] = {};
    ASSERT_EQ(gethostname(host_name, sizeof host_name), 0);
    const size_t host_len = std::strlen(host_name);
    // The length is a divisor in the table below, so an empty host name has to end the test here.
    ASSERT_GT(host_len, 0u);
    auto repeat = [](const std::string &s, size_t n) {
        std::string r;
        for (size_t i = 0; i < n; ++i)
            r += s;
        return r;
    };
    struct case_t {
        const char *what;
        std::string host;
        const char *slurm_name; // null: unset
        const char *expect;
    };
    // The bound of 255 applies to the expanded name. "%%" 200 times is 400 characters as written
    // but 200 expanded, so it passes; "%n" 100 times gives 200 with "ab" and 300 with "abc". For a
    // host name of 10 characters, 255 / 10 = 25 copies make 250 and fit, and one more makes 260.
    // Rows that expect ENERGY_DCMI_PRIVILEGE are those whose host was accepted.
    const case_t cases[] = {
        {"%% is one character", repeat("%%", 200), nullptr, "ENERGY_DCMI_PRIVILEGE"},
        {"%n of 2 characters", repeat("%n", 100), "ab", "ENERGY_DCMI_PRIVILEGE"},
        {"%n of 3 characters", repeat("%n", 100), "abc", "longer than 255 characters"},
        {"%n without Slurm is the host name", repeat("%n", 255 / host_len + 1), nullptr,
         "longer than 255 characters"},
        {"%n without Slurm, within the bound", repeat("%n", 255 / host_len), nullptr, "ENERGY_DCMI_PRIVILEGE"},
        {"an unknown sequence", "bmc-%x", nullptr, "%x is not known"},
        {"a lone % at the end", "bmc-%", nullptr, "a lone % at its end"},
    };
    setenv("ENERGY_DCMI_PRIVILEGE", "root", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("ENERGY_DCMI_HOST", c.host.c_str(), 1);
        if (c.slurm_name != nullptr)
            setenv("SLURMD_NODENAME", c.slurm_name, 1);
        else
            unsetenv("SLURMD_NODENAME");
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.expect));
    }
    unsetenv("ENERGY_DCMI_PRIVILEGE");

    // And a real one: the node's name is the simulator's address.
    start_bmc("250");
    std::string port = sim_.host().substr(sim_.host().find(':'));
    setenv("ENERGY_DCMI_HOST", ("%n" + port).c_str(), 1);
    setenv("SLURMD_NODENAME", "127.0.0.1", 1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(std::string(source().origin), "bmc " + sim_.host());
}

// The messages point at the setting to change.
TEST_F(dcmi_api, session_messages_name_the_fix) {
    start_bmc("250");
    struct case_t {
        const char *what;
        std::function<void()> set;
        const char *expect;
    };
    // Each row takes one variable away from a working set-up, and the message has to name the
    // variable that is missing.
    const case_t cases[] = {
        {"no password file", [] { unsetenv("ENERGY_DCMI_PASSWORD_FILE"); },
         "ENERGY_DCMI_PASSWORD_FILE is not set, so no password was sent"},
        {"a BMC that needs the open-session workaround", [] { unsetenv("ENERGY_DCMI_WORKAROUNDS"); },
         "ENERGY_DCMI_WORKAROUNDS=opensesspriv"},
    };
    const std::string good_file = sim_.password_file();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.expect));
        expect_no_password(message());
        // Both are set again whichever one the row removed, so the next row and the final init()
        // start from working settings.
        setenv("ENERGY_DCMI_PASSWORD_FILE", good_file.c_str(), 1);
        setenv("ENERGY_DCMI_WORKAROUNDS", "opensesspriv", 1);
    }
    EXPECT_EQ(init(), ST_SUCCESS) << message();
}

// The password file is opened without blocking or following a link, and must be the user's own.
// A FIFO with no writer would hold a blocking open forever: the test opens it for writing after a
// generous bound so that such a fault fails the test instead of hanging it.
TEST_F(dcmi_api, password_file_that_is_no_plain_file_of_ours_is_refused) {
    start_bmc("250");
    const std::string good = sim_.password_file();
    struct case_t {
        const char *what;
        std::function<std::string()> make; // "" skips the row
        const char *expect;
    };
    // The link and the file of another user lead to the right password, so the kind of file or its
    // owner is the only reason left to refuse them. Changing the owner needs root, so that row is
    // skipped for an ordinary user.
    const case_t cases[] = {
        {"a FIFO",
         [&] {
             std::string p = sim_.dir() + "/fifo";
             return mkfifo(p.c_str(), 0600) == 0 ? p : std::string();
         },
         "not a regular file but a FIFO"},
        {"a symbolic link to the file",
         [&] {
             std::string p = sim_.dir() + "/link";
             return symlink(good.c_str(), p.c_str()) == 0 ? p : std::string();
         },
         "is a symbolic link: refused"},
        {"a device", [] { return std::string("/dev/null"); }, "not a regular file but a device"},
        {"another user's file",
         [&] {
             std::string p = dir_password_file(sim_.password());
             return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0 ? p : std::string();
         },
         "belongs to uid 65534, not to this process's user"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = c.make();
        if (file.empty()) {
            std::printf("skipped: %s cannot be made here\n", c.what);
            continue;
        }
        setenv("ENERGY_DCMI_PASSWORD_FILE", file.c_str(), 1);
        // init() runs on a thread of its own so that this one can limit the wait. A direct call
        // that blocked on the FIFO would leave nobody to release it.
        auto result = std::async(std::launch::async, [&] { return init(); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "energy_init still waits on " << file;
            // Opening the write end lets a reader blocked in open() go on. O_NONBLOCK keeps this
            // call from blocking in turn when no reader is there.
            int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                close(fd);
        }
        // Returns once init() has ended, so eh_ is not used by two threads at the same time below.
        state_t got = result.get();
        EXPECT_EQ(got, ST_ERROR);
        if (got == ST_SUCCESS)
            energy_dispose(&eh_);
        EXPECT_THAT(message(), HasSubstr(file));
        EXPECT_THAT(message(), HasSubstr(c.expect));
        expect_no_password(message());
    }
    setenv("ENERGY_DCMI_PASSWORD_FILE", good.c_str(), 1);
    EXPECT_EQ(init(), ST_SUCCESS) << message();
}

// The password lives in a page that core dumps leave out, from energy_init to energy_dispose.
TEST_F(dcmi_api, password_is_kept_out_of_core_dumps) {
    start_bmc("250");
    // Counted after start_bmc(), so mappings that starting the simulator and asking it for power
    // may leave in this process are already included. Others may exist as well, so the test looks
    // at the difference: one more after init() and none extra after dispose.
    const int before = undumped_mappings();
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(undumped_mappings(), before + 1);
    ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    EXPECT_EQ(undumped_mappings(), before);
}

// init() is never called here, so each operation has to return an error instead of using the null
// context.
TEST_F(dcmi_api, operations_without_an_instance_say_why) {
    size_t size = 0;
    EXPECT_EQ(energy_datasize(&eh_, &size), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("not initialised"));
    std::vector<unsigned char> sample(32);
    EXPECT_EQ(energy_dc_read(&eh_, sample.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("context is null"));
    char text[512];
    EXPECT_EQ(energy_to_str(&eh_, text, sample.data()), ST_ERROR);
}

} // namespace
} // namespace dcmi_test
