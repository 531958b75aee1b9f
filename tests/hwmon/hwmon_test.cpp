// energy_hwmon.so through the API on fake hwmon trees; power-only chips polled by the real monitor.
#include "../plugins/plugin_fixture.hpp"

#include <common/system/monitor.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

using plugins_test::message;
using plugins_test::words;
using testing::HasSubstr;
using testing::Not;

namespace hwmon_test {
namespace {

using clock_type = std::chrono::steady_clock;

// A value file rewritten in place at a fixed width, so that a concurrent pread of the plugin
// sees the old or the new figure and never an empty file.
void set_value(const std::string &path, ulong v) {
    // The chip's directory is made on demand, and one already there is no error, so the same call
    // serves a new chip and a later rewrite.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    char text[32];
    // The figure is padded to 23 characters and ends in a newline, 24 bytes for any value: a
    // 64-bit ulong has at most 20 digits. A shorter number thus covers a longer one completely,
    // with no old digits left behind it.
    int len = std::snprintf(text, sizeof text, "%-23lu\n", v);
    // O_TRUNC is left out on purpose: truncating first would open a moment in which a poll finds
    // the file empty.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    // One pwrite at offset 0 replaces the whole line. A failed ASSERT leaves only this helper; the
    // calling test is marked failed but runs on.
    ASSERT_EQ(pwrite(fd, text, static_cast<size_t>(len), 0), len) << path;
    close(fd);
}

// Builds a fake hwmon tree in a temporary directory, points the plugin at it and loads the plugin.
// Tests add chips first and call init() afterwards, since init() is what looks for them; set()
// then changes single files while the plugin runs.
class hwmon_api : public plugins_test::plugin_fixture {
  protected:
    void SetUp() override {
        plugin_fixture::SetUp();
        // The environment belongs to the process and outlives a test, so settings from the shell
        // or from an earlier test are dropped before the plugin can see them.
        unsetenv("ENERGY_HWMON_ROOT");
        unsetenv("ENERGY_HWMON_CHIPS");
        unsetenv("ENERGY_HWMON_MAX_W");
        ASSERT_FALSE(tree_.path().empty());
        root_ = tree_.path() + "/hwmon";
        std::filesystem::create_directories(root_);
        // The root is looked up at init(), not at load: a test below points it elsewhere between
        // two init() calls.
        setenv("ENERGY_HWMON_ROOT", root_.c_str(), 1);
        // Chips that give only power are integrated from the monitor's polls, so the monitor has
        // to be up before a test calls init().
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
        load("energy_hwmon.so");
    }

    // hwmon<n> named name; files as name -> value.
    void add_chip(unsigned n, const std::string &name,
                  const std::vector<std::pair<std::string, ulong>> &values,
                  const std::vector<std::pair<std::string, std::string>> &texts = {}) {
        // Numbers go through set_value, so set() can rewrite them later under a running poll;
        // labels and other texts are written plainly, as they need no fixed width.
        std::string dir = chip_dir(n);
        plugins_test::write_file(dir + "/name", name + "\n");
        for (const auto &[file, v] : values)
            set_value(dir + "/" + file, v);
        for (const auto &[file, t] : texts)
            plugins_test::write_file(dir + "/" + file, t + "\n");
    }

    std::string chip_dir(unsigned n) const { return root_ + "/hwmon" + std::to_string(n); }
    void set(unsigned n, const std::string &file, ulong v) { set_value(chip_dir(n) + "/" + file, v); }

    // Average watts between two samples, from the energy (uJ) and clock (ms) words.
    static double watts_between(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
        // Microjoules over 1000 are millijoules, and millijoules per millisecond are watts:
        // 250000000 uJ in 1000 ms give 250000 / 1000 = 250 W. b must be the later sample by at
        // least 1 ms, or the division is by zero.
        auto wa = words(a), wb = words(b);
        return static_cast<double>(wb[0] - wa[0]) / 1000.0 / static_cast<double>(wb[1] - wa[1]);
    }

    plugins_test::temp_dir tree_;
    // Set in SetUp from tree_. Some tests empty this directory between cases and fill it again,
    // while the variable in the environment goes on naming the same path.
    std::string root_;
};

// One watt in the microwatts that hwmon power files hold. The same factor serves for joules in
// microjoules where a counter is set.
constexpr ulong watts_uw = 1000000;

// Follows one power-only meter from init to text, with a steady power first and a changed one
// after it.
TEST_F(hwmon_api, power_meter_alone_is_integrated_on_the_monitor) {
    add_chip(0, "coretemp", {{"temp1_input", 45000}});
    // The meter is to be polled every 200 ms, so each one-second measurement below spans about
    // five polls.
    add_chip(
        1, "power_meter",
        {{"power1_average", 250 * watts_uw}, {"power1_average_interval", 1000}, {"update_interval", 200}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(units(), 1000000u);
    // A sample is a row of ulong words: total energy in uJ, clock in ms, resets seen, then one
    // energy word per chip that counts. One meter makes four; coretemp measures no energy or power
    // and gets none.
    EXPECT_EQ(datasize(), 4 * sizeof(ulong));
    // The vector starts zeroed, and a sample of zeros has to pass for one that was never read. The
    // real sample s0 below must not, even though little or no energy has been counted yet.
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);

    auto s0 = read();
    EXPECT_EQ(energy_data_is_null(&eh_, s0.data()), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto s1 = read();
    EXPECT_NEAR(watts_between(s0, s1), 250.0, 5.0);

    // The monitor's polls bring the new power in.
    set(1, "power1_average", 500 * watts_uw);
    // Several 200 ms polls pass before s2 is taken, so the change from 250 W to 500 W lies wholly
    // before the span measured next. Sampling at once would mix both powers into the average.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto s2 = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto s3 = read();
    EXPECT_NEAR(watts_between(s2, s3), 500.0, 10.0);
    // With a single chip its own word and the total are the same figure.
    EXPECT_EQ(words(s3)[3], words(s3)[0]);
    std::string text = to_str(s3);
    EXPECT_THAT(text, HasSubstr("whole-node meter"));
    EXPECT_THAT(text, HasSubstr("power_meter " + std::to_string(words(s3)[3]) + " uJ (power, integrated)"));
    EXPECT_THAT(text, Not(HasSubstr("coretemp")));
    EXPECT_THAT(text, Not(HasSubstr("partial")));
}

// The meter holds the GPU already: the GPU's counter is not added a second time.
TEST_F(hwmon_api, power_meter_beside_gpu_counters_is_used_alone) {
    add_chip(0, "amdgpu", {{"energy1_input", 1000}, {"power1_average", 40 * watts_uw}});
    add_chip(1, "power_meter", {{"power1_average", 300 * watts_uw}, {"update_interval", 200}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Three leading words and one chip: the GPU has no word of its own, although it offers both a
    // counter and a power reading.
    EXPECT_EQ(datasize(), 4 * sizeof(ulong));
    auto s0 = read();
    set(0, "energy1_input", 1000 + 999999999);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto s1 = read();
    // The GPU's counter rose by about 1000 J meanwhile. Added over some 500 ms, that would put
    // about 2000 W on top of the meter's 300 W, far outside the tolerance.
    EXPECT_NEAR(watts_between(s0, s1), 300.0, 10.0);
    std::string text = to_str(s1);
    EXPECT_THAT(text, HasSubstr("power_meter"));
    EXPECT_THAT(text, Not(HasSubstr("amdgpu")));
}

// Counters are summed as read; a CPU chip labelled by socket and core counts its sockets, a chip
// with several unlabelled counters its first.
TEST_F(hwmon_api, gpu_and_cpu_counters_are_summed) {
    // The labels decide here: energy3 and energy4 are the sockets, while energy1 and energy2 are
    // cores whose energy the sockets already hold.
    add_chip(0, "amd_energy",
             {{"energy1_input", 10}, {"energy2_input", 20}, {"energy3_input", 5000}, {"energy4_input", 7000}},
             {{"energy1_label", "Ecore000"},
              {"energy2_label", "Ecore001"},
              {"energy3_label", "Esocket0"},
              {"energy4_label", "Esocket1"}});
    add_chip(1, "amdgpu", {{"energy1_input", 100000}, {"power1_average", 40 * watts_uw}});
    add_chip(2, "xe", {{"energy1_input", 300}, {"energy2_input", 200}});
    add_chip(3, "nvme", {{"temp1_input", 30000}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Three leading words and one for each of the three chips with counters; nvme offers only a
    // temperature.
    EXPECT_EQ(datasize(), 6 * sizeof(ulong));
    auto s0 = read();
    // Counting starts from the values found, not from zero, so what the counters held before does
    // not show in the first sample. The clock word is left open.
    EXPECT_THAT(words(s0), testing::ElementsAre(0, testing::_, 0, 0, 0, 0));
    set(0, "energy1_input", 1000010); // a core: inside its socket
    set(0, "energy3_input", 5000 + 1500);
    set(0, "energy4_input", 7000 + 2500);
    set(1, "energy1_input", 100000 + 40000);
    set(2, "energy1_input", 300 + 700);
    set(2, "energy2_input", 200 + 99999);
    auto s1 = read();
    // The sockets give 1500 + 2500 = 4000; the core's rise of 1000000 is left out. The GPU gives
    // 40000. The xe chip gives 700 from its first counter, and the 99999 of its second is ignored.
    // The chip words follow the hwmon numbers.
    EXPECT_THAT(words(s1), testing::ElementsAre(4000 + 40000 + 700, testing::_, 0, 4000, 40000, 700));
    EXPECT_EQ(accumulated(s0, s1), 44700u);
    EXPECT_EQ(to_str(s1),
              "hwmon 44700 uJ (partial sum: what these chips do not measure is missing): amd_energy "
              "4000 uJ (energy counter), amdgpu 40000 uJ (energy counter), xe 700 uJ (energy counter)");
}

// Chips with power readings only are polled at their update_interval and added to the counters.
TEST_F(hwmon_api, power_only_chips_are_integrated_and_added) {
    // Two power-only chips, one with power1_average and one with power1_input and no
    // update_interval, stand beside a chip with a true counter.
    add_chip(0, "amdgpu", {{"power1_average", 100 * watts_uw}, {"update_interval", 100}});
    add_chip(1, "nouveau", {{"power1_input", 50 * watts_uw}});
    add_chip(2, "i915", {{"energy1_input", 0}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s0 = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    set(2, "energy1_input", 20 * watts_uw); // 20 J
    auto s1 = read();
    auto w0 = words(s0), w1 = words(s1);
    // The span comes from the samples' own clock, not from the nominal second, because a sleep may
    // overrun on a loaded machine.
    double seconds = static_cast<double>(w1[1] - w0[1]) / 1000.0;
    // The integrated words are compared as average watts with a tolerance of 3 %, since polls and
    // reads do not fall at the same instants.
    EXPECT_NEAR(static_cast<double>(w1[3] - w0[3]) / 1e6 / seconds, 100.0, 3.0);
    EXPECT_NEAR(static_cast<double>(w1[4] - w0[4]) / 1e6 / seconds, 50.0, 1.5);
    // A counter needs no tolerance: its word grows by exactly the step written, 20000000 uJ.
    EXPECT_EQ(w1[5] - w0[5], 20 * watts_uw);
    // The total is the exact sum of the chip words within one sample, whether they are integrated
    // or counted.
    EXPECT_EQ(w1[0], w1[3] + w1[4] + w1[5]);
    EXPECT_THAT(to_str(s1),
                HasSubstr("amdgpu " + std::to_string(w1[3]) + " uJ (power, integrated), nouveau"));
}

// A counter that goes back is never a negative or a huge step.
TEST_F(hwmon_api, counter_reset_counts_on_from_the_new_value) {
    add_chip(0, "amdgpu", {{"energy1_input", 1000}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // One raw value to write, with the total and the number of resets expected after reading it.
    // Both are cumulative, so the order of the steps matters.
    struct step_t {
        ulong raw;
        ulong total;
        ulong resets;
    };
    // From the starting 1000: 5000 adds 4000. 100 is lower, so it adds nothing and counts a reset.
    // 300 adds 200 to make 4200, and 300 again adds nothing. 0 is the second reset, and 50 adds 50
    // to make 4250.
    static constexpr step_t steps[] = {
        {5000, 4000, 0}, {100, 4000, 1}, {300, 4200, 1}, {300, 4200, 1}, {0, 4200, 2}, {50, 4250, 2},
    };
    auto first = read();
    for (const auto &st : steps) {
        SCOPED_TRACE(st.raw);
        set(0, "energy1_input", st.raw);
        auto s = read();
        EXPECT_EQ(words(s)[0], st.total);
        EXPECT_EQ(words(s)[2], st.resets);
        // The first sample's total is 0, so the difference to it equals the running total, resets
        // or not.
        EXPECT_EQ(accumulated(first, s), st.total);
    }
    auto last = read();
    EXPECT_THAT(to_str(last), HasSubstr("; 2 counter resets seen, counted on from the new value"));
}

// A rise beyond the chip's bound over the time since the previous read is a reset too: the
// reads come within milliseconds, so 50 kJ implies megawatts.
TEST_F(hwmon_api, counter_rise_beyond_the_bound_is_a_reset) {
    // The bound comes from power1_cap_max: at 300 W, 50 kJ would take about 167 s.
    add_chip(0, "amdgpu", {{"energy1_input", 1000}, {"power1_cap_max", 300 * watts_uw}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto first = read();
    set(0, "energy1_input", 1000 + 50000000000);
    auto jumped = read();
    // The leap adds nothing to the total and shows only in the count of resets.
    EXPECT_EQ(words(jumped)[0], 0u);
    EXPECT_EQ(words(jumped)[2], 1u);
    set(0, "energy1_input", 1000 + 50000002000);
    // The leap's value has become the new base, so only 50000002000 - 50000000000 = 2000 uJ count.
    // At 300 W that takes about 7 us, so this rise is within the bound.
    auto after = read();
    EXPECT_EQ(accumulated(first, after), 2000u);
    EXPECT_THAT(to_str(after), HasSubstr("; 1 counter reset seen, counted on from the new value"));
}

// The most the chips can draw: the largest of each chip's power maxima, summed over the chips
// that count; unknown where one gives none; or the setting.
TEST_F(hwmon_api, source_max_power_from_the_sensors_or_the_setting) {
    using values = std::vector<std::pair<std::string, ulong>>;
    struct chip_t {
        std::string name;
        values files;
    };
    // One tree of chips with the watts expected from it. The setting is null where a case gives
    // none, and a wanted 0 stands for unknown.
    struct case_t {
        const char *what;
        std::vector<chip_t> chips;
        const char *setting;
        double want_w;
    };
    const chip_t gpu_300{"amdgpu", {{"energy1_input", 1}, {"power1_cap_max", 300 * watts_uw}}};
    // In the first case 800 beats 400 and 600, and the 200 W average is a reading, not a limit.
    // With two chips 300 + 250 = 550: nouveau's maximum counts though it sits at power2 and the
    // reading at power1.
    const case_t cases[] = {
        {"the largest of a meter's figures",
         {{"power_meter",
           {{"power1_average", 200 * watts_uw},
            {"power1_cap", 400 * watts_uw},
            {"power1_cap_max", 800 * watts_uw},
            {"power1_max", 600 * watts_uw}}}},
         nullptr,
         800},
        {"crit alone",
         {{"power_meter", {{"power1_input", 200 * watts_uw}, {"power1_crit", 750 * watts_uw}}}},
         nullptr,
         750},
        {"two chips add up",
         {gpu_300, {"nouveau", {{"power1_average", 20 * watts_uw}, {"power2_max", 250 * watts_uw}}}},
         nullptr,
         550},
        {"a chip without a maximum: unknown", {gpu_300, {"amd_energy", {{"energy1_input", 1}}}}, nullptr, 0},
        {"the setting replaces them", {gpu_300}, "1200", 1200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Chips left from the case before would join the sum, so each case starts from an empty
        // root.
        std::filesystem::remove_all(root_);
        for (unsigned i = 0; i < c.chips.size(); ++i)
            add_chip(i, c.chips[i].name, c.chips[i].files);
        EXPECT_DOUBLE_EQ(max_power_with("ENERGY_HWMON_MAX_W", c.setting), c.want_w);
    }
    // The last case's chip is still in the tree and is valid, so only the setting can make this
    // init fail.
    setenv("ENERGY_HWMON_MAX_W", "many", 1);
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("ENERGY_HWMON_MAX_W=\"many\" is not a power in watts"));
}

// A power reading above the bound fails init, or the read while the polls read it, with why.
TEST_F(hwmon_api, power_above_the_bound_fails_with_why) {
    add_chip(0, "power_meter", {{"power1_average", 900 * watts_uw}, {"power1_cap_max", 500 * watts_uw}});
    EXPECT_EQ(init(), ST_ERROR);
    // At init the message names the very file, which the message for a failed poll further down
    // does not.
    EXPECT_THAT(message(), HasSubstr("power_meter: " + chip_dir(0) +
                                     "/power1_average: a reading of 900.000 W is "
                                     "above the 500 W the source can draw"));

    set(0, "power1_average", 250 * watts_uw);
    set(0, "update_interval", 100);
    // The reading is now below the 500 W bound, so the same chip is accepted. The 100 ms interval
    // makes the later change reach the polls soon.
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto before = read();
    set(0, "power1_average", ~0UL);
    // The polls come every 100 ms; a loaded machine may hold them up for long.
    std::vector<unsigned char> sample(datasize());
    // Starts as success so that the loop runs at least once. It ends at the first failed read or
    // after 30 s, and the check after it tells the two apart.
    state_t s = ST_SUCCESS;
    for (auto end = clock_type::now() + std::chrono::seconds(30);
         s == ST_SUCCESS && clock_type::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = energy_dc_read(&eh_, sample.data());
    }
    EXPECT_EQ(s, ST_ERROR);
    // ~0UL microwatts are 18446744073709.551615 W; the text cuts the figure after the milliwatts
    // and does not round it.
    EXPECT_THAT(message(),
                HasSubstr("energy_hwmon: power_meter: a reading of 18446744073709.551 W is above the "
                          "500 W the source can draw"));
    set(0, "power1_average", 250 * watts_uw);
    // No new init is made: once a poll has a plausible reading again, reads have to succeed by
    // themselves.
    for (auto end = clock_type::now() + std::chrono::seconds(30);
         s != ST_SUCCESS && clock_type::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = energy_dc_read(&eh_, sample.data());
    }
    EXPECT_EQ(s, ST_SUCCESS) << message();
    // The absurd reading must not have disturbed the total, which may only stand still or grow.
    EXPECT_GE(words(sample)[0], words(before)[0]);
}

// A chosen name takes every chip that bears it, and names that cannot be used are refused with a
// list of what is there.
TEST_F(hwmon_api, chips_chosen_by_name) {
    add_chip(0, "power_meter", {{"power1_average", 300 * watts_uw}});
    add_chip(1, "amdgpu", {{"energy1_input", 1000}});
    add_chip(2, "amdgpu", {{"energy1_input", 2000}});
    add_chip(3, "coretemp", {{"temp1_input", 45000}});
    setenv("ENERGY_HWMON_CHIPS", "amdgpu", 1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Both amdgpu chips match the one name, so three leading words and two chip words make five.
    EXPECT_EQ(datasize(), 5 * sizeof(ulong));
    auto s0 = read();
    set(1, "energy1_input", 1500);
    set(2, "energy1_input", 2700);
    auto s1 = read();
    // 500 from the first GPU and 700 from the second.
    EXPECT_EQ(accumulated(s0, s1), 1200u);
    EXPECT_THAT(to_str(s1), HasSubstr("chosen by ENERGY_HWMON_CHIPS"));
    EXPECT_THAT(to_str(s1), Not(HasSubstr("power_meter")));
    // The handle is used again for the init() calls below, so the running instance is ended first.
    ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);

    // Two ways to fail: coretemp is there but has nothing to count, although amdgpu beside it
    // would do, and radeon is not there at all.
    for (const char *bad : {"amdgpu,coretemp", "radeon"}) {
        SCOPED_TRACE(bad);
        setenv("ENERGY_HWMON_CHIPS", bad, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("ENERGY_HWMON_CHIPS names"));
        // The list holds all chips in hwmon order, those without a usable sensor included, and
        // repeats a name that occurs twice.
        EXPECT_THAT(message(), HasSubstr("chips there: power_meter, amdgpu, amdgpu, coretemp"));
    }

    // A second instance after dispose.
    setenv("ENERGY_HWMON_CHIPS", "power_meter,amdgpu", 1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Naming the chips overrides the rule that a whole-node meter is used alone: the meter and
    // both GPUs each get a word, 3 + 3.
    EXPECT_EQ(datasize(), 6 * sizeof(ulong));
}

TEST_F(hwmon_api, no_chip_that_measures_is_refused) {
    add_chip(0, "coretemp", {{"temp1_input", 45000}});
    add_chip(1, "nvme", {{"temp1_input", 30000}});
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("no hwmon chip with an energy counter"));
    EXPECT_THAT(message(), HasSubstr("chips there: coretemp, nvme"));
    // A failed init leaves no context behind, so later calls on the handle can tell that nothing
    // is set up.
    EXPECT_EQ(eh_.context, nullptr);
    // An arbitrary mark: a call that fails must leave the caller's variable as it was.
    size_t size = 77;
    EXPECT_EQ(energy_datasize(&eh_, &size), ST_ERROR);
    EXPECT_EQ(size, 77u);
    EXPECT_THAT(message(), HasSubstr("not initialised"));

    // A root that does not exist is an error of its own, and the message gives its path.
    setenv("ENERGY_HWMON_ROOT", (root_ + "/absent").c_str(), 1);
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(root_ + "/absent"));
}

TEST_F(hwmon_api, failed_read_leaves_the_sample) {
    add_chip(0, "amdgpu", {{"energy1_input", 1000}});
    add_chip(1, "i915", {{"energy1_input", 2000}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto sample = read();
    set(0, "energy1_input", 1500);
    // hwmon0 has a valid new value while hwmon1 is about to hold text. The copy shows whether the
    // failed read put half a result into the caller's buffer.
    auto kept = sample;
    plugins_test::write_file(chip_dir(1) + "/energy1_input", "garbage\n");
    EXPECT_EQ(energy_dc_read(&eh_, sample.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(chip_dir(1) + "/energy1_input"));
    EXPECT_EQ(sample, kept);
    // Nothing was counted of the failed read: the next one has the whole step.
    set(1, "energy1_input", 2000);
    auto next = read();
    // hwmon0's step from 1000 to 1500 is still there in full, and hwmon1 is back at 2000, where it
    // began, and adds nothing.
    EXPECT_EQ(words(next)[0], 500u);
}

// What the figure covers and how it is had, from the chips chosen and what each offers.
TEST_F(hwmon_api, source_follows_the_chips) {
    using values = std::vector<std::pair<std::string, ulong>>;
    using texts = std::vector<std::pair<std::string, std::string>>;
    struct chip_layout {
        std::string name;
        values v;
        // Defaults to none, so that chips without labels can leave it out.
        texts t = {};
    };
    // The chips of one tree and the description expected of them. Periods and windows are in
    // microseconds, while the chips' files give milliseconds.
    struct case_t {
        const char *what;
        std::vector<chip_layout> chips;
        uint32_t scope, components, method;
        uint64_t period_us, window_us;
        bool ages; // a power reading behind it, whose age counts
        const char *origin; // after the root
    };
    // Its 200 ms interval becomes a period of 200000 us and its 1500 ms average a window of
    // 1500000 us.
    const chip_layout meter{"power_meter",
                          {{"power1_average", 250 * watts_uw},
                           {"power1_average_interval", 1500},
                           {"update_interval", 200}}};
    const chip_layout sockets{"amd_energy",
                            {{"energy1_input", 10}, {"energy2_input", 5000}},
                            {{"energy1_label", "Ecore000"}, {"energy2_label", "Esocket0"}}};
    const chip_layout gpu_counter{"amdgpu", {{"energy1_input", 100}, {"update_interval", 50}}};
    const chip_layout gpu_power{"nouveau", {{"power1_input", 40 * watts_uw}, {"update_interval", 300}}};
    const chip_layout other{"acme_sensor", {{"energy1_input", 7}}};
    const chip_layout slow_gpu_counter{"amdgpu", {{"energy1_input", 100}, {"update_interval", 500}}};
    // Sockets with a GPU make a partial scope with both component bits, while two GPU chips remain
    // one component. A single power-only chip turns the method to integrated for the whole sum.
    // Without an update_interval the period is 0. The origin gives the first chip with its path
    // and later ones by directory name only.
    const case_t cases[] = {
        {"a whole-node meter", {{"coretemp", {{"temp1_input", 1}}}, meter}, ENERGY_SCOPE_NODE_AC, 0,
         ENERGY_METHOD_INTEGRATED, 200000, 1500000, true, "/hwmon1 (power_meter)"},
        {"socket counters", {sockets}, ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE,
         ENERGY_METHOD_COUNTER, 0, 0, false, "/hwmon0 (amd_energy)"},
        {"sockets and a GPU's counter", {sockets, gpu_counter}, ENERGY_SCOPE_PARTIAL,
         ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_GPU, ENERGY_METHOD_COUNTER, 50000, 0, false,
         "/hwmon0 (amd_energy), hwmon1 (amdgpu)"},
        {"a GPU counter beside a GPU's power", {gpu_counter, gpu_power}, ENERGY_SCOPE_COMPONENT,
         ENERGY_COMPONENT_GPU, ENERGY_METHOD_INTEGRATED, 300000, 0, true,
         "/hwmon0 (amdgpu), hwmon1 (nouveau)"},
        // The slowest chip's period, wherever it is listed.
        {"a GPU's power before a GPU counter", {gpu_power, gpu_counter}, ENERGY_SCOPE_COMPONENT,
         ENERGY_COMPONENT_GPU, ENERGY_METHOD_INTEGRATED, 300000, 0, true,
         "/hwmon0 (nouveau), hwmon1 (amdgpu)"},
        {"a slow counter before a quick one", {slow_gpu_counter, gpu_counter}, ENERGY_SCOPE_COMPONENT,
         ENERGY_COMPONENT_GPU, ENERGY_METHOD_COUNTER, 500000, 0, false, "/hwmon0 (amdgpu), hwmon1 (amdgpu)"},
        {"a chip of no known kind", {other}, ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_OTHER,
         ENERGY_METHOD_COUNTER, 0, 0, false, "/hwmon0 (acme_sensor)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (unsigned i = 0; i < c.chips.size(); ++i)
            add_chip(i, c.chips[i].name, c.chips[i].v, c.chips[i].t);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        energy_source_info_t info = source();
        EXPECT_EQ(info.scope, c.scope);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.method, c.method);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.source_period_us, c.period_us);
        EXPECT_EQ(info.window_us, c.window_us);
        EXPECT_DOUBLE_EQ(info.resolution_uj, 1.0);
        if (c.ages) {
            // The last poll's age: within a few poll periods, even on a loaded machine.
            EXPECT_GE(info.age_ms, 0);
            EXPECT_LT(info.age_ms, 30000);
        } else {
            // A counter is read at the moment of asking, so there is no older reading whose age
            // could count.
            EXPECT_EQ(info.age_ms, 0);
        }
        EXPECT_EQ(std::string(info.origin), root_ + c.origin);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// The accuracy a meter states (power<N>_accuracy, how accurate it is) as the error's share; a sum
// only where each of its chips states one, the largest.
TEST_F(hwmon_api, source_accuracy_as_the_chips_state_it) {
    using texts = std::vector<std::pair<std::string, std::string>>;
    struct chip_layout {
        std::string name;
        // All files are texts here, because figures such as 95.0% do not fit the numeric helper.
        texts t;
    };
    struct case_t {
        const char *what;
        std::vector<chip_layout> chips;
        double want_pct;
    };
    // Makes a 40 W GPU with the accuracy given; with null the file is left out altogether, which
    // is not the same case as a file with an unusable text.
    auto gpu = [](const char *accuracy) {
        texts t = {{"power1_input", "40000000"}};
        if (accuracy != nullptr)
            t.emplace_back("power1_accuracy", accuracy);
        return chip_layout{"nouveau", t};
    };
    // 95.0% accurate means an error of 100 - 95 = 5 %. For two chips the errors are 2.5 and 1, and
    // the larger one stands. 99 counts without a percent sign too. A wanted 0 means that nothing
    // is known.
    const case_t cases[] = {
        {"a meter 95 % accurate",
         {{"power_meter", {{"power1_average", "250000000"}, {"power1_accuracy", "95.0%"}}}},
         5},
        {"a meter that states none", {{"power_meter", {{"power1_average", "250000000"}}}}, 0},
        {"a figure that is none",
         {{"power_meter", {{"power1_average", "250000000"}, {"power1_accuracy", "n/a"}}}},
         0},
        {"below half: not read as an accuracy",
         {{"power_meter", {{"power1_average", "250000000"}, {"power1_accuracy", "2%"}}}},
         0},
        {"two chips: the less accurate", {gpu("97.5%"), gpu("99")}, 2.5},
        {"a chip that states none leaves the sum unknown", {gpu("97.5%"), gpu(nullptr)}, 0},
        {"a counter states none", {gpu("97.5%"), {"amdgpu", {{"energy1_input", "100"}}}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (unsigned i = 0; i < c.chips.size(); ++i)
            add_chip(i, c.chips[i].name, {}, c.chips[i].t);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        energy_source_info_t info = source();
        EXPECT_DOUBLE_EQ(info.accuracy_pct, c.want_pct);
        EXPECT_EQ(info.accuracy_w, 0.0);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// The source can be asked for before there is an instance, and the answer then carries the reason
// why the last init failed.
TEST_F(hwmon_api, source_before_init_says_why) {
    energy_source_info_fn fn = source_info_function();
    ASSERT_NE(fn, nullptr);
    energy_source_info_t info{};
    // The caller states the size of its structure before the call.
    info.size = sizeof info;
    add_chip(0, "coretemp", {{"temp1_input", 45000}});
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_hwmon is not initialised: energy_hwmon: no hwmon chip"));
    EXPECT_EQ(info.scope, ENERGY_SCOPE_UNKNOWN);
}

// The reading behind the figure grows older while the chip's polls fail.
TEST_F(hwmon_api, source_age_grows_while_the_polls_fail) {
    add_chip(0, "power_meter", {{"power1_average", 250 * watts_uw}, {"update_interval", 100}});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // Broken only after init() has succeeded, so one good reading exists whose age can grow.
    plugins_test::write_file(chip_dir(0) + "/power1_average", "not a number\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    energy_source_info_t info = source();
    // The last good reading is about 1200 ms old by now, twelve poll periods; 1000 leaves some
    // room. Asking for the source still works although the polls fail.
    EXPECT_GE(info.age_ms, 1000);
}

// The usual case for some drivers: energy readable by root only. Root reads anything, so the
// check runs in a child that gives up root first.
TEST_F(hwmon_api, unreadable_counter_says_which_file_and_what_to_do) {
    add_chip(0, "amdgpu", {{"energy1_input", 1000}});
    std::string path = chip_dir(0) + "/energy1_input";
    // The directories and the name file are opened to everyone, so that the counter's own mode is
    // the only thing that can refuse the child.
    for (const auto &dir : {tree_.path(), root_, chip_dir(0)})
        chmod(dir.c_str(), 0755);
    chmod((chip_dir(0) + "/name").c_str(), 0644);
    chmod(path.c_str(), 0);

    std::string text;
    // Runs in the child, where the error message lives, so state and message come back to the
    // parent joined in one string.
    auto attempt = [&] {
        state_t s = init();
        return std::to_string(s) + " " + message();
    };
    if (!plugins_test::run_unprivileged(root_, attempt, &text))
        GTEST_SKIP() << "cannot run a child without read access to the tree";
    EXPECT_THAT(text, testing::StartsWith("-1 "));
    EXPECT_THAT(text, HasSubstr(path));
    EXPECT_THAT(text, HasSubstr("Permission denied"));
    EXPECT_THAT(text, HasSubstr("run as root, or let one group read it"));
    EXPECT_THAT(text, HasSubstr("udev rule"));
    // The advice has to stay with root or one group and must not suggest opening the counter to
    // all users.
    EXPECT_THAT(text, Not(HasSubstr("a+r")));
}

} // namespace
} // namespace hwmon_test
