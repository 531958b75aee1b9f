// Option parsing on made-up command lines; errors are tried on the built program.
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zel::plugin_check::parse_options;
using zel::plugin_check::parse_status;
using zel::plugin_check::parsed_options;

parsed_options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "energy_plugin_check");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(plugin_check_options, defaults) {
    parsed_options p = parse({"/opt/p.so"});
    ASSERT_EQ(p.status, parse_status::run) << p.error;
    EXPECT_EQ(p.opt.plugin, "/opt/p.so");
    EXPECT_EQ(p.opt.seconds, 10);
    EXPECT_EQ(p.opt.interval_s, 1);
    EXPECT_EQ(p.opt.op_timeout_s, 10);
    EXPECT_EQ(p.opt.min_watts, 1);
    EXPECT_EQ(p.opt.max_watts, 50000);
    EXPECT_FALSE(p.opt.power_limit_w);
    EXPECT_FALSE(p.opt.json);
}

TEST(plugin_check_options, values_in_both_spellings) {
    struct case_t {
        std::vector<std::string> args;
        double seconds, interval, timeout, min_w, max_w;
        unsigned long limit; // 0: none
        bool json;
    };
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
        parsed_options p = parse(c.args);
        ASSERT_EQ(p.status, parse_status::run) << p.error;
        EXPECT_EQ(p.opt.seconds, c.seconds);
        EXPECT_EQ(p.opt.interval_s, c.interval);
        EXPECT_EQ(p.opt.op_timeout_s, c.timeout);
        EXPECT_EQ(p.opt.min_watts, c.min_w);
        EXPECT_EQ(p.opt.max_watts, c.max_w);
        EXPECT_EQ(p.opt.power_limit_w.value_or(0), c.limit);
        EXPECT_EQ(p.opt.json, c.json);
    }
}

TEST(plugin_check_options, expected_watts_and_tolerance) {
    struct case_t {
        const char *value;
        double watts, tolerance_pct;
    };
    const case_t cases[] = {
        {"200", 200, 10}, // the default tolerance
        {"200:5", 200, 5},
        {"250.5:2.5%", 250.5, 2.5},
        {"80:100%", 80, 100},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.value);
        parsed_options p = parse({"--expect-watts", c.value, "p.so"});
        ASSERT_EQ(p.status, parse_status::run) << p.error;
        ASSERT_TRUE(p.opt.expect_watts);
        EXPECT_EQ(*p.opt.expect_watts, c.watts);
        EXPECT_EQ(p.opt.expect_tolerance_pct, c.tolerance_pct);
    }
    EXPECT_FALSE(parse({"p.so"}).opt.expect_watts);
}

TEST(plugin_check_options, plugin_addressing) {
    struct case_t {
        std::vector<std::string> args;
        const char *plugin;
    };
    const case_t cases[] = {
        {{"lib/plugins", "energy_dummy.so"}, "lib/plugins/energy/energy_dummy.so"},
        {{"/usr/lib/plugins/", "x.so"}, "/usr/lib/plugins//energy/x.so"}, // as the driver builds it
        {{"build/x.so"}, "build/x.so"},
        {{"x.so"}, "./x.so"}, // never looked up in the library search path
    };
    for (const case_t &c : cases) {
        parsed_options p = parse(c.args);
        ASSERT_EQ(p.status, parse_status::run) << p.error;
        EXPECT_EQ(p.opt.plugin, c.plugin);
    }
}

TEST(plugin_check_options, help_and_version_win_over_the_rest) {
    EXPECT_EQ(parse({"--help", "--bogus"}).status, parse_status::help);
    EXPECT_EQ(parse({"-V"}).status, parse_status::version);
    // A second parse in the same process starts over.
    EXPECT_EQ(parse({"--seconds", "x", "p.so"}).status, parse_status::usage_error);
    EXPECT_EQ(parse({"p.so"}).status, parse_status::run);
}

} // namespace
