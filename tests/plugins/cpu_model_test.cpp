/*
 * Runs the CPU model plugin through the energy API against a stat file and a clock file that the
 * tests write, so that each expected figure can be worked out by hand. A test sets the power
 * variables, writes both files, initialises, reads, moves jiffies and clock on, reads again and
 * compares the energy between the two samples. The settings have to be in place before init(),
 * which is where bad ones are refused. A sample is four words: energy in mJ, clock in ns, power in
 * mW and busy share in ppm. The last test goes back to the real files and can therefore check
 * bounds only.
 */
#include "plugin_fixture.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

using testing::HasSubstr;

namespace plugins_test {
namespace {

// Jiffies of the aggregate line: user nice system idle iowait irq softirq steal.
struct jiffies {
    // All fields default to zero, so a designated initialiser names just the ones that matter and
    // {} stands for a machine with no jiffies counted yet.
    ulong user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

constexpr ulong ns_per_s = 1000000000UL;

// A fake /proc/stat and a fake clock, both written in place between reads.
class plugins_cpu_model : public plugin_fixture {
  protected:
    // The base SetUp comes first because it unsets the same variables that are set here. Both
    // files hold valid content before a test can call init(), and the check on the directory keeps
    // an empty path from turning into "/stat" and "/clock" at the root.
    void SetUp() override {
        plugin_fixture::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        stat_ = dir_.path() + "/stat";
        clock_ = dir_.path() + "/clock";
        set_stat({});
        set_clock(0);
        setenv("ENERGY_CPU_MODEL_STAT", stat_.c_str(), 1);
        setenv("ENERGY_CPU_MODEL_CLOCK", clock_.c_str(), 1);
        load("energy_cpu_model.so");
    }

    // The aggregate line carries the given jiffies, with two closing zeros for the guest columns.
    // The cpuN lines hold fixed small numbers that do not add up to it, so the expected figures
    // come out only if utilisation is taken from the aggregate; the per-CPU lines matter for their
    // count.
    void set_stat(const jiffies &j, int cpus = 4) {
        std::ostringstream s;
        s << "cpu  " << j.user << ' ' << j.nice << ' ' << j.system << ' ' << j.idle << ' ' << j.iowait << ' '
          << j.irq << ' ' << j.softirq << ' ' << j.steal << " 0 0\n";
        for (int i = 0; i < cpus; ++i)
            s << "cpu" << i << " 1 0 1 1 0 0 0 0 0 0\n";
        // The interrupt line alone is 6000 digits long, which makes the file larger than a
        // 4096-byte buffer, as it can be on a real machine.
        s << "intr " << std::string(6000, '1') << "\nctxt 1\nbtime 1\nprocesses 1\n";
        write_file(stat_, s.str());
    }

    void set_clock(ulong ns) { write_file(clock_, std::to_string(ns) + "\n"); }

    // Energy in mJ of one interval of `seconds` in which the jiffies grow by `delta`.
    ulong interval(jiffies &now, const jiffies &delta, ulong &clock_ns, ulong seconds,
                   std::vector<unsigned char> *last = nullptr) {
        // The first sample must be taken before the files change, as it marks the start of the
        // interval. now and clock_ns are updated for the caller, so consecutive calls form one
        // continuous history. Of delta, only user, system, idle, iowait and steal are added;
        // growth in nice, irq or softirq would be ignored.
        auto first = read();
        now.user += delta.user;
        now.system += delta.system;
        now.idle += delta.idle;
        now.iowait += delta.iowait;
        now.steal += delta.steal;
        set_stat(now);
        clock_ns += seconds * ns_per_s;
        set_clock(clock_ns);
        auto second = read();
        if (last != nullptr)
            *last = second;
        return accumulated(first, second);
    }

    temp_dir dir_;
    std::string stat_, clock_;
};

// Power is idle + (max - idle) * busy share. For "half busy", 200 of 400 jiffies are busy: 10 +
// 100 * 0.5 = 60 W, and 2 s of that is 120000 mJ. In the last case only the 100 user jiffies of
// 400 count as busy: 35 W over 4 s is 140000 mJ.
TEST_F(plugins_cpu_model, power_follows_utilisation_between_idle_and_max) {
    struct case_t {
        const char *what;
        jiffies delta;
        ulong seconds, want_mj, want_mw, want_ppm;
    };
    // idle 10 W, max 110 W.
    static const case_t cases[] = {
        {"idle", {.idle = 400}, 2, 20000, 10000, 0},
        {"half busy", {.user = 100, .system = 100, .idle = 200}, 2, 120000, 60000, 500000},
        {"fully busy", {.user = 300, .system = 100}, 2, 220000, 110000, 1000000},
        {"iowait and steal count as idle",
         {.user = 100, .idle = 100, .iowait = 100, .steal = 100},
         4,
         140000,
         35000,
         250000},
    };
    setenv("ENERGY_CPU_MODEL_IDLE_W", "10", 1);
    setenv("ENERGY_CPU_MODEL_MAX_W", "110", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The history before the interval is 50 % busy, unlike the idle, full and 25 % cases, so a
        // share computed from the totals since boot instead of from the growth would miss their
        // figures.
        jiffies now{.user = 50, .idle = 50};
        ulong clock_ns = 1000 * ns_per_s;
        set_stat(now);
        set_clock(clock_ns);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        std::vector<unsigned char> last;
        EXPECT_EQ(interval(now, c.delta, clock_ns, c.seconds, &last), c.want_mj);
        // The energy word is left open because the line above has checked the difference. The
        // clock word must be the fake clock itself, 1000 s plus the interval, not the time since
        // init; clock_ns has already been moved on by interval().
        EXPECT_THAT(words(last), testing::ElementsAre(testing::_, clock_ns, c.want_mw, c.want_ppm));
        // Each case starts its jiffies and clock over, so the context has to go before the next
        // init(); otherwise the counters would appear to run backwards.
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

TEST_F(plugins_cpu_model, figure_rises_under_load) {
    setenv("ENERGY_CPU_MODEL_IDLE_W", "10", 1);
    setenv("ENERGY_CPU_MODEL_MAX_W", "110", 1);
    jiffies now{.user = 10, .idle = 90};
    ulong clock_ns = 5 * ns_per_s;
    set_stat(now);
    set_clock(clock_ns);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // 10 busy jiffies of 400 are 2.5 %, and the 350 of the next interval are 87.5 %. The third
    // interval repeats the first and must give the same energy, which shows that nothing of the
    // load lingers.
    ulong quiet = interval(now, {.user = 10, .idle = 390}, clock_ns, 5);
    ulong loaded = interval(now, {.user = 350, .idle = 50}, clock_ns, 5);
    ulong quiet_again = interval(now, {.user = 10, .idle = 390}, clock_ns, 5);
    EXPECT_EQ(quiet, 62500u);   // 12.5 W for 5 s
    EXPECT_EQ(loaded, 487500u); // 97.5 W for 5 s
    EXPECT_EQ(quiet_again, quiet);
}

// Reads inside one jiffy carry the last utilisation on; the first one that from boot.
TEST_F(plugins_cpu_model, utilisation_holds_while_jiffies_stand_still) {
    // With 0 W idle and 100 W at full load, the watts equal the busy percentage.
    setenv("ENERGY_CPU_MODEL_IDLE_W", "0", 1);
    setenv("ENERGY_CPU_MODEL_MAX_W", "100", 1);
    jiffies now{.user = 300, .idle = 100};
    ulong clock_ns = ns_per_s;
    set_stat(now);
    set_clock(clock_ns);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    // No jiffy has passed since init, so the share since boot applies: 300 of 400 is 75 W for 1 s.
    // Next, 1 busy jiffy of 4 gives 25 W, and that share is then held for the 2 s in which the
    // counters stand still.
    EXPECT_EQ(interval(now, {}, clock_ns, 1), 75000u);
    EXPECT_EQ(interval(now, {.user = 1, .idle = 3}, clock_ns, 1), 25000u);
    EXPECT_EQ(interval(now, {}, clock_ns, 2), 50000u);
}

TEST_F(plugins_cpu_model, backward_counters_and_clock_add_nothing_wrong) {
    // Equal idle and full-load power gives 10 W at any utilisation, so the energy depends on the
    // clock alone.
    setenv("ENERGY_CPU_MODEL_IDLE_W", "10", 1);
    setenv("ENERGY_CPU_MODEL_MAX_W", "10", 1);
    set_stat({.user = 1000, .idle = 1000});
    set_clock(100 * ns_per_s);
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto first = read();
    set_stat({.user = 10, .idle = 10}); // a CPU went offline
    set_clock(50 * ns_per_s);           // a clock that went back
    auto second = read();
    EXPECT_EQ(accumulated(first, second), 0u);
    // Time counts on from the highest clock seen, 100 s, and not from the 50 s it fell back to: 1
    // s at 10 W is 10000 mJ, where 51 s would give 510000.
    set_clock(101 * ns_per_s);
    auto third = read();
    EXPECT_EQ(accumulated(second, third), 10000u);
}

// Without the two variables the figures follow from the number of cpuN lines. For 15 CPUs at half
// load: 30 W idle plus half of the 60 W up to full load is 60 W, or 60000 mJ in 1 s.
TEST_F(plugins_cpu_model, defaults_scale_with_the_cpus) {
    struct case_t {
        int cpus;
        jiffies delta;
        ulong want_mj;
    };
    // 2 W idle and 6 W at full load per logical CPU, over 1 s.
    static const case_t cases[] = {
        {4, {.idle = 100}, 8000},
        {4, {.user = 100}, 24000},
        {15, {.user = 50, .idle = 50}, 60000},
        {0, {.user = 100}, 6000}, // no cpuN lines: one CPU
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpus << " CPUs");
        jiffies now{.idle = 10};
        set_stat(now, c.cpus);
        ulong clock_ns = ns_per_s;
        set_clock(clock_ns);
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        // The steps of interval() are spelled out here because it calls set_stat() without a CPU
        // count, which would rewrite the file with four cpuN lines.
        auto first = read();
        now.user += c.delta.user;
        now.idle += c.delta.idle;
        set_stat(now, c.cpus);
        set_clock(2 * ns_per_s);
        auto second = read();
        EXPECT_EQ(accumulated(first, second), c.want_mj);
        // The most it can model: all CPUs at full load.
        EXPECT_DOUBLE_EQ(source().max_power_w, 6.0 * std::max(c.cpus, 1));
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

TEST_F(plugins_cpu_model, reports_a_model_in_millijoules) {
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    EXPECT_EQ(units(), 1000u);
    EXPECT_EQ(datasize(), 4 * sizeof(ulong));
    EXPECT_EQ(energy_ops.frequency, nullptr);
    EXPECT_EQ(energy_ops.power_limit, nullptr);

    // A zeroed buffer is what counts as a null sample; it serves again below as the lower of the
    // swapped pair.
    std::vector<unsigned char> blank(datasize());
    EXPECT_NE(energy_data_is_null(&eh_, blank.data()), 0u);
    set_stat({.user = 30, .idle = 70});
    set_clock(3 * ns_per_s / 2);
    auto sample = read();
    EXPECT_EQ(energy_data_is_null(&eh_, sample.data()), 0u);
    // 4 CPUs at 30 %: 8 W + 16 W * 0.3 = 12.8 W for 1.5 s.
    EXPECT_EQ(to_str(sample), "model from CPU utilisation, not measured: 19200 mJ, 12.800 W at 30.0% busy");

    // Neither file has changed since the last read, so the time is still the fake clock's 1.5 s,
    // given in milliseconds.
    ulong tms = 0;
    EXPECT_EQ(energy_dc_time_read(&eh_, sample.data(), &tms), ST_SUCCESS) << message();
    EXPECT_EQ(tms, 1500u);

    // Swapped samples are refused, not wrapped into a huge figure.
    auto earlier = blank;
    ulong e = 0;
    EXPECT_EQ(energy_accumulated(nullptr, &e, sample.data(), earlier.data()), ST_ERROR);
    EXPECT_EQ(message(), "energy_cpu_model: the second sample (0 mJ) is below the first (" +
                             std::to_string(words(sample)[0]) + " mJ)");
}

// Said to be a model, never a measurement, of the figures its stat file feeds it, which step at
// the kernel's clock tick.
TEST_F(plugins_cpu_model, source_is_a_model_of_the_stat_file) {
    // Called with a null context before init(), the function must fail with a message that names
    // the plugin. It can be looked up this early because loading the plugin is enough.
    energy_source_info_t before{};
    energy_source_info_fn fn = source_info_function();
    ASSERT_NE(fn, nullptr);
    before.size = sizeof before;
    EXPECT_EQ(fn(nullptr, &before), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr("energy_cpu_model"));

    ASSERT_EQ(init(), ST_SUCCESS) << message();
    energy_source_info_t info = source();
    EXPECT_EQ(info.method, ENERGY_METHOD_MODEL);
    EXPECT_EQ(info.scope, ENERGY_SCOPE_NODE_DC);
    EXPECT_EQ(info.flags, 0u);
    // The tick rate is asked of the system, not assumed: at 100 ticks a second the period is 10000
    // us.
    const long ticks = sysconf(_SC_CLK_TCK);
    ASSERT_GT(ticks, 0);
    EXPECT_EQ(info.source_period_us, 1000000u / static_cast<ulong>(ticks));
    EXPECT_EQ(info.window_us, 0u);
    EXPECT_EQ(info.age_ms, 0);
    EXPECT_DOUBLE_EQ(info.resolution_uj, 1000.0);
    EXPECT_EQ(std::string(info.origin), "model of " + stat_);
    // max_power_with() initialises and disposes of the same handler, so this instance has to be
    // gone first.
    ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    EXPECT_DOUBLE_EQ(max_power_with("ENERGY_CPU_MODEL_MAX_W", "317.5"), 317.5);
}

TEST_F(plugins_cpu_model, bad_figures_are_refused) {
    struct case_t {
        const char *idle, *max, *named;
    };
    // An idle power of 100 W with no maximum set fails against the default maximum: the fixture's
    // four CPUs give 24 W. The other single values fail on their own, as text that is no number, a
    // negative or non-finite figure, trailing characters or a size out of range.
    static constexpr case_t cases[] = {
        {"abc", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},  {"-1", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},
        {"nan", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},  {"inf", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},
        {"", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},     {"5 W", nullptr, "ENERGY_CPU_MODEL_IDLE_W"},
        {nullptr, "1e300", "ENERGY_CPU_MODEL_MAX_W"}, {nullptr, "12x", "ENERGY_CPU_MODEL_MAX_W"},
        {"50", "10", "above the full-load power"},    {"100", nullptr, "above the full-load power"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.idle ? c.idle : "-") << " / " << (c.max ? c.max : "-"));
        // Both variables are cleared for each case, or a bad value from the case before could
        // cause the error instead.
        unsetenv("ENERGY_CPU_MODEL_IDLE_W");
        unsetenv("ENERGY_CPU_MODEL_MAX_W");
        if (c.idle != nullptr)
            setenv("ENERGY_CPU_MODEL_IDLE_W", c.idle, 1);
        if (c.max != nullptr)
            setenv("ENERGY_CPU_MODEL_MAX_W", c.max, 1);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(c.named));
        EXPECT_EQ(eh_.context, nullptr);
    }
    // Accepted edge values.
    setenv("ENERGY_CPU_MODEL_IDLE_W", "0", 1);
    // White space around the number is accepted, as is an idle power of zero.
    setenv("ENERGY_CPU_MODEL_MAX_W", " 0.5\n", 1);
    EXPECT_EQ(init(), ST_SUCCESS) << message();
}

TEST_F(plugins_cpu_model, unreadable_stat_is_refused) {
    struct case_t {
        const char *what, *content;
    };
    static constexpr case_t cases[] = {
        {"no aggregate line", "cpu0 1 2 3 4\n"},
        {"too few fields", "cpu  1 2 3\n"},
        {"not numbers", "cpu  a b c d\n"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(stat_, c.content);
        EXPECT_EQ(init(), ST_ERROR);
        EXPECT_THAT(message(), HasSubstr(stat_));
    }
    setenv("ENERGY_CPU_MODEL_STAT", (stat_ + ".gone").c_str(), 1);
    EXPECT_EQ(init(), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(stat_ + ".gone"));
    EXPECT_THAT(message(), HasSubstr("No such file"));

    // A stat that turns bad after init fails the read and leaves the sample.
    setenv("ENERGY_CPU_MODEL_STAT", stat_.c_str(), 1);
    // The file needs a valid aggregate line again, since the cases above left it empty.
    set_stat({.idle = 1});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto sample = read();
    // The copy lets the test compare every byte, so even a partly written sample would show after
    // the failed read.
    auto kept = sample;
    write_file(stat_, "garbage\n");
    EXPECT_EQ(energy_dc_read(&eh_, sample.data()), ST_ERROR);
    EXPECT_THAT(message(), HasSubstr(stat_));
    EXPECT_EQ(sample, kept);
}

// The real /proc/stat and clock: the average lies between the default idle and full-load figures.
TEST_F(plugins_cpu_model, real_machine_within_its_figures) {
    // SetUp has pointed both variables at the fakes; unsetting them before init() makes the plugin
    // use the machine's own sources.
    unsetenv("ENERGY_CPU_MODEL_STAT");
    unsetenv("ENERGY_CPU_MODEL_CLOCK");
    std::ifstream stat("/proc/stat");
    int cpus = 0;
    // A digit must follow "cpu", which leaves out the aggregate line, where a space does. The
    // length is tested before the fourth character is looked at.
    for (std::string line; std::getline(stat, line);)
        cpus += line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(line[3]) ? 1 : 0;
    ASSERT_GT(cpus, 0);

    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto first = read();
    usleep(200000);
    auto second = read();
    ulong e = accumulated(first, second);
    // The span comes from the clock words of the samples, since the sleep may last longer than
    // asked. Four CPUs over exactly 0.2 s would have to lie between 1600 and 4800 mJ, give or take
    // one.
    double seconds = static_cast<double>(words(second)[1] - words(first)[1]) / 1e9;
    EXPECT_GE(seconds, 0.2);
    // Whole millijoules: one of rounding either way.
    EXPECT_GE(static_cast<double>(e) + 1, 2.0 * cpus * seconds * 1000);
    EXPECT_LE(static_cast<double>(e), 6.0 * cpus * seconds * 1000 + 1);
}

} // namespace
} // namespace plugins_test
