// energy_redfish.so through the API against our stand-in BMC, polled every 200 ms, and Debian's
// redfishtool reading the same stand-in.
#include "../plugins/plugin_fixture.hpp"
#include "standin.hpp"

#include <common/system/monitor.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using plugins_test::message;
using plugins_test::watts_between;
using testing::HasSubstr;
using testing::Not;

namespace redfish_test {
namespace {

using clock_type = std::chrono::steady_clock;
using nlohmann::json;

// Cleared before each test, since setenv lasts for the whole process and a value from an earlier
// test or from the caller's shell would change what the plugin does. A setting that a test starts
// to use belongs in this list.
constexpr const char *settings[] = {"ENERGY_REDFISH_URL",           "ENERGY_REDFISH_USER",
                                    "ENERGY_REDFISH_PASSWORD_FILE", "ENERGY_REDFISH_CHASSIS",
                                    "ENERGY_REDFISH_CA_FILE",       "ENERGY_REDFISH_PERIOD_MS",
                                    "ENERGY_REDFISH_MAX_W",         "SLURMD_NODENAME"};

// The plugin runs inside the test process here, so it gets its settings through setenv and not
// through a child's environment. The base class supplies the handle eh_ and the calls init, read
// and source.
class redfish_api : public plugins_test::plugin_fixture {
  protected:
    // The environment is cleaned before the plugin is loaded, and start_bmc fills it again later.
    // A test must therefore call start_bmc before init.
    void SetUp() override {
        plugin_fixture::SetUp();
        for (const char *name : settings)
            unsetenv(name);
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        load("energy_redfish.so");
    }

    // The stand-in with these switches, and the settings that reach it in the environment.
    void start_bmc(const json &control = json::object()) {
        std::string why = bmc_.start(control);
        if (why.find("needs") != std::string::npos || why.find("not installed") != std::string::npos)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        for (const std::string &s : bmc_.settings()) {
            size_t eq = s.find('=');
            setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
        }
    }

    // Used on the plugin's description and on its error messages, the two texts that name the user
    // or the password file.
    void expect_no_secret(const std::string &text) { EXPECT_THAT(text, Not(HasSubstr(bmc_.password()))); }

    standin_bmc bmc_;
};

// The rows go from the preferred source to the last resort. The fallback rows switch off what
// stands above them, so the origin shows which source is next in line. Each row has its own init
// and energy_dispose because the source is chosen at init.
TEST_F(redfish_api, each_source_best_first_at_the_set_power) {
    // The last two members have defaults, so a row gives them only when it differs. A row that
    // needs another tolerance must write out window_us too, even if it is 0.
    struct case_t {
        const char *what;
        json control;
        uint32_t method;
        const char *origin; // after "redfish HOST chassis 1U "
        uint64_t period_us; // the SensingInterval, else the poll
        double accuracy_pct;
        uint64_t window_us = 0;
        // A counter without ReadingTime is timed by the polls that see it move, each up to a poll
        // (200 ms) late on the stand-in's 1 s steps: its rate is known that much less well.
        double tolerance_w = 2.5;
    };
    const json off = false;
    // The kWh row must give the same watts as the first: 250 W for 2.5 s is 625 J, or about
    // 0.00017 kWh, so a missed conversion would be off by a factor of 3.6 million. The window of
    // 60000000 us in the last row is an averaging time of one minute.
    const case_t cases[] = {
        {"energy sensor", json::object(), ENERGY_METHOD_COUNTER, "sensor NodeEnergy", 1000000, 0},
        {"energy sensor in kWh",
         {{"energy_unit", "EnergykWh"}, {"accuracy_pct", 1.5}},
         ENERGY_METHOD_COUNTER,
         "sensor NodeEnergy",
         1000000,
         1.5},
        // Its ReadingTime then gives no age and no span of a step: the polls time the counter.
        {"energy sensor of a BMC whose clock is an hour behind",
         {{"clock_offset_s", -3600}},
         ENERGY_METHOD_COUNTER,
         "sensor NodeEnergy",
         1000000,
         0,
         0,
         25},
        {"EnvironmentMetrics energy",
         {{"energy_sensor", off}},
         ENERGY_METHOD_COUNTER,
         "EnvironmentMetrics EnergyJoules",
         200000,
         0,
         0,
         25},
        {"EnvironmentMetrics power, from its sensor",
         {{"energy_sensor", off}, {"environment_energy", off}},
         ENERGY_METHOD_INTEGRATED,
         "sensor NodePower",
         1000000,
         0},
        {"the older Power resource",
         {{"energy_sensor", off}, {"environment_energy", off}, {"environment_power", off}},
         ENERGY_METHOD_INTEGRATED,
         "Power PowerConsumedWatts",
         200000,
         0},
        {"the older Power resource's average",
         {{"energy_sensor", off},
          {"environment_energy", off},
          {"environment_power", off},
          {"consumed_watts", off}},
         ENERGY_METHOD_INTEGRATED,
         "Power AverageConsumedWatts",
         200000,
         0,
         60000000},
    };
    start_bmc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bmc_.set_control(c.control);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        // 1000 units to the joule: the energy is counted in millijoules.
        EXPECT_EQ(units(), 1000u);
        energy_source_info_t info = source();
        EXPECT_EQ(info.method, c.method);
        EXPECT_EQ(info.scope, ENERGY_SCOPE_NODE_AC);
        EXPECT_EQ(std::string(info.origin), "redfish " + bmc_.host() + " chassis 1U " + c.origin);
        EXPECT_EQ(info.window_us, c.window_us)
            << "PowerMetrics.IntervalInMin, where the power is its average";
        EXPECT_EQ(info.accuracy_pct, c.accuracy_pct);
        EXPECT_EQ(info.max_power_w, 1600) << "the two supplies' PowerCapacityWatts";
        EXPECT_EQ(info.source_period_us, c.period_us);
        EXPECT_GE(info.age_ms, 0);
        // This also catches the row with the slow clock: an age taken from its ReadingTime would
        // be about 3600000 ms.
        EXPECT_LE(info.age_ms, 2500) << "at most a SensingInterval and a poll old";
        auto first = read();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto second = read();
        // Where polls time the counter, the span can be wrong by one poll: 0.2 s of 2.5 s is 8
        // percent, or 20 W of 250, which fits in the 25 W of those rows. The others are held to 1
        // percent.
        EXPECT_NEAR(watts_between(first, second), 250.0, c.tolerance_w);
        // The third word of a sample is the last power in milliwatts, so 250000 becomes 250.
        EXPECT_NEAR(static_cast<double>(plugins_test::words(second)[2]) / 1000, 250.0, c.tolerance_w)
            << "the last power";
        std::string text = to_str(second);
        EXPECT_THAT(text, HasSubstr("BMC " + bmc_.host() + " (Redfish, user admin), chassis 1U"));
        expect_no_secret(text);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
    // One login per row: a plugin that logged in again for each poll would exceed this at once.
    EXPECT_EQ(bmc_.stat("sessions_created"), static_cast<int>(std::size(cases)));
    EXPECT_EQ(bmc_.stat("sessions_deleted"), static_cast<int>(std::size(cases)))
        << "energy_dispose deletes its session";
}

// Follows one stall through its stages: the age grows while reads still work, then reads fail,
// then they recover with the energy of the stall counted.
TEST_F(redfish_api, a_stuck_reading_time_ages_then_fails_the_reads) {
    start_bmc();
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto before = read();
    EXPECT_LE(source().age_ms, 1500) << "a reading at most one SensingInterval old, and a poll";
    bmc_.set_control({{"stuck", true}});
    // Long enough for several polls to see the stopped ReadingTime before the first age is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long first_age = source().age_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    long second_age = source().age_ms;
    // The ages are taken 1000 ms apart and have to differ by nearly that; 100 ms is left for
    // timing.
    EXPECT_GE(second_age - first_age, 900) << "the age comes from ReadingTime, which stopped";
    // Three SensingIntervals and a second without a new ReadingTime: the sensor is stuck.
    EXPECT_TRUE(
        read_until([](state_t s, const auto &) { return s != ST_SUCCESS; }, std::chrono::seconds(20)));
    EXPECT_THAT(message(), HasSubstr("has not moved"));
    EXPECT_THAT(message(), HasSubstr("ReadingTime"));
    // An empty object takes the "stuck" switch back. The same handle must recover without a new
    // init.
    bmc_.set_control(json::object());
    EXPECT_TRUE(read_until([](state_t s, const auto &) { return s == ST_SUCCESS; }, std::chrono::seconds(20)))
        << message();
    // Taken right after the first read that works again, to compare its energy with the one from
    // before the stall.
    auto after = read();
    // The counter's step over the stall is the energy drawn meanwhile, neither lost nor doubled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto later = read();
    // The span runs from before the stall to after it. If a stall of 4 s in a span of 8 s were
    // lost, the mean would be 125 W instead of 250.
    EXPECT_NEAR(watts_between(before, later), 250.0, 5);
    EXPECT_GE(plugins_test::words(after)[0], plugins_test::words(before)[0]);
}

// Checked for a counter and for polled power, as both carry the energy on between readings and
// could overshoot when the power drops.
TEST_F(redfish_api, power_steps_are_followed_and_the_energy_never_goes_back) {
    const json off = false;
    const struct {
        const char *what;
        json control;
    } cases[] = {
        {"energy sensor", json::object()},
        {"polled power", {{"energy_sensor", off}, {"environment_energy", off}, {"environment_power", off}}},
    };
    start_bmc();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so that power_w can be added to the row's switches. The whole object is sent
        // each time, which keeps the switched-off sources off.
        json control = c.control;
        bmc_.set_control(control);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        // Starts at 0 for each row, because a new init starts a new count, but is kept across the
        // two powers.
        ulong last_mj = 0;
        // A rise and then a fall: the fall is the harder one, as energy carried on at 400 W is too
        // much once the node draws 150 W.
        for (double watts : {400.0, 150.0}) {
            SCOPED_TRACE(watts);
            control["power_w"] = watts;
            bmc_.set_control(control);
            // The step to pass: after a drop, what was carried on at the old rate beyond the
            // counter is taken from the next steps, which takes seconds. Then two at the new power.
            ulong settled = 0;
            // The predicate is used to look at every sample on the way: it returns true only at
            // the 100th, and 30 seconds is the limit for getting there.
            EXPECT_TRUE(read_until(
                [&](state_t s, const auto &sample) {
                    EXPECT_EQ(s, ST_SUCCESS) << message();
                    ulong mj = plugins_test::words(sample)[0];
                    EXPECT_GE(mj, last_mj) << "the energy went back";
                    // The maximum is kept so that a sample that went back does not lower the mark
                    // for those after it.
                    last_mj = std::max(last_mj, mj);
                    return ++settled >= 100;
                },
                std::chrono::seconds(30)));
            auto first = read();
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            auto second = read();
            // 1 percent of the power set: 4 W at 400 W and 1.5 W at 150 W.
            EXPECT_NEAR(watts_between(first, second), watts, watts / 100);
            last_mj = plugins_test::words(second)[0];
        }
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// A counter that drops must not give negative energy, nor a huge step as if it had wrapped.
TEST_F(redfish_api, a_counter_reset_adds_nothing) {
    start_bmc();
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Longer than a SensingInterval and a poll (1000 + 200 ms), so the counter has been seen to
    // move before it is reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto before = read();
    bmc_.set_control({{"reset", 1}});
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto after = read();
    double w = watts_between(before, after);
    // At most the power: the drop added nothing; the step up to it is lost, at most one interval.
    EXPECT_LE(w, 252.5);
    // 250 * 1.5 / 3.0 is 125 W: up to 1.5 of the 3 seconds may be missing, which covers the one
    // lost interval of 1 s with half a second to spare.
    EXPECT_GE(w, 250.0 * 1.5 / 3.0);
    EXPECT_THAT(to_str(after), HasSubstr("1 counter reset seen, nothing added for it"));
    // A new pair of samples, both after the reset, so the lost interval no longer counts and the
    // limit is 1 percent again.
    auto more = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto last = read();
    EXPECT_NEAR(watts_between(more, last), 250.0, 2.5) << "counted on from the new value";
}

// Each row spoils one setting or switch and names the pieces of text the error must contain, so
// that an administrator can see the cause and the setting to change.
TEST_F(redfish_api, refusals_at_init_say_why) {
    start_bmc();
    struct case_t {
        const char *what;
        std::function<void()> set;
        json control;
        std::vector<const char *> expect;
    };
    // Only the setenv waits until the row runs. Arguments such as password_file_with() are
    // evaluated while the table is built, so those files exist before the first row. The lambda
    // copies the value because it is called later.
    auto setting = [](const char *name, std::string value) {
        return [name, value] { setenv(name, value.c_str(), 1); };
    };
    const case_t cases[] = {
        {"a wrong password",
         setting("ENERGY_REDFISH_PASSWORD_FILE", bmc_.password_file_with("NotIt", 0600)),
         json::object(),
         {"HTTP 401", "the user name or password is not valid", "ENERGY_REDFISH_PASSWORD_FILE"}},
        {"a password file others may read",
         setting("ENERGY_REDFISH_PASSWORD_FILE", bmc_.password_file_with(bmc_.password(), 0644, "open")),
         json::object(),
         {"chmod 600"}},
        {"a certificate from another CA",
         setting("ENERGY_REDFISH_CA_FILE", bmc_.other_ca_file()),
         json::object(),
         {"not signed by the CA in ENERGY_REDFISH_CA_FILE", "pin"}},
        {"no CA pinned",
         [] { unsetenv("ENERGY_REDFISH_CA_FILE"); },
         json::object(),
         {"pin the site's CA or the BMC's own certificate with ENERGY_REDFISH_CA_FILE=FILE"}},
        {"a 5 MB answer", [] {}, {{"huge", true}}, {"larger than", "refused"}},
        {"plain HTTP",
         setting("ENERGY_REDFISH_URL", "http://" + bmc_.host()),
         json::object(),
         {"HTTPS only"}},
        {"a chassis that is not there",
         setting("ENERGY_REDFISH_CHASSIS", "Blade9"),
         json::object(),
         {"no chassis has the Id Blade9"}},
        {"a chassis without power",
         setting("ENERGY_REDFISH_CHASSIS", "Backplane"),
         json::object(),
         {"chassis Backplane (ENERGY_REDFISH_CHASSIS) has no energy sensor"}},
        {"a password file that is a link",
         [this] {
             // symlink() fails if the name exists, so an old link is removed first. The link
             // points to the good password file: being a link is then the only reason to refuse
             // it.
             const std::string link = (bmc_.dir() / "linked_password").string();
             unlink(link.c_str());
             EXPECT_EQ(symlink(bmc_.password_file().c_str(), link.c_str()), 0);
             setenv("ENERGY_REDFISH_PASSWORD_FILE", link.c_str(), 1);
         },
         json::object(),
         {"is a symbolic link: refused"}},
        {"a lone % in the address",
         setting("ENERGY_REDFISH_URL", "https://bmc%"),
         json::object(),
         {"has a lone % at its end"}},
        {"a path in the address",
         setting("ENERGY_REDFISH_URL", bmc_.url() + "/redfish/v1"),
         json::object(),
         {"is not https://HOST[:PORT]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the row before changed; otherwise its fault would be reported again in place
        // of this row's.
        for (const std::string &s : bmc_.settings()) {
            size_t eq = s.find('=');
            setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
        }
        // Removed by itself so that Blade9 or Backplane does not stay set for the rows after them.
        unsetenv("ENERGY_REDFISH_CHASSIS");
        // After the restored settings, so the row's change is the one that holds, and before init,
        // which reads them.
        c.set();
        bmc_.set_control(c.control);
        EXPECT_EQ(init(), ST_ERROR);
        std::string why = message();
        for (const char *e : c.expect)
            EXPECT_THAT(why, HasSubstr(e));
        expect_no_secret(why);
        // Also needed after a failed init, so that the next row begins without anything left in
        // the handle.
        energy_dispose(&eh_);
    }
    // Only the wrong password gets as far as a refused login, and it is tried once: a retry would
    // show here as 2.
    EXPECT_EQ(bmc_.stat("logins_refused"), 1);
}

TEST_F(redfish_api, an_expired_session_is_renewed) {
    start_bmc({{"session_expiry_s", 1}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto first = read();
    int failures = 0;
    auto until = clock_type::now() + std::chrono::milliseconds(3500);
    // Reads every 100 ms, twice as often as the plugin polls, so that even a short failure during
    // a renewal is counted.
    while (clock_type::now() < until) {
        std::vector<unsigned char> s(datasize());
        if (energy_dc_read(&eh_, s.data()) != ST_SUCCESS)
            ++failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(failures, 0) << message();
    auto second = read();
    EXPECT_NEAR(watts_between(first, second), 250.0, 2.5);
    // In 3.5 s a session of 1 s runs out at least twice; without this check the test could pass
    // with no renewal at all.
    EXPECT_GE(bmc_.stat("expired"), 2);
    // The login at init and one for each expiry: with 3 expired, 4 created. More would mean
    // needless logins.
    EXPECT_EQ(bmc_.stat("sessions_created"), bmc_.stat("expired") + 1)
        << "one new session for each that expired";
}

TEST_F(redfish_api, the_node_name_in_the_address) {
    start_bmc();
    setenv("SLURMD_NODENAME", "127.0.0.1", 1);
    setenv("ENERGY_REDFISH_URL", ("https://%n:" + bmc_.host().substr(bmc_.host().find(':') + 1)).c_str(), 1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // The origin must show the address after the replacement, equal to the one in host().
    EXPECT_EQ(std::string(source().origin), "redfish " + bmc_.host() + " chassis 1U sensor NodeEnergy");
}

// Without a session service the plugin must still read, and the count of 0 shows that it opened no
// session.
TEST_F(redfish_api, basic_authentication_without_a_session_service) {
    start_bmc({{"sessions", false}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto first = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto second = read();
    EXPECT_NEAR(watts_between(first, second), 250.0, 2.5);
    EXPECT_EQ(bmc_.stat("sessions_created"), 0);
}

// Debian's redfishtool: one reading of its JSON output at the path, through a session.
json redfishtool(const standin_bmc &bmc, const std::string &path) {
    const auto r = ent_test_support::run_program(
        {ENT_REDFISHTOOL, "-r", bmc.host(), "-S", "Always", "-A", "Session", "-u", standin_bmc::user, "-p",
         bmc.password(), "raw", "GET", path},
        ent_test_support::child_options().captured().with_env({"REQUESTS_CA_BUNDLE=" + bmc.ca_file()}));
    // Output that is not JSON gives a discarded value and fails the next check, which shows what
    // the tool printed. The value is returned all the same.
    json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out << r.err;
    return j;
}

// A second, independent client reads the same sensor, so the plugin's units and timing are not
// judged by our own code alone.
TEST_F(redfish_api, redfishtool_reads_the_same_power_and_energy) {
    if (std::string(ENT_REDFISHTOOL).empty())
        GTEST_SKIP()
            << "redfishtool is not installed (Debian redfishtool; scripts/install-deps.sh installs it)";
    start_bmc();
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    const std::string sensor = "/redfish/v1/Chassis/1U/Sensors/NodeEnergy";
    // The two clients take turns at both ends, tool first and then plugin, so their spans are
    // shifted by about the same amount and stay comparable.
    json a = redfishtool(bmc_, sensor);
    auto first = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    json b = redfishtool(bmc_, sensor);
    auto second = read();
    ASSERT_TRUE(a.contains("Reading") && b.contains("Reading"));
    ASSERT_TRUE(a["ReadingTime"].is_string() && b["ReadingTime"].is_string());
    // The counter's rate as redfishtool saw it, against ours over about the same span.
    auto seconds_of = [](const json &j) {
        std::tm t{};
        double frac = 0;
        const std::string s = j["ReadingTime"].get<std::string>();
        std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%lf", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &frac);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        return static_cast<double>(timegm(&t)) + frac;
    };
    // Taken from the BMC's own times, so the seconds that redfishtool needs to start do not
    // distort the rate.
    double span = seconds_of(b) - seconds_of(a);
    // Guards the division below against a reading that did not move between the two calls.
    ASSERT_GT(span, 1.0);
    double theirs = (b["Reading"].get<double>() - a["Reading"].get<double>()) / span;
    EXPECT_NEAR(watts_between(first, second), theirs, theirs * 0.01);
    json power = redfishtool(bmc_, "/redfish/v1/Chassis/1U/Power");
    ASSERT_TRUE(power["PowerControl"].is_array());
    EXPECT_DOUBLE_EQ(static_cast<double>(plugins_test::words(second)[2]) / 1000,
                     power["PowerControl"][0]["PowerConsumedWatts"].get<double>());
}

} // namespace
} // namespace redfish_test
