// energy_plugin_check --compare against fixture plugins that draw a fixed power and say what
// they measure: each pair's row, its JSON, the exit status, and the option's mistakes.
#include "checker_support.hpp"

#include <gmock/gmock.h>

using testing::HasSubstr;

namespace plugin_check_test {
namespace {

// The path is put together without looking whether the file is there: "node_dc_250" gives
// energy/compare_node_dc_250.so below the fixture directory. The "absent" case further down relies
// on that to name a plugin that cannot be loaded.
std::string compared(const std::string &name) {
    return std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/compare_" + name + ".so";
}

// Short runs: the pair needs a few intervals, not the default ten seconds.
std::vector<std::string> short_run(std::vector<std::string> more) {
    // A case's own arguments go after these, so a test that needs a longer run can give --seconds
    // a second time, and the plugin under check, which is positional, stays last.
    std::vector<std::string> args = {"--json", "--seconds", "1", "--interval", "0.2"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The raw run is kept beside the parsed report so that a failing assertion can print what the
// checker wrote, even when that was not JSON.
struct pair_run {
    run_result run;
    nlohmann::json report;
};

pair_run check_pair(std::vector<std::string> args) {
    pair_run p;
    p.run = run_checker(short_run(std::move(args)));
    // With exceptions off, output that is not JSON becomes a discarded value instead of throwing
    // here. contains() is false on such a value, while indexing it by key throws, so a test that
    // wants a readable failure asks contains() first.
    p.report = nlohmann::json::parse(p.run.out, nullptr, false);
    return p;
}

TEST(compare_check, each_pair_judged_by_what_the_sources_say) {
    struct case_t {
        const char *what;
        std::string checked, other;
        std::vector<std::string> more;
        const char *verdict;
        double ratio;
        const char *says;
    };
    // The ratio is the other source over the plugin under check: 300 W beside 250 W gives 1.2. Two
    // sources of one scope are held together from both sides, but AC against DC or a node against
    // its CPU from one side: DC at 0.8 of AC passes, although a 20 % gap fails between two DC
    // meters. An expected band takes the place of the scope rule, so 1.2 passes under 1.1:1.3 and
    // an exact match fails.
    const case_t cases[] = {
        {"two DC meters alike",
         compared("node_dc_250"),
         compared("node_dc_250"),
         {},
         "pass",
         1.0,
         "both the whole node (DC)"},
        {"a DC meter 20 % above",
         compared("node_dc_250"),
         compared("node_dc_300"),
         {},
         "fail",
         1.2,
         "% more than the plugin under check"},
        {"DC below AC", compared("node_ac_250"), compared("node_dc_200"), {}, "pass", 0.8, "at least"},
        {"AC below DC",
         compared("node_dc_300"),
         compared("node_ac_250"),
         {},
         "fail",
         250.0 / 300,
         "the whole node (AC)"},
        {"the CPU inside the node",
         compared("node_dc_200"),
         compared("cpu_150"),
         {},
         "pass",
         0.75,
         "CPU package"},
        {"a CPU above the node",
         compared("node_dc_200"),
         compared("cpu_300"),
         {},
         "fail",
         1.5,
         "should read at least"},
        {"CPU and GPU", compared("cpu_150"), compared("gpu_400"), {}, "pass", 400.0 / 150, "no rule relates"},
        {"an undescribed plugin",
         compared("undescribed_50"),
         compared("node_dc_250"),
         {},
         "fail",
         5.0,
         "taken as the same scope"},
        {"the administrator's band",
         compared("node_dc_250"),
         compared("node_dc_300"),
         {"--expect-ratio", "1.1:1.3"},
         "pass",
         1.2,
         "within the expected ratio 1.1 to 1.3"},
        {"outside the administrator's band",
         compared("node_dc_250"),
         compared("node_dc_250"),
         {"--expect-ratio", "1.1:1.3"},
         "fail",
         1.0,
         "outside the expected ratio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.more;
        // --compare takes the path right after it and the last argument is the plugin under check.
        // Swapping the two would invert each ratio, 1.2 becoming 0.83, and turn the one-sided
        // rules round.
        args.insert(args.end(), {"--compare", c.other, c.checked});
        auto p = check_pair(args);
        ASSERT_TRUE(p.run.exited) << p.run.err;
        // Status 1 tells that something failed, not what. The loop at the end of this body rules
        // out the plugin's own checks, which leaves the pair as the cause.
        EXPECT_EQ(p.run.status, std::string(c.verdict) == "pass" ? 0 : 1) << p.run.out << p.run.err;
        ASSERT_TRUE(p.report.contains("compare")) << p.run.out;
        ASSERT_EQ(p.report["compare"].size(), 1u) << p.run.out;
        // The reference is const, and indexing a const JSON object by a key it lacks is undefined.
        // The row must therefore hold ratio, correlation and lag_ms even when their value is null.
        const auto &row = p.report["compare"][0];
        EXPECT_EQ(row.value("plugin", ""), c.other);
        EXPECT_EQ(row.value("verdict", ""), c.verdict) << row.dump();
        EXPECT_THAT(row.value("detail", ""), HasSubstr(c.says));
        ASSERT_TRUE(row["ratio"].is_number()) << row.dump();
        // The tolerance is a share of the wanted ratio, so it grows with it: 0.015 either way at
        // 0.75, 0.1 at 5.0.
        EXPECT_NEAR(row["ratio"].get<double>(), c.ratio, 0.02 * c.ratio);
        ASSERT_TRUE(row["offset_w"].is_number());
        // Flat powers: no correlation and no step to time.
        EXPECT_TRUE(row["correlation"].is_null());
        EXPECT_TRUE(row["lag_ms"].is_null());
        // The plugin under check passes its own checks: only the pair decides.
        for (const auto &[name, seen] : checks_of(p.report))
            EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
    }
}

// Two node sources whose powers step at the same instants in opposite directions: however close
// their energies, they warn, and fail against the administrator's band.
TEST(compare_check, powers_that_move_in_opposite_directions) {
    struct case_t {
        std::vector<std::string> more;
        const char *verdict;
    };
    // A warning leaves the exit status at 0. The band 0.5:2 is wide enough for two sources of
    // nearly equal energy, so the failure comes from the correlation and not from the ratio:
    // giving a band turns the warning into a failure.
    const case_t cases[] = {{{}, "warn"}, {{"--expect-ratio", "0.5:2"}, "fail"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verdict);
        std::vector<std::string> args = c.more;
        // This --seconds follows the one from short_run. Two seconds at 0.2 s make about ten
        // intervals instead of five, which gives the correlation more points on both sides of the
        // steps.
        args.insert(args.end(), {"--seconds", "2", "--compare", compared("node_dc_square_down"),
                                 compared("node_dc_square_up")});
        auto p = check_pair(args);
        ASSERT_TRUE(p.run.exited) << p.run.err;
        EXPECT_EQ(p.run.status, std::string(c.verdict) == "fail" ? 1 : 0) << p.run.out << p.run.err;
        ASSERT_EQ(p.report["compare"].size(), 1u) << p.run.out;
        const auto &row = p.report["compare"][0];
        EXPECT_EQ(row.value("verdict", ""), c.verdict) << row.dump();
        // The text ends in a minus sign on purpose: it pins the sign of the printed correlation
        // without fixing its digits.
        EXPECT_THAT(row.value("detail", ""), HasSubstr("their interval powers move in opposite directions (correlation "
                                                       "-"));
        ASSERT_TRUE(row["correlation"].is_number()) << row.dump();
        // Perfectly mirrored powers would give -1. The bound is looser because the two sources are
        // not read at exactly the same instants, so an interval around a step can mix the two
        // powers differently in each.
        EXPECT_LT(row["correlation"].get<double>(), -0.5);
    }
}

TEST(compare_check, scope_of_the_other_source_in_the_json) {
    struct case_t {
        std::string other;
        nlohmann::json scope;
    };
    // The plugin under check stays the same AC meter throughout, so "component" and null can only
    // have come from the other source. A source that describes nothing gets null, not a guessed
    // scope.
    const case_t cases[] = {
        {compared("node_ac_250"), "node_ac"},
        {compared("cpu_150"), "component"},
        {compared("undescribed_50"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.other);
        auto p = check_pair({"--compare", c.other, compared("node_ac_250")});
        ASSERT_EQ(p.report["compare"].size(), 1u) << p.run.out;
        EXPECT_EQ(p.report["compare"][0]["scope"], c.scope);
    }
}

TEST(compare_check, a_source_that_cannot_be_sampled_fails_its_row) {
    struct case_t {
        std::string other;
        const char *says;
    };
    // The other plugin goes wrong in five ways here: an error from init, a crash, a hang, an exit
    // of its process and a file that does not load. Each must end as a failed row with its own
    // reason while the checker itself still exits normally.
    const case_t cases[] = {
        {fixture("init_fails"), "energy_init"},
        {fixture("crash_dc_read"), "energy_dc_read crashed"},
        {fixture("hang_dc_read"), "energy_dc_read did not return within 3.00 s"},
        {fixture("exit_units"),
         "energy_units ended its process with exit status 3: sound: no meter, giving up"},
        {compared("absent"), "cannot load it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.other);
        // The timeout given here is the one the hang case waits out, and its message quotes it as
        // 3.00 s. Changing one means changing the other.
        auto p = check_pair({"--op-timeout", "3", "--compare", c.other, compared("node_dc_250")});
        ASSERT_TRUE(p.run.exited);
        EXPECT_EQ(p.run.status, 1) << p.run.out << p.run.err;
        ASSERT_EQ(p.report["compare"].size(), 1u) << p.run.out;
        const auto &row = p.report["compare"][0];
        EXPECT_EQ(row.value("verdict", ""), "fail");
        EXPECT_THAT(row.value("detail", ""), HasSubstr("not compared"));
        EXPECT_THAT(row.value("detail", ""), HasSubstr(c.says));
        // What the operation itself printed, never an earlier line (the loader's, say).
        EXPECT_THAT(row.value("detail", ""), testing::Not(HasSubstr("loading shared object")));
        EXPECT_TRUE(row["ratio"].is_null());
        // The plugin under check is still checked in full.
        EXPECT_EQ(checks_of(p.report)["power"].verdict, "pass");
    }
}

TEST(compare_check, several_sources_and_the_directory_form) {
    // The second source is given as PLUGIN_DIR:PLUGIN_FILE, with the directory above energy/.
    auto p = check_pair({"--compare", compared("cpu_150"), "--compare",
                         std::string(ENT_FIXTURE_PLUGIN_DIR) + ":compare_node_ac_250.so",
                         compared("node_dc_200")});
    ASSERT_TRUE(p.run.exited);
    ASSERT_EQ(p.report["compare"].size(), 2u) << p.run.out;
    EXPECT_EQ(p.report["compare"][0].value("plugin", ""), compared("cpu_150"));
    EXPECT_EQ(p.report["compare"][0].value("verdict", ""), "pass");
    // Rows keep the order of the command line, and the directory form is reported as the resolved
    // path, energy/ included, exactly as if the full path had been given.
    EXPECT_EQ(p.report["compare"][1].value("plugin", ""), compared("node_ac_250"));
    EXPECT_EQ(p.report["compare"][1].value("verdict", ""), "pass") << p.report["compare"][1].dump();
    // 250 W over 200 W is 1.25, with 2 % allowed. It passes because an AC source may read more
    // than a DC one; between equal scopes it would fail.
    EXPECT_NEAR(p.report["compare"][1]["ratio"].get<double>(), 1.25, 0.025);
    EXPECT_EQ(p.run.status, 0) << p.run.out;
}

TEST(compare_check, the_node_against_its_components_together) {
    struct case_t {
        std::string node;
        const char *verdict;
        const char *says;
    };
    // The parts are 150 W and 100 W, together 250 W. Against 300 W that is 83.3 %, which passes;
    // against 200 W it is 125 %, which fails although the parts alone are 75 % and 50 %.
    const case_t cases[] = {
        {compared("node_dc_300"), "pass", "add up to 83."},
        // Each part alone lies within the node; together they read more than it.
        {compared("node_dc_200"), "fail", "above the whole node"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        auto p = check_pair({"--compare", compared("cpu_150"), "--compare", compared("gpu_100"), c.node});
        ASSERT_EQ(p.report["compare"].size(), 2u) << p.run.out;
        // The sum rule amends the row of each part it added, so both rows carry the same verdict
        // and name both files in command-line order.
        for (const auto &row : p.report["compare"]) {
            EXPECT_EQ(row.value("verdict", ""), c.verdict) << row.dump();
            EXPECT_THAT(row.value("detail", ""), HasSubstr(c.says));
            EXPECT_THAT(row.value("detail", ""), HasSubstr("compare_cpu_150.so + compare_gpu_100.so"));
        }
        EXPECT_EQ(p.run.status, std::string(c.verdict) == "pass" ? 0 : 1);
    }
}

TEST(compare_check, no_plugin_reaches_the_records_of_another) {
    // Under check, and as the second of two others (the first one's records exist by then).
    struct case_t {
        std::vector<std::string> args;
    };
    const case_t cases[] = {
        {{"--compare", compared("undescribed_50"), compared("peeks")}},
        {{"--compare", compared("undescribed_50"), "--compare", compared("peeks"),
          compared("undescribed_50")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        auto p = check_pair(c.args);
        EXPECT_EQ(p.run.status, 0) << p.run.out;
        // The init check belongs to the plugin under check. When the peeking plugin is one of the
        // others, its outcome shows in its compare row instead, which the loop below reads.
        EXPECT_EQ(checks_of(p.report)["init"].verdict, "pass");
        for (const auto &row : p.report["compare"])
            EXPECT_EQ(row.value("verdict", ""), "pass") << row.dump();
    }
}

TEST(compare_check, the_table_shows_one_row_per_pair) {
    // short_run is not used here because its --json would replace the table this test reads.
    auto r = run_checker({"--seconds", "1", "--interval", "0.2", "--compare", compared("node_dc_300"),
                          compared("node_dc_250")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("COMPARED WITH"));
    // The pattern accepts 1.1 as well as 1.2 so that a measured 1.19 still matches. The plus sign
    // is fixed: the offset is the other minus the checked power, about +50 W here.
    EXPECT_THAT(r.out, testing::ContainsRegex(
                           "compare_node_dc_300.so +fail +ratio 1\\.[12][0-9]*, offset \\+[0-9.]+ W"));
    // The summary follows the rows and carries the pair's failure.
    auto rows = r.out.find("COMPARED WITH");
    auto summary = r.out.rfind("fail: unit");
    // npos is the largest value, so a missing heading fails the comparison below by itself, but a
    // missing summary would satisfy it. That is why the summary is asserted first.
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_LT(rows, summary);
}

// One plugin at two settings beside itself at its default of 250 W: each --compare takes the
// settings before it, and the plugin under check none of them.
TEST(compare_check, each_compare_in_the_environment_given_before_it) {
    const std::string meter = compared("env_watts");
    // Settings are used up by the --compare that follows them, so the second meter gets none and
    // draws its default. The rows are thus 300, 250 and 200 W over 250 W: 1.2, 1.0 and 0.8.
    auto p = check_pair({"--compare-env", "COMPARE_WATTS=300", "--compare", meter, "--compare", meter,
                         "--compare-env", "COMPARE_WATTS=200", "--compare-env", "UNUSED=1", "--compare", meter,
                         meter});
    ASSERT_TRUE(p.run.exited) << p.run.err;
    EXPECT_EQ(p.run.status, 1) << p.run.out;
    ASSERT_EQ(p.report["compare"].size(), 3u) << p.run.out;
    struct row_t {
        nlohmann::json env;
        double ratio;
        const char *verdict;
    };
    const row_t rows[] = {
        {nlohmann::json::array({"COMPARE_WATTS=300"}), 1.2, "fail"},
        {nullptr, 1.0, "pass"},
        {nlohmann::json::array({"COMPARE_WATTS=200", "UNUSED=1"}), 0.8, "fail"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto &row = p.report["compare"][i];
        EXPECT_EQ(row.value("plugin", ""), meter);
        // Without settings the row keeps the shape of the reports before them.
        EXPECT_EQ(row.contains("env") ? row["env"] : nlohmann::json(nullptr), rows[i].env);
        EXPECT_EQ(row.value("verdict", ""), rows[i].verdict) << row.dump();
        ASSERT_TRUE(row["ratio"].is_number()) << row.dump();
        EXPECT_NEAR(row["ratio"].get<double>(), rows[i].ratio, 0.02 * rows[i].ratio);
    }
    // The table tells the rows apart by their settings.
    auto table = run_checker({"--seconds", "1", "--interval", "0.2", "--compare-env", "COMPARE_WATTS=300",
                              "--compare", meter, meter});
    EXPECT_THAT(table.out, testing::ContainsRegex("compare_env_watts.so COMPARE_WATTS=300 +fail +ratio 1\\.[12]"));
}

TEST(compare_check, without_compare_the_array_is_empty) {
    auto r = run_checker(short_run({compared("node_dc_250")}));
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    // The key is present without any pair, so a reader of the report can loop over it without
    // asking first.
    ASSERT_TRUE(report.contains("compare")) << r.out;
    EXPECT_TRUE(report["compare"].is_array());
    EXPECT_TRUE(report["compare"].empty());
    EXPECT_EQ(r.status, 0);
}

// A mistaken option ends with status 2, apart from the 1 of a failed check, and leaves standard
// output empty: the message goes to standard error.
TEST(compare_check, mistaken_options_are_usage_errors) {
    struct case_t {
        std::vector<std::string> args;
        const char *says;
    };
    const std::string plugin = compared("node_dc_250");
    // The band's cases split by the half at fault: 0:1 is refused for its low end, as a ratio must
    // be above zero, 1:x for its high end, and 1.3:1.1 for its order. "nowhere:" has a directory
    // but no file after the colon.
    const case_t cases[] = {
        {{"--expect-ratio", "0.9:1.1", plugin}, "--expect-ratio needs a --compare"},
        {{"--compare", plugin, "--expect-ratio", "1.3:1.1", plugin}, "above HI"},
        {{"--compare", plugin, "--expect-ratio", "1.1", plugin}, "is not LO:HI"},
        {{"--compare", plugin, "--expect-ratio", "0:1", plugin}, "LO:"},
        {{"--compare", plugin, "--expect-ratio", "1:x", plugin}, "HI:"},
        {{"--compare", "", plugin}, "the plugin path is empty"},
        {{"--compare", "nowhere:", plugin}, "is not PLUGIN_DIR:PLUGIN_FILE"},
        {{"--compare", "/dir:" + std::string(1100, 'f') + ".so", plugin}, "the plugin file name is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run_checker(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_TRUE(r.out.empty());
    }
    // One plugin may be compared several times, as the environment test does, so nine copies of
    // one path break nothing but the limit on their number.
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i)
        nine.insert(nine.end(), {"--compare", plugin});
    nine.push_back(plugin);
    auto r = run_checker(nine);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("at most 8"));
}

} // namespace
} // namespace plugin_check_test
