// energy_plugin_check --compare with three shipped plugins reading one schedule of "true" power:
// energy_dcmi against the BMC simulator, energy_hwmon on a fake power meter and energy_powercap
// on a fake RAPL counter, each source scaled as a case asks. Agreeing sources pass, one 20 % off
// fails, and a step of the schedule is timed in each.
//
// Whatever the shipped plugins come to say they measure (the two meters the whole node, powercap
// a component or the node), these cases keep their verdicts: equal sources satisfy every rule,
// and a whole-node source 20 % above another breaks both the same-scope and the AC/DC rule.
#include "../../dcmi/bmc_simulator.hpp"
#include "checker_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace compare_sources_test {
namespace {

using plugin_check_test::shipped;
using plugin_check_test::temp_dir;

// Rewritten in place at a fixed width, as sysfs does: a reader never sees a half-written value.
void put_value(int fd, unsigned long v) {
    char text[32];
    int len = std::snprintf(text, sizeof text, "%-23lu\n", v);
    ssize_t ignored = pwrite(fd, text, static_cast<size_t>(len), 0);
    (void)ignored;
}

// Replaced whole: the simulator opens the file at every request.
void put_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".new";
    std::ofstream(tmp) << text << "\n";
    std::rename(tmp.c_str(), path.c_str());
}

// The checker's sampling, in seconds.
constexpr int run_s = 4;

struct schedule {
    double lo_w = 0, hi_w = 0;
    // hi_w for half_s after lo_w for half_s, over and over; lo_w == hi_w: flat. A run of one
    // period starts and ends at one power, whatever its phase: a source that reads late by the same
    // at both steps loses at the step up what it gains at the step down.
    double half_s = run_s / 2.0;
    double hwmon_scale = 1, powercap_scale = 1;
    double at(double t) const { return std::fmod(t, 2 * half_s) < half_s ? lo_w : hi_w; }
};

// The three sources' files, driven from one schedule by a thread until it is stopped.
class node {
  public:
    std::string start(const schedule &s) {
        schedule_ = s;
        if (std::string(ENT_IPMI_SIM).empty() || std::string(ENT_SIM_DCMI_MODULE).empty())
            return "skip";
        if (tree_.path().empty())
            return "no temporary directory";
        std::string why = sim_.start(std::to_string(std::lround(s.at(0))));
        if (!why.empty())
            return why;
        std::string chip = tree_.path() + "/hwmon/hwmon0";
        std::string zone = tree_.path() + "/powercap/intel-rapl:0";
        std::filesystem::create_directories(chip);
        std::filesystem::create_directories(zone);
        std::ofstream(chip + "/name") << "power_meter\n";
        std::ofstream(chip + "/update_interval") << "100\n";
        std::ofstream(zone + "/name") << "package-0\n";
        std::ofstream(zone + "/max_energy_range_uj") << "262143328850\n";
        meter_fd_ = open((chip + "/power1_average").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        counter_fd_ = open((zone + "/energy_uj").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (meter_fd_ < 0 || counter_fd_ < 0)
            return "cannot make the fake trees";
        put_value(meter_fd_, static_cast<unsigned long>(s.at(0) * s.hwmon_scale * 1e6));
        put_value(counter_fd_, 1000000);
        writer_ = std::thread([this] { drive(); });
        return "";
    }

    ~node() {
        stop_ = true;
        if (writer_.joinable())
            writer_.join();
        for (int fd : {meter_fd_, counter_fd_})
            if (fd >= 0)
                close(fd);
    }

    std::vector<std::string> env() const {
        return {"ENERGY_DCMI_HOST=" + sim_.host(),
                std::string("ENERGY_DCMI_USER=") + dcmi_test::bmc_simulator::user,
                "ENERGY_DCMI_PASSWORD_FILE=" + sim_.password_file(),
                "ENERGY_DCMI_WORKAROUNDS=opensesspriv",
                "ENERGY_DCMI_PERIOD_MS=200",
                "ENERGY_HWMON_ROOT=" + tree_.path() + "/hwmon",
                "ENERGY_POWERCAP_ROOT=" + tree_.path() + "/powercap"};
    }

  private:
    void drive() {
        auto begin = std::chrono::steady_clock::now();
        double last_t = 0, energy_uj = 1000000, last_w = schedule_.at(0);
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            double w = schedule_.at(t);
            // The counter holds the energy of the step just passed at the power it had.
            energy_uj += last_w * schedule_.powercap_scale * (t - last_t) * 1e6;
            put_value(counter_fd_, static_cast<unsigned long>(energy_uj));
            if (w != last_w) {
                sim_.set_watts(std::to_string(std::lround(w)));
                put_file(sim_.dir() + "/watts", std::to_string(std::lround(w)));
                put_value(meter_fd_, static_cast<unsigned long>(w * schedule_.hwmon_scale * 1e6));
            }
            last_t = t;
            last_w = w;
        }
    }

    schedule schedule_;
    dcmi_test::bmc_simulator sim_;
    temp_dir tree_;
    int meter_fd_ = -1, counter_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

struct row_want {
    const char *plugin;
    const char *verdict;
    double ratio;
};

// The check of energy_dcmi with the others beside it; the rows by plugin file.
std::map<std::string, nlohmann::json> run_pairs(const node &n, const std::vector<std::string> &others,
                                                int *status, std::string *out) {
    std::vector<std::string> args = {"--json", "--seconds", std::to_string(run_s), "--interval", "0.25"};
    for (const auto &o : others)
        args.insert(args.end(), {"--compare", shipped(o)});
    args.push_back(shipped("energy_dcmi.so"));
    auto r = plugin_check_test::run_checker(args, n.env());
    EXPECT_TRUE(r.exited) << r.err;
    *status = r.status;
    *out = r.out + r.err;
    std::map<std::string, nlohmann::json> rows;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    if (report.is_object() && report.contains("compare"))
        for (const auto &row : report["compare"])
            rows[std::filesystem::path(row.value("plugin", "")).filename().string()] = row;
    return rows;
}

TEST(compare_sources, three_sources_of_one_schedule_with_steps) {
    struct case_t {
        const char *what;
        double hwmon_scale;
        std::vector<row_want> rows;
        int status;
    };
    const case_t cases[] = {
        {"all agree", 1.0, {{"energy_hwmon.so", "pass", 1.0}, {"energy_powercap.so", "pass", 1.0}}, 0},
        {"the meter 20 % high",
         1.2,
         {{"energy_hwmon.so", "fail", 1.2}, {"energy_powercap.so", "pass", 1.0}},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        node n;
        schedule s;
        s.lo_w = 200;
        s.hi_w = 300;
        s.hwmon_scale = c.hwmon_scale;
        std::string why = n.start(s);
        if (why == "skip")
            GTEST_SKIP()
                << "ipmi_sim or the OpenIPMI headers for its test module are missing (Debian openipmi, "
                   "libopenipmi-dev)";
        ASSERT_EQ(why, "");
        int status = -1;
        std::string out;
        auto rows = run_pairs(n, {"energy_hwmon.so", "energy_powercap.so"}, &status, &out);
        EXPECT_EQ(status, c.status) << out;
        for (const row_want &want : c.rows) {
            SCOPED_TRACE(want.plugin);
            ASSERT_TRUE(rows.count(want.plugin)) << out;
            const auto &row = rows[want.plugin];
            EXPECT_EQ(row.value("verdict", ""), want.verdict) << row.dump();
            ASSERT_TRUE(row["ratio"].is_number()) << row.dump();
            // A step up and one down: a poll late at only one of them moves the ratio a little.
            EXPECT_NEAR(row["ratio"].get<double>(), want.ratio, 0.05) << row.dump();
            // The powers move together, though the BMC's polls blur the intervals around each step.
            ASSERT_TRUE(row["correlation"].is_number()) << row.dump();
            EXPECT_GT(row["correlation"].get<double>(), 0.5) << row.dump();
            // Each source shows the step within a poll or two of the BMC's.
            ASSERT_TRUE(row["lag_ms"].is_number()) << row.dump();
            EXPECT_LT(std::fabs(row["lag_ms"].get<double>()), 1000) << row.dump();
        }
    }
}

TEST(compare_sources, bmc_against_a_meter_at_a_fixed_power) {
    struct case_t {
        double bmc_w, meter_w;
        const char *verdict;
        int status;
    };
    const case_t cases[] = {
        {250, 300, "fail", 1},
        {250, 250, "pass", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "BMC " << c.bmc_w << " W, meter " << c.meter_w << " W");
        node n;
        schedule s;
        s.lo_w = s.hi_w = c.bmc_w;
        s.hwmon_scale = c.meter_w / c.bmc_w;
        std::string why = n.start(s);
        if (why == "skip")
            GTEST_SKIP() << "ipmi_sim or the OpenIPMI headers for its test module are missing";
        ASSERT_EQ(why, "");
        int status = -1;
        std::string out;
        auto rows = run_pairs(n, {"energy_hwmon.so"}, &status, &out);
        EXPECT_EQ(status, c.status) << out;
        ASSERT_TRUE(rows.count("energy_hwmon.so")) << out;
        const auto &row = rows["energy_hwmon.so"];
        EXPECT_EQ(row.value("verdict", ""), c.verdict) << row.dump();
        ASSERT_TRUE(row["ratio"].is_number()) << row.dump();
        EXPECT_NEAR(row["ratio"].get<double>(), c.meter_w / c.bmc_w, 0.03) << row.dump();
        EXPECT_NEAR(row["offset_w"].get<double>(), c.meter_w - c.bmc_w, 8) << row.dump();
        EXPECT_TRUE(row["lag_ms"].is_null()) << "a flat power has no step: " << row.dump();
    }
}

} // namespace
} // namespace compare_sources_test
