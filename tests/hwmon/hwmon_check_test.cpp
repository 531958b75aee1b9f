// energy_plugin_check passes energy_hwmon.so on fake trees: a whole-node meter integrated on the
// monitor, and an energy counter that a thread keeps advancing.
#include "../plugin_check/checker_support.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace hwmon_test {
namespace {

// Builds a small hwmon tree in a temporary directory, points the plugin at it through
// ENERGY_HWMON_ROOT and runs the checker on it as a separate process. Both tests go through
// expect_pass, which requires a passing verdict and hands back the JSON report for closer checks.
// The power meter's files stay fixed during the run, while the energy counter needs a writer
// thread that starts before the checker and stops after it.
void write_value(const std::string &path, unsigned long v) {
    std::ofstream(path) << v << "\n";
}

// The expectations here are non-fatal because googletest's ASSERT macros need a function returning
// void, and this one returns the report. A check may end in something other than a pass; only
// "fail" is refused.
nlohmann::json expect_pass(const std::string &root) {
    auto r = plugin_check_test::run_checker(
        {"--json", "--seconds", "3", plugin_check_test::shipped("energy_hwmon.so")},
        {"ENERGY_HWMON_ROOT=" + root});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("verdict", ""), "pass") << r.out;
    for (const auto &[name, seen] : plugin_check_test::checks_of(report))
        EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
    return report;
}

TEST(hwmon_check, energy_plugin_check_passes_a_power_meter) {
    plugin_check_test::temp_dir tree;
    ASSERT_FALSE(tree.path().empty());
    std::string chip = tree.path() + "/hwmon0";
    std::filesystem::create_directories(chip);
    std::ofstream(chip + "/name") << "power_meter\n";
    // hwmon gives power in µW, so this is 300 W and the cap below is 500 W.
    write_value(chip + "/power1_average", 300000000);
    write_value(chip + "/power1_cap_max", 500000000);
    std::ofstream(chip + "/power1_accuracy") << "95.0%\n";
    auto report = expect_pass(tree.path());
    EXPECT_EQ(report["unit"], 1000000);
    // The tolerance of 6 W is 2 % of the 300 W written above.
    EXPECT_NEAR(report["avg_power_w"].get<double>(), 300, 6);
    EXPECT_EQ(report["measurement"]["max_power_w"], 500.0);
    EXPECT_THAT(plugin_check_test::checks_of(report)["source"].detail,
                testing::HasSubstr("; at most 500 W;"));
    // Integrated from polls, 95 % accurate: the bar holds at least the error of 5 %.
    EXPECT_EQ(report["measurement"]["accuracy_pct"], 5.0);
    // Fatal, since get<double>() on a null would throw.
    ASSERT_TRUE(report["uncertainty_w"].is_number()) << report;
    // At 300 W the bar must be at least 15 W, and no wider than the reading itself.
    EXPECT_GE(report["uncertainty_w"].get<double>(), 0.05 * report["avg_power_w"].get<double>());
    EXPECT_LE(report["uncertainty_w"].get<double>(), report["avg_power_w"].get<double>());
}

TEST(hwmon_check, energy_plugin_check_passes_an_energy_counter) {
    plugin_check_test::temp_dir tree;
    ASSERT_FALSE(tree.path().empty());
    std::string chip = tree.path() + "/hwmon0";
    std::filesystem::create_directories(chip);
    std::ofstream(chip + "/name") << "amdgpu\n";
    std::string counter = chip + "/energy1_input";
    // 40 W: 400 mJ every 10 ms, rewritten in place as the driver does.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        unsigned long uj = 1000000;
        // Opened once without truncation and rewritten at offset 0, so the file is not emptied
        // between values.
        int fd = open(counter.c_str(), O_WRONLY | O_CREAT, 0644);
        while (!stop.load()) {
            char text[32];
            // Padding to 23 characters plus the newline makes each write 24 bytes, which covers
            // the previous text completely and fits the buffer with its NUL.
            int len = std::snprintf(text, sizeof text, "%-23lu\n", uj);
            ssize_t ignored = pwrite(fd, text, static_cast<size_t>(len), 0);
            (void)ignored;
            uj += 400000;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(fd);
    });
    // The checker must not start before the counter exists.
    while (!std::filesystem::exists(counter))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto report = expect_pass(tree.path());
    // The counter has to advance for the whole run, so the stop comes after the report. The join
    // must come before the locals that the thread uses by reference go away.
    stop = true;
    writer.join();
    // A loose floor: sleep_for waits at least 10 ms, so a busy machine brings the real rate below
    // 40 W.
    EXPECT_GT(report["avg_power_w"].get<double>(), 1.0);
    // The chip says nothing of its most power.
    EXPECT_TRUE(report["measurement"]["max_power_w"].is_null()) << report["measurement"];
    ASSERT_TRUE(report["uncertainty_w"].is_number()) << report;
    EXPECT_GT(report["uncertainty_w"].get<double>(), 0);
    // This tree has no power1_accuracy file, so no accuracy is reported and the bar rests on the
    // other parts.
    EXPECT_TRUE(report["measurement"]["accuracy_pct"].is_null()) << report["measurement"];
}

} // namespace
} // namespace hwmon_test
