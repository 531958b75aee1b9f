// The built checker against fixture plugins that each get one thing wrong: every fault is caught by
// the check it belongs to, with exit status 1, and the checks that do not depend on it still run.
#include "checker_support.hpp"

#include <gmock/gmock.h>

#include <cstdio>
#include <optional>
#include <set>

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace plugin_check_test {
namespace {

// Runs the checker as a program and judges it from outside, by its exit status, its two output
// streams and the JSON report or table it prints. Three tables of cases drive parameterised tests
// for faults, warnings and sound plugins; single tests cover the report's figures, usage errors,
// help and loading. A row supplies options and a fixture plugin, run_checker turns them into a
// run_result, and checks_of picks verdict and detail by check name out of the parsed report. Tests
// share constant argument lists and no changing state, so they can run in any order.
struct expected {
    const char *check;
    const char *detail; // a part of it
};

// One row of the fault table, filled by position. The last three members have defaults, so a row
// may stop after fails, but a row that needs pass or warns must put {} in the places before it. A
// check named in fails has to fail, one in may_fail may do either, one in pass has to pass, and
// one in warns has to end in a warning and nothing else.
struct fault_case {
    const char *name;
    const char *fixture;
    std::vector<std::string> args;
    std::vector<expected> fails;
    std::vector<const char *> may_fail = {}; // consequences, allowed to fail too
    std::vector<const char *> pass = {};     // checks that must still have run and passed
    std::vector<expected> warns = {};
};

// Short runs: five samples over a second, and a small bound for the hangs.
const std::vector<std::string> quick = {"--seconds", "1", "--interval", "0.25"};
// Kept apart from quick so that only the hanging fixtures run under it. The rows that use it
// expect "within 2.00 s" in the detail, so a new bound here means new texts there.
const std::vector<std::string> hang_bound = {"--op-timeout", "2"};

// Takes the left list by value and appends to that copy, so the shared constants stay as they are.
// Order is kept, which matters because an option's value has to follow its option. Both operands
// are standard types, so argument-dependent lookup would not find this operator: code that uses it
// has to stay inside this namespace.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Details are matched by substring, so a row quotes the stable words and leaves out figures that
// vary from run to run. Two entries for one check test two parts of the same detail, as the time
// rows do around a measured value. Offsets count from the start of the buffer: past a 16-byte
// sample, 8 stray bytes are 16 to 23; 4 bytes before it are -4 to -1; 5 bytes past 65536 are 65536
// to 65540.
const fault_case fault_cases[] = {
    {"crash_in_init", "crash_init", {}, {{"init", "energy_init crashed: killed by signal SIGSEGV"}}},
    {"crash_in_dispose",
     "crash_dispose",
     {},
     {{"dispose", "energy_dispose crashed: killed by signal SIGSEGV"}},
     {},
     {"counter", "to_str", "is_null"}},
    {"crash_in_datasize", "crash_datasize", {}, {{"datasize", "energy_datasize crashed"}}, {}, {"units"}},
    {"crash_in_frequency",
     "crash_frequency",
     {},
     {{"update_period", "energy_frequency crashed"}},
     {},
     {"counter", "accumulated", "power"}},
    {"crash_in_dc_read",
     "crash_dc_read",
     {},
     {{"counter",
       "energy_dc_read crashed: killed by signal SIGSEGV (Segmentation fault) (during the bounds check)"}},
     {},
     {"time", "update_period", "is_null", "dispose", "reinit"}},
    {"crash_in_dc_time_read",
     "crash_dc_time_read",
     {},
     {{"time", "energy_dc_time_read crashed"}},
     {},
     {"bounds", "counter", "to_str"}},
    {"crash_in_ac_read",
     "crash_ac_read",
     {},
     {{"bounds", "energy_ac_read crashed"}},
     {},
     {"counter", "time"}},
    {"crash_in_units",
     "crash_units",
     {},
     {{"units", "energy_units crashed"}},
     {},
     {"counter", "accumulated"}},
    {"crash_in_accumulated",
     "crash_accumulated",
     {},
     {{"accumulated", "energy_accumulated crashed"}},
     {},
     {"counter", "read_cost", "time", "to_str"}},
    {"crash_in_to_str",
     "crash_to_str",
     {},
     {{"to_str", "energy_to_str crashed"}},
     {},
     {"is_null", "dispose", "reinit"}},
    {"crash_in_power_limit",
     "crash_power_limit",
     // Without energy_power_limit_save and _restore the limit is applied only when asked to.
     {"--power-limit", "100", "--power-limit-no-restore"},
     {{"power_limit", "energy_power_limit crashed"}},
     {},
     {"dispose", "reinit"}},
    {"crash_in_is_null", "crash_is_null", {}, {{"is_null", "energy_data_is_null crashed"}}, {}, {"dispose"}},
    {"crash_in_dc_read_polled_by_the_api",
     "crash_dc_read_later",
     {},
     {{"counter",
       "energy_dc_read crashed: killed by signal SIGSEGV (Segmentation fault) (during the update_period "
       "check)"}},
     {},
     {"bounds", "time"}},
    {"hang_in_dc_read_polled_by_the_api",
     "hang_dc_read_later",
     hang_bound,
     {{"counter", "energy_dc_read did not return within 2.00 s"}},
     {},
     {"bounds", "time"},
     {{"update_period", "not measured: the API's estimate"}}},
    {"abort_in_accumulated",
     "abort_accumulated",
     {},
     {{"accumulated", "killed by signal SIGABRT (Aborted)"}}},
    {"exit_in_units",
     "exit_units",
     {},
     {{"units", "energy_units ended the process with exit status 3: sound: no meter, giving up"}}},
    {"hang_in_init", "hang_init", hang_bound, {{"init", "energy_init did not return within 2.00 s"}}},
    {"hang_in_dc_read",
     "hang_dc_read",
     hang_bound,
     {{"counter", "energy_dc_read did not return within 2.00 s"}},
     {},
     {"time", "dispose"}},
    {"hang_in_to_str",
     "hang_to_str",
     hang_bound,
     {{"to_str", "energy_to_str did not return within"}},
     {},
     {"is_null", "reinit"}},
    {"write_past_the_sample", "write_past", {}, {{"bounds", "offsets 16 to 23 (8 bytes past its end)"}}},
    {"write_before_the_sample",
     "write_before",
     {},
     {{"bounds", "offsets -4 to -1 (4 bytes before its start)"}}},
    {"frozen_counter",
     "frozen",
     {},
     {{"power", "0.00 W"}},
     {},
     {"accumulated"},
     {{"counter", "did not change"}}},
    {"counter_going_backwards",
     "backwards",
     {},
     {{"counter", "the counter went back from"}},
     {"accumulated", "power"}},
    {"wrap_mishandled",
     "wrap_wrong",
     {"--seconds", "2", "--interval", "0.5"},
     {{"accumulated", "above the plausible"}},
     {"power"},
     {"counter"}},
    {"wraps_often_and_forgets_the_range",
     "wrap_often_forgets",
     {"--seconds", "3", "--interval", "0.5"},
     {{"accumulated", "but its 2 intervals add up to"}},
     {"power"},
     {"counter"}},
    {"accumulated_double_counts",
     "double_count",
     {},
     {{"accumulated", "for two equal samples, not 0"}},
     {"power"},
     {"counter"}},
    {"accumulated_counts_twice",
     "counts_twice",
     {},
     {{"accumulated", "the counter in its units, rose by"}, {"accumulated", "energy counted twice?"}},
     {"power"},
     {"counter"}},
    {"time_stamps_in_seconds",
     "time_seconds",
     {},
     {{"time", "of CLOCK_MONOTONIC ("},
      {"time", " ms a ms: they count seconds, not ms): energy_dc_time_read does not give ms"}},
     {},
     {"counter", "accumulated", "power"}},
    {"time_stamps_in_us", "time_us", {}, {{"time", ": they count us, not ms)"}}, {}, {"counter"}},
    {"units_zero", "units_zero", {}, {{"units", "gives 0 units per joule"}}, {}, {"counter", "accumulated"}},
    {"to_str_without_nul", "to_str_no_nul", {}, {{"to_str", "no NUL within its 65536-byte buffer"}}},
    {"to_str_past_its_buffer",
     "to_str_past",
     {},
     {{"to_str", "energy_to_str wrote past the end of its 65536-byte buffer (ENERGY_TO_STR_BUFFER_SIZE): offsets "
                 "65536 to 65540 (5 bytes past its end)"}}},
    {"missing_operation",
     "no_accumulated",
     {},
     {{"load", "missing energy_accumulated"}, {"accumulated", "not exported"}},
     {},
     {"counter"}},
    {"init_fails", "init_fails", {}, {{"init", "returned -7 (sound: no meter on this node)"}}},
    {"crash_in_source_info",
     "crash_source_info",
     {},
     {{"source", "energy_source_info crashed: killed by signal SIGSEGV"}},
     {},
     {"counter", "accumulated", "power", "dispose"}},
    {"source_info_writes_past_its_record",
     "source_past",
     {},
     {{"source", "energy_source_info wrote outside its 208-byte record: offsets 208 to 215"}},
     {},
     {"counter"}},
    {"source_info_origin_without_nul", "source_no_nul", {}, {{"source", "an origin with no NUL"}}, {}, {"counter"}},
    {"reads_0_after_dispose_and_init",
     "reinit_zero",
     {},
     {{"reinit", "0.00 W over "}, {"reinit", "after a second energy_init, against "},
      {"reinit", "in the main run: the plugin reads nothing once re-initialised"}},
     {},
     {"counter", "accumulated", "power", "dispose"}},
    {"unit_a_thousand_times_too_fine",
     "units_too_fine",
     {},
     {{"power", "below the plausible minimum of 1 W"}},
     {},
     {"counter", "accumulated"},
     {{"units", "with 1000000 units per joule the power is 0.05 W, outside the plausible 1 to 50000 W; with 1000 "
                "units per joule it would be 50.00 W: is the unit right?"}}},
    // The figures a read differ with the allocator (a sanitizer's adds its own): only their size.
    // Whether the growth bound or the time bound ends the reads depends on the machine's load; the
    // text of each is the judge's test.
    {"leak_in_dc_read",
     "leak_large",
     {},
     {{"memory", " MiB a read"}, {"memory", ": a leak in energy_dc_read"}},
     {},
     {"counter", "accumulated", "power"}},
    // The sound plugin's 50 W against a node known to draw 200 W.
    {"power_far_from_the_expected_watts",
     "sound",
     {"--expect-watts", "200"},
     {{"power", "outside the expected 200 W within 10 % (180 to 220 W, --expect-watts)"}},
     {},
     {"counter", "accumulated"}},
};

// Failures name the case, not its bytes.
void PrintTo(const fault_case &c, std::ostream *os) {
    *os << c.name;
}

// Needs no set-up or members: a case's whole input is its row, and its effects stay in the checker
// process it starts.
class checker_faults : public testing::TestWithParam<fault_case> {};

// Works from the outside in: first that the process ended by itself, then its status and streams,
// then the report as a whole, and last the single checks. The ASSERT lines stop the case where
// later lines would have nothing meaningful to read.
TEST_P(checker_faults, caught_by_the_right_check) {
    const fault_case &c = GetParam();
    // The case's options come after the quick ones, so a row that sets its own length relies on
    // the later value counting. wrap_mishandled, for one, passes --seconds 1 --interval 0.25
    // --seconds 2 --interval 0.5 --json and then the plugin, and means a run of 2 s.
    std::vector<std::string> args = quick + c.args + std::vector<std::string>{"--json", fixture(c.fixture)};
    run_result r = run_checker(args);
    // These two come before the look at status, which is an exit status only if the process
    // exited; otherwise it is the number of the signal that ended it.
    ASSERT_FALSE(r.hung) << "the checker hung";
    ASSERT_TRUE(r.exited) << "the checker died by signal " << r.status;
    // 1 means that a check failed. It is distinct from the 2 of a usage error, so a mistyped
    // option in a row cannot pass for a caught fault.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "nothing on stderr but usage errors";
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw. The is_object test then fails and prints the raw output, and it also guards value()
    // below, which throws on anything but an object.
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report.value("verdict", ""), "fail");
    auto checks = checks_of(report);
    // Every check has to be reported, even those that were skipped. This is settled before the
    // lookups by name, so a report cut short by the fault shows up here with its full text.
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out;

    // The checks that may fail without failing the test. It starts with the tolerated
    // consequences, and the loop below adds the checks that must fail. As a set it takes a check
    // listed twice in fails without trouble.
    std::set<std::string> allowed(c.may_fail.begin(), c.may_fail.end());
    for (const expected &e : c.fails) {
        SCOPED_TRACE(e.check);
        allowed.insert(e.check);
        EXPECT_EQ(checks[e.check].verdict, "fail");
        EXPECT_THAT(checks[e.check].detail, HasSubstr(e.detail));
    }
    // A warning beside a failure is asserted exactly. With the frozen counter, power fails at 0.00
    // W while counter, whose reads still work, may only warn.
    for (const expected &e : c.warns) {
        SCOPED_TRACE(e.check);
        EXPECT_EQ(checks[e.check].verdict, "warn");
        EXPECT_THAT(checks[e.check].detail, HasSubstr(e.detail));
    }
    // Stricter than the last loop, which would accept a skip: these checks must have run to a pass
    // in spite of the fault.
    for (const char *name : c.pass)
        EXPECT_EQ(checks[name].verdict, "pass") << name << ": " << checks[name].detail;
    // No other check may fail. Passing, warning and being skipped are all accepted here, because a
    // fault can leave a later check with nothing to work on.
    for (const auto &[name, seen] : checks) {
        if (allowed.count(name) == 0) {
            EXPECT_NE(seen.verdict, "fail") << name << " fails too: " << seen.detail;
        }
    }
}

// Gives GoogleTest the row's name in place of an index. It works for any parameter type with a
// name member. The names have to be unique within a suite and made of letters, digits and
// underscores, or registration fails.
template <typename T> std::string case_name(const testing::TestParamInfo<T> &param) {
    return param.param.name;
}

// TEST_P alone yields no runnable test; this line makes one per row, such as
// plugin_check/checker_faults.caught_by_the_right_check/crash_in_init.
INSTANTIATE_TEST_SUITE_P(plugin_check, checker_faults, testing::ValuesIn(fault_cases), case_name<fault_case>);

// The rest cannot be checked without an initialised plugin: each says why it was skipped.
TEST(plugin_check, a_failed_init_skips_what_needs_it) {
    // The same fixture as the init_fails row above. That row looks at the failure itself, this
    // test at what becomes of the other checks.
    run_result r = run_checker(quick + std::vector<std::string>{"--json", fixture("init_fails")});
    ASSERT_TRUE(r.exited);
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    // Without this an empty report would pass, since the loop below would have nothing to look at.
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out;
    // load and init are left out because they come before the failure or are the failure. For the
    // rest a skip is demanded, not merely the absence of a failure, and it has to carry a reason.
    for (const auto &[name, seen] : checks) {
        if (name == "load" || name == "init")
            continue;
        EXPECT_EQ(seen.verdict, "skip") << name;
        EXPECT_THAT(seen.detail, Not(testing::IsEmpty())) << name;
    }
}

TEST(plugin_check, a_plugin_that_cannot_be_opened) {
    // A directory made for this test, so that nothing.so cannot exist in it by chance.
    temp_dir dir;
    std::string missing = dir.path() + "/nothing.so";
    run_result r = run_checker({"--json", missing});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    auto checks = checks_of(report);
    // The path is reported even though nothing was loaded, so a reader can tell which plugin the
    // failure belongs to.
    EXPECT_EQ(report.value("plugin", ""), missing);
    EXPECT_EQ(checks["load"].verdict, "fail");
    // The loader's own words.
    EXPECT_THAT(checks["load"].detail, HasSubstr("No such file or directory"));
    EXPECT_EQ(checks["counter"].verdict, "skip");
    // A figure that was never obtained is null and not 0, which could be taken for a measured
    // value.
    EXPECT_TRUE(report["unit"].is_null());
    EXPECT_TRUE(report["avg_power_w"].is_null());
}

// One quick run of a fixture in each form: the JSON report, then the table.
std::pair<run_result, run_result> json_and_table(const char *name) {
    // Two separate runs, because a run prints either JSON or the table. In a braced list the left
    // one is evaluated first, so first is the JSON. Measured figures differ a little between the
    // two, and callers that compare them have to allow for it.
    return {run_checker(quick + std::vector<std::string>{"--json", fixture(name)}),
            run_checker(quick + std::vector<std::string>{fixture(name)})};
}

// What a plugin says its figures are reaches the table, the summary and the JSON; a made-up power
// is never shown as a plain measurement.
TEST(plugin_check, what_the_figures_are) {
    // One row for each way a plugin can present its figures: measured, modelled, or not described
    // at all.
    struct case_t {
        const char *fixture;
        const char *source_verdict;
        const char *source_detail;
        const char *method; // in the JSON; nullptr: no measurement object
        const char *power_says; // before the power row's detail and after the summary's power
    };
    const case_t cases[] = {
        {"sound", "pass", "node_dc, measured by counter; the source updates every 1.0 ms", "counter", ""},
        {"modelled", "pass", "node_dc, modelled, not measured", "model", "modelled, not measured"},
        {"undescribed", "skip", "energy_source_info is not exported: the plugin does not say what its figures are",
         nullptr, ""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.fixture);
        auto [json, table] = json_and_table(c.fixture);
        // None of the three is a fault. Even the plugin that says nothing about its figures gets a
        // skipped source check and exit status 0.
        ASSERT_EQ(json.status, 0) << json.out;
        ASSERT_EQ(table.status, 0) << table.out;
        auto report = nlohmann::json::parse(json.out, nullptr, false);
        auto checks = checks_of(report);
        EXPECT_EQ(checks["source"].verdict, c.source_verdict);
        EXPECT_THAT(checks["source"].detail, HasSubstr(c.source_detail));
        // A plugin without energy_source_info has nothing to put in the object, so the whole of it
        // is null rather than an object of nulls.
        if (c.method == nullptr) {
            EXPECT_TRUE(report["measurement"].is_null()) << report["measurement"];
        } else {
            // The expected numbers agree with each other: at 50 W, one update of 1000 us carries
            // 50 W x 1 ms = 50 mJ, which is the resolution of 50000 uJ. Values the plugin does not
            // give are null.
            const auto &m = report["measurement"];
            ASSERT_TRUE(m.is_object()) << json.out;
            EXPECT_EQ(m["method"], c.method);
            EXPECT_EQ(m["scope"], "node_dc");
            EXPECT_TRUE(m["component"].is_null());
            EXPECT_EQ(m["source_period_us"], 1000);
            EXPECT_TRUE(m["window_us"].is_null());
            EXPECT_EQ(m["age_ms"], 0);
            EXPECT_EQ(m["resolution_uj"], 50000.0);
            EXPECT_EQ(m["origin"], "the monotonic clock");
        }
        std::string says = c.power_says;
        // An empty text needs its own branch, since every string contains the empty string and the
        // positive matches would prove nothing. The table is searched for the phrase with its
        // closing bracket, the form the summary uses, because a row can say "not measured" for
        // other reasons, as update_period does when it falls back on an estimate.
        if (says.empty()) {
            EXPECT_THAT(table.out, Not(HasSubstr("not measured)")));
            EXPECT_THAT(checks["power"].detail, Not(HasSubstr("not measured")));
        } else {
            EXPECT_THAT(checks["power"].detail, StartsWith(says + ": "));
            // The padding between the columns is part of the match, so a change to the table's
            // column widths has to be made here too.
            EXPECT_THAT(table.out, HasSubstr("power          pass     " + says + ": "));
            EXPECT_THAT(table.out, HasSubstr(" W (" + says + ")\n"));
        }
    }
}

// The error bar beside the run's power and energy, in the JSON and the table: a 50 W counter of
// 50 mJ steps updating every 1 ms, alone or rated to 2 % + 5 W; none for a model or an undescribed
// plugin.
TEST(plugin_check, error_bars_of_the_figures) {
    // Each bar in the unit in which it does not depend on the run's length, which a loaded
    // machine stretches; neither: null.
    struct case_t {
        const char *fixture;
        std::optional<double> error_j, error_w;
        std::optional<double> accuracy_pct, accuracy_w; // in the measurement object
        // How the table ends, where the bar does not vary with the run, and the power's decimals.
        const char *shown = nullptr;
        // Looked at only when shown is set; in the other rows the 0 has no meaning.
        std::size_t power_decimals = 0;
    };
    // For sound, the step is 0.05 J and the lag 50 W x 0.001 s = 0.05 J, so the bar is sqrt(0.05^2
    // + 0.05^2) = 0.0707 J however long the run is. In watts it would be 0.07 over 1 s but 0.035
    // over 2 s. For rated it is the other way round: 2 % of 50 W is 1 W, and with the 5 W that
    // makes 6 W at any length.
    const case_t cases[] = {
        // One 50 mJ step, and 1 ms of lag at 50 W, in quadrature.
        {"sound", 0.0707, std::nullopt, std::nullopt, std::nullopt},
        // 2 % of 50 W and 5 W: the steps add little. The bar to two figures, the power to as many
        // decimals.
        {"rated", std::nullopt, 6.0, 2.0, 5.0, " \u00b1 6.0 W\n", 1},
        {"modelled", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"undescribed", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.fixture);
        auto [json, table] = json_and_table(c.fixture);
        ASSERT_EQ(json.status, 0) << json.out;
        ASSERT_EQ(table.status, 0) << table.out;
        auto report = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << json.out;
        // Both have to be numbers before they are read, since get<double> throws on null.
        ASSERT_TRUE(report["avg_power_w"].is_number()) << json.out;
        ASSERT_TRUE(report["energy_j"].is_number()) << json.out;
        double watts = report["avg_power_w"].get<double>();
        // The length of the run is recovered from its own figures: 50 J at 50 W is 1 s. It serves
        // below to tie the two error bars together.
        double run_s = report["energy_j"].get<double>() / watts;
        // The run was asked to last 1 s. The upper bound is wide because a loaded machine can
        // stretch it.
        EXPECT_GT(run_s, 0.9);
        EXPECT_LT(run_s, 3);
        const auto &m = report["measurement"];
        if (m.is_object()) {
            // An empty optional in the row has to match a null in the report, and a filled one a
            // value, so both sides of the comparison are true or false together.
            EXPECT_EQ(m["accuracy_pct"].is_null(), !c.accuracy_pct) << m;
            EXPECT_EQ(m["accuracy_w"].is_null(), !c.accuracy_w) << m;
            if (c.accuracy_pct && c.accuracy_w) {
                EXPECT_EQ(m["accuracy_pct"].get<double>(), *c.accuracy_pct);
                EXPECT_EQ(m["accuracy_w"].get<double>(), *c.accuracy_w);
            }
        }
        // "average power 50.0 ± 6.0 W" ends the summary.
        double shown_w = 0, shown_error_w = 0;
        // The last occurrence is taken, as the summary stands at the end. sscanf gives 2 only if
        // both numbers and the sign between them were read: for "average power 50.0 W" it stops
        // after the first and gives 1, which counts as no bar. The W after the second number does
        // not affect that count and is tested separately below.
        std::size_t at = table.out.rfind("average power ");
        bool has_bar =
            at != std::string::npos && std::sscanf(table.out.c_str() + at, "average power %lf \u00b1 %lf W",
                                                   &shown_w, &shown_error_w) == 2;
        // With no bar to expect, the JSON has to hold null and not 0, which would claim an exact
        // figure, and the table must not show the sign anywhere.
        if (!c.error_j && !c.error_w) {
            EXPECT_TRUE(report["uncertainty_w"].is_null()) << json.out;
            EXPECT_TRUE(report["uncertainty_j"].is_null()) << json.out;
            EXPECT_FALSE(has_bar) << table.out;
            EXPECT_THAT(table.out, Not(HasSubstr("\u00b1")));
            continue;
        }
        ASSERT_TRUE(report["uncertainty_w"].is_number()) << json.out;
        ASSERT_TRUE(report["uncertainty_j"].is_number()) << json.out;
        double error_w = report["uncertainty_w"].get<double>();
        double error_j = report["uncertainty_j"].get<double>();
        // Only the unit that does not depend on the run's length is held against the row, within
        // 10 %: for sound that is 0.0636 to 0.0778 J. The other unit follows from the relation
        // checked next.
        if (c.error_j) {
            EXPECT_NEAR(error_j, *c.error_j, *c.error_j * 0.1);
        } else {
            EXPECT_NEAR(error_w, *c.error_w, *c.error_w * 0.1);
        }
        // The energy's bar is the power's over the same run.
        EXPECT_NEAR(error_j, error_w * run_s, error_j * 0.01);
        ASSERT_TRUE(has_bar) << table.out;
        // The table comes from the second run, so its power is compared with a tolerance and not
        // for equality.
        EXPECT_NEAR(shown_w, watts, 1.5);
        // Another run, as long within a quarter.
        EXPECT_NEAR(shown_error_w, error_w, error_w * 0.25);
        EXPECT_EQ(table.out.substr(table.out.size() - 3), " W\n");
        if (c.shown != nullptr) {
            std::string end = c.shown;
            // Keeps the subtraction on the next line from wrapping round, and places the start of
            // the expected ending after the start of the summary text.
            ASSERT_GT(table.out.size(), at + end.size());
            std::size_t bar = table.out.size() - end.size();
            EXPECT_EQ(table.out.substr(bar), end) << table.out;
            std::string power = table.out.substr(at + 14, bar - at - 14);
            std::size_t point = power.find('.');
            ASSERT_NE(point, std::string::npos) << power;
            EXPECT_EQ(power.size() - point - 1, c.power_decimals) << power;
        }
    }
}

// A figure at or above 2^63 is written as it was given, never clipped to 2^63.
TEST(plugin_check, huge_figures_are_written_exactly) {
    run_result r = run_checker(quick + std::vector<std::string>{"--json", fixture("frequency_huge")});
    ASSERT_TRUE(r.exited);
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    // 10^19 lies between 2^63, about 9.22 x 10^18, and 2^64, about 1.84 x 10^19, so it fits an
    // unsigned 64-bit integer but not a signed one. Written in floating form it would parse as
    // another number type and fail here.
    ASSERT_TRUE(report["frequency_us"].is_number_unsigned()) << r.out;
    EXPECT_EQ(report["frequency_us"].get<std::uint64_t>(), 10000000000000000000ULL);
    // The text itself is tested as well, because other tools read the digits. The comma at the end
    // makes sure that no further digits follow.
    EXPECT_THAT(r.out, HasSubstr("\"frequency_us\":10000000000000000000,"));
}

// A package counter's wrap at 262143328850 uJ taken modulo 2^32: about 150 J lost at 200 W.
TEST(plugin_check, a_wrap_modulus_that_is_not_the_counters_range) {
    // The range is 61 x 2^32 + 150323794 uJ. Across the wrap a true rise of about 200 J in one
    // second, taken modulo 2^32, comes out 150323794 uJ short, at about 49.7 J. So about 150 J are
    // missing, and the pattern below accepts 140 to 159.
    run_result r = run_checker({"--json", "--seconds", "3", "--interval", "1", fixture("rapl_wrap_32")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.out;
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    EXPECT_EQ(checks["accumulated"].verdict, "fail");
    EXPECT_THAT(checks["accumulated"].detail,
                testing::ContainsRegex("about 1[45][0-9] J lost at the wrap. Likely cause: a wrap modulus that is "
                                       "not the counter's range \\(the difference is taken modulo 2\\^32\\); "
                                       "the counter seems to wrap at about 2621[0-9]+ units \\(for a powercap "
                                       "zone, its max_energy_range_uj, not 2\\^32\\)"));
    // The counter's readings are right, wrap included; the fault lies in how the plugin subtracts
    // them, so only accumulated is to blame.
    EXPECT_EQ(checks["counter"].verdict, "pass") << checks["counter"].detail;
}

struct sound_case {
    const char *name;
    std::vector<std::string> args;
    // The one check whose verdict differs between sound runs: skip when no limit is asked for,
    // pass when it was applied, warn when it was held back. The other checks have to pass in every
    // row.
    const char *power_limit; // its verdict
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo(const sound_case &c, std::ostream *os) {
    *os << c.name;
}

class checker_sound : public testing::TestWithParam<sound_case> {};

// Guards against false alarms: a warning or a skip on a sound plugin fails the test just as a
// failure does, except for power_limit. The verdict of the run stays pass even where that check is
// skipped or warns.
TEST_P(checker_sound, passes_every_check) {
    const sound_case &c = GetParam();
    // The row ends with the plugin and --json follows it, so this also relies on options being
    // accepted after the plugin's name.
    run_result r = run_checker(quick + c.args + std::vector<std::string>{"--json"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("verdict", ""), "pass");
    for (const auto &[name, seen] : checks_of(report))
        EXPECT_EQ(seen.verdict, name == "power_limit" ? c.power_limit : "pass")
            << name << ": " << seen.detail;
}

// Faults that leave the figures usable: a warning on the check they belong to, naming what is wrong.
struct warn_case {
    const char *name;
    std::vector<std::string> args;
    // The check that has to warn. Others may warn as well, but none may fail.
    const char *check;
    const char *detail;
};

void PrintTo(const warn_case &c, std::ostream *os) {
    *os << c.name;
}

class checker_warnings : public testing::TestWithParam<warn_case> {};

// A warning leaves the exit status at 0, so a script that looks only at the status goes on using
// the plugin; the verdict of the single check is what tells the two apart.
TEST_P(checker_warnings, warned_by_the_right_check) {
    const warn_case &c = GetParam();
    // quick is not added here, unlike in the other suites: a row includes it if one second is
    // enough. A counter that steps once a second needs a longer run before its steps can be timed.
    run_result r = run_checker(c.args + std::vector<std::string>{"--json"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out;
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out;
    EXPECT_EQ(checks[c.check].verdict, "warn") << checks[c.check].detail;
    EXPECT_THAT(checks[c.check].detail, HasSubstr(c.detail));
    for (const auto &[name, seen] : checks) {
        if (name != c.check) {
            EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
        }
    }
}

// The length of a run fits its fault. The stall row reads every 0.25 s for 4 s, which makes 17
// reads, so that there are steps before the counter stands still. The details end just before the
// first measured figure, which differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    plugin_check, checker_warnings,
    testing::Values(warn_case{"a_unit_that_is_no_power_of_ten",
                              quick + std::vector<std::string>{fixture("units_1024")},
                              "units",
                              "1024 units per joule is not a power of ten"},
                    warn_case{"a_small_leak_in_dc_read",
                              quick + std::vector<std::string>{fixture("leak_small")},
                              "memory",
                              "KiB a read, growing in both halves of the reads: a leak in energy_dc_read?"},
                    warn_case{"frequency_claims_1_ms_for_a_1_s_counter",
                              {"--seconds", "3", fixture("slow_claims_fast")},
                              "update_period",
                              "the plugin's energy_frequency claims 1000 us, more than twice off the step period measured; "
                              "the counter steps every "},
                    warn_case{"a_counter_that_stalls",
                              {"--seconds", "4", "--interval", "0.25", fixture("stall")},
                              "counter",
                              "the counter stalled: no step from read "},
                    // Two steps seen give "more than twice off the step period measured", one (a
                    // loaded machine's late start) "but the counter made 1 step within": the claim
                    // is held against the measure either way.
                    warn_case{"source_claims_1_ms_for_a_1_s_counter",
                              {"--seconds", "2", "--interval", "1", fixture("slow_source_claims_fast")},
                              "update_period",
                              "energy_source_info says the source updates every 1.0 ms, "},
                    // A 2 s average of at most 400 W moves 50 W in 250 ms, not 100 W or more.
                    warn_case{"a_window_that_the_power_outruns",
                              quick + std::vector<std::string>{fixture("window_claim")},
                              "source",
                              "energy_source_info says a reading averages over 2.00 s, but the power went from "},
                    warn_case{"a_figure_frozen_while_its_age_stays_0",
                              {"--seconds", "3", "--interval", "0.25", fixture("freezes")},
                              "counter",
                              "that its latest reading is 0 ms old, but the figure had not moved since read "}),
    case_name<warn_case>);

// Several rows are the sound twins of faulty plugins above, run with the same length and interval:
// wrap_handled beside wrap_wrong, wrap_often_handled beside wrap_often_forgets, rapl_wrap_handled
// beside rapl_wrap_32. Change the options of both together, or the pair no longer shows that the
// plugin makes the difference. The tolerance in 50:5% allows 47.5 to 52.5 W.
INSTANTIATE_TEST_SUITE_P(
    plugin_check, checker_sound,
    testing::Values(
        sound_case{"sound", {fixture("sound")}, "skip"},
        sound_case{"power_limit_asked",
                   {"--power-limit", "250", "--power-limit-no-restore", fixture("sound")},
                   "pass"},
        // It cannot put the earlier limits back: the limit is not applied.
        sound_case{"power_limit_without_save_and_restore",
                   {"--power-limit", "250", fixture("sound")},
                   "warn"},
        sound_case{"expected_watts_met", {"--expect-watts", "50:5%", fixture("sound")}, "skip"},
        sound_case{"rapl_like_wrap_handled",
                   {"--seconds", "3", "--interval", "1", fixture("rapl_wrap_handled")},
                   "skip"},
        sound_case{"steps_once_a_second_and_says_so",
                   {"--seconds", "3", "--interval", "1.5", fixture("slow_says_slow")},
                   "skip"},
        // Its steps are timed a clock tick either side of the interval: never "less often".
        sound_case{"steps_once_a_second_read_each_second",
                   {"--seconds", "2", "--interval", "1", fixture("slow_says_slow")},
                   "skip"},
        sound_case{"wrap_handled", {"--seconds", "2", "--interval", "0.5", fixture("wrap_handled")}, "skip"},
        // Its energy steps a mJ every 4 us; its update period is its power's, once a second.
        sound_case{"integrated_from_a_power_polled_each_second",
                   {"--seconds", "3", "--interval", "1", fixture("integrated")},
                   "skip"},
        sound_case{"wraps_often_handled",
                   {"--seconds", "3", "--interval", "0.5", fixture("wrap_often_handled")},
                   "skip"},
        sound_case{"plugin_dir_and_file", {ENT_FIXTURE_PLUGIN_DIR, "check_sound.so"}, "skip"},
        // Its counter moves only if the monitor runs in the plugin's process.
        sound_case{
            "polled_by_the_monitor", {"--seconds", "2", "--interval", "0.5", fixture("polled")}, "skip"}),
    case_name<sound_case>);

// The plugin's own thread crashes at a moment of its choosing: charged to whatever was running,
// and the check still ends.
TEST(plugin_check, a_crash_on_the_plugins_thread) {
    // The run is longer than quick, which gives the plugin's thread time to reach its crash while
    // the checker is at work.
    run_result r = run_checker({"--seconds", "2", "--interval", "0.5", "--json", fixture("polled_crash")});
    ASSERT_FALSE(r.hung);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    auto checks = checks_of(nlohmann::json::parse(r.out, nullptr, false));
    // The crash must not cut the report short: every check still has an entry.
    ASSERT_EQ(checks.size(), all_checks.size()) << r.out;
    // Which check gets the blame depends on timing, so it is enough that at least one failed check
    // names the signal.
    bool named = false;
    for (const auto &[name, seen] : checks)
        named = named || (seen.verdict == "fail" && seen.detail.find("SIGSEGV") != std::string::npos);
    EXPECT_TRUE(named) << r.out;
}

TEST(plugin_check, json_figures_of_the_sound_plugin) {
    // Uses the form with a directory and a file name, so that the path put together from them can
    // be tested below.
    run_result r =
        run_checker(quick + std::vector<std::string>{"--json", ENT_FIXTURE_PLUGIN_DIR, "check_sound.so"});
    ASSERT_TRUE(r.exited);
    // One object on one line: reports of many nodes are read line by line.
    ASSERT_FALSE(r.out.empty());
    // The first line break has to be the last character, which allows exactly one. The test for
    // empty output above is needed: there find gives npos and size() - 1 wraps round to the same
    // value, so the two would be equal.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.out;
    EXPECT_EQ(report["plugin"], std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/check_sound.so");
    // 1000 units per joule makes a unit one millijoule, so at 50 W the counter gains 50 units in
    // each millisecond.
    EXPECT_EQ(report["unit"], 1000);
    EXPECT_EQ(report["datasize"], 16);
    // Timed: a counter of whole milliseconds, as its own energy_frequency says.
    ASSERT_TRUE(report["update_period_us"].is_number()) << r.out;
    // Measured, so it may be anywhere from 800 to 1200 us, while frequency_us is the plugin's own
    // claim and has to be exact.
    EXPECT_NEAR(report["update_period_us"].get<double>(), 1000, 200);
    EXPECT_EQ(report["frequency_us"], 1000);
    // The text, then its length.
    std::string to_str = checks_of(report)["to_str"].detail;
    // The detail starts with a quotation mark at 0, so the closing one stands at the length plus
    // 1: for a text of 5 bytes it is at 6, and close - 1 gives 5. Searching from the end skips any
    // quotation marks within the text.
    std::size_t close = to_str.rfind('"');
    ASSERT_NE(close, std::string::npos) << to_str;
    EXPECT_EQ(to_str.substr(close + 1),
              " (" + std::to_string(close - 1) + " bytes of the 65536-byte buffer)");
    EXPECT_EQ(report["update_period_source"], "plugin");
    ASSERT_TRUE(report["avg_power_w"].is_number());
    // Within 3 % of the fixture's 50 W, which leaves room for the timing of a short run.
    EXPECT_NEAR(report["avg_power_w"].get<double>(), 50, 1.5);
    ASSERT_TRUE(report["read_ns_median"].is_number_unsigned());
    ASSERT_TRUE(report["read_ns_max"].is_number_unsigned());
    EXPECT_LE(report["read_ns_median"].get<unsigned long>(), report["read_ns_max"].get<unsigned long>());
    EXPECT_EQ(report["exported"].size(), 12u);
    // Read from the array itself, because the order counts here: the report lists the checks in
    // the order of all_checks, and comparing vectors tests names, number and order at once.
    std::vector<std::string> names;
    for (const auto &c : report["checks"])
        names.push_back(c["name"]);
    EXPECT_EQ(names, all_checks);
}

TEST(plugin_check, node_is_the_slurm_node_name_when_set) {
    run_result r =
        run_checker(quick + std::vector<std::string>{"--json", fixture("sound")}, {"SLURMD_NODENAME=n042"});
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("node", ""), "n042");
    // gethostname need not end a name that it cut short with a NUL. The array starts zeroed and
    // its last byte is held back from the call, so host is a proper string either way.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // An empty variable counts as not set, and the node falls back on the host name.
    r = run_checker(quick + std::vector<std::string>{"--json", fixture("sound")}, {"SLURMD_NODENAME="});
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("node", ""), host);
}

struct usage_case {
    std::vector<std::string> args;
    const char *says;
};

// x.so does not have to exist. A plugin that cannot be opened gives exit status 1, so the 2
// demanded here shows that the arguments are judged before the plugin is loaded.
TEST(plugin_check, usage_errors_exit_2_with_one_line) {
    // One character over the accepted 2047, to test the limit right at its edge.
    const std::string long_dir(2048, 'd');
    // Some rows are valid option by option and wrong only together: an interval of 2 s in a run of
    // 1 s, a lower bound above the upper one, or 86400 s at 0.01 s, which comes to 8640000 samples
    // against the 100000 allowed. The "nan" row matters because the C library's number parsers
    // accept that word.
    const usage_case cases[] = {
        {{}, "expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got 0 arguments"},
        {{"a", "b", "c"}, "got 3 arguments"},
        {{"--bogus", "x.so"}, "--bogus: unknown option"},
        {{"-x", "x.so"}, "-x: unknown option"},
        {{"x.so", "--op-timeout"}, "--op-timeout: needs a value"},
        {{"--seconds", "abc", "x.so"}, "--seconds: \"abc\" is not a number"},
        {{"--seconds", "0", "x.so"}, "--seconds: 0 is out of range"},
        {{"--seconds", "nan", "x.so"}, "--seconds: \"nan\" is not a number"},
        {{"--interval", "0", "x.so"}, "--interval: 0 is out of range"},
        {{"--seconds", "1", "--interval", "2", "x.so"}, "--seconds is shorter than --interval"},
        {{"--op-timeout", "-1", "x.so"}, "--op-timeout: -1 is out of range"},
        {{"--min-watts", "10", "--max-watts", "5", "x.so"}, "--min-watts 10 is not below --max-watts 5"},
        {{"--power-limit", "0", "x.so"}, "--power-limit: 0 is out of range"},
        {{"--power-limit", "1.5", "x.so"}, "--power-limit: \"1.5\" is not a whole number of watts"},
        {{"--expect-watts", "0", "x.so"}, "--expect-watts: 0 is out of range"},
        {{"--expect-watts", "200:", "x.so"}, "--expect-watts: tolerance \"\" is not a number"},
        {{"--expect-watts", "200:x%", "x.so"}, "--expect-watts: tolerance \"x\" is not a number"},
        {{"--expect-watts", "200:150%", "x.so"}, "--expect-watts: tolerance 150 is out of range"},
        {{"--expect-watts", "W", "x.so"}, "--expect-watts: \"W\" is not a number"},
        {{"--seconds", "86400", "--interval", "0.01", "x.so"}, "more than 100000 samples"},
        {{long_dir, "x.so"}, "the plugin directory is 2048 characters long, at most 2047 are accepted"},
        {{"--output", "r-%x.json", "x.so"}, "--output: \"%x\" in \"r-%x.json\": only %n (the node name)"},
        {{"--output", "", "x.so"}, "--output: the path is empty"},
        {{"x.so", "--output"}, "--output: needs a value"},
        {{"--power-limit-no-restore", "x.so"}, "--power-limit-no-restore is given without --power-limit"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.says);
        run_result r = run_checker(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        // Nothing goes to stdout, so a program reading the JSON never gets the message mixed into
        // it.
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, StartsWith("energy_plugin_check: "));
        EXPECT_THAT(r.err, HasSubstr(c.says));
        // Exactly one line break: the message is a single line, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(plugin_check, help_and_version_on_stdout) {
    run_result help = run_checker({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, StartsWith("Usage: energy_plugin_check [OPTION]... PLUGIN.so\n"));
    for (const char *part : {"--seconds", "--interval", "--op-timeout", "--min-watts", "--max-watts",
                             "--power-limit", "--json", "Exit status:", "Examples:"})
        EXPECT_THAT(help.out, HasSubstr(part));
    // Ties the help to the list of checks: a new check that the help does not mention fails here.
    for (const auto &name : all_checks)
        EXPECT_THAT(help.out, HasSubstr(name));
    // The short form of the option is used here. Only the start of the line is compared, so a new
    // version number does not break the test.
    run_result version = run_checker({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith("energy_plugin_check (energy_node_test) "));
}

// A bare file name is a file of the current directory, never one the library search path finds.
TEST(plugin_check, a_bare_name_is_not_searched_for) {
    // On Linux dlopen looks along the library search path only if the name has no slash, and there
    // it would find the C library. The ./ put in front, seen in the report, is what makes loading
    // fail here.
    run_result r = run_checker({"--json", "libc.so.6"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    auto report = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(report.value("plugin", ""), "./libc.so.6");
    EXPECT_EQ(checks_of(report)["load"].verdict, "fail");
}

} // namespace
} // namespace plugin_check_test
