// The built exporter, run as a daemon on loopback: what it serves, and how it weathers a plugin
// whose reads fail, whose counter goes back, that crashes, and requests that are malformed.
#include "exporter_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace exporter_test;

const std::string meter_label = "{plugin=\"exporter_meter\"";
const std::string meter_energy = "energy_node_energy_joules_total{plugin=\"exporter_meter\"";
const std::string dummy_energy = "energy_node_energy_joules_total{plugin=\"energy_dummy\"";

class NodeExporterDaemon : public testing::Test {
  protected:
    // The exporter on a free loopback port, sampling every 0.1 s, the meter reading meter_text.
    void start(std::vector<std::string> plugins, std::vector<std::string> extra = {},
               const std::string &meter_text = "1000000", std::vector<std::string> env = {}) {
        meter_ = dir_.path() / "meter";
        write_file(meter_, meter_text);
        std::vector<std::string> argv = {ENT_EXPORTER, "--listen", "127.0.0.1:0", "--interval", "0.1"};
        for (const std::string &e : extra)
            argv.push_back(e);
        for (const std::string &p : plugins) {
            argv.push_back("--plugin");
            argv.push_back(p);
        }
        env.push_back("EXPORTER_METER_FILE=" + meter_.string());
        env.push_back("ENERGY_DUMMY_WATTS=100");
        exporter_.emplace(argv, dir_.path(), "exporter", env);
        port_ = exporter_port(*exporter_);
        ASSERT_NE(port_, 0u) << exporter_->err();
    }
    std::string metrics() { return http_get(port_, "/metrics").body; }
    std::optional<double> value(const std::string &prefix) { return sample_value(metrics(), prefix); }
    // Waits until the sample's value satisfies pred.
    bool wait_value(const std::string &prefix, const std::function<bool(double)> &pred) {
        return wait_until([&] {
            auto v = value(prefix);
            return v && pred(*v);
        });
    }

    temp_dir dir_;
    fs::path meter_;
    std::optional<daemon_process> exporter_;
    unsigned port_ = 0;
};

TEST_F(NodeExporterDaemon, ServesBothFormatsAndASmallPage) {
    start({ENT_DUMMY_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up{plugin=\"energy_dummy\"", [](double v) { return v == 1; }))
        << exporter_->err();
    http_reply text = http_get(port_, "/metrics");
    EXPECT_EQ(text.status, 200);
    EXPECT_NE(text.headers.find("text/plain; version=0.0.4"), std::string::npos) << text.headers;
    EXPECT_NE(text.body.find("# TYPE energy_node_energy_joules_total counter\n"), std::string::npos);
    EXPECT_NE(
        text.body.find("energy_node_source_info{plugin=\"energy_dummy\",scope=\"node_dc\",component=\"\","
                       "method=\"synthetic\",origin=\"synthetic\"} 1"),
        std::string::npos)
        << text.body;
    // Synthetic: its power has no error bar.
    EXPECT_NE(text.body.find("energy_node_power_watts{plugin=\"energy_dummy\""), std::string::npos)
        << text.body;
    EXPECT_EQ(text.body.find("energy_node_power_uncertainty_watts{"), std::string::npos) << text.body;

    http_reply om = http_get(port_, "/metrics",
                             "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n");
    EXPECT_EQ(om.status, 200);
    EXPECT_NE(om.headers.find("application/openmetrics-text; version=1.0.0"), std::string::npos)
        << om.headers;
    EXPECT_NE(om.body.find("# UNIT energy_node_energy_joules joules\n"), std::string::npos);
    EXPECT_NE(om.body.find("energy_node_energy_joules_created{plugin=\"energy_dummy\""), std::string::npos);
    EXPECT_TRUE(om.body.size() >= 6 && om.body.substr(om.body.size() - 6) == "# EOF\n") << om.body;

    http_reply page = http_get(port_, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("href=\"/metrics\""), std::string::npos);
    EXPECT_EQ(http_get(port_, "/elsewhere").status, 404);
}

TEST_F(NodeExporterDaemon, FailingReadsHoldTheCounterAndCountErrors) {
    start({ENT_METER_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    write_file(meter_, "3000000");
    ASSERT_TRUE(wait_value(meter_energy, [](double v) { return v == 2; })) << metrics();
    write_file(meter_, "fail");
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 0; })) << metrics();
    ASSERT_TRUE(wait_value("energy_node_read_errors_total" + meter_label, [](double v) { return v >= 3; }));
    EXPECT_EQ(value(meter_energy), 2.0);
    // Down, the source has no power: not the last one it had.
    EXPECT_FALSE(value("energy_node_power_watts" + meter_label)) << metrics();
    write_file(meter_, "4000000");
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; })) << metrics();
    // The counter measured the energy meanwhile: it is counted once the reads work again.
    EXPECT_TRUE(wait_value(meter_energy, [](double v) { return v == 3; })) << metrics();
    EXPECT_EQ(value("energy_node_plugin_restarts_total" + meter_label), 0.0);
}

TEST_F(NodeExporterDaemon, ACounterResetNeverStepsBack) {
    start({ENT_METER_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    write_file(meter_, "5000000");
    ASSERT_TRUE(wait_value(meter_energy, [](double v) { return v == 4; })) << exporter_->err() << metrics();
    // The gap the reset adds, not one there before (a restart of the meter's process on a loaded
    // machine makes one): the next counter must follow the reset's read, or it steps back itself.
    const double gap_before = value("energy_node_gap_seconds_total" + meter_label).value_or(-1);
    ASSERT_GE(gap_before, 0) << metrics();
    write_file(meter_, "1000000");
    ASSERT_TRUE(
        wait_value("energy_node_gap_seconds_total" + meter_label, [&](double v) { return v > gap_before; }))
        << exporter_->err() << metrics();
    EXPECT_EQ(value(meter_energy), 4.0);
    write_file(meter_, "1500000");
    EXPECT_TRUE(wait_value(meter_energy, [](double v) { return v == 4.5; })) << metrics();
    EXPECT_EQ(value("energy_node_up" + meter_label), 1.0);
}

// Where the bound of a step comes from: the plugin's max_power_w, or --max-watts without one.
struct bound_case {
    const char *name;
    std::vector<std::string> options, env;
};

void PrintTo(const bound_case &c, std::ostream *os) {
    *os << c.name;
}

class NodeExporterBound : public NodeExporterDaemon, public testing::WithParamInterface<bound_case> {};

// A jump the plugin vouches for (a reset taken for a wrap, say) but no source of 1 kW can make
// adds nothing: its time is a gap, it is an error, said once; the steps after it count again.
TEST_P(NodeExporterBound, AStepAboveTheSourcePowerAddsNothing) {
    start({ENT_METER_PLUGIN}, GetParam().options, "1000000", GetParam().env);
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    write_file(meter_, "2000000");
    ASSERT_TRUE(wait_value(meter_energy, [](double v) { return v == 1; })) << exporter_->err() << metrics();
    const double gap_before = value("energy_node_gap_seconds_total" + meter_label).value_or(-1);
    ASSERT_GE(gap_before, 0);
    // 62 143 J at once: 62 kW over a second.
    write_file(meter_, "62145000000");
    ASSERT_TRUE(wait_value("energy_node_read_errors_total" + meter_label, [](double v) { return v >= 1; }))
        << exporter_->err() << metrics();
    EXPECT_EQ(value(meter_energy), 1.0) << metrics();
    EXPECT_GT(value("energy_node_gap_seconds_total" + meter_label).value_or(0), gap_before);
    EXPECT_EQ(value("energy_node_up" + meter_label), 1.0) << "the read itself succeeded";
    write_file(meter_, "62145500000");
    EXPECT_TRUE(wait_value(meter_energy, [](double v) { return v == 1.5; })) << metrics();
    write_file(meter_, "124290000000");
    ASSERT_TRUE(wait_value("energy_node_read_errors_total" + meter_label, [](double v) { return v >= 2; }))
        << exporter_->err() << metrics();
    EXPECT_EQ(value(meter_energy), 1.5) << metrics();
    std::string err = exporter_->err();
    const std::string said = "more than the source can draw: not counted";
    std::size_t first = err.find(said);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(said, first + 1), std::string::npos) << "each run of refused steps is said\n" << err;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, NodeExporterBound,
    testing::Values(bound_case{"max_power_w", {"--max-watts", "1e9"}, {"EXPORTER_METER_MAX_WATTS=1000"}},
                    bound_case{"max_watts", {"--max-watts", "1000"}, {}}),
    [](const testing::TestParamInfo<bound_case> &i) { return std::string(i.param.name); });

// A plugin that never initialised has measured nothing: no energy at all, rather than 0 J.
TEST_F(NodeExporterDaemon, APluginThatNeverInitialisedExposesNoEnergy) {
    start({ENT_METER_PLUGIN}, {}, "1000000", {"EXPORTER_METER_INIT=fail"});
    ASSERT_TRUE(wait_until([&] {
        return exporter_->err().find("told to fail energy_init") != std::string::npos;
    })) << exporter_->err();
    std::string m = metrics();
    EXPECT_EQ(sample_value(m, "energy_node_up" + meter_label), 0.0) << m;
    EXPECT_FALSE(sample_value(m, meter_energy)) << m;
    EXPECT_FALSE(sample_value(m, "energy_node_power_watts" + meter_label)) << m;
    EXPECT_FALSE(sample_value(m, "energy_node_last_read_age_seconds" + meter_label)) << m;
}

// The PIDs of pid's children.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c = 0; in >> c;)
        out.push_back(c);
    return out;
}

// A supervisor killed outright is reaped and started again: the counter carries on from where it
// was (never back), the time away is a gap, the event is said and counted, and SIGTERM still ends all.
TEST_F(NodeExporterDaemon, AKilledSupervisorIsStartedAgainAndTheCounterCarriesOn) {
    start({ENT_DUMMY_PLUGIN});
    const std::string up = "energy_node_up{plugin=\"energy_dummy\"";
    const std::string restarts = "energy_node_plugin_restarts_total{plugin=\"energy_dummy\"";
    ASSERT_TRUE(wait_value(dummy_energy, [](double v) { return v > 0; })) << exporter_->err();
    std::vector<pid_t> supervisors = children_of(exporter_->pid());
    ASSERT_EQ(supervisors.size(), 1u) << "one supervisor a plugin";
    double before = value(dummy_energy).value_or(0);
    ASSERT_EQ(kill(supervisors[0], SIGKILL), 0);
    bool down_seen = false;
    ASSERT_TRUE(wait_until([&] {
        std::string m = metrics();
        std::optional<double> e = sample_value(m, dummy_energy);
        EXPECT_TRUE(e) << m;
        EXPECT_GE(e.value_or(0), before) << "the counter went back";
        before = std::max(before, e.value_or(0));
        down_seen = down_seen || sample_value(m, up) == 0.0;
        return sample_value(m, restarts).value_or(0) >= 1 && sample_value(m, up) == 1.0;
    })) << exporter_->err()
        << metrics();
    EXPECT_TRUE(down_seen) << "the source was up while its supervisor was dead";
    ASSERT_TRUE(wait_value(dummy_energy, [&](double v) { return v > before; })) << "it does not count again";
    EXPECT_GT(value("energy_node_gap_seconds_total{plugin=\"energy_dummy\"").value_or(0), 0);
    EXPECT_NE(exporter_->err().find("energy_dummy: the plugin's supervisor ended (killed by signal SIGKILL"),
              std::string::npos)
        << exporter_->err();
    auto status = exporter_->stop();
    ASSERT_TRUE(status.has_value()) << "it did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The meter's fault, what the exporter's log names, and the test: each restarts the meter.
struct restart_case {
    const char *fault;
    const char *logged;
};

void PrintTo(const restart_case &c, std::ostream *os) {
    *os << c.fault;
}

class NodeExporterRestart : public NodeExporterDaemon, public testing::WithParamInterface<restart_case> {};

TEST_P(NodeExporterRestart, TheFailedPluginIsRestartedWhileTheOthersServe) {
    start({ENT_DUMMY_PLUGIN, ENT_METER_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    write_file(meter_, "2000000");
    ASSERT_TRUE(wait_value(meter_energy, [](double v) { return v == 1; })) << exporter_->err() << metrics();
    write_file(meter_, GetParam().fault);
    ASSERT_TRUE(
        wait_value("energy_node_plugin_restarts_total" + meter_label, [](double v) { return v >= 1; }))
        << exporter_->err() << metrics();
    double dummy_then = value(dummy_energy).value_or(-1);
    EXPECT_TRUE(wait_value(dummy_energy, [&](double v) { return v > dummy_then; }))
        << "the other plugin stalled";
    EXPECT_EQ(value("energy_node_up{plugin=\"energy_dummy\""), 1.0);
    EXPECT_EQ(value(meter_energy), 1.0);
    // Started again, the child's first read is a new base: the energy across the crash is a gap.
    write_file(meter_, "9000000");
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    write_file(meter_, "9500000");
    EXPECT_TRUE(wait_value(meter_energy, [](double v) { return v == 1.5; })) << metrics();
    EXPECT_GT(value("energy_node_gap_seconds_total" + meter_label).value_or(0), 0);
    EXPECT_NE(exporter_->err().find(GetParam().logged), std::string::npos) << exporter_->err();
}

INSTANTIATE_TEST_SUITE_P(Faults, NodeExporterRestart,
                         testing::Values(restart_case{"crash", "SIGABRT"}, restart_case{"hang", "deadline"}),
                         [](const testing::TestParamInfo<restart_case> &i) {
                             return std::string(i.param.fault);
                         });

// The scrape carries how old the figures are: fresh after a good read, growing while reads fail.
TEST_F(NodeExporterDaemon, TheAgeOfTheLastGoodReadIsServed) {
    const auto begun = std::chrono::steady_clock::now();
    start({ENT_METER_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 1; }))
        << exporter_->err();
    const std::string age = "energy_node_last_read_age_seconds" + meter_label;
    std::optional<double> fresh = value(age);
    const double since_start_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(fresh) << metrics();
    EXPECT_GE(*fresh, 0);
    EXPECT_LE(*fresh, since_start_s) << "older than the exporter";
    write_file(meter_, "fail");
    ASSERT_TRUE(wait_value("energy_node_up" + meter_label, [](double v) { return v == 0; })) << metrics();
    EXPECT_TRUE(wait_value(age, [](double v) { return v >= 1; })) << metrics();
}

// The CLOCK_MONOTONIC seconds the meter noted at each energy_init.
std::vector<double> start_times(const fs::path &file) {
    std::vector<double> t;
    std::istringstream in(read_file(file));
    for (double v = 0; in >> v;)
        t.push_back(v);
    return t;
}

// A plugin that crashes at once whenever it starts: the waits between its starts double.
TEST_F(NodeExporterDaemon, APluginThatCrashesAtEveryStartIsRestartedLessAndLessOften) {
    const fs::path starts = dir_.path() / "starts";
    start({ENT_METER_PLUGIN}, {}, "crash", {"EXPORTER_METER_STARTS=" + starts.string()});
    constexpr double nominal_s[] = {1, 2, 4};
    constexpr std::size_t restarts = std::size(nominal_s);
    std::vector<double> t;
    ASSERT_TRUE(wait_until([&] {
        t = start_times(starts);
        return t.size() > restarts;
    })) << exporter_->err();
    for (std::size_t i = 0; i < restarts; ++i) {
        SCOPED_TRACE(testing::Message() << "restart " << i + 1);
        double waited = t[i + 1] - t[i];
        // The back-off is slept in full before the next start: only a clock's rounding may be missing.
        EXPECT_GE(waited, nominal_s[i] - 0.05);
    }
    // Start-up time on a loaded machine may blur one doubling; the growth from 1 s to 4 s stands out.
    EXPECT_GT(t[restarts] - t[restarts - 1], t[1] - t[0]) << "the waits did not grow";
    std::string err = exporter_->err();
    std::size_t at = 0;
    for (double s : nominal_s) {
        std::string said = "starting it again in " + std::to_string(static_cast<int>(s)) + " s\n";
        std::size_t found = err.find(said, at);
        ASSERT_NE(found, std::string::npos) << said << "after offset " << at << " in\n" << err;
        at = found + said.size();
    }
}

TEST_F(NodeExporterDaemon, MalformedAndHugeRequestsAreRefused) {
    start({ENT_DUMMY_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up{plugin=\"energy_dummy\"", [](double v) { return v == 1; }));
    struct bad_case {
        const char *name;
        std::string request;
        std::vector<int> statuses; // 0: closed without a reply
    };
    const bad_case cases[] = {
        {"garbage", "\x01\x02 not http at all\r\n\r\n", {400, 0}},
        {"no version", "GET /metrics\r\n\r\n", {400, 505, 0}},
        {"post",
         "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         {405}},
        {"huge header",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(256 * 1024, 'a') + "\r\n\r\n",
         {413, 431, 400, 0}},
        {"huge target",
         "GET /" + std::string(64 * 1024, 'b') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         {413, 414, 431, 400, 0}},
    };
    for (const bad_case &c : cases) {
        http_reply r = http_raw(port_, c.request);
        EXPECT_TRUE(r.connected) << c.name;
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
            << c.name << ": status " << r.status;
        EXPECT_EQ(r.body.find("energy_node_energy_joules_total"), std::string::npos) << c.name;
        // Nothing else is affected: the next scrape is whole.
        http_reply good = http_get(port_, "/metrics");
        EXPECT_EQ(good.status, 200) << "after " << c.name;
        EXPECT_TRUE(sample_value(good.body, dummy_energy).has_value()) << "after " << c.name;
    }
    EXPECT_TRUE(exporter_->running());
}

TEST_F(NodeExporterDaemon, SigtermEndsItCleanly) {
    start({ENT_DUMMY_PLUGIN, ENT_METER_PLUGIN});
    ASSERT_TRUE(wait_value("energy_node_up{plugin=\"energy_dummy\"", [](double v) { return v == 1; }));
    auto status = exporter_->stop();
    ASSERT_TRUE(status.has_value()) << "it did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(http_get(port_, "/metrics").connected) << "the port is still served";
}

TEST_F(NodeExporterDaemon, TheTextfileIsWrittenAndSighupWritesItAnew) {
    fs::path prom = dir_.path() / "textfile" / "energy.prom";
    fs::create_directories(prom.parent_path());
    // A long interval: only SIGHUP writes it again soon.
    meter_ = dir_.path() / "meter";
    write_file(meter_, "1000000");
    exporter_.emplace(std::vector<std::string>{ENT_EXPORTER, "--textfile", prom.string(), "--interval", "2",
                                               ENT_DUMMY_PLUGIN},
                      dir_.path(), "exporter", std::vector<std::string>{"ENERGY_DUMMY_WATTS=50"});
    ASSERT_TRUE(wait_until([&] { return sample_value(read_file(prom), dummy_energy).value_or(0) > 0; }))
        << exporter_->err();
    EXPECT_EQ(exporter_->err().find("serving"), std::string::npos) << "a textfile alone opens no port";
    fs::remove(prom);
    exporter_->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return fs::exists(prom); }, 10s));
    std::string text = read_file(prom);
    EXPECT_NE(text.find("# TYPE energy_node_energy_joules_total counter\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    // Nothing but the file itself is left in the folder: the temporary one was renamed.
    std::size_t entries = 0;
    for (const auto &e : fs::directory_iterator(prom.parent_path()))
        entries += e.path().filename() == "energy.prom" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

TEST(NodeExporterCommand, RefusesBadArgumentsAndMissingPlugins) {
    temp_dir dir;
    struct bad_case {
        std::vector<std::string> args;
        const char *says;
        int status;
    };
    const bad_case cases[] = {
        {{"--interval", "0"}, "--interval", 2},
        {{"--listen", "x"}, "--listen", 2},
        {{(dir.path() / "absent.so").string()}, "cannot read the plugin", 1},
        {{"--listen", "127.0.0.1:0", "--listen", "256.1.1.1:1", ENT_DUMMY_PLUGIN}, "cannot", 1},
    };
    for (const bad_case &c : cases) {
        std::vector<std::string> argv = {ENT_EXPORTER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        daemon_process p(argv, dir.path(), "bad");
        ASSERT_TRUE(wait_until([&] { return !p.running(); }, 30s)) << c.says;
        auto st = p.stop();
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == c.status) << c.says << ": " << *st;
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
    }
}

} // namespace
