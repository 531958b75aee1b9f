// The plugins we ship pass their check; the table and the JSON report carry the same figures; colour
// and progress appear on a terminal only.
#include "checker_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <regex>

using testing::HasSubstr;
using testing::Not;

namespace plugin_check_test {
namespace {

// Runs the check and expects it to pass, warnings allowed; the report.
nlohmann::json expect_pass(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> all = {"--json", "--seconds", "2"};
    all.insert(all.end(), args.begin(), args.end());
    run_result r = run_checker(all, env);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("verdict", ""), "pass");
    auto checks = checks_of(report);
    EXPECT_EQ(checks.size(), all_checks.size());
    for (const auto &[name, seen] : checks)
        EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
    return report;
}

TEST(plugin_check_shipped, dummy_passes) {
    auto report = expect_pass({ENT_PLUGIN_DIR, "energy_dummy.so"}, {"ENERGY_DUMMY_WATTS=100"});
    EXPECT_EQ(report["unit"], 1000000);
    EXPECT_EQ(report["datasize"], 24);
    EXPECT_NEAR(report["avg_power_w"].get<double>(), 100, 0.5);
    // No energy_frequency of its own: the API's estimate of its 10 us steps.
    EXPECT_EQ(report["update_period_source"], "estimate");
    // Synthetic: no error bar is claimed for a figure that is not measured.
    ASSERT_TRUE(report.contains("uncertainty_w"));
    EXPECT_TRUE(report["uncertainty_w"].is_null()) << report["uncertainty_w"];
    EXPECT_TRUE(report["uncertainty_j"].is_null()) << report["uncertainty_j"];
    EXPECT_NEAR(report["energy_j"].get<double>(), 200, 20);
}

TEST(plugin_check_shipped, cpu_model_passes) {
    auto report = expect_pass({shipped("energy_cpu_model.so")});
    EXPECT_EQ(report["unit"], 1000);
    EXPECT_EQ(report["datasize"], 32);
    // Its figure is made at each read: no update period, or none that is only the time a read takes.
    ASSERT_TRUE(report["read_ns_median"].is_number());
    // A model: no error bar.
    ASSERT_TRUE(report.contains("uncertainty_w"));
    EXPECT_TRUE(report["uncertainty_w"].is_null()) << report["uncertainty_w"];
    if (!report["update_period_us"].is_null()) {
        EXPECT_GT(report["update_period_us"].get<double>() * 1000, 2 * report["read_ns_median"].get<double>());
    }
}

// A model's figure is never shown as a measurement.
TEST(plugin_check_shipped, cpu_model_is_reported_as_modelled) {
    run_result table = run_checker({"--seconds", "1", "--interval", "0.5", shipped("energy_cpu_model.so")});
    run_result json = run_checker({"--json", "--seconds", "1", "--interval", "0.5", shipped("energy_cpu_model.so")});
    ASSERT_EQ(json.status, 0) << json.out;
    auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    if (report["measurement"].is_null())
        GTEST_SKIP() << "this build's energy_cpu_model does not describe its figures";
    EXPECT_EQ(report["measurement"]["method"], "model");
    EXPECT_THAT(checks_of(report)["power"].detail, testing::StartsWith("modelled, not measured: "));
    EXPECT_THAT(table.out, HasSubstr(" W (modelled, not measured)\n"));
}

// A powercap root with one package whose counter a thread advances at 50 W, as the kernel would.
class fake_powercap {
  public:
    fake_powercap() {
        zone_ = fs::path(dir_.path()) / "intel-rapl:0";
        fs::create_directories(zone_);
        write(zone_ / "name", "package-0\n");
        write(zone_ / "max_energy_range_uj", "262143328850\n");
        write(zone_ / "constraint_0_name", "long_term\n");
        write(zone_ / "constraint_0_power_limit_uw", "0\n");
        write(zone_ / "energy_uj", counter_text(uj_));
        writer_ = std::thread([this] { advance(); });
    }
    ~fake_powercap() {
        stop_ = true;
        writer_.join();
    }
    fake_powercap(const fake_powercap &) = delete;
    fake_powercap &operator=(const fake_powercap &) = delete;

    std::string root() const { return dir_.path(); }
    std::string limit_file() const { return slurp(zone_ / "constraint_0_power_limit_uw"); }

  private:
    static constexpr unsigned long step_uj = 5000000; // 50 W over a step of 100 ms
    static constexpr std::chrono::milliseconds step{100};

    static void write(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }

    // Always the same width, written in place by one pwrite: the plugin never reads a short file.
    static std::string counter_text(unsigned long uj) {
        char text[32];
        std::snprintf(text, sizeof text, "%020lu\n", uj);
        return text;
    }

    void advance() {
        int fd = open((zone_ / "energy_uj").c_str(), O_WRONLY);
        auto next = clock_type::now();
        while (!stop_ && fd >= 0) {
            next += step;
            std::this_thread::sleep_until(next);
            uj_ += step_uj;
            std::string text = counter_text(uj_);
            if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
                break;
        }
        if (fd >= 0)
            close(fd);
    }

    temp_dir dir_;
    fs::path zone_;
    unsigned long uj_ = 1000000000;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

TEST(plugin_check_shipped, powercap_on_a_fake_tree_passes) {
    fake_powercap tree;
    auto report = expect_pass({"--power-limit", "120", shipped("energy_powercap.so")},
                              {"ENERGY_POWERCAP_ROOT=" + tree.root()});
    EXPECT_EQ(report["unit"], 1000000);
    // The total, the zone, the clock of the read and the resets seen.
    EXPECT_EQ(report["datasize"], 32);
    EXPECT_NEAR(report["avg_power_w"].get<double>(), 50, 15);
    // A counter of 1 uJ updating every 1 ms: a bar of about 1 ms at the run's power over 2 s.
    ASSERT_TRUE(report["uncertainty_w"].is_number()) << report;
    EXPECT_GT(report["uncertainty_w"].get<double>(), 0);
    EXPECT_LT(report["uncertainty_w"].get<double>(), 0.01 * report["avg_power_w"].get<double>());
    EXPECT_EQ(checks_of(report)["power_limit"].verdict, "pass");
    // Applied once, in microwatts, to the package's long-term constraint, then put back.
    EXPECT_THAT(checks_of(report)["power_limit"].detail,
                HasSubstr("applied 120 W (\"intel-rapl:0/constraint_0_power_limit_uw=120000000\")"));
    EXPECT_EQ(tree.limit_file(), "0");
}

// "pass: unit 1000000 per J, sample 24 bytes, ..., average power 100.00 W" and the rows above it.
TEST(plugin_check_shipped, table_and_json_carry_the_same_figures) {
    const std::vector<std::string> args = {"--seconds",      "1", "--interval", "0.5", ENT_PLUGIN_DIR,
                                           "energy_dummy.so"};
    run_result table = run_checker(args, {"ENERGY_DUMMY_WATTS=100"});
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.begin(), "--json");
    run_result json = run_checker(json_args, {"ENERGY_DUMMY_WATTS=100"});
    ASSERT_EQ(table.status, 0) << table.out;
    ASSERT_EQ(json.status, 0) << json.out;
    auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(table.out.find('\033'), std::string::npos) << "no colour off a terminal";

    std::istringstream lines(table.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "plugin " + report["plugin"].get<std::string>() + " on node " +
                        report["node"].get<std::string>());
    std::getline(lines, line);
    EXPECT_THAT(line, testing::StartsWith("CHECK"));
    auto checks = checks_of(report);
    for (const auto &name : all_checks) {
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream row(line);
        std::string shown_name, shown_verdict;
        row >> shown_name >> shown_verdict;
        EXPECT_EQ(shown_name, name);
        EXPECT_EQ(shown_verdict, checks[name].verdict) << name;
    }
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(line, m,
                         std::regex("pass: unit (\\d+) per J, sample (\\d+) bytes, update period ([^,]+), "
                                    "read (\\d+) ns median, (\\d+) ns worst, average power ([0-9.]+) W"
                                    "( \\((modelled|synthetic), not measured\\))?")))
        << line;
    EXPECT_EQ(std::stoul(m[1]), report["unit"].get<unsigned long>());
    EXPECT_EQ(std::stoul(m[2]), report["datasize"].get<unsigned long>());
    // Measured in two runs: the same plugin, figures of the same size.
    EXPECT_NEAR(std::stod(m[6]), report["avg_power_w"].get<double>(), 0.5);
    // The update period is timed in each run and may differ between them (even 0 us on a slow
    // machine): only its form is the same, a figure in us or a phrase for none.
    EXPECT_TRUE(std::regex_match(m[3].str(), std::regex("\\d+ us|not measured|none \\(changes at every read\\)|"
                                                        "unknown \\(no step within [0-9.]+ m?s\\)")))
        << m[3];
    EXPECT_LE(std::stoul(m[4]), std::stoul(m[5]));
    EXPECT_FALSE(std::getline(lines, line)) << "nothing after the summary: " << line;
}

TEST(plugin_check_shipped, colour_and_progress_only_on_a_terminal) {
    const std::vector<std::string> args = {"--seconds", "1", "--interval", "0.5", shipped("energy_dummy.so")};
    run_result tty = run_on_terminal(args, {"NO_COLOR="});
    ASSERT_TRUE(tty.exited);
    EXPECT_EQ(tty.status, 0) << tty.out;
    EXPECT_THAT(tty.out, HasSubstr("\033[32mpass\033[0m"));
    EXPECT_THAT(tty.out, HasSubstr("\renergy_plugin_check: sampling, sample 1 of 3"));

    run_result no_colour = run_on_terminal(args, {"NO_COLOR=1"});
    EXPECT_THAT(no_colour.out, Not(HasSubstr("\033[32m")));
    EXPECT_THAT(no_colour.out, HasSubstr("sampling"));

    std::vector<std::string> json_args = args;
    json_args.insert(json_args.begin(), "--json");
    run_result json = run_on_terminal(json_args);
    EXPECT_EQ(json.out.find('\033'), std::string::npos) << json.out;
    EXPECT_THAT(json.out, Not(HasSubstr("sampling")));
    EXPECT_TRUE(nlohmann::json::parse(json.out, nullptr, false).is_object()) << json.out;
}

// Sampling takes the time asked for; the rest of the check is bounded (generously: a loaded machine).
TEST(plugin_check_shipped, run_length_follows_seconds) {
    run_result r = run_checker({"--seconds", "3", "--json", shipped("energy_dummy.so")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GE(r.seconds, 3.0);
    EXPECT_LT(r.seconds, 13.0);
}

} // namespace
} // namespace plugin_check_test
