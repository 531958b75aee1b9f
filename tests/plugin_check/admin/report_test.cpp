// The table's summary line names where to look, and a run that stopped at its set-up is one line
// for all the checks that could not run.
#include "admin_support.hpp"
#include "report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using plugin_check_test::lines_of;
using testing::HasSubstr;
using testing::StartsWith;
using zel::plugin_check::check_count;
using zel::plugin_check::check_id;
using zel::plugin_check::check_name;
using zel::plugin_check::outcome;
using zel::plugin_check::table_text;
using zel::plugin_check::verdict;

// Every check passed, but those given.
outcome made_up(const std::vector<std::pair<check_id, verdict>> &others,
                const char *skip_detail = "skipped") {
    // Starts from a pass in every row and then overwrites the listed ones, so a case names only
    // what differs. A check listed twice keeps its last entry.
    outcome o;
    o.plugin = "/p/energy/x.so";
    o.node = "n1";
    o.probe_asked = true; // a row for every check, --probe's sensor too
    for (std::size_t i = 0; i < check_count; ++i)
        o.merge(static_cast<check_id>(i), verdict::pass, "fine");
    // The slot is set directly, not through merge(), so the listed verdict stands whatever pass
    // was put there before. The index is the enum's own value, so ids must run from 0 to
    // check_count - 1.
    for (const auto &[c, v] : others) {
        auto &slot = o.checks[static_cast<std::size_t>(c)];
        slot.v = v;
        // Only skipped rows take skip_detail; a failed or warned row reads "seen", which the row
        // texts below rely on.
        slot.detail = v == verdict::skip ? skip_detail : "seen";
    }
    return o;
}

TEST(plugin_check_report, summary_names_the_checks_that_failed_or_warned) {
    struct case_t {
        const char *name;
        std::vector<std::pair<check_id, verdict>> set;
        const char *lead;
    };
    // The last case lists is_null before time, yet the line must say "time and is_null": made_up
    // files verdicts by id, so the order of the list is lost and the checks' own order decides.
    const case_t cases[] = {
        {"all_pass", {}, "pass: unit unknown"},
        {"skips_are_not_named", {{check_id::time, verdict::skip}}, "pass: unit unknown"},
        {"one_warning",
         {{check_id::update_period, verdict::warn}},
         "pass: update_period warned; unit unknown"},
        {"one_failure", {{check_id::counter, verdict::fail}}, "fail: counter failed; unit unknown"},
        {"two_failures",
         {{check_id::counter, verdict::fail}, {check_id::power, verdict::fail}},
         "fail: counter and power failed; unit unknown"},
        {"three_failures_and_warnings",
         {{check_id::init, verdict::fail},
          {check_id::counter, verdict::fail},
          {check_id::power, verdict::fail},
          {check_id::is_null, verdict::warn},
          {check_id::time, verdict::warn}},
         "fail: init, counter and power failed, time and is_null warned; unit unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = lines_of(table_text(made_up(c.set), false));
        // Two lines stand above the rows, then one row for each check, then the summary. A single
        // skip therefore keeps its row, though the summary does not name it.
        ASSERT_EQ(lines.size(), 2 + check_count + 1);
        EXPECT_THAT(lines.back(), StartsWith(c.lead));
    }
}

TEST(plugin_check_report, nothing_run_after_the_setup_is_one_line) {
    // Each list fails one step later than the one before and leaves out the checks ahead of it,
    // which made_up then keeps as passes.
    std::vector<std::pair<check_id, verdict>> after_load, after_init, after_counter;
    for (std::size_t i = 0; i < check_count; ++i) {
        auto id = static_cast<check_id>(i);
        after_load.emplace_back(id, id == check_id::load ? verdict::fail : verdict::skip);
        if (id != check_id::load)
            after_init.emplace_back(id, id == check_id::init ? verdict::fail : verdict::skip);
        if (id != check_id::load && id != check_id::init)
            after_counter.emplace_back(id, id == check_id::counter ? verdict::fail : verdict::skip);
    }
    auto lines = lines_of(table_text(made_up(after_load, "not run: the plugin could not be loaded"), false));
    // Two lines on top, the load row, the folded row and the summary.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "load           fail     seen");
    // The skip detail already begins with "not run: ", which must not appear twice; the detail of
    // the next run lacks it and gets it added.
    EXPECT_EQ(lines[3], "others         skip     " + std::to_string(check_count - 1) +
                            " checks not run: the plugin could not be loaded");
    EXPECT_THAT(lines[4], StartsWith("fail: load failed; "));

    lines = lines_of(table_text(made_up(after_init, "needs the plugin initialised"), false));
    // One line more than above, as load passed and keeps its own row; the folded count drops to
    // check_count - 2.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "load           pass     fine");
    EXPECT_EQ(lines[3], "init           fail     seen");
    EXPECT_EQ(lines[4], "others         skip     " + std::to_string(check_count - 2) +
                            " checks not run: needs the plugin initialised");

    // A check that ran past the set-up keeps every row.
    lines = lines_of(table_text(made_up(after_counter), false));
    EXPECT_EQ(lines.size(), 2 + check_count + 1);
}

TEST(plugin_check_report, colour_only_when_asked) {
    outcome o = made_up({{check_id::counter, verdict::fail}});
    EXPECT_EQ(table_text(o, false).find('\033'), std::string::npos);
    // The bold red starts right before the verdict and is reset right after it, so the colour does
    // not run into the detail.
    EXPECT_THAT(table_text(o, true), HasSubstr("\033[1;31mfail\033[0m"));
}

} // namespace
