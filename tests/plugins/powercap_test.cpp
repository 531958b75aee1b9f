/*
 * Runs the energy_powercap plugin against a made-up powercap tree in a temporary directory, where
 * the tests play the kernel's part by writing the zone files. The fixture points
 * ENERGY_POWERCAP_ROOT at that tree; a test adds its zones, calls init(), then changes counters
 * between reads and compares the samples' words, the energy between two samples and the error
 * text. Zones and constraints have to be written before init(), which looks for them. The plugin
 * keeps one instance per process, so a test that calls init() again after a success first disposes
 * of the old instance.
 */
#include "plugin_fixture.hpp"

#include <sys/stat.h>

#include <array>

using testing::HasSubstr;

namespace plugins_test {
namespace {

// What add_zone() turns into a directory. The range comes last and has a default, so most tests
// give three values and only those about wraps choose a range of their own.
struct zone_layout {
    std::string dir; // intel-rapl:0, intel-rapl-mmio:0, ...
    std::string name;
    ulong energy_uj;
    ulong max_range_uj = 262143328850;
};

// A powercap root in a temporary directory, with the zone files the plugin reads.
class plugins_powercap : public plugin_fixture {
  protected:
    // The environment is set before the plugin is loaded, but init() is left to each test, since
    // the zones must exist by then. The check on the path stops a failed temporary directory from
    // turning root_ into /powercap at the top of the file system.
    void SetUp() override {
        plugin_fixture::SetUp();
        ASSERT_FALSE(tree_.path().empty());
        root_ = tree_.path() + "/powercap";
        std::filesystem::create_directories(root_);
        setenv("ENERGY_POWERCAP_ROOT", root_.c_str(), 1);
        load("energy_powercap.so");
    }

    // Makes no directory itself: it relies on write_file() to create the missing parents. Calling
    // it again for the same zone writes the three files afresh.
    void add_zone(const zone_layout &z) {
        std::string dir = root_ + "/" + z.dir;
        write_file(dir + "/name", z.name + "\n");
        write_file(dir + "/max_energy_range_uj", std::to_string(z.max_range_uj) + "\n");
        set_energy(z.dir, z.energy_uj);
    }

    // The counter stands still until the next call, so a test knows the exact step between two
    // reads.
    void set_energy(const std::string &dir, ulong uj) {
        write_file(root_ + "/" + dir + "/energy_uj", std::to_string(uj) + "\n");
    }

    std::string zone_file(const std::string &dir, const std::string &file) const {
        return root_ + "/" + dir + "/" + file;
    }

    // root_ lies one level below tree_, so a test can delete and rebuild the whole powercap root
    // while the temporary directory stays.
    temp_dir tree_;
    std::string root_;
};

// The words after the zones': the clock of the read, the resets seen.
constexpr size_t trailer_words = 2;

// The total and the zones' words, without the trailer.
std::vector<ulong> counter_words(const std::vector<unsigned char> &sample) {
    // A sample shorter than the trailer gives an empty list; without the size check the unsigned
    // subtraction would wrap and resize() would ask for an enormous vector.
    std::vector<ulong> w = words(sample);
    w.resize(w.size() >= trailer_words ? w.size() - trailer_words : 0);
    return w;
}

// The clock is the last word but one. The sample must hold at least two words, as nothing here
// checks it.
ulong read_clock(const std::vector<unsigned char> &sample) {
    return words(sample).end()[-2];
}

// The count runs on from read to read, so it is compared between samples and not taken as the
// resets of one step.
ulong resets_seen(const std::vector<unsigned char> &sample) {
    return words(sample).back();
}

const zone_layout package0{"intel-rapl:0", "package-0", 1000};
const zone_layout package1{"intel-rapl:1", "package-1", 5000};

TEST_F(plugins_powercap, one_package) {
    add_zone(package0);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(units(), 1000000u);
    // One word for the total, one for the zone and two for the trailer: four in all.
    EXPECT_EQ(datasize(), (2 + trailer_words) * sizeof(ulong));

    // An all-zero buffer stands for a sample that was not filled yet; the first real read below
    // must not be taken for one.
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);

    auto first = read();
    // With one package the total and the zone's word are the same number, hence 1000 twice.
    EXPECT_THAT(counter_words(first), testing::ElementsAre(1000, 1000));
    EXPECT_EQ(energy_data_is_null(&eh_, first.data()), 0u);
    set_energy("intel-rapl:0", 4500);
    auto second = read();
    EXPECT_THAT(counter_words(second), testing::ElementsAre(4500, 4500));
    EXPECT_GT(read_clock(second), read_clock(first));
    EXPECT_EQ(resets_seen(second), 0u);
    EXPECT_EQ(accumulated(first, second), 3500u);
    EXPECT_EQ(to_str(second), "total 4500 uJ; package-0 4500 uJ");

    ulong tms = 0;
    EXPECT_EQ(energy_dc_time_read(&eh_, second.data(), &tms), ST_SUCCESS) << message();
    EXPECT_GT(tms, 0u);
}

// Only intel-rapl:<N> counts: subzones lie inside their package and mmio mirrors one.
TEST_F(plugins_powercap, two_packages_add_up_and_mirrors_are_ignored) {
    add_zone(package0);
    add_zone(package1);
    // The subzone and the mirror get energies of their own, and later jump to 100000, so that
    // adding either by mistake would show at once in the total of 6120.
    add_zone({"intel-rapl:0:0", "core", 700});
    add_zone({"intel-rapl-mmio:0", "package-0", 990});
    std::filesystem::create_directories(root_ + "/intel-rapl");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(datasize(), (3 + trailer_words) * sizeof(ulong));

    auto first = read();
    EXPECT_THAT(counter_words(first), testing::ElementsAre(6000, 1000, 5000));
    set_energy("intel-rapl:0", 1100);
    set_energy("intel-rapl:1", 5020);
    set_energy("intel-rapl:0:0", 100000);
    set_energy("intel-rapl-mmio:0", 100000);
    auto second = read();
    // 1100 + 5020 = 6120, which is 120 more than the first total of 1000 + 5000.
    EXPECT_THAT(counter_words(second), testing::ElementsAre(6120, 1100, 5020));
    EXPECT_EQ(accumulated(first, second), 120u);
    EXPECT_EQ(to_str(second), "total 6120 uJ; package-0 1100 uJ, package-1 5020 uJ");
}

TEST_F(plugins_powercap, zones_in_numeric_order) {
    // Package 10 is added first and also sorts before 2 as text, so only a comparison of the
    // numbers gives the wanted order.
    add_zone({"intel-rapl:10", "package-10", 10});
    add_zone({"intel-rapl:2", "package-2", 2});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto sample = read();
    EXPECT_THAT(counter_words(sample), testing::ElementsAre(12, 2, 10));
    EXPECT_EQ(to_str(sample), "total 12 uJ; package-2 2 uJ, package-10 10 uJ");
}

// psys covers the packages: the total is psys alone, the packages are shown but not added.
TEST_F(plugins_powercap, psys_alone_makes_the_total) {
    add_zone(package0);
    // The directory looks like a package's; only the content of the name file tells psys apart.
    add_zone({"intel-rapl:1", "psys", 90000});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(datasize(), (3 + trailer_words) * sizeof(ulong));
    auto first = read();
    EXPECT_THAT(counter_words(first), testing::ElementsAre(90000, 1000, 90000));
    set_energy("intel-rapl:0", 3000);
    set_energy("intel-rapl:1", 95000);
    auto second = read();
    EXPECT_THAT(counter_words(second), testing::ElementsAre(95000, 3000, 95000));
    // 95000 - 90000 = 5000. The package rose by 2000 in the same time, and that must not appear
    // here.
    EXPECT_EQ(accumulated(first, second), 5000u);
    EXPECT_EQ(to_str(second),
              "total 95000 uJ from psys; package-0 3000 uJ (inside psys, not added), psys 95000 uJ");
}

TEST_F(plugins_powercap, counters_that_wrap_between_samples) {
    struct case_t {
        const char *what;
        std::array<ulong, 2> before, after;
        ulong want;
    };
    // A zone that wraps adds what was left up to its range plus its new value: with a range of
    // 1000, 900 to 50 gives 100 + 50, and the other zone's 200 to 260 adds 60, so 210. Each zone
    // is unwrapped by its own range before the sum; the total alone could not tell which one
    // wrapped.
    static constexpr case_t cases[] = {
        {"no wrap", {100, 200}, {150, 260}, 110},
        {"first zone wraps", {900, 200}, {50, 260}, 100 + 50 + 60},
        {"both wrap", {990, 1990}, {10, 5}, 10 + 10 + 10 + 5},
        {"wrap to exactly 0", {999, 1500}, {0, 1500}, 1},
        // The range itself is where the counter starts again: a reading of it is 0 by another name.
        {"first reading at exactly the range", {1000, 1500}, {10, 1500}, 10},
        {"unchanged", {7, 7}, {7, 7}, 0},
    };
    // Small ranges keep the sums easy to follow. No constraint files are written, so the tree
    // gives no maximum power to judge a step by.
    add_zone({"intel-rapl:0", "package-0", 0, 1000});
    add_zone({"intel-rapl:1", "package-1", 0, 2000});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // One instance serves all the cases. Setting up the next case moves the counters too,
    // sometimes downwards, but only the step from first to second is measured.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_energy("intel-rapl:0", c.before[0]);
        set_energy("intel-rapl:1", c.before[1]);
        auto first = read();
        set_energy("intel-rapl:0", c.after[0]);
        set_energy("intel-rapl:1", c.after[1]);
        auto second = read();
        EXPECT_EQ(accumulated(first, second), c.want);
    }

    // A first reading beyond the range cannot have wrapped at it.
    set_energy("intel-rapl:0", 5000);
    // 5000 lies above the range of 1000, so the distance to the wrap, range minus reading, would
    // be negative and wrap round in unsigned arithmetic.
    auto first = read();
    set_energy("intel-rapl:0", 10);
    auto second = read();
    ulong e = 0;
    // The handle is null: energy_accumulated does without it and still names the zone at fault.
    EXPECT_EQ(energy_accumulated(nullptr, &e, first.data(), second.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("package-0"));
}

// A package of at most 100 W: a drop that the range explains within that is a wrap and counts; a
// drop it does not explain (the counter set back, as a driver reload does) or a rise beyond it is
// a reset: the read counts it, energy_accumulated refuses the pair, energy_to_str says so. The
// readings come within a few milliseconds, so each reset implies megawatts, and a busy machine
// only widens what the allowed steps may take.
TEST_F(plugins_powercap, resets_add_nothing_and_wraps_still_count) {
    // The same range as the default in zone_layout, repeated here because the cases are computed
    // from it.
    constexpr ulong range = 262143328850;
    struct case_t {
        const char *what;
        ulong before, after;
        bool reset;
        ulong want; // of an allowed step
    };
    // The real wrap is 50000 up to the range plus 20000 after it, 70000 uJ. Setting back from
    // 200000000000 to 0 would, as a wrap, mean 62143328850 uJ, or some 621 s at 100 W, yet the
    // reads are milliseconds apart. The rise of 50000000000 uJ would need 500 s at that power.
    static constexpr case_t cases[] = {
        {"a rise within the bound", 1000, 51000, false, 50000},
        {"a real wrap", range - 50000, 20000, false, 70000},
        {"set back to 0 at 200 kJ of the range", 200000000000, 0, true, 0},
        {"a small drop, which the range explains only by 262 kJ", 5000000, 4000000, true, 0},
        {"a rise of 50 kJ", 1000, 50000001000, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty root, so its counter is in place before init() and
        // nothing of the previous case is left.
        std::filesystem::remove_all(root_);
        add_zone({"intel-rapl:0", "package-0", c.before, range});
        // The value is in microwatts: 100000000 is the 100 W that the message further down names.
        write_file(zone_file("intel-rapl:0", "constraint_0_max_power_uw"), "100000000\n");
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        auto first = read();
        set_energy("intel-rapl:0", c.after);
        auto second = read();
        EXPECT_EQ(resets_seen(second), c.reset ? 1u : 0u);
        ulong e = 0;
        if (c.reset) {
            EXPECT_EQ(energy_accumulated(nullptr, &e, first.data(), second.data()), ST_ERROR);
            EXPECT_THAT(message(), HasSubstr("package-0 was reset"));
            // The power in the message depends on the time between the two reads, so only its form
            // is checked, while the bound of 100 W is exact.
            EXPECT_THAT(message(),
                        testing::MatchesRegex(".* [0-9]+ W as a step, above the 100 W it can draw.*"));
            EXPECT_EQ(e, 0u);
            // The text speaks of one reset because every case has a fresh instance, whose count
            // starts at 0.
            EXPECT_THAT(to_str(second), testing::EndsWith("; 1 counter reset seen, nothing added for it"));
        } else {
            EXPECT_EQ(accumulated(first, second), c.want);
            EXPECT_THAT(to_str(second), testing::Not(HasSubstr("reset")));
        }
        // From the new value on, the counter counts again.
        set_energy("intel-rapl:0", c.after + 3000);
        // After a reset the new value is the starting point: a rise of 3000 counts in full, and
        // the count of resets stays as it was in the second sample.
        auto third = read();
        EXPECT_EQ(accumulated(second, third), 3000u);
        EXPECT_EQ(resets_seen(third), resets_seen(second));
        // Without this the next case's init() would be refused, as the process may hold only one
        // instance.
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// A pair that spans a reset is refused though its own two readings look like a small rise.
TEST_F(plugins_powercap, pair_across_a_reset_is_refused) {
    add_zone({"intel-rapl:0", "package-0", 100});
    write_file(zone_file("intel-rapl:0", "constraint_0_max_power_uw"), "100000000\n");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // The values alone would pass: 100 to 150 is a rise of 50 uJ. What gives the pair away is the
    // count of resets, 0 in the first sample and 1 in the last.
    auto first = read();
    // Back by 50 uJ: a wrap would be the whole range in a moment.
    set_energy("intel-rapl:0", 50);
    auto reset = read();
    set_energy("intel-rapl:0", 150);
    auto later = read();
    // Both samples were read after the reset and carry the same count, so this pair is good: 150 -
    // 50 = 100.
    EXPECT_EQ(accumulated(reset, later), 100u);
    ulong e = 0;
    EXPECT_EQ(energy_accumulated(nullptr, &e, first.data(), later.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("reset between the samples (1 reset seen)"));
    // Samples in the wrong order are no step at all.
    EXPECT_EQ(energy_accumulated(nullptr, &e, later.data(), reset.data()), ST_ERROR);
    // The two samples carry the same count of resets, so it is their order in time that is refused
    // here, not a reset.
    EXPECT_THAT(message(), HasSubstr("the second sample was read"));
}

// The most a zone can draw: its largest constraint, or twice its largest limit where no
// constraint gives a maximum; the sum of the zones that make the total; or the setting.
TEST_F(plugins_powercap, source_max_power_from_the_constraints_or_the_setting) {
    using files = std::vector<std::pair<std::string, std::string>>; // zone, file=value
    // setting is the value for ENERGY_POWERCAP_MAX_W, null where the constraints are to decide;
    // want_w is 0 where the maximum is unknown.
    struct case_t {
        const char *what;
        std::vector<zone_layout> zones;
        files constraints;
        const char *setting;
        double want_w;
    };
    // In the first case a maximum of 95 W is known, so limits count as they stand and the largest,
    // 120 W, wins; the maximum of 0 does not lower it. With limits alone it is 2 * 120 = 240. With
    // psys it is 300 and not 400, as the package is not added. One zone without constraints makes
    // the whole sum unknown: 100 W for two packages would be too low a bound and would turn real
    // steps into resets.
    const case_t cases[] = {
        {"a maximum, and a short-term limit above it",
         {package0},
         {{"intel-rapl:0", "constraint_0_max_power_uw=95000000"},
          {"intel-rapl:0", "constraint_0_power_limit_uw=95000000"},
          {"intel-rapl:0", "constraint_1_power_limit_uw=120000000"},
          {"intel-rapl:0", "constraint_1_max_power_uw=0"}},
         nullptr,
         120},
        {"limits alone, twice the largest",
         {package0},
         {{"intel-rapl:0", "constraint_0_power_limit_uw=95000000"},
          {"intel-rapl:0", "constraint_1_power_limit_uw=120000000"}},
         nullptr,
         240},
        {"two packages add up",
         {package0, package1},
         {{"intel-rapl:0", "constraint_0_max_power_uw=100000000"},
          {"intel-rapl:1", "constraint_0_max_power_uw=150000000"}},
         nullptr,
         250},
        {"psys alone makes the total",
         {package0, {"intel-rapl:1", "psys", 90000}},
         {{"intel-rapl:0", "constraint_0_max_power_uw=100000000"},
          {"intel-rapl:1", "constraint_0_max_power_uw=300000000"}},
         nullptr,
         300},
        {"a zone without constraints: unknown",
         {package0, package1},
         {{"intel-rapl:0", "constraint_0_max_power_uw=100000000"}},
         nullptr,
         0},
        {"the setting replaces them",
         {package0},
         {{"intel-rapl:0", "constraint_0_max_power_uw=100000000"}},
         "400.5",
         400.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        for (const auto &z : c.zones)
            add_zone(z);
        // Each line is split at its equals sign into a file name and its content, so
        // "constraint_0_max_power_uw=95000000" writes 95000000 to constraint_0_max_power_uw.
        for (const auto &[zone, line] : c.constraints)
            write_file(zone_file(zone, line.substr(0, line.find('='))),
                       line.substr(line.find('=') + 1) + "\n");
        EXPECT_DOUBLE_EQ(max_power_with("ENERGY_POWERCAP_MAX_W", c.setting), c.want_w);
    }

    // The last case's zone is still in the tree, so the setting alone makes init() fail. The
    // values are a negative number, two words that C's number parsing accepts, a number too large
    // for a power, and a number with text after it.
    for (const char *bad : {"-1", "nan", "inf", "1e8", "100 W"}) {
        SCOPED_TRACE(bad);
        setenv("ENERGY_POWERCAP_MAX_W", bad, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(),
                    HasSubstr("ENERGY_POWERCAP_MAX_W=\"" + std::string(bad) + "\" is not a power"));
    }
}

// A counter stepping about every millisecond; what it covers follows from the zones it adds.
TEST_F(plugins_powercap, source_names_the_zones_it_adds) {
    // scope and components are what the plugin should report for the zones that make the total,
    // not for all the zones found.
    struct case_t {
        const char *what;
        std::vector<zone_layout> zones;
        uint32_t scope;
        uint32_t components;
        std::vector<std::string> origin; // the zones named, the first with its whole path
    };
    // Package zones alone cover one kind of component; with a dram zone or psys in the total the
    // scope becomes partial. In the psys case the origin names intel-rapl:1 only, since the
    // package's own counter is not added.
    const case_t cases[] = {
        {"one package", {package0}, ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE, {"intel-rapl:0"}},
        {"two packages",
         {package0, package1},
         ENERGY_SCOPE_COMPONENT,
         ENERGY_COMPONENT_CPU_PACKAGE,
         {"intel-rapl:0", "intel-rapl:1"}},
        {"packages and a dram zone",
         {package0, {"intel-rapl:1", "dram", 10}},
         ENERGY_SCOPE_PARTIAL,
         ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM,
         {"intel-rapl:0", "intel-rapl:1"}},
        {"psys, the packages inside it",
         {package0, {"intel-rapl:1", "psys", 90000}},
         ENERGY_SCOPE_PARTIAL,
         ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_OTHER,
         {"intel-rapl:1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (const auto &z : c.zones)
            add_zone(z);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        energy_source_info_t info = source();
        EXPECT_EQ(info.method, ENERGY_METHOD_COUNTER);
        EXPECT_EQ(info.scope, c.scope);
        EXPECT_EQ(info.components, c.components);
        EXPECT_EQ(info.flags, 0u);
        // 1000 us is the counter's step of about a millisecond. A counter read on the spot has no
        // averaging window and no age, so both of those are 0.
        EXPECT_EQ(info.source_period_us, 1000u);
        EXPECT_EQ(info.window_us, 0u);
        EXPECT_EQ(info.age_ms, 0);
        EXPECT_DOUBLE_EQ(info.resolution_uj, 1.0);
        // Only the first zone carries the root, as in "<root>/intel-rapl:0, intel-rapl:1"; the
        // others are in the same directory and need just their names.
        std::string want = root_ + "/" + c.origin[0];
        for (size_t i = 1; i < c.origin.size(); ++i)
            want += ", " + c.origin[i];
        EXPECT_EQ(std::string(info.origin), want);
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// Many zones do not fit the origin's bytes: the text is cut where it shows.
TEST_F(plugins_powercap, source_origin_of_many_zones_is_cut_visibly) {
    // The 40 names with their separators come to 588 characters even before the root's path is
    // counted.
    for (unsigned i = 0; i < 40; ++i)
        add_zone({"intel-rapl:" + std::to_string(i), "package-" + std::to_string(i), 0});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    energy_source_info_t info = source();
    std::string origin = info.origin;
    // The text fills the array up to the last byte, which is left for the NUL; the dots take the
    // place of text and are not added after it.
    EXPECT_EQ(origin.size(), sizeof info.origin - 1);
    EXPECT_THAT(origin, testing::EndsWith("..."));
    EXPECT_THAT(origin, testing::StartsWith(root_ + "/intel-rapl:0, intel-rapl:1"));
}

TEST_F(plugins_powercap, source_needs_the_context) {
    // The function is fetched by itself so that it can be called with a null context.
    energy_source_info_fn fn = source_info_function();
    ASSERT_NE(fn, nullptr);
    energy_source_info_t info{};
    // The caller states the size of its struct before the call.
    info.size = sizeof info;
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_powercap is not initialised"));
    // After a failed energy_init, with its reason.
    EXPECT_EQ(init(), ST_ERROR);
    // No zone was added, so init() failed on an empty root. The plugin remembers that reason and
    // repeats it here, where the first call could only say that it was not initialised.
    EXPECT_EQ(fn(nullptr, &info), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("not initialised: no intel-rapl zone"));
    EXPECT_EQ(info.method, ENERGY_METHOD_UNKNOWN);
}

TEST_F(plugins_powercap, no_zone_is_refused) {
    struct case_t {
        const char *what;
        std::vector<std::string> dirs;
    };
    // add_zone() gives every one of these directories good files, so the name alone rules them
    // out: no number, a leading zero, a letter, a second number or another prefix.
    const case_t cases[] = {
        {"empty root", {}},
        {"mirrors, subzones and the control type only",
         {"intel-rapl", "intel-rapl-mmio:0", "intel-rapl:0:0", "intel-rapl:", "intel-rapl:01",
          "intel-rapl:x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        for (const auto &d : c.dirs)
            add_zone({d, "package-0", 1});
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("no intel-rapl zone"));
        EXPECT_THAT(message(), HasSubstr(root_));
        EXPECT_EQ(eh_.context, nullptr);
        // The operations without a context repeat why.
        size_t size = 77;
        // 77 is a mark: it must still be there afterwards, as a refused call leaves the caller's
        // size alone.
        EXPECT_EQ(energy_datasize(&eh_, &size), ST_ERROR);
        EXPECT_EQ(size, 77u);
        EXPECT_THAT(message(), HasSubstr("not initialised"));
        EXPECT_THAT(message(), HasSubstr("no intel-rapl zone"));
    }

    // A root that does not exist fails as well, and the message has to name the path that was
    // tried.
    setenv("ENERGY_POWERCAP_ROOT", (root_ + "/absent").c_str(), 1);
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(root_ + "/absent"));
}

// A zone file that cannot be read as its counter fails init with a message naming it. The second
// zone is the spoilt one, so that a first good zone does not hide it.
TEST_F(plugins_powercap, unreadable_zone_file_fails_init) {
    // spoil gets the path after the good file is gone and puts the bad one there, or nothing for
    // "missing". The lambdas capture nothing, so they convert to plain function pointers.
    struct case_t {
        const char *file;
        const char *what;
        void (*spoil)(const std::string &path);
        const char *reason; // null: only the path is named
    };
    // A directory can be opened for reading and fails only at the read, while a dangling link
    // fails at the open, so the two reach different reasons. 18446744073709551616 is 2^64, one
    // more than 64 bits hold. A range of 0 is a number, but no counter can wrap at it.
    const case_t cases[] = {
        {"energy_uj", "a directory", [](const std::string &p) { std::filesystem::create_directory(p); },
         "Is a directory"},
        {"energy_uj", "a dangling symlink",
         [](const std::string &p) { std::filesystem::create_symlink(p + ".gone", p); }, "No such file"},
        {"energy_uj", "missing", [](const std::string &) {}, "No such file"},
        {"energy_uj", "not a number", [](const std::string &p) { write_file(p, "n/a\n"); },
         "not a decimal counter"},
        {"energy_uj", "empty", [](const std::string &p) { write_file(p, ""); }, "not a decimal counter"},
        {"max_energy_range_uj", "missing", [](const std::string &) {}, nullptr},
        {"max_energy_range_uj", "a directory",
         [](const std::string &p) { std::filesystem::create_directory(p); }, nullptr},
        {"max_energy_range_uj", "not a number", [](const std::string &p) { write_file(p, "-1\n"); }, nullptr},
        {"max_energy_range_uj", "zero", [](const std::string &p) { write_file(p, "0\n"); }, nullptr},
        {"max_energy_range_uj", "beyond 64 bits",
         [](const std::string &p) { write_file(p, "18446744073709551616\n"); }, nullptr},
    };
    add_zone(package0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.what);
        // Only the second zone is rebuilt, so each case starts from good files and package-0 stays
        // readable throughout.
        std::filesystem::remove_all(root_ + "/intel-rapl:1");
        add_zone(package1);
        std::string path = zone_file("intel-rapl:1", c.file);
        // The good file has to go first: a directory or a symlink cannot be created over an
        // existing path.
        std::filesystem::remove(path);
        c.spoil(path);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(path));
        if (c.reason != nullptr) {
            EXPECT_THAT(message(), HasSubstr(c.reason));
        }
        // A failed init() leaves no instance behind, which is why the loop can call it again
        // without disposing of anything.
        EXPECT_EQ(eh_.context, nullptr);
    }
}

// The usual case on a distribution: energy_uj readable by root only. Root reads anything, so the
// check runs in a child that gives up root first.
TEST_F(plugins_powercap, counter_without_read_permission_says_what_to_do) {
    add_zone(package0);
    std::string path = zone_file("intel-rapl:0", "energy_uj");
    // The directories are opened to all so that the child can reach the file; the refusal then
    // comes from the file's own mode and not from a directory on the way.
    for (const auto &dir : {tree_.path(), root_, root_ + "/intel-rapl:0"})
        chmod(dir.c_str(), 0755);
    chmod(path.c_str(), 0);

    std::string text;
    // The child cannot hand its message buffer back, so the state and the message travel as one
    // string, with the state printed first as a number.
    auto attempt = [&] {
        state_t s = init();
        return std::to_string(s) + " " + message();
    };
    // False means that the child could not be set up, which says nothing about the plugin, so the
    // test is skipped and not failed.
    if (!run_unprivileged(root_, attempt, &text))
        GTEST_SKIP() << "cannot run a child without read access to the tree";
    EXPECT_THAT(text, testing::StartsWith("-1 "));
    EXPECT_THAT(text, HasSubstr(path));
    EXPECT_THAT(text, HasSubstr("Permission denied"));
    EXPECT_THAT(text, HasSubstr("readable by root alone, on purpose, as they are a power side channel"));
    EXPECT_THAT(text, HasSubstr("run as root"));
    EXPECT_THAT(text, HasSubstr("udev rule"));
    EXPECT_THAT(text, HasSubstr("chmod g+r"));
    // The advice may open the counter to a group but not to everyone, which would undo the
    // protection that the message itself explains.
    EXPECT_THAT(text, testing::Not(HasSubstr("a+r")));
}

TEST_F(plugins_powercap, failed_read_leaves_the_sample) {
    add_zone(package0);
    add_zone(package1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto sample = read();
    auto kept = sample;
    // The second zone is the one spoilt, so package-0 has a good reading when the failure comes.
    // The sample must still equal the old one in every byte, the clock included, and not be half
    // replaced.
    write_file(zone_file("intel-rapl:1", "energy_uj"), "garbage\n");
    EXPECT_EQ(energy_dc_read(&eh_, sample.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(zone_file("intel-rapl:1", "energy_uj")));
    EXPECT_EQ(sample, kept);
}

TEST_F(plugins_powercap, one_instance_per_process) {
    add_zone(package0);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // A second handle in the same process is refused and keeps a null context. The first instance
    // is not harmed, as its dispose below succeeds.
    ehandler_t other{};
    EXPECT_EQ(energy_initialization(&other), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("already initialised"));
    EXPECT_EQ(other.context, nullptr);

    EXPECT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    EXPECT_EQ(eh_.context, nullptr);
    size_t size = 0;
    EXPECT_EQ(energy_datasize(&eh_, &size), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("not initialised"));

    // init() looks at the tree again after a dispose: with the new zone there are two, so a sample
    // has three words and the trailer.
    add_zone(package1);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(datasize(), (3 + trailer_words) * sizeof(ulong));
}

TEST_F(plugins_powercap, power_limit_writes_the_long_term_constraint_of_each_package) {
    add_zone(package0);
    add_zone(package1);
    add_zone({"intel-rapl:2", "psys", 1});
    add_zone({"intel-rapl:3", "package-3", 1});
    // package-0 names its constraint, package-1 has long_term second, package-3 names none.
    write_file(zone_file("intel-rapl:0", "constraint_0_name"), "long_term\n");
    write_file(zone_file("intel-rapl:1", "constraint_0_name"), "short_term\n");
    write_file(zone_file("intel-rapl:1", "constraint_1_name"), "long_term\n");
    // Every limit starts as "1" with a newline. The plugin writes its values without one, so a
    // file it has touched can be told from one it left alone.
    for (const char *dir : {"intel-rapl:0", "intel-rapl:1", "intel-rapl:2", "intel-rapl:3"})
        for (const char *file : {"constraint_0_power_limit_uw", "constraint_1_power_limit_uw"})
            write_file(zone_file(dir, file), "1\n");
    ASSERT_EQ(init(), ST_SUCCESS) << message();

    // The limit is given in watts and written in microwatts, so 150 becomes 150000000.
    ASSERT_EQ(energy_set_power_limit(&eh_, 150, 0), ST_SUCCESS) << message();
    EXPECT_EQ(read_file(zone_file("intel-rapl:0", "constraint_0_power_limit_uw")), "150000000");
    EXPECT_EQ(read_file(zone_file("intel-rapl:1", "constraint_1_power_limit_uw")), "150000000");
    EXPECT_EQ(read_file(zone_file("intel-rapl:3", "constraint_0_power_limit_uw")), "150000000");
    for (const auto &[dir, file] : {std::pair{"intel-rapl:0", "constraint_1_power_limit_uw"},
                                    {"intel-rapl:1", "constraint_0_power_limit_uw"},
                                    {"intel-rapl:2", "constraint_0_power_limit_uw"},
                                    {"intel-rapl:2", "constraint_1_power_limit_uw"}}) {
        SCOPED_TRACE(std::string(dir) + "/" + file);
        EXPECT_EQ(read_file(zone_file(dir, file)), "1\n");
    }
}

TEST_F(plugins_powercap, power_limit_refused_changes_nothing) {
    add_zone(package0);
    add_zone(package1);
    // package-0 has a limit that could be written, so a plugin that wrote zone by zone would have
    // changed it before failing at package-1.
    write_file(zone_file("intel-rapl:0", "constraint_0_power_limit_uw"), "1\n");
    ASSERT_EQ(init(), ST_SUCCESS) << message();

    struct case_t {
        const char *what;
        void (*spoil)(const std::string &limit_file, const std::string &name_file);
        const char *expect;
    };
    const case_t cases[] = {
        {"missing", [](const std::string &, const std::string &) {}, "cannot write"},
        {"a directory",
         [](const std::string &f, const std::string &) { std::filesystem::create_directory(f); },
         "cannot write"},
        {"no long_term constraint",
         [](const std::string &f, const std::string &n) {
             write_file(f, "1\n");
             write_file(n, "short_term\n");
         },
         "no long_term constraint"},
    };
    // Both files are removed before each case, since a name left over from one case would change
    // which constraint the next one finds. remove_all() accepts a file, a directory or nothing at
    // all.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string limit_file = zone_file("intel-rapl:1", "constraint_0_power_limit_uw");
        std::string name_file = zone_file("intel-rapl:1", "constraint_0_name");
        std::filesystem::remove_all(limit_file);
        std::filesystem::remove_all(name_file);
        c.spoil(limit_file, name_file);
        EXPECT_EQ(energy_set_power_limit(&eh_, 150, 0), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.expect));
        EXPECT_THAT(message(), HasSubstr("intel-rapl:1"));
        // The check that matters: all the zones have to be found writable before the first is
        // written, so the good zone keeps its old limit.
        EXPECT_EQ(read_file(zone_file("intel-rapl:0", "constraint_0_power_limit_uw")), "1\n");
    }

    // 0 W is no limit, and the largest ulong would overflow when multiplied by 1000000 for
    // microwatts. Both are refused as bad arguments and not as failed writes.
    for (ulong bad : {0UL, ~0UL}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(energy_set_power_limit(&eh_, bad, 0), ST_BAD_ARGUMENT);
        EXPECT_THAT(message(), HasSubstr("out of range"));
    }
}

TEST_F(plugins_powercap, default_root_is_sysfs) {
    // Takes back what SetUp() set, so the plugin falls back to its built-in root on the real
    // machine. Both outcomes are accepted, because the test cannot know what that machine offers.
    unsetenv("ENERGY_POWERCAP_ROOT");
    if (init() == ST_SUCCESS) {
        // At least the total and one zone; how many zones there are depends on the machine.
        EXPECT_GE(datasize(), 2 * sizeof(ulong));
        return;
    }
    // Without readable counters the failure names what it tried.
    EXPECT_THAT(message(), HasSubstr("/sys/class/powercap"));
}

// energy_power_limit_save and energy_power_limit_restore, looked up by name as our tools do.
using limit_save_fn = state_t(void *, char *, size_t);
using limit_restore_fn = state_t(void *, const char *);

// RTLD_NOLOAD yields a handle only if the library is already loaded, so the function found belongs
// to the same copy, with the same state, that the fixture initialised. dlclose() drops just the
// reference taken here; the pointer stays good as long as the fixture keeps the library loaded.
// Null means that the library is not loaded or has no such symbol.
template <typename F> F *powercap_export(const char *name) {
    std::string path = std::string(ENT_PLUGIN_DIR) + "/energy/energy_powercap.so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    void *sym = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (handle != nullptr)
        dlclose(handle);
    return reinterpret_cast<F *>(sym);
}

// The text names what energy_power_limit changes (each package's long-term constraint, psys
// left alone); restoring it puts those values back and touches nothing else.
TEST_F(plugins_powercap, power_limit_saved_and_restored) {
    add_zone(package0);
    add_zone(package1);
    add_zone({"intel-rapl:2", "psys", 1});
    write_file(zone_file("intel-rapl:1", "constraint_0_name"), "short_term\n");
    write_file(zone_file("intel-rapl:1", "constraint_1_name"), "long_term\n");
    for (const char *dir : {"intel-rapl:0", "intel-rapl:1", "intel-rapl:2"})
        for (const char *file : {"constraint_0_power_limit_uw", "constraint_1_power_limit_uw"})
            write_file(zone_file(dir, file), "7000000\n");
    // The one limit with a value of its own, so the saved text shows which of package-1's two
    // constraints was picked.
    write_file(zone_file("intel-rapl:1", "constraint_1_power_limit_uw"), "150000000\n");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto *save = powercap_export<limit_save_fn>("energy_power_limit_save");
    auto *restore = powercap_export<limit_restore_fn>("energy_power_limit_restore");
    ASSERT_NE(save, nullptr);
    ASSERT_NE(restore, nullptr);

    char before[256];
    ASSERT_EQ(save(eh_.context, before, sizeof before), ST_SUCCESS) << message();
    EXPECT_STREQ(before, "intel-rapl:0/constraint_0_power_limit_uw=7000000 "
                         "intel-rapl:1/constraint_1_power_limit_uw=150000000");
    // Changes both packages' limits to 200 W, so that the restore has something to put back.
    ASSERT_EQ(energy_set_power_limit(&eh_, 200, 0), ST_SUCCESS) << message();
    ASSERT_EQ(restore(eh_.context, before), ST_SUCCESS) << message();
    // The missing newline shows that the file was written by the plugin and is not still the one
    // set up above.
    EXPECT_EQ(read_file(zone_file("intel-rapl:0", "constraint_0_power_limit_uw")), "7000000");
    EXPECT_EQ(read_file(zone_file("intel-rapl:1", "constraint_1_power_limit_uw")), "150000000");
    for (const auto &[dir, file] : {std::pair{"intel-rapl:0", "constraint_1_power_limit_uw"},
                                    {"intel-rapl:1", "constraint_0_power_limit_uw"},
                                    {"intel-rapl:2", "constraint_0_power_limit_uw"}}) {
        SCOPED_TRACE(std::string(dir) + "/" + file);
        EXPECT_EQ(read_file(zone_file(dir, file)), "7000000\n");
    }
    char again[256];
    // Saving again must give the same text, which shows that the way out and back loses nothing.
    ASSERT_EQ(save(eh_.context, again, sizeof again), ST_SUCCESS) << message();
    EXPECT_STREQ(again, before);

    // Too small a buffer: refused with its size, nothing written past it.
    char small[24];
    std::memset(small, 'x', sizeof small);
    // Only 20 of the 24 bytes are offered; the last four are a guard that must keep its marks.
    EXPECT_EQ(save(eh_.context, small, 20), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("do not fit in 20 bytes"));
    EXPECT_EQ(std::string(small + 20, 4), "xxxx");

    // The text and its NUL, or a failure: never a state cut short, which would restore another limit.
    const size_t whole = std::strlen(before);
    const size_t first = std::strchr(before, ' ') - before;
    struct size_case {
        size_t size;
        bool fits;
    };
    // The entries are 48 and 50 characters long, with a space between them, so whole is 99 and the
    // sizes are 100, 99, 49 and 48. 99 lacks only the room for the NUL. 49 is the tricky one: the
    // first entry and a NUL fit exactly, and would look like a complete state for one package.
    const size_case sizes[] = {{whole + 1, true}, {whole, false}, {first + 1, false}, {first, false}};
    for (const size_case &c : sizes) {
        SCOPED_TRACE(c.size);
        char text[256];
        std::memset(text, 'x', sizeof text);
        state_t s = save(eh_.context, text, c.size);
        EXPECT_EQ(std::string(text + c.size, 4), "xxxx") << "written past the buffer";
        if (c.fits) {
            EXPECT_EQ(s, ST_SUCCESS) << message();
            EXPECT_STREQ(text, before);
        } else {
            EXPECT_EQ(s, ST_ERROR);
            EXPECT_THAT(message(), HasSubstr("do not fit in " + std::to_string(c.size) + " bytes"));
            // After a refusal the text is empty, and restore refuses an empty text, so a caller
            // that overlooks the error cannot restore half a state.
            EXPECT_STREQ(text, "");
        }
    }
}

// A text that names anything but a package zone's limit, or more limits than there are zones, is
// refused before any file is written: it came through the caller, and no path is built from it.
TEST_F(plugins_powercap, power_limit_restore_refuses_other_texts) {
    add_zone(package0);
    add_zone({"intel-rapl:2", "psys", 1});
    // Both zones get a limit file, psys too, so a restore that wrongly accepted psys would find a
    // file to change.
    for (const char *dir : {"intel-rapl:0", "intel-rapl:2"})
        write_file(zone_file(dir, "constraint_0_power_limit_uw"), "5\n");
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto *restore = powercap_export<limit_restore_fn>("energy_power_limit_restore");
    ASSERT_NE(restore, nullptr);
    // Most entries spoil one part of a valid one: the zone, the path, the constraint's number, the
    // value or the file's name. The second and the last begin with a valid entry, so they fail the
    // test if anything is written before the whole text is checked. The parentheses mark the
    // joined strings as a single text.
    const char *refused[] = {
        "",
        "intel-rapl:0/constraint_0_power_limit_uw=9 intel-rapl:7/constraint_0_power_limit_uw=9", // no zone 7
        "intel-rapl:2/constraint_0_power_limit_uw=9",                                            // psys
        "intel-rapl:0/../../etc/x=9",
        "intel-rapl:0/constraint_99_power_limit_uw=9",
        "intel-rapl:0/constraint_0_power_limit_uw=",
        "intel-rapl:0/constraint_0_power_limit_uw=9x",
        "intel-rapl:0/constraint_0_energy_uj=9",
        // Two zones here, psys among them: a third entry has no room.
        ("intel-rapl:0/constraint_0_power_limit_uw=9 intel-rapl:0/constraint_0_power_limit_uw=9 "
         "intel-rapl:0/constraint_0_power_limit_uw=9"),
    };
    for (const char *bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(restore(eh_.context, bad), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr("energy_powercap: "));
        // Any accepted entry would have left a 9 here; the 5 with its newline is the file as it
        // was set up.
        EXPECT_EQ(read_file(zone_file("intel-rapl:0", "constraint_0_power_limit_uw")), "5\n");
        EXPECT_EQ(read_file(zone_file("intel-rapl:2", "constraint_0_power_limit_uw")), "5\n");
    }
}

} // namespace
} // namespace plugins_test
