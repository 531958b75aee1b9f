// Option parsing on made-up command lines; errors are tried on the built program.
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zel::plugin_check::parse_options;
using zel::plugin_check::parse_status;
using zel::plugin_check::parsed_options;

// Takes the arguments as main would get them, without the program name, and by value, so the
// insert and the mutable pointers below leave the caller's list alone and a test can parse the
// same list twice. The strings behind argv die on return: anything in the result that still
// pointed into them would dangle.
zel::host::expected<parsed_options> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "energy_plugin_check");
    // The pointers are gathered only after the program name is in. The insert can reallocate the
    // vector or shift its strings, and a data() pointer taken earlier would then point at dead or
    // wrong text.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // A null pointer ends argv, as main's does. It is not counted: argc comes from args, so one
    // operand gives argc 2 and an argv of three entries.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(plugin_check_options, defaults) {
    auto p = parse({"/opt/p.so"});
    ASSERT_TRUE(p) << p.why();
    // A parse that succeeds may also be a request for help or the version, so the status is
    // settled before any option is read.
    ASSERT_EQ(p->status, parse_status::run);
    EXPECT_EQ(p->opt.plugin, "/opt/p.so");
    EXPECT_EQ(p->opt.seconds, 10);
    EXPECT_EQ(p->opt.interval_s, 1);
    EXPECT_EQ(p->opt.op_timeout_s, 10);
    EXPECT_EQ(p->opt.min_watts, 1);
    EXPECT_EQ(p->opt.max_watts, 50000);
    // Unset, which is not the same as 0: no limit was asked for.
    EXPECT_FALSE(p->opt.power_limit_w);
    EXPECT_FALSE(p->opt.json);
    EXPECT_EQ(p->opt.state_dir, "/var/lib/energy_node_test");
    EXPECT_FALSE(p->opt.restore_power_limit);
    auto restore = parse({"--restore-power-limit", "--state-dir", "/s", "/opt/p.so"});
    ASSERT_TRUE(restore) << restore.why();
    EXPECT_TRUE(restore->opt.restore_power_limit);
    EXPECT_EQ(restore->opt.state_dir, "/s");
}

TEST(plugin_check_options, values_in_both_spellings) {
    struct case_t {
        std::vector<std::string> args;
        double seconds, interval, timeout, min_w, max_w;
        // 0 can stand for none because --power-limit accepts 1 to 10000000, so no real limit
        // collides with it.
        unsigned long limit; // 0: none
        bool json;
    };
    // Each row gives every figure, so an option left out must come back at its default: the first
    // row sets no watts and still expects 1 and 50000. The long options mix "--name=value" with
    // "--name value" in one line.
    const case_t cases[] = {
        {{"-s", "3", "-i", "0.5", "-t", "2", "-j", "p.so"}, 3, 0.5, 2, 1, 50000, 0, true},
        {{"--seconds=2.5", "--interval", "0.25", "--op-timeout=0.1", "p.so"},
         2.5,
         0.25,
         0.1,
         1,
         50000,
         0,
         false},
        {{"--min-watts", "0", "--max-watts", "900", "--power-limit", "150", "p.so"},
         10,
         1,
         10,
         0,
         900,
         150,
         false},
        {{"p.so", "--json"}, 10, 1, 10, 1, 50000, 0, true}, // options after the operand, as getopt permutes
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.args.front());
        auto p = parse(c.args);
        ASSERT_TRUE(p) << p.why();
        ASSERT_EQ(p->status, parse_status::run);
        EXPECT_EQ(p->opt.seconds, c.seconds);
        EXPECT_EQ(p->opt.interval_s, c.interval);
        // The comparison is exact, even for 0.1, which has no exact binary form: the text must be
        // read to the same double as the literal in the table.
        EXPECT_EQ(p->opt.op_timeout_s, c.timeout);
        EXPECT_EQ(p->opt.min_watts, c.min_w);
        EXPECT_EQ(p->opt.max_watts, c.max_w);
        // An unset limit turns into the table's 0 here. A limit set where none was given would
        // show as some other number and fail.
        EXPECT_EQ(p->opt.power_limit_w.value_or(0), c.limit);
        EXPECT_EQ(p->opt.json, c.json);
    }
}

TEST(plugin_check_options, expected_watts_and_tolerance) {
    struct case_t {
        const char *value;
        // In percent, not as a fraction: "200:5" gives 5, not 0.05.
        double watts, tolerance_pct;
    };
    // The part after the colon may carry a percent sign or not, with the same meaning. 100 is the
    // top of the accepted range and still passes, while 0 is refused, as the usage errors below
    // show.
    const case_t cases[] = {
        {"200", 200, 10}, // the default tolerance
        {"200:5", 200, 5},
        {"250.5:2.5%", 250.5, 2.5},
        {"80:100%", 80, 100},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.value);
        auto p = parse({"--expect-watts", c.value, "p.so"});
        ASSERT_TRUE(p) << p.why();
        ASSERT_EQ(p->status, parse_status::run);
        // Stops the test here when the value is missing, since reading an empty optional on the
        // next line would be undefined.
        ASSERT_TRUE(p->opt.expect_watts);
        EXPECT_EQ(*p->opt.expect_watts, c.watts);
        EXPECT_EQ(p->opt.expect_tolerance_pct, c.tolerance_pct);
    }
    auto plain = parse({"p.so"});
    ASSERT_TRUE(plain) << plain.why();
    EXPECT_FALSE(plain->opt.expect_watts);
}

TEST(plugin_check_options, plugin_addressing) {
    struct case_t {
        std::vector<std::string> args;
        const char *plugin;
    };
    // Two operands are joined as directory, "/energy/" and file, with no tidying: a directory that
    // ends in a slash gives a double one, which POSIX reads as a single slash. One operand is kept
    // as it is if it holds a slash, and gets "./" in front if not.
    const case_t cases[] = {
        {{"lib/plugins", "energy_dummy.so"}, "lib/plugins/energy/energy_dummy.so"},
        {{"/usr/lib/plugins/", "x.so"}, "/usr/lib/plugins//energy/x.so"}, // as the driver builds it
        {{"build/x.so"}, "build/x.so"},
        {{"x.so"}, "./x.so"}, // never looked up in the library search path
    };
    for (const case_t &c : cases) {
        auto p = parse(c.args);
        ASSERT_TRUE(p) << p.why();
        ASSERT_EQ(p->status, parse_status::run);
        EXPECT_EQ(p->opt.plugin, c.plugin);
    }
}

TEST(plugin_check_options, help_and_version_win_over_the_rest) {
    struct case_t {
        std::vector<std::string> args;
        parse_status want;
    };
    // The unknown option after --help would be an error by itself; here it must not turn the
    // request for help into a failure.
    const case_t cases[] = {
        {{"--help", "--bogus"}, parse_status::help},
        {{"-V"}, parse_status::version},
        {{"p.so"}, parse_status::run},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.args.front());
        auto p = parse(c.args);
        ASSERT_TRUE(p) << p.why();
        EXPECT_EQ(p->status, c.want);
    }
    // A second parse in the same process starts over.
    auto bad = parse({"--seconds", "x", "p.so"});
    // This parse stops at "x", with p.so still unread. getopt keeps its place in global variables,
    // so a place carried over would make the next parse begin in the middle of its own arguments.
    // The plugin after << is read only when the assertion fails, which is when there is a value to
    // read.
    ASSERT_FALSE(bad) << bad->opt.plugin;
    EXPECT_EQ(bad.why(), "--seconds: \"x\" is not a number");
    auto good = parse({"p.so"});
    ASSERT_TRUE(good) << good.why();
    EXPECT_EQ(good->status, parse_status::run);
}

// The whole line a usage error prints after the program name: the option as written, then why.
TEST(plugin_check_options, usage_errors_name_the_option_and_the_reason) {
    struct case_t {
        std::vector<std::string> args;
        std::string says;
    };
    // One more than the eight other plugins allowed: nine pairs of option and file, then the
    // plugin itself.
    std::vector<std::string> nine_others;
    for (int i = 0; i < 9; ++i)
        nine_others.insert(nine_others.end(), {"--compare", "o.so"});
    nine_others.push_back("p.so");
    // Many rows sit just past a limit or leave one part empty: 10000001 against 10000000, a
    // tolerance of 0 where it must be above 0, "nowhere:" with nothing after the colon. For
    // "LO:HI" the message also says which of the two is wrong. The last row has no arguments at
    // all, which differs from the one before it, a single empty path.
    const case_t cases[] = {
        {{"--interval", "0.001", "p.so"}, "--interval: 0.001 is out of range (at least 0.01, at most 3600)"},
        {{"--power-limit", "10000001", "p.so"}, "--power-limit: 10000001 is out of range (1 to 10000000)"},
        {{"--expect-watts", "200:0", "p.so"},
         "--expect-watts: tolerance 0 is out of range (above 0, at most 100)"},
        {{"--compare", "o.so", "--expect-ratio", "1.3:1.1", "p.so"},
         "--expect-ratio: LO 1.3 is above HI 1.1"},
        {{"--compare", "o.so", "--expect-ratio", "0:1", "p.so"},
         "--expect-ratio: LO: 0 is out of range (above 0, at most 1e+06)"},
        {{"--compare", "o.so", "--expect-ratio", "1:x", "p.so"}, "--expect-ratio: HI: \"x\" is not a number"},
        {{"--compare", "nowhere:", "p.so"},
         "--compare: \"nowhere:\" names no file, and is not PLUGIN_DIR:PLUGIN_FILE"},
        {{"--compare", "d:" + std::string(1100, 'f'), "p.so"},
         "--compare: the plugin file name is 1100 characters long, at most 1023 are accepted"},
        {nine_others, "--compare: at most 8 other plugins"},
        {{"--output", "%q", "p.so"},
         "--output: \"%q\" in \"%q\": only %n (the node name) and %% (a '%') are replaced"},
        {{"d", std::string(1100, 'f')},
         "the plugin file name is 1100 characters long, at most 1023 are accepted"},
        {{"--state-dir", "", "p.so"}, "--state-dir: the path is empty"},
        {{"--restore-power-limit", "--power-limit", "100", "p.so"},
         "--restore-power-limit only puts back what an earlier check left applied: it takes no "
         "--power-limit, "
         "--output or --compare"},
        {{"--restore-power-limit", "--output", "r.json", "p.so"},
         "--restore-power-limit only puts back what an earlier check left applied: it takes no "
         "--power-limit, "
         "--output or --compare"},
        {{"--compare-env", "A=1", "--compare", "o.so", "--compare-env", "B=2", "p.so"},
         "--compare-env B=2 comes after the last --compare: it sets the environment of the --compare that "
         "follows it"},
        {{"--compare-env", "=1", "--compare", "o.so", "p.so"}, "--compare-env: \"=1\" is not NAME=VALUE"},
        {{"--compare-env", "A", "--compare", "o.so", "p.so"}, "--compare-env: \"A\" is not NAME=VALUE"},
        {{"--compare-env", "1A=x", "--compare", "o.so", "p.so"}, "--compare-env: \"1A=x\" is not NAME=VALUE"},
        {{"--compare-env", "A-B=x", "--compare", "o.so", "p.so"},
         "--compare-env: \"A-B=x\" is not NAME=VALUE"},
        {{"--slurm-node", "n1", "p.so"}, "--slurm-node is given without --slurm-drain"},
        {{"--slurm-drain", "--slurm-node", "", "p.so"}, "--slurm-node: the node name is empty"},
        {{"--slurm-drain", "--restore-power-limit", "p.so"},
         "--restore-power-limit gives no verdict for --slurm-drain to act on"},
        {{""}, "the plugin path is empty"},
        {{}, "expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got 0 arguments (see --help)"},
    };
    for (const case_t &c : cases) {
        // The trace shows the expected message and not the first argument, because the last row's
        // list is empty and front() on it would be undefined.
        SCOPED_TRACE(c.says);
        auto p = parse(c.args);
        ASSERT_FALSE(p) << p->opt.plugin;
        // Compared whole, not searched for a part, so a change to the wording, a limit or the
        // number format in a message has to be made here too.
        EXPECT_EQ(p.why(), c.says);
    }
}

// Each --compare takes the settings given since the --compare before it, in their order.
TEST(plugin_check_options, compare_env_goes_to_the_compare_after_it) {
    // A=1 and B=x=y wait for the first --compare, which uses them up, so q.so gets nothing. "A="
    // is a valid setting with an empty value, unlike a bare "A", and a value may itself contain an
    // equals sign.
    auto p = parse({"--compare-env", "A=1", "--compare-env", "B=x=y", "--compare", "o.so", "--compare", "q.so",
                    "--compare-env", "A=", "--compare", "o.so", "p.so"});
    ASSERT_TRUE(p) << p.why();
    // The same plugin may be compared twice and stays two entries, here under different settings.
    // A bare file name gets "./" as the plugin under test does.
    EXPECT_EQ(p->opt.compare, (std::vector<std::string>{"./o.so", "./q.so", "./o.so"}));
    // The two lists run in step by index, so a --compare without settings holds its place with an
    // empty list. Without it, "A=" would slide from the third plugin to the second.
    EXPECT_EQ(p->opt.compare_env,
              (std::vector<std::vector<std::string>>{{"A=1", "B=x=y"}, {}, {"A="}}));
    std::vector<std::string> many;
    // Counts from 0 through 64, which makes 65 settings, one too many.
    for (int i = 0; i <= 64; ++i)
        many.insert(many.end(), {"--compare-env", "V" + std::to_string(i) + "=1"});
    many.insert(many.end(), {"--compare", "o.so", "p.so"});
    auto too_many = parse(many);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.why(), "--compare-env: at most 64 settings for one --compare");
    // Takes out the last setting and its option, V64=1. The final three entries are --compare,
    // o.so and p.so, so the pair before them lies from end - 5 up to end - 3, and 64 settings
    // remain.
    many.erase(many.end() - 5, many.end() - 3);
    EXPECT_TRUE(parse(many)) << "64 settings are accepted";
}

TEST(plugin_check_options, slurm_drain_and_its_node) {
    auto p = parse({"--slurm-drain", "--slurm-node=n7", "p.so"});
    ASSERT_TRUE(p) << p.why();
    EXPECT_TRUE(p->opt.slurm_drain);
    EXPECT_EQ(p->opt.slurm_node, "n7");
    // The same variable is filled again by a new parse, which must show the defaults and not the
    // node given above.
    p = parse({"p.so"});
    ASSERT_TRUE(p) << p.why();
    EXPECT_FALSE(p->opt.slurm_drain);
    EXPECT_EQ(p->opt.slurm_node, "");
}

// The pattern is kept as given, replaced only once the node is known; the forms are told apart.
TEST(plugin_check_options, output_pattern_kept_and_plugin_form_told) {
    // %n and %% are both accepted forms, so the pattern passes the check that refuses "%q" but
    // comes back unexpanded.
    auto p =
        parse({"--output", "/r/%n-%%.json", "--power-limit", "9", "--power-limit-no-restore", "d", "f.so"});
    ASSERT_TRUE(p) << p.why();
    ASSERT_EQ(p->status, parse_status::run);
    EXPECT_EQ(p->opt.output, "/r/%n-%%.json");
    EXPECT_TRUE(p->opt.power_limit_no_restore);
    // Set by the number of operands: the joined path alone would not tell whether a directory and
    // a file were given or one path.
    EXPECT_TRUE(p->opt.plugin_in_dir);
    EXPECT_EQ(p->opt.plugin, "d/energy/f.so");
    p = parse({"f.so"});
    ASSERT_TRUE(p) << p.why();
    ASSERT_EQ(p->status, parse_status::run);
    EXPECT_EQ(p->opt.output, "");
    EXPECT_FALSE(p->opt.power_limit_no_restore);
    EXPECT_FALSE(p->opt.plugin_in_dir);
}

} // namespace

namespace {

// --probe and its two settings, which mean nothing without it.
TEST(plugin_check_options, probe_and_its_settings) {
    auto plain = parse({"p.so"});
    ASSERT_TRUE(plain) << plain.why();
    EXPECT_FALSE(plain->opt.probe);
    EXPECT_TRUE(plain->opt.probe_cpus.empty());
    // The default is also the most that is accepted, so --probe-seconds can only shorten the
    // probe.
    EXPECT_EQ(plain->opt.probe_seconds, 60);
    auto probe = parse({"--probe", "--probe-seconds", "20", "--probe-cpus", "0", "p.so"});
    ASSERT_TRUE(probe) << probe.why();
    EXPECT_TRUE(probe->opt.probe);
    EXPECT_EQ(probe->opt.probe_seconds, 20);
    // The list is checked against the CPUs this process may run on, so this needs a machine and an
    // affinity mask that include CPU 0.
    EXPECT_EQ(probe->opt.probe_cpus, std::vector<int>{0});
    // 61 and 1 lie one outside the accepted 2 to 60. The row for CPU 1023 is well formed and is
    // refused for the machine's sake, so it holds only where the process may not run on that CPU.
    struct refused {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--probe-seconds", "20", "p.so"}, "--probe-cpus and --probe-seconds are given without --probe"},
        {{"--probe-cpus", "0", "p.so"}, "--probe-cpus and --probe-seconds are given without --probe"},
        {{"--probe", "--probe-seconds", "61", "p.so"},
         "--probe-seconds: 61 is out of range (at least 2, at most 60)"},
        {{"--probe", "--probe-seconds", "1", "p.so"},
         "--probe-seconds: 1 is out of range (at least 2, at most 60)"},
        {{"--probe", "--probe-cpus", "0-", "p.so"},
         "--probe-cpus: \"0-\" is not a list of CPUs such as 0-3,6"},
        {{"--probe", "--probe-cpus", "1023", "p.so"},
         "--probe-cpus: CPU 1023 is not one this process may run on"},
        {{"--probe", "--restore-power-limit", "p.so"},
         "--restore-power-limit only puts back what an earlier check left applied: it takes no --probe"},
    };
    for (const auto &c : cases) {
        auto p = parse(c.args);
        ASSERT_FALSE(p) << c.says;
        EXPECT_EQ(p.why(), c.says);
    }
}

} // namespace
