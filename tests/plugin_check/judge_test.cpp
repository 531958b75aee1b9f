// The verdicts on made-up runs: wraps told from counters going back, sums that do not add up,
// power outside its bounds, read costs.
#include "guarded_buffer.hpp"
#include "judge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using testing::HasSubstr;

namespace {

using namespace zel::plugin_check;

// Feeds hand-built observations to the judge functions and checks the verdict and the wording of
// its detail, so the judging rules are exercised without loading a plugin or waiting on a clock.
// Small builders such as run_of turn lists of counter words and interval energies into the
// structures the judges take. Tables of cases then pair an input with a verdict and a piece of the
// text, and one loop runs each table. With samples one second apart and energies in mJ, 100000
// units in an interval read as 100 W. The tests near the end cover text escaping and
// guarded_buffer, the latter with real writes into its guard areas.
constexpr uint mj = 1000;
// Marks an energy the plugin would not give. run_of turns it into ST_ERROR with energy 0, so a
// judge does not see this number itself. The huge energies in the cases, such as 0UL - 1000,
// differ from it and stay energies.
constexpr ulong refused = ~0UL;

// Samples one second apart with these first words; interval energies as given.
run_seen run_of(const std::vector<ulong> &words, const std::vector<ulong> &energies, ulong total,
                ulong equal = 0) {
    // The two lists are not checked against each other: n words normally need n - 1 energies. An
    // empty list of energies leaves the run without intervals, which is enough for the judges that
    // look at the words alone. Fields not set here, such as accumulated_exported, ages and spans,
    // keep their defaults, and tests that need them change the returned run.
    run_seen run;
    for (size_t i = 0; i < words.size(); ++i) {
        sample_seen s;
        s.word0 = words[i];
        // The index doubles as the time in seconds, so three words make a run of 2 s and an energy
        // in mJ divided by 1000 is the interval's power in watts.
        s.t_s = static_cast<double>(i);
        run.samples.push_back(s);
    }
    // One rule for intervals, the total and the equal-sample energy: the sentinel sets state,
    // message and energy together, so a refused entry cannot carry a stray figure.
    auto seen = [](ulong e) {
        energy_seen x;
        x.ran = true;
        x.state = e == refused ? ST_ERROR : ST_SUCCESS;
        x.message = e == refused ? "refused" : "";
        x.energy = e == refused ? 0 : e;
        return x;
    };
    for (ulong e : energies)
        run.intervals.push_back(seen(e));
    run.total = seen(total);
    // What the plugin gives for two equal samples. The default of 0 is the right answer; the
    // "running total" case passes 150000 to show a plugin that adds up across calls.
    run.equal = seen(equal);
    return run;
}

// Sets the unit and leaves the rest at the defaults: power bounds of 1 to 50000 W, as the expected
// texts show, and no update period. The unit is what lets a judge speak of watts; the power test
// checks that a run_limits without one is skipped.
run_limits limits_mj() {
    run_limits l;
    l.units = mj;
    return l;
}

// One row of a table: the detail is looked for as a part of the judge's text, so an empty string
// matches whatever it says and the row then checks the verdict alone.
struct verdict_case {
    const char *what;
    run_seen run;
    verdict want;
    const char *detail;
};

// N is deduced from the array, so rows can be added without keeping a count. The judge is a plain
// function pointer taking a run and limits; judges with other arguments, or rows that need their
// own limits, have loops of their own.
template <size_t N>
void expect_verdicts(const verdict_case (&cases)[N],
                     check_result (*judge)(const run_seen &, const run_limits &)) {
    for (const verdict_case &c : cases) {
        // The rows share the same assertion lines, so without the trace a failure would not tell
        // which row it came from.
        SCOPED_TRACE(c.what);
        check_result r = judge(c.run, limits_mj());
        EXPECT_EQ(r.v, c.want) << r.detail;
        EXPECT_THAT(r.detail, HasSubstr(c.detail));
    }
}

// A warning with exactly this text, or none when warning is nullptr.
void expect_warning(const std::optional<check_result> &r, const char *warning) {
    // A null text means that no result at all is expected, which is not the same as a result that
    // passes.
    if (warning == nullptr) {
        // The streamed text is evaluated only when the expectation fails, which is when r holds a
        // value, so the dereference is valid there.
        EXPECT_FALSE(r) << r->detail;
        return;
    }
    // The fatal form is needed because the next lines dereference r. It returns from this helper
    // alone, so a caller's loop goes on with its next row.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, verdict::warn);
    // Compared as a whole, unlike the part matched in expect_verdicts, so a change to a warning's
    // wording has to be made in the tables too.
    EXPECT_EQ(r->detail, warning);
}

// The rows separate three reasons for a lower reading: a real wrap, a fall that the plugin
// accounts as energy, and a counter that went back.
TEST(plugin_check_judge, counter) {
    // run_of has no way to mark a failed read, so one is set by hand. Index 1 is read 2 in the
    // text, since reads are counted from 1 there.
    run_seen failing = run_of({10, 20, 30}, {10, 10}, 20);
    failing.samples[1].state = -5;
    failing.samples[1].message = "no meter";
    // In the zone wrap row the word falls from 900000 to 850000, far above half of 900000, so the
    // 50000 units the plugin gives for that interval are what make it pass. In the row with the
    // huge energy, 0UL - 1000 is what unsigned subtraction of 100000 from 99000 yields, and it
    // must not count as an accounted wrap. The last two rows both warn but for different reasons:
    // words that stand still, and words that move while the energy stays 0.
    const verdict_case cases[] = {
        {"rising", run_of({1000, 51000, 101000}, {50000, 50000}, 100000), verdict::pass,
         "3 reads over 2.00 s"},
        {"read failed", failing, verdict::fail,
         "failed on 1 of 3 reads, first on read 2: returned -5 (no meter)"},
        {"back a little, refused", run_of({100000, 99000, 98000}, {refused, refused}, refused), verdict::fail,
         "went back from 100000 to 99000 between reads 1 and 2"},
        {"back a little, counted as a huge energy", run_of({100000, 99000}, {0UL - 1000}, 0), verdict::fail,
         "went back"},
        // A sum of two zones drops by one zone's range: the plugin accounts it as energy.
        {"zone wrap inside a sum", run_of({900000, 850000, 900000}, {50000, 50000}, 100000), verdict::pass,
         ""},
        {"wrap to near zero", run_of({999000, 49000, 99000}, {50000, 50000}, 100000), verdict::pass, ""},
        // The edge of what counts as a wrap to near zero (below half the last value), whatever the
        // plugin makes of it; at half or above, only an energy the plugin accounts makes it a wrap.
        {"drop to just below half, refused", run_of({1000000, 499999}, {refused}, refused), verdict::pass,
         "moved"},
        {"drop to exactly half, refused", run_of({1000000, 500000}, {refused}, refused), verdict::fail,
         "went back from 1000000 to 500000 between reads 1 and 2"},
        {"frozen", run_of({5000, 5000, 5000}, {0, 0}, 0), verdict::warn, "did not change in 3 reads"},
        {"moves without energy", run_of({1, 2, 3}, {0, 0}, 0), verdict::warn, "gives 0 over the run"},
    };
    // These limits hold no update period, so the frozen row gets the plain wording. The next test
    // gives a period and expects the text that names it.
    expect_verdicts(cases, judge_counter);
}

// A flat counter proves little when its update period is longer than the run. The same run is
// judged under two periods to show that the period decides between no answer and a failure.
TEST(plugin_check_judge, frozen_counter_slower_than_the_run) {
    run_limits l = limits_mj();
    l.period_s = 5;
    // Three reads make a run of 2 s, shorter than the period of 5 s, so the counter may simply not
    // have been due for a step.
    run_seen run = run_of({7, 7, 7}, {0, 0}, 0);
    check_result counter = judge_counter(run, l);
    EXPECT_EQ(counter.v, verdict::warn);
    EXPECT_THAT(counter.detail, HasSubstr("its update period, 5.00 s, is not shorter"));
    // No power can be told, rather than a power of 0 W.
    EXPECT_EQ(judge_power(run, l).result.v, verdict::skip);
    // With 0.5 s the run covers four update periods, so an energy of 0 is now a power of 0 W,
    // below the default minimum of 1 W.
    l.period_s = 0.5;
    EXPECT_EQ(judge_power(run, l).result.v, verdict::fail);
}

TEST(plugin_check_judge, accumulated) {
    // The two intervals are good and only the first-to-last call is refused, so the failure must
    // be found on the total.
    run_seen refused_total = run_of({1, 2, 3}, {1000, 1000}, refused);
    // Built with neither intervals nor a real total; clearing the flag is what tells the judge
    // that the function is missing, rather than that it gave 0.
    run_seen not_exported = run_of({1, 2, 3}, {}, 0);
    not_exported.accumulated_exported = false;
    // For the tolerance rows, three intervals of 50051 add up to 150153, which is 153 over the
    // total and passes; one more unit makes 154 and fails. The same allowance holds against the
    // rise of the words: for 50000 it is 50 + 1, so 50052 fails. The wrap from 900000 to 50000 at
    // 100000 units gives a range of 900000 + 100000 - 50000 = 950000. In the spread rows the other
    // intervals reach 120 W with a median of 100 W, so the limit is 120 + 25 = 145 W: 139 passes
    // and 166 fails.
    const verdict_case cases[] = {
        {"consistent", run_of({0, 50000, 100000}, {50000, 50000}, 100000), verdict::pass,
         "the 2 intervals add up to the first-to-last total of 100000 units"},
        {"rounding of a unit an interval", run_of({0, 50000, 100000, 150000}, {50001, 50001, 50001}, 150000), verdict::pass,
         ""},
        // The tolerance of a sum: a unit an interval and a thousandth of the total (150 + 3 here).
        {"off by the whole tolerance", run_of({0, 50000, 100000, 150000}, {50051, 50051, 50051}, 150000), verdict::pass,
         "add up to the first-to-last total of 150000 units"},
        {"one unit past the tolerance", run_of({0, 1, 2, 3}, {50051, 50051, 50052}, 150000), verdict::fail,
         "the 3 intervals add up to 150154 units, but from the first to the last sample it gives 150000"},
        {"running total", run_of({0, 1, 2}, {50000, 100000}, 150000, 150000), verdict::fail,
         "gives 150000 for two equal samples, not 0"},
        {"wrap lost", run_of({0, 1, 2}, {50000, 20000}, 20000), verdict::fail,
         "the 2 intervals add up to 70000 units, but from the first to the last sample it gives 20000"},
        {"wrap taken for a huge energy", run_of({9, 1, 2}, {0UL - 8, 1}, 0), verdict::fail,
         "between reads 1 and 2"},
        // A counter with a range of 950000 units at 100 W, its wrap between reads 3 and 4.
        {"wrap handled", run_of({700000, 800000, 900000, 50000, 150000}, {100000, 100000, 100000, 100000}, 400000),
         verdict::pass, "the 4 intervals add up"},
        {"wrap with a modulus too large", run_of({700000, 800000, 900000, 50000, 150000},
                                                {100000, 100000, 40000, 100000}, 340000),
         verdict::fail,
         "between reads 3 and 4 the counter wrapped (from 900000 to 50000) and it gives 40000 units over 1.00 s, "
         "40.0 W, where the intervals without a wrap give 100.0 to 100.0 W: about 60 J lost at the wrap. Likely "
         "cause: a wrap modulus that is not the counter's range; the counter seems to wrap at about 950000 units"},
        // Back above the figure before the drop at the next read: no wrap, no modulus hint.
        {"a reading that went back", run_of({700000, 800000, 750000, 1000000, 1100000},
                                            {100000, 20000, 100000, 100000}, 400000),
         verdict::fail,
         "between reads 2 and 3 the counter went back (from 800000 to 750000), and is above 800000 again at read 4: "
         "no wrap. It gives 20000 units over 1.00 s, 20.0 W, where the intervals without a drop give 100.0 to "
         "100.0 W: a reading that went back?"},
        {"wrap with a modulus too small", run_of({700000, 800000, 900000, 50000, 150000},
                                                {100000, 100000, 300000, 100000}, 600000),
         verdict::fail, "300.0 W, where the intervals without a wrap give 100.0 to 100.0 W: about 200 J gained"},
        // Within the others' spread, and a quarter of their median beyond it.
        {"wrap inside the spread", run_of({700000, 780000, 900000, 50000, 150000}, {80000, 120000, 139000, 100000},
                                         439000),
         verdict::pass, ""},
        {"wrap just outside the spread", run_of({700000, 780000, 900000, 50000, 150000},
                                                {80000, 120000, 166000, 100000}, 466000),
         verdict::fail, "about 66 J gained"},
        // Sums that add up, each twice the rise of the counter behind it.
        {"counted twice", run_of({0, 50000, 100000}, {100000, 100000}, 200000), verdict::fail,
         "between reads 1 and 2 it gives 100000 units, but the first 8 bytes of the samples, the counter in its "
         "units, rose by 50000 (2.00 times as much: energy counted twice?)"},
        {"a unit an interval past the rounding", run_of({0, 50000, 100000}, {50000, 50052}, 100052),
         verdict::fail, "between reads 2 and 3 it gives 50052 units"},
        {"wrap handled, its range named",
         run_of({700000, 800000, 900000, 50000, 150000}, {100000, 100000, 100000, 100000}, 400000), verdict::pass,
         "; the counter wrapped at a range of 950000 units"},
        {"refused interval", run_of({1, 2, 3}, {1000, refused}, 2000), verdict::fail,
         "failed between reads 2 and 3"},
        {"refused total", refused_total, verdict::fail, "failed from the first to the last sample"},
        {"not exported", not_exported, verdict::fail, "not exported"},
    };
    // Some rows have words that rise by 1 while the energies are 50000 or more. Their expected
    // texts name the sum or the equal samples, so the order in which the judge reports its
    // findings matters to them.
    expect_verdicts(cases, judge_accumulated);
}

// A range of 1000 J passed at 400 W: the counter wraps twice in the run. No plugin can tell the
// energy from the first to the last sample, but each two intervals still add up.
TEST(plugin_check_judge, counters_that_wrap_more_than_once_in_a_run) {
    // Five intervals of 400000 make 2000000, exactly two ranges, so the last word equals the first
    // and the right first-to-last energy, as far as two samples can tell, is 0. A judge that
    // compared the total with the sum would fail a correct plugin here.
    const std::vector<ulong> words = {100000, 500000, 900000, 300000, 700000, 100000};
    // Adds the energies the plugin gives across two intervals at a time. Six samples hold four
    // such spans, the first from read 1 to read 3. The run is taken by value, so the caller's run
    // is not changed.
    auto with_spans = [](run_seen run, const std::vector<ulong> &spans) {
        for (ulong e : spans) {
            energy_seen x;
            x.ran = true;
            x.energy = e;
            run.spans.push_back(x);
        }
        return run;
    };
    // Each span covers one wrap at most, so the plugin can still give it correctly: 800000 is
    // twice 400000. This is the check that remains when the total is of no use.
    run_seen handled = with_spans(run_of(words, {400000, 400000, 400000, 400000, 400000}, 0),
                                  {800000, 800000, 800000, 800000});
    check_result acc = judge_accumulated(handled, limits_mj());
    EXPECT_EQ(acc.v, verdict::pass) << acc.detail;
    EXPECT_THAT(acc.detail, HasSubstr("the counter wrapped 2 times"));
    // The words end where they began and fall twice on the way. Each fall ends below half of the
    // word before it, 300000 after 900000 and 100000 after 700000, and carries energy, so both are
    // wraps.
    check_result counter = judge_counter(handled, limits_mj());
    EXPECT_EQ(counter.v, verdict::pass) << counter.detail;
    power_seen power = judge_power(handled, limits_mj());
    EXPECT_EQ(power.result.v, verdict::pass) << power.result.detail;
    // 2000000 mJ over 5 s is 400 W, while the total of 0 would have given 0 W.
    EXPECT_EQ(power.avg_w.value_or(0), 400); // from the intervals added up

    // A wrap taken as the second reading alone: the range before it is lost.
    run_seen forgotten = with_spans(run_of(words, {400000, 400000, 300000, 400000, 100000}, 100000),
                                    {800000, 300000, 700000, 100000});
    // The interval into 300000 gives 300000, and so does the span from 500000 to 300000, since
    // each takes the later word alone. The intervals in that span add up to 400000 + 300000 =
    // 700000, so the two disagree. The span after it does match, 300000 + 400000 = 700000, which
    // is why one agreeing span is no proof.
    acc = judge_accumulated(forgotten, limits_mj());
    EXPECT_EQ(acc.v, verdict::fail);
    EXPECT_THAT(acc.detail,
                HasSubstr("between reads 2 and 4 it gives 300000, but its 2 intervals add up to 700000"));
}

// Words, interval and total carry the same figure in each run, so the checks on sums and on the
// counter's rise hold and the upper bound alone decides.
TEST(plugin_check_judge, accumulated_bound_is_max_watts_over_the_interval) {
    run_limits l = limits_mj();
    l.max_watts = 100;
    // 100 W for 1 s is 100000 mJ: the bound itself passes, a unit more does not.
    EXPECT_EQ(judge_accumulated(run_of({0, 100000}, {100000}, 100000), l).v, verdict::pass);
    // One unit over the bound, with words and total raised to match, so that the failure can come
    // from the bound alone.
    EXPECT_EQ(judge_accumulated(run_of({0, 100001}, {100001}, 100001), l).v, verdict::fail);
    // A counter that updates in steps may show one more step in an interval.
    l.period_s = 1;
    // A step of a 1 s counter at 100 W is 100000 mJ, so the allowance becomes 100000 for the
    // interval and 100000 for the extra step. This run sits exactly on that edge.
    EXPECT_EQ(judge_accumulated(run_of({0, 200000}, {200000}, 200000), l).v, verdict::pass);
}

// A counter stepping 100 J once a second, read each second, its range 1000 J: the interval of
// the wrap may hold one step more than the others, no more.
TEST(plugin_check_judge, a_wrap_may_hold_one_step_more_than_its_neighbours) {
    // A table of its own, because each row needs its own update period and a run computed from the
    // energy at the wrap.
    struct case_t {
        const char *what;
        // Without a value the judge cannot tell how large a step may be, so it grants no extra
        // step: the 200000 that passes with a period of 1 s fails without one.
        std::optional<double> period_s;
        ulong at_wrap; // mJ between reads 3 and 4
        verdict want;
        const char *detail;
    };
    // The neighbours give 100 W, and one step is 100 J. 200000 mJ is therefore one step over and
    // 300000 two; the text counts the gain from the neighbours' level, 300 - 100 = 200 J.
    const case_t cases[] = {
        {"one step more", 1, 200000, verdict::pass, "the 4 intervals add up"},
        {"two steps more", 1, 300000, verdict::fail, "about 200 J gained"},
        {"one step more, the period not known", std::nullopt, 200000, verdict::fail, "about 100 J gained"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        run_limits l = limits_mj();
        l.period_s = c.period_s;
        // The word after the wrap must fit the energy claimed for it, or the row would fail for
        // another reason: 900000 + 200000 leaves 100000 after a range of 1000000.
        ulong after = (900000 + c.at_wrap) % 1000000;
        // The total is the three ordinary intervals plus the one at the wrap, so the sum holds in
        // each row and the power at the wrap is what is judged.
        run_seen run = run_of({700000, 800000, 900000, after, after + 100000},
                              {100000, 100000, c.at_wrap, 100000}, 300000 + c.at_wrap);
        check_result r = judge_accumulated(run, l);
        EXPECT_EQ(r.v, c.want) << r.detail;
        EXPECT_THAT(r.detail, HasSubstr(c.detail));
    }
}

// Reads a second apart of a 1 ms counter at 100 W: a silence of several periods between two
// rises is a stall; a slow counter's own silence, or a counter that stops for good, is not.
TEST(plugin_check_judge, stall) {
    // The rows vary the length of the silence, the update period, and whether the counter moves
    // again, since a warning needs all three to fit.
    struct case_t {
        const char *what;
        std::vector<ulong> words;
        double period_s;
        const char *warning; // nullptr: none
    };
    // In the stalled row reads 2, 3 and 4 hold 100000, a silence of 2 s, and the next read is
    // 300000 mJ higher, or 300 W over that second. The same words with a period of 1 s are silent
    // for two periods only and give no warning. A single repeated read, 1 s here, is not enough
    // either.
    const case_t cases[] = {
        {"steady", {0, 100000, 200000, 300000, 400000, 500000}, 0.001, nullptr},
        {"stalled 2 s, then a jump", {0, 100000, 100000, 100000, 400000, 500000}, 0.001,
         "the counter stalled: no step from read 2 to read 4, 2.00 s (its update period is 1.0 ms), then a jump of "
         "300.00 J, 300.00 W over 1.00 s, while energy_source_info says its latest reading is 0 ms old"},
        {"one read the same", {0, 100000, 100000, 300000, 400000}, 0.001, nullptr},
        {"a 1 s counter's silence", {0, 100000, 100000, 100000, 400000, 500000}, 1, nullptr},
        {"stopped for good", {0, 100000, 100000, 100000, 100000}, 0.001, nullptr},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        run_limits l = limits_mj();
        l.period_s = c.period_s;
        // The run carries no interval energies because the words and times are enough. The last
        // argument is the age in ms quoted at the end of the warning, here 0.
        expect_warning(judge_stall(run_of(c.words, {}, 0), l, 0), c.warning);
    }
}

// Samples one second apart with these first words, each with the age energy_source_info gave
// (-1: unknown, -2: not asked).
run_seen aged_run(const std::vector<ulong> &words, const std::vector<std::int64_t> &ages_ms) {
    // The list of ages may be shorter than the words, or empty, and the remaining samples then
    // have no age. It must not be longer, since its index is used on the samples unchecked. The -1
    // is stored as it stands; only -2 leaves the field unset.
    run_seen run = run_of(words, {}, 0);
    for (std::size_t i = 0; i < ages_ms.size(); ++i)
        if (ages_ms[i] != -2)
            run.samples[i].age_ms = ages_ms[i];
    return run;
}

TEST(plugin_check_judge, age_against_the_time_the_figure_stood_still) {
    // The judge compares two durations at a read: how long the word has been the same, and how old
    // the source says its reading is. The rows vary either one, and the period that sets how much
    // difference is allowed.
    struct case_t {
        const char *what;
        run_seen run;
        std::optional<double> period_s;
        const char *warning; // nullptr: none
    };
    // Index 3 is read 4, in the middle of the flat stretch. What the figure did during it is
    // unknown, so the stretch that can be proved starts anew at read 5.
    run_seen failed_read = aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0});
    failed_read.samples[3].state = ST_ERROR;
    // In the lagging row the word stands still from read 2, so reads 3, 4 and 5 are 1, 2 and 3 s
    // into the stretch while the age stays at 500 ms. They fall short by 0.5, 1.5 and 2.5 s, and
    // read 5 is named. For the edge, 3 s of standstill is not more than three periods of 1 s, but
    // it is more than three of 0.99 s, which make 2.97 s.
    const case_t cases[] = {
        {"moving", aged_run({1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}), 0.001, nullptr},
        {"still for 3 s at 0 ms", aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}), 0.001,
         "energy_source_info says at read 6 that its latest reading is 0 ms old, but the figure had not moved "
         "since read 3, 3.00 s before (its update period is 1.0 ms)"},
        // The worst read is named: here the one whose age falls 2.5 s short.
        {"an age that lags", aged_run({1, 2, 2, 2, 2}, {0, 0, 500, 500, 500}), 0.001,
         "energy_source_info says at read 5 that its latest reading is 500 ms old, but the figure had not moved "
         "since read 2, 3.00 s before (its update period is 1.0 ms)"},
        {"an age that keeps up", aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 1000, 2000, 3000}), 0.001, nullptr},
        {"within three update periods", aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}), 1, nullptr},
        {"just past three update periods", aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}), 0.99,
         "energy_source_info says at read 6 that its latest reading is 0 ms old, but the figure had not moved since read 3, 3.00 s before (its update period is 990.0 ms)"},
        {"age unknown", aged_run({1, 2, 3, 3, 3, 3}, {-1, -1, -1, -1, -1, -1}), 0.001, nullptr},
        {"age not asked", aged_run({1, 2, 3, 3, 3, 3}, {}), 0.001, nullptr},
        {"period unknown", aged_run({1, 2, 3, 3, 3, 3}, {0, 0, 0, 0, 0, 0}), std::nullopt, nullptr},
        // A failed read ends what is known of the stretch: 1 s from read 5 to 6.
        {"a failed read in between", failed_read, 0.001,
         "energy_source_info says at read 6 that its latest reading is 0 ms old, but the figure had not moved "
         "since read 5, 1.00 s before (its update period is 1.0 ms)"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        run_limits l = limits_mj();
        l.period_s = c.period_s;
        expect_warning(judge_age(c.run, l), c.warning);
    }
}

// An average over a long window can move only slowly, so two neighbouring intervals far apart in
// power contradict the window the source states.
TEST(plugin_check_judge, window_against_the_interval_powers) {
    // Interval powers in W over 1 s intervals, a counter stepping every ms.
    auto powers = [](const std::vector<double> &w) {
        // The words are built from the energies, starting at an arbitrary 1000, so counter,
        // intervals and total agree and no row trips over a mismatch. The cast drops fractions of
        // a mJ, which whole watts do not have.
        std::vector<ulong> words{1000};
        std::vector<ulong> energies;
        for (double x : w) {
            energies.push_back(static_cast<ulong>(x * 1000));
            words.push_back(words.back() + energies.back());
        }
        return run_of(words, energies, words.back() - words.front());
    };
    run_seen refused_between = powers({100, 300, 100});
    // The initialiser follows the member order: ran, state, message, energy. With the middle
    // interval refused, the two that remain are not neighbours, so there is no pair to compare.
    refused_between.intervals[1] = energy_seen{true, ST_ERROR, "refused", 0};
    struct case_t {
        const char *what;
        run_seen run;
        // Zero means that the source states no window, and then there is nothing to hold the
        // powers against.
        std::uint64_t window_us;
        double max_w;
        const char *warning; // nullptr: none
    };
    // For 400 W and 10 s the move is 400 * 1.001 / 10 = 40.04 W. A step of 0.3 J and a unit of
    // 0.001 J in each of the two intervals add about 0.6 W, which makes the 40.6 W of the text. In
    // the row above the stated most, 500 W gives 50.05 W and two steps of 0.5 J, hence 51.1 W. The
    // row that is kept moves by 30 W at a time.
    const case_t cases[] = {
        // At most 400 W / 10 s a second: 40.04 W over a second and a ms, and a unit and a step of
        // 0.3 J in each interval.
        {"a 10 s window outrun", powers({100, 100, 300, 300}), 10000000, 400,
         "energy_source_info says a reading averages over 10.00 s, but the power went from 100.0 W between reads 2 "
         "and 3 to 300.0 W between reads 3 and 4: an average over 10.00 s of a power of at most 400 W (its "
         "max_power_w) moves by at most 40.6 W from one interval to the next"},
        {"a 10 s window kept", powers({100, 130, 160, 190}), 10000000, 400, nullptr},
        // A 2 s window may move 200 W in a second.
        {"a 2 s window", powers({100, 300, 100}), 2000000, 400, nullptr},
        {"no window said", powers({100, 300, 100}), 0, 400, nullptr},
        // A run above the stated most is bound by what it drew.
        {"above the stated most", powers({100, 500}), 10000000, 400,
         "an average over 10.00 s of a power of at most 500 W (the most an interval drew) moves by at most 51.1 W"},
        {"a failed interval between", refused_between, 10000000, 400, nullptr},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        run_limits l = limits_mj();
        l.period_s = 0.001;
        // The last argument is the name printed beside the bound, so the reader learns where the
        // 400 W came from. When an interval drew more than that, the text names the interval's
        // power as the source instead.
        std::optional<check_result> r = judge_window(c.run, l, c.window_us, c.max_w, "its max_power_w");
        if (c.warning == nullptr) {
            EXPECT_FALSE(r) << r->detail;
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->v, verdict::warn);
            EXPECT_THAT(r->detail, HasSubstr(c.warning));
        }
    }
    // Over a wrap the interval is not the power's.
    run_seen wrapped = powers({100, 300});
    // The words were 1000, 101000 and 401000; lowering the last makes the counter fall between
    // reads 2 and 3. The energies still say 100 and 300 W, a move that warns with a 10 s window
    // when there is no fall.
    wrapped.samples[2].word0 = 5;
    run_limits l = limits_mj();
    EXPECT_FALSE(judge_window(wrapped, l, 10000000, 400, "its max_power_w"));
}

// The average comes from the total over the length of the run, is rounded to hundredths and is
// then held against the plausible bounds.
TEST(plugin_check_judge, power) {
    struct case_t {
        const char *what;
        ulong total_mj; // over 2 s
        verdict want;
        double avg_w;
        const char *detail;
    };
    // 3334 mJ over 2 s is 1.667 W, reported as 1.67. The rows that fail still expect an average,
    // so a caller can show the figure that was refused.
    const case_t cases[] = {
        {"in bounds", 100000, verdict::pass, 50, "50.00 W over 2.00 s (plausible: 1 to 50000 W)"},
        {"below", 1000, verdict::fail, 0.5,
         "0.50 W over 2.00 s, below the plausible minimum of 1 W (--min-watts)"},
        {"above", 200000000, verdict::fail, 100000, "above the plausible maximum of 50000 W"},
        {"rounded to hundredths", 3334, verdict::pass, 1.67, "1.67 W"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // The interval energies are 0 on purpose: if the judge took the average from them, each
        // row would come out as 0 W. Adding up the intervals is for runs in which the counter
        // wrapped more than once.
        run_seen run = run_of({0, 1, 2}, {0, 0}, c.total_mj);
        power_seen p = judge_power(run, limits_mj());
        EXPECT_EQ(p.result.v, c.want) << p.result.detail;
        EXPECT_THAT(p.result.detail, HasSubstr(c.detail));
        // Fatal, because the next line dereferences the average.
        ASSERT_TRUE(p.avg_w);
        EXPECT_DOUBLE_EQ(*p.avg_w, c.avg_w);
    }
    // Without units per joule an energy cannot be turned into watts, so the result is a skip and
    // not a failure.
    run_limits no_unit;
    EXPECT_EQ(judge_power(run_of({0, 1}, {1000}, 1000), no_unit).result.v, verdict::skip);
    // A refused total leaves no power to judge. The refusal itself is reported by
    // judge_accumulated, so failing here as well would count one fault twice.
    EXPECT_EQ(judge_power(run_of({0, 1}, {refused}, refused), limits_mj()).result.v, verdict::skip);
}

// 50 W measured against what the administrator says the node draws.
TEST(plugin_check_judge, power_against_the_expected_watts) {
    // Both figures come from the administrator: the watts expected and how far off, in percent of
    // them, the measurement may be.
    struct case_t {
        double watts, tolerance_pct;
        verdict want;
        const char *detail;
    };
    // The band is taken around the expected power, not around the measured one, and its edges
    // belong to it. 40 W within 25 % reaches up to exactly 50 W and passes; within 24.9 % it ends
    // at 49.96 W and fails. 44.9 W within 10 % ends at 49.39 W, just short as well.
    const case_t cases[] = {
        {50, 10, verdict::pass, "the expected 50 W within 10 % (45 to 55 W, --expect-watts)"},
        {55, 10, verdict::pass, "the expected 55 W within 10 %"}, // from 49.5 W
        {40, 25, verdict::pass, "(30 to 50 W, --expect-watts)"},  // the edge itself
        {40, 24.9, verdict::fail, "50.00 W over 2.00 s, outside the expected 40 W within 24.9 %"},
        {44.9, 10, verdict::fail, "outside the expected 44.9 W"},
        {60, 10, verdict::fail, "outside the expected 60 W within 10 % (54 to 66 W, --expect-watts)"},
        {60, 20, verdict::pass, "within 20 %"},
        {200, 10, verdict::fail, "outside the expected 200 W"}, // the 162 W of a lost wrap, say
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.watts);
        run_limits l = limits_mj();
        l.expect_watts = c.watts;
        l.expect_tolerance_pct = c.tolerance_pct;
        // The total of 100000 mJ over 2 s gives the same 50 W in each row, so the limits are the
        // one thing that changes.
        power_seen p = judge_power(run_of({0, 1, 2}, {0, 0}, 100000), l);
        EXPECT_EQ(p.result.v, c.want) << p.result.detail;
        EXPECT_THAT(p.result.detail, HasSubstr(c.detail));
    }
}

// Builds a description that states nothing beyond its three arguments. The empty braces zero the
// other fields, and the expected texts leave out a zero period, window, resolution, bound or
// accuracy.
energy_source_info_t described(std::uint32_t scope, std::uint32_t components, std::uint32_t method) {
    energy_source_info_t info{};
    info.size = sizeof info;
    info.scope = scope;
    info.components = components;
    info.method = method;
    // Unknown has to be set by hand, since the zeroed field would claim a reading that is 0 ms
    // old.
    info.age_ms = -1;
    return info;
}

// The structures are built before the table and several are copies of earlier ones, so a field has
// to be set before the copy that should inherit it: bounded, for example, takes its resolution
// from rapl.
TEST(plugin_check_judge, source) {
    energy_source_info_t bmc = described(ENERGY_SCOPE_NODE_AC, 0, ENERGY_METHOD_INTEGRATED);
    bmc.source_period_us = 1000000;
    bmc.window_us = 1000000;
    bmc.age_ms = 250;
    std::snprintf(bmc.origin, sizeof bmc.origin, "bmc 127.0.0.1:623");
    energy_source_info_t rapl = described(ENERGY_SCOPE_PARTIAL, ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM,
                                          ENERGY_METHOD_COUNTER);
    rapl.resolution_uj = 61;
    energy_source_info_t idle = described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_COUNTER);
    idle.flags = ENERGY_SOURCE_INACTIVE;
    energy_source_info_t no_nul = described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_COUNTER);
    // Fills the array to its last byte, so a judge that read it as a C string would run past the
    // end of the field.
    std::memset(no_nul.origin, 'x', sizeof no_nul.origin);
    energy_source_info_t negative_age = described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_COUNTER);
    // -1 is the one negative value with a meaning, so another negative number is needed to reach
    // the warning.
    negative_age.age_ms = -5;
    energy_source_info_t flags = described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_COUNTER);
    // A bit outside the flags the header defines, to check that unknown bits are reported and not
    // silently dropped.
    flags.flags = 0x10;
    energy_source_info_t bounded = rapl;
    bounded.max_power_w = 250;
    std::snprintf(bounded.origin, sizeof bounded.origin, "/sys/class/powercap/intel-rapl:0");
    energy_source_info_t unbounded = described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_COUNTER);
    // Infinity passes a plain "greater than zero" test and NaN compares false with everything, so
    // a bound needs a check for a finite number as well as one for its sign.
    unbounded.max_power_w = INFINITY;
    energy_source_info_t nan_bound = unbounded;
    nan_bound.max_power_w = NAN;
    energy_source_info_t negative_bound = unbounded;
    negative_bound.max_power_w = -1;
    energy_source_info_t rated = rapl;
    rated.accuracy_pct = 2;
    rated.accuracy_w = 5;
    energy_source_info_t nan_accuracy = rapl;
    // A single bad half spoils the pair: the other accuracy field is still a valid 2 % or 5 W, or
    // 0 % where rapl was copied, yet the judge warns.
    nan_accuracy.accuracy_pct = NAN;
    energy_source_info_t negative_accuracy = rapl;
    negative_accuracy.accuracy_w = -5;
    struct case_t {
        const char *what;
        energy_source_info_t info;
        verdict want;
        const char *detail;
    };
    // Only the origin without a NUL fails; the other contradictions warn, with the complaint
    // placed ahead of the usual description. Stating nothing passes, and so do modelled and
    // synthetic figures, whose text says outright that they are not measured.
    const case_t cases[] = {
        {"a BMC", bmc, verdict::pass,
         "node_ac, measured by integrated; the source updates every 1.00 s; a reading averages over 1.00 s; "
         "the latest reading is 250 ms old; from bmc 127.0.0.1:623"},
        {"package and DRAM", rapl, verdict::pass,
         "partial (cpu_package+dram), measured by counter; 61 uJ a step"},
        {"at most 250 W", bounded, verdict::pass,
         "partial (cpu_package+dram), measured by counter; 61 uJ a step; at most 250 W; from "
         "/sys/class/powercap/intel-rapl:0"},
        {"an infinite bound", unbounded, verdict::warn,
         "max power inf W is not a power; node_dc, measured by counter"},
        {"a bound that is no number", nan_bound, verdict::warn, "max power nan W is not a power"},
        {"a negative bound", negative_bound, verdict::warn, "max power -1 W is not a power"},
        {"a stated accuracy", rated, verdict::pass,
         "partial (cpu_package+dram), measured by counter; 61 uJ a step; accurate to 2 % + 5 W"},
        {"an accuracy that is no number", nan_accuracy, verdict::warn,
         "accuracy nan % + 0 W is not an error bar"},
        {"a negative accuracy", negative_accuracy, verdict::warn, "accuracy 0 % + -5 W is not an error bar"},
        {"a model", described(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE, ENERGY_METHOD_MODEL),
         verdict::pass, "component (cpu_package), modelled, not measured"},
        {"made up", described(ENERGY_SCOPE_NODE_DC, 0, ENERGY_METHOD_SYNTHETIC), verdict::pass,
         "node_dc, synthetic, not measured"},
        {"nothing said", described(0, 0, 0), verdict::pass, "scope not given, method not given"},
        {"not measuring now", idle, verdict::warn, "the source says it is not measuring now: node_dc"},
        {"unknown scope", described(9, 0, ENERGY_METHOD_COUNTER), verdict::warn,
         "scope 9 is none of ENERGY_SCOPE_*"},
        {"unknown method", described(ENERGY_SCOPE_NODE_DC, 0, 7), verdict::warn,
         "method 7 is none of ENERGY_METHOD_*"},
        {"unknown component", described(ENERGY_SCOPE_PARTIAL, 0x30, ENERGY_METHOD_COUNTER), verdict::warn,
         "components 0x30 hold bits outside ENERGY_COMPONENT_*"},
        {"one component scope, no component", described(ENERGY_SCOPE_COMPONENT, 0, ENERGY_METHOD_COUNTER),
         verdict::warn, "a component scope needs exactly one component bit"},
        {"one component scope, two components",
         described(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_GPU | ENERGY_COMPONENT_DRAM,
                   ENERGY_METHOD_COUNTER),
         verdict::warn, "a component scope needs exactly one component bit"},
        {"unknown flag", flags, verdict::warn, "flags 0x10 hold bits outside ENERGY_SOURCE_*"},
        {"negative age", negative_age, verdict::warn, "age -5 ms is negative"},
        {"origin without NUL", no_nul, verdict::fail, "an origin with no NUL within its 128 bytes"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        source_seen seen = judge_source(c.info);
        EXPECT_EQ(seen.result.v, c.want) << seen.result.detail;
        EXPECT_THAT(seen.result.detail, HasSubstr(c.detail));
    }
    // The origin is handed back on its own as well as inside the text, so a caller need not take
    // the sentence apart.
    EXPECT_EQ(judge_source(bmc).origin.value_or(""), "bmc 127.0.0.1:623");
    // A source that leaves the field empty yields no origin at all rather than an empty string.
    EXPECT_FALSE(judge_source(rapl).origin);
}

TEST(plugin_check_judge, measurement_texts) {
    EXPECT_EQ(components_text(ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_GPU).value_or(""), "cpu_package+gpu");
    // The four defined bits together, named in the order of their bits and not in the order the
    // caller combined them.
    EXPECT_EQ(components_text(0xf).value_or(""), "cpu_package+dram+gpu+other");
    EXPECT_FALSE(components_text(0));
    // One known bit and one unknown: the result is nothing at all, since naming just the known
    // part would hide that the set is wrong.
    EXPECT_FALSE(components_text(0x11));
    EXPECT_EQ(scope_text(ENERGY_SCOPE_NODE_DC).value_or(""), "node_dc");
    EXPECT_FALSE(scope_text(ENERGY_SCOPE_UNKNOWN));
    EXPECT_EQ(method_text(ENERGY_METHOD_MODEL).value_or(""), "model");
    EXPECT_EQ(max_power_text(250).value_or(""), "at most 250 W");
    EXPECT_EQ(max_power_text(0.5).value_or(""), "at most 0.5 W");
    // Zero stands for a bound that was not given; the others are not powers. The text function
    // gives nothing for all four, and telling the absent bound from the bad ones is left to
    // judge_source.
    for (double no_power : {0.0, -3.0, double(INFINITY), double(NAN)})
        EXPECT_FALSE(max_power_text(no_power)) << no_power;
    // A text exists just for the two methods that measure nothing. Counter and integrated both
    // rest on a measurement and must not be labelled so.
    EXPECT_EQ(unmeasured_text(ENERGY_METHOD_MODEL).value_or(""), "modelled");
    EXPECT_EQ(unmeasured_text(ENERGY_METHOD_SYNTHETIC).value_or(""), "synthetic");
    EXPECT_FALSE(unmeasured_text(ENERGY_METHOD_INTEGRATED));
    EXPECT_FALSE(unmeasured_text(ENERGY_METHOD_COUNTER));
}

// Steps seen at these times (s) in `reads` back-to-back reads over `span_s`.
steps_seen steps_at(std::vector<double> t, std::size_t reads, double span_s) {
    // Leaves unit_changes and marks at their defaults, so the result looks like a plain stepping
    // counter. integrated_steps fills both in to get a smoothly growing figure.
    steps_seen s;
    s.ran = true;
    s.reads = reads;
    // Must come before the next line, which moves the vector away; read afterwards, the size would
    // no longer be reliable.
    s.changes = t.size();
    s.change_t_s = std::move(t);
    s.span_s = span_s;
    return s;
}

// Setting own marks the period as something the plugin itself states, which makes a mismatch with
// the measured steps worth a warning.
period_claim claims(double us) {
    period_claim c;
    c.period_us = us;
    c.own = true;
    c.text = format("the plugin's energy_frequency claims %.0f us", us);
    return c;
}

// What the API's estimate says: ten times the interval it measured.
period_claim estimated(double us) {
    // own is left unset: an estimate is not the plugin's word. In the table an estimate of 100 us
    // against steps of 1000 us is ten times off and still passes, while a plugin's own claim of
    // 499 us warns.
    period_claim c;
    c.period_us = us;
    c.text = format("the API's estimate gives %.0f us", us * 10);
    return c;
}

// The last three members have defaults, so rows that judge a plain counter at a 0.5 s interval can
// stop at the detail text.
struct period_case {
    const char *what;
    steps_seen steps;
    period_claim claim;
    verdict want;
    steps_kind kind;
    double measured_us; // 0: none
    const char *detail;
    double interval_s = 0.5;
    std::uint32_t method = ENERGY_METHOD_UNKNOWN;
    // The tolerance on the measured period. Zero asks for an exact match, which works for step
    // times given by hand but not for steps of power that have to be located.
    double measured_within_us = 0;
};

template <size_t N> void expect_periods(const period_case (&cases)[N]) {
    for (const period_case &c : cases) {
        SCOPED_TRACE(c.what);
        period_figures r = judge_update_period(c.steps, c.claim, c.interval_s, c.method);
        EXPECT_EQ(r.result.v, c.want) << r.result.detail;
        EXPECT_EQ(r.kind, c.kind);
        // A missing period is read as 0, which is how a row says that none should be found.
        EXPECT_NEAR(r.measured_us.value_or(0), c.measured_us, c.measured_within_us);
        EXPECT_THAT(r.result.detail, HasSubstr(c.detail));
    }
}

TEST(plugin_check_judge, update_period) {
    // A 1 ms counter read every 100 ns or so; a 1 s counter; a figure made at each read.
    steps_seen ms = steps_at({0.0005, 0.0015, 0.0025, 0.0035, 0.0045}, 50000, 0.005);
    // Three steps give two gaps, so the period is a median of two. It is longer than the default
    // interval of 0.5 s, which leads to a warning even when the claim of 1 s is right.
    steps_seen second = steps_at({0.4, 1.4, 2.4}, 30000000, 3);
    steps_seen each_read = steps_at({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, 12);
    // 4 steps in 5 reads, 20 us apart. The time a read takes comes from the gaps between reads,
    // 100 us / 4 = 25 us, so the figure changes about as fast as it can be looked at.
    steps_seen few_reads = steps_at({0.00002, 0.00004, 0.00006, 0.00008}, 5, 0.0001);
    // Steps in 3 of 8 reads, 40 us apart, while a read takes 160 / 7, about 23 us. The gap is
    // under two reads, so no period of the counter can be told from the pace of the reads.
    steps_seen nearly_each_read = steps_at({0.00004, 0.00008, 0.00012}, 8, 0.00016);
    steps_seen none = steps_at({}, 1000000, 3);
    // A single step has no second one to measure a gap to, so it is judged like no step, with its
    // own wording.
    steps_seen one = steps_at({1.7}, 1000000, 3);
    steps_seen half_second = steps_at({0.4, 0.900001, 1.400002, 1.900003}, 30000000, 2);
    steps_seen failed = steps_at({}, 3, 0.001);
    // Three reads worked and the fourth failed, so the reason can be passed on but no step is
    // known. That is a warning about the timing, not a claim that the counter stands still.
    failed.reading = failure{"failed on read 4: returned -1 ()"};
    // Twice off is allowed and more is not: against 1000 us a claim of 2000 passes while 2001 and
    // 499 warn. Without a step in 3 s the true period may lie just above the span, so a claim is
    // called wrong only below half of it: 1499000 us is, 1500000 us is not.
    const period_case cases[] = {
        {"1 ms, claimed", ms, claims(1000), verdict::pass, steps_kind::measured, 1000,
         "the counter steps every 1.0 ms (the median of 4 steps timed over 5.0 ms); the plugin's energy_frequency "
         "claims 1000 us"},
        {"1 ms, nothing claimed", ms, {}, verdict::pass, steps_kind::measured, 1000, "steps every 1.0 ms"},
        {"claim exactly twice", ms, claims(2000), verdict::pass, steps_kind::measured, 1000, ""},
        {"claim more than twice", ms, claims(2001), verdict::warn, steps_kind::measured, 1000,
         "the plugin's energy_frequency claims 2001 us, more than twice off the step period measured; the counter "
         "steps every 1.0 ms"},
        {"claim under half", ms, claims(499), verdict::warn, steps_kind::measured, 1000, "claims 499 us"},
        {"the API's estimate off", ms, estimated(100), verdict::pass, steps_kind::measured, 1000,
         "steps every 1.0 ms (the median of 4 steps timed over 5.0 ms); the API's estimate gives 1000 us"},
        {"1 s claimed as 1 ms", second, claims(1000), verdict::warn, steps_kind::measured, 1000000,
         "claims 1000 us, more than twice off the step period measured; the counter steps every 1.00 s (the median "
         "of 2 steps timed over 3.00 s)"},
        {"1 s, slower than a 0.5 s interval", second, claims(1000000), verdict::warn, steps_kind::measured, 1000000,
         "the counter steps less often than the sampling interval of 500.0 ms; the counter steps every 1.00 s"},
        // Timed a microsecond over the interval: within a clock tick, no warning.
        {"0.5 s at the 0.5 s interval", half_second, claims(500000), verdict::pass, steps_kind::measured, 500001,
         "the counter steps every 500.0 ms"},
        {"every read", each_read, claims(1000), verdict::pass, steps_kind::every_read, 0,
         "changes at every read (11 of 12 reads over 12.00 s): the figure is made at each read"},
        {"every read of a few", few_reads, {}, verdict::pass, steps_kind::every_read, 0,
         "changes about every read (every 20 us, a read taking 25 us; 4 of 5 reads over 100 us)"},
        {"about every read", nearly_each_read, {}, verdict::pass, steps_kind::every_read, 0,
         "changes about every read (every 40 us, a read taking 23 us"},
        {"no step, 1 ms claimed", none, claims(1000), verdict::warn, steps_kind::no_step, 0,
         "the plugin's energy_frequency claims 1000 us, more than twice as often as the counter steps; the counter "
         "made no step within 3.00 s of back-to-back reads"},
        {"no step, nothing claimed", none, {}, verdict::warn, steps_kind::no_step, 0,
         "steps less often than the sampling interval of 500.0 ms; the counter made no step within 3.00 s"},
        {"one step, a slow claim", one, claims(2000000), verdict::warn, steps_kind::no_step, 0, "made one step"},
        // No step in 3 s: a claim of 1.5 s or more may be right, only the interval is too short.
        {"no step, a claim of half the span", none, claims(1500000), verdict::warn, steps_kind::no_step, 0,
         "the counter steps less often than the sampling interval of 500.0 ms; the counter made no step "
         "within 3.00 s"},
        {"no step, a claim between half the span and the span", none, claims(2500000), verdict::warn,
         steps_kind::no_step, 0,
         "the counter steps less often than the sampling interval of 500.0 ms; the counter made no step "
         "within 3.00 s"},
        {"no step, a claim just under half the span", none, claims(1499000), verdict::warn,
         steps_kind::no_step, 0, "claims 1499000 us, more than twice as often as the counter steps"},
        {"reads failed", failed, claims(1000), verdict::warn, steps_kind::not_timed, 0,
         "the counter's steps could not be timed: energy_dc_read failed on read 4"},
    };
    expect_periods(cases);
    // A claim that failed stays the verdict, with what was timed.
    period_claim broken;
    // The claim has no period at all, just a result of its own. The judge must keep that failure
    // even though the steps timed are perfectly good, and must add what they showed.
    broken.problem = check_result{verdict::fail, "the plugin's energy_frequency returned -1 ()"};
    period_figures r = judge_update_period(ms, broken, 0.5);
    EXPECT_EQ(r.result.v, verdict::fail);
    EXPECT_THAT(r.result.detail, HasSubstr("returned -1 (); the counter steps every 1.0 ms"));
}

// A figure integrated in mJ from a power that takes each of `watts` in turn, the first from 0 and
// each next from the next of `at_s`, marked each ms over 3 s; it steps a unit at a time, every 4 us.
steps_seen integrated_steps(const std::vector<double> &at_s, const std::vector<double> &watts) {
    // The list of step times starts empty and the counts are set by hand below, because 750000
    // entries would be needed to list each step.
    steps_seen s = steps_at({}, 30000000, 3);
    // Only the first 64 step times are given, 4 us apart, so here the length of the list is not
    // the number of changes, as it is in steps_at.
    for (int k = 1; k <= 64; ++k)
        s.change_t_s.push_back(4e-6 * k);
    // 3 s at one step each 4 us. It fits the powers the tests use, which lie around 250 W: 250000
    // mJ a second is a unit every 4 us.
    s.changes = 750000;
    // Each change is by a single unit. That is the trace of a figure that grows smoothly, as
    // opposed to a counter that jumps by the energy of a whole period.
    s.unit_changes = s.changes;
    // Counts how many switch times have passed and takes that entry, going round when the list is
    // shorter. The times must be in rising order, and watts must not be empty because its size is
    // the divisor.
    auto power = [&](double t) {
        std::size_t k = 0;
        while (k < at_s.size() && t >= at_s[k])
            ++k;
        return watts[k % watts.size()];
    };
    double energy_mj = 0;
    // Runs from 0 to 3000 inclusive, so there are 3001 marks for the 3000 ms; the first is taken
    // before any energy has been added.
    for (int i = 0; i <= 3000; ++i) {
        double t = i * 1e-3;
        if (i > 0) {
            // Integrated over the ms in 10 us slices: exact for steps on the slices.
            for (int j = 0; j < 100; ++j)
                energy_mj += power(t - 1e-3 + j * 1e-5) * 1e-5 * 1e3;
        }
        // The cast drops the fraction in the mark alone. The sum keeps it as a double, so the
        // rounding does not build up over the run.
        s.marks.push_back({t, 1000 + static_cast<ulong>(energy_mj)});
    }
    return s;
}

TEST(plugin_check_judge, update_period_of_an_integrated_figure) {
    // Polls once a second; a steady power; one that swings every 10 ms, as a real load moves.
    steps_seen polled = integrated_steps({0.4, 1.4, 2.4}, {250, 256, 246, 259});
    // An empty list of switch times keeps the first power for the whole run.
    steps_seen steady = integrated_steps({}, {250});
    // Switch times from 0.01 to 2.99 s. With two powers the index goes back and forth between
    // them, so the power changes at the edge of each 10 ms bin.
    std::vector<double> every_10ms;
    for (int i = 1; i < 300; ++i)
        every_10ms.push_back(i * 0.01);
    // 220 and 280 W average 250 W, so the step of 4 us matches the other figures and the swing is
    // what sets this one apart.
    steps_seen swinging = integrated_steps(every_10ms, {220, 280});
    // A unit every 4 ms: bins of 100 units, 400 ms, too few in 3 s.
    steps_seen coarse = polled;
    // 750 steps in 3 s are 4 ms each. A bin of 100 units then lasts 400 ms, and only seven whole
    // bins fit into the run. Both counts are lowered so that the steps still look like single
    // units.
    coarse.changes = 750;
    coarse.unit_changes = 750;
    constexpr std::uint32_t integrated = ENERGY_METHOD_INTEGRATED;
    constexpr std::uint32_t unknown = ENERGY_METHOD_UNKNOWN;
    // A step of power is placed within a tenth of a 10 ms bin.
    constexpr double within_us = 1000;
    // Two periods are in play: the 4 us a unit takes, which depends on the power alone, and the 1
    // s after which the power itself changes. The rows check that the second one is reported, that
    // the claim is held against it, and that a power with no clear steps passes without a period.
    // The row with a model shows the opposite: there the 4 us is taken as the counter's own step.
    const period_case cases[] = {
        {"said integrated, 1 s claimed", polled, claims(1000000), verdict::pass, steps_kind::measured, 1000000,
         "the counter grows smoothly between reads (a step every 4 us, 750000 of 30000000 reads over 3.00 s): the "
         "power behind it steps every ",
         1, integrated, within_us},
        // The shape alone: steps of one unit and a power that holds between its own steps.
        {"not said, 1 s claimed", polled, claims(1000000), verdict::pass, steps_kind::measured, 1000000,
         " (the median of 2 steps of power); the plugin's energy_frequency claims 1000000 us", 1, unknown,
         within_us},
        {"a claim of 1 ms", polled, claims(1000), verdict::warn, steps_kind::measured, 1000000,
         "the plugin's energy_frequency claims 1000 us, more than twice off the step period measured", 1, integrated,
         within_us},
        {"read more often than the power steps", polled, claims(1000000), verdict::warn, steps_kind::measured,
         1000000, "the power behind the figure steps less often than the sampling interval of 500.0 ms", 0.5,
         integrated, within_us},
        // A power that never moved shows no period, and nothing to hold a claim against.
        {"steady, said integrated", steady, claims(1000), verdict::pass, steps_kind::integrated_untimed, 0,
         "grows smoothly between reads (a step every 4 us, 750000 of 30000000 reads over 3.00 s): the power behind "
         "it made no step; the plugin's energy_frequency claims 1000 us",
         1, integrated},
        // Steps of one unit, said or not: the time a unit takes is the power's, not the source's
        // period, as for a counter carried on between its updates (and a claim of 1 s then holds).
        {"steady, not said", steady, {}, verdict::pass, steps_kind::integrated_untimed, 0,
         "grows smoothly between reads (a step every 4 us, 750000 of 30000000 reads over 3.00 s): the power behind "
         "it made no step",
         1, unknown},
        {"steady, said a 1 s counter", steady, claims(1000000), verdict::pass, steps_kind::integrated_untimed, 0,
         "the power behind it made no step; the plugin's energy_frequency claims 1000000 us", 1,
         ENERGY_METHOD_COUNTER},
        // A power that moves at nearly every bin holds no period of its own.
        {"swinging, not said", swinging, {}, verdict::pass, steps_kind::integrated_untimed, 0,
         "the power behind it moves within most bins of 10.0 ms, with no steps of its own", 1, unknown},
        // Said integrated, the time a unit takes is never taken for the source's period.
        {"swinging, said integrated", swinging, claims(1000), verdict::pass, steps_kind::integrated_untimed, 0,
         "the power behind it moves within most bins of 10.0 ms, with no steps of its own", 1, integrated},
        {"too coarse, said integrated", coarse, claims(1000), verdict::pass, steps_kind::integrated_untimed, 0,
         "grows smoothly between reads (a step every 4.0 ms, 750 of 30000000 reads over 3.00 s): its power's "
         "steps cannot be told apart within 3.00 s (bins of 400.0 ms, a hundred of its steps)",
         1, integrated},
        {"too coarse, not said", coarse, {}, verdict::pass, steps_kind::integrated_untimed, 0,
         "its power's steps cannot be told apart within 3.00 s", 1, unknown},
        // A model's figure is never taken for a measured power's.
        {"modelled", polled, {}, verdict::pass, steps_kind::measured, 4, "the counter steps every 4 us", 1,
         ENERGY_METHOD_MODEL},
    };
    expect_periods(cases);
    // A source that says it integrates is believed even with no steps seen. Otherwise at least 20
    // changes are needed, more than half of them by one unit: 11 of 20 is enough, 10 is not, and
    // 19 of 19 are too few. A synthetic figure is refused however its steps look.
    EXPECT_TRUE(may_be_integrated(ENERGY_METHOD_INTEGRATED, 0, 0));
    EXPECT_TRUE(may_be_integrated(ENERGY_METHOD_COUNTER, 20, 11));
    EXPECT_FALSE(may_be_integrated(ENERGY_METHOD_COUNTER, 20, 10));
    EXPECT_FALSE(may_be_integrated(ENERGY_METHOD_UNKNOWN, 19, 19));
    EXPECT_FALSE(may_be_integrated(ENERGY_METHOD_SYNTHETIC, 20, 20));
}

// What energy_source_info says of the source against the steps timed.
TEST(plugin_check_judge, source_claims_against_the_steps) {
    steps_seen second = steps_at({0.4, 1.4, 2.4}, 30000000, 3);
    steps_seen none = steps_at({}, 1000000, 3);
    steps_seen each_read = steps_at({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, 12);
    // A period of 0 means that none is stated, so rows can test the method alone. The remaining
    // fields stay zero.
    auto info_of = [](std::uint32_t method, std::uint64_t period_us) {
        energy_source_info_t info{};
        info.method = method;
        info.source_period_us = period_us;
        return info;
    };
    struct case_t {
        const char *what;
        steps_seen steps;
        energy_source_info_t info;
        const char *warning; // nullptr: none
    };
    // The claim of 2 s without a step in 3 s gives no warning, as it is more than half of the span
    // and may be right. A change at each read contradicts just the word counter; a source that
    // integrates may well do so.
    const case_t cases[] = {
        {"1 s, said", second, info_of(ENERGY_METHOD_COUNTER, 1000000), nullptr},
        {"1 s, said 1 ms", second, info_of(ENERGY_METHOD_COUNTER, 1000),
         "energy_source_info says the source updates every 1.0 ms, more than twice off the step period measured, "
         "1.00 s"},
        {"no step, said 1 ms", none, info_of(ENERGY_METHOD_COUNTER, 1000),
         "energy_source_info says the source updates every 1.0 ms, but the counter made 0 steps within 3.00 s"},
        {"no step, said 2 s", none, info_of(ENERGY_METHOD_COUNTER, 2000000), nullptr},
        {"a counter made at each read", each_read, info_of(ENERGY_METHOD_COUNTER, 0),
         "energy_source_info says the figure is a counter, but it changes at every read (11 of 12 reads)"},
        {"integrated at each read", each_read, info_of(ENERGY_METHOD_INTEGRATED, 0), nullptr},
        {"nothing said", second, info_of(ENERGY_METHOD_UNKNOWN, 0), nullptr},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // No plugin claim is passed, so the figures come from the steps alone. The same steps then
        // go into the second judge, which needs the measured period and the raw counts to agree.
        period_figures seen = judge_update_period(c.steps, {}, 0.5);
        expect_warning(judge_source_claims(c.info, c.steps, seen), c.warning);
    }
}

// Time stamps read 10 s apart by the clock: ms pass within two ticks, a part in fifty and one update
// period; other units fail, named; a small drift warns.
TEST(plugin_check_judge, time_pace) {
    struct case_t {
        const char *what;
        ulong rose;
        std::optional<double> period_s;
        verdict want;
        const char *detail;
    };
    // The slack for 10 s is a fiftieth of 10000 ms plus two ticks, 202 in all, so 10202 still
    // passes. A sensor that updates each second may be a further 1000 behind, which lets 9000
    // pass. 10500 is outside but close to the right pace, so it warns. The ratio names a wrong
    // unit: 10 / 10000 = 0.001 means seconds. Stamps that do not move at all fit no unit, and the
    // text names none.
    const case_t cases[] = {
        {"ms", 10000, std::nullopt, verdict::pass, "the time stamps rose by 10000 over 10.00 s of CLOCK_MONOTONIC"},
        {"ms at the edge of the slack", 10202, std::nullopt, verdict::pass, "rose by 10202"},
        {"a 1 s sensor's stamps", 9000, 1, verdict::pass, "rose by 9000"},
        {"seconds", 10, std::nullopt, verdict::fail, "(0.001 ms a ms: they count seconds, not ms): "
                                                      "energy_dc_time_read does not give ms"},
        {"us", 10000000, std::nullopt, verdict::fail, "(1000 ms a ms: they count us, not ms)"},
        {"frozen", 0, std::nullopt, verdict::fail, "(0 ms a ms): energy_dc_time_read does not give ms"},
        {"a clock 5 % fast", 10500, std::nullopt, verdict::warn, "(1.05 ms a ms): a clock that runs off"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Each pair is the clock in seconds and the stamp the plugin gave. The stamps start at
        // 5000 and the clock at 100, because only the differences may count.
        check_result r = judge_time_pace({100, 5000}, {110, 5000 + c.rose}, c.period_s);
        EXPECT_EQ(r.v, c.want) << r.detail;
        EXPECT_THAT(r.detail, HasSubstr(c.detail));
    }
}

// Growth alone is no leak, since a cache fills once. The reading taken half way tells growth that
// stops from growth that goes on.
TEST(plugin_check_judge, memory) {
    constexpr long kib = 1024;
    auto seen = [](std::size_t reads, long before, long half, long after, bool capped = false) {
        memory_seen m;
        m.reads = reads;
        m.before = before;
        m.half = half;
        m.after = after;
        m.capped = capped;
        return m;
    };
    memory_seen failed = seen(3, 100 * kib, 100 * kib, 100 * kib);
    // The memory figures are flat and would pass, so the skip expected below can come only from
    // the failed read.
    failed.reading = failure{"failed on read 4: returned -1 ()"};
    struct case_t {
        const char *what;
        memory_seen seen;
        verdict want;
        double per_read;
        const char *detail;
    };
    // The cache row grows by 204800 / 500 = 410 bytes a read and passes, because the second half
    // adds nothing. 65536 / 500 = 131 bytes warns when both halves grow, while 61440 / 500 = 123
    // does not. In the row that stopped early, 33 MiB over the 32 reads made is 1081344 bytes a
    // read, so the growth is divided by the reads done and not by the reads planned.
    const case_t cases[] = {
        {"flat", seen(500, 1000 * kib, 1000 * kib, 1000 * kib), verdict::pass, 0,
         "resident memory grew by 0 bytes over 500 reads of energy_dc_read, 0 bytes a read"},
        {"a page once", seen(500, 1000 * kib, 1004 * kib, 1004 * kib), verdict::pass, 8, "grew by 4.0 KiB"},
        {"a cache filled in the first half", seen(500, 1000 * kib, 1200 * kib, 1200 * kib), verdict::pass, 410,
         "grew by 200.0 KiB"},
        {"a little in both halves", seen(500, 1000 * kib, 1030 * kib, 1060 * kib), verdict::pass, 123, ""},
        {"keeps on", seen(500, 1000 * kib, 1032 * kib, 1064 * kib), verdict::warn, 131,
         "grew by 64.0 KiB over 500 reads of energy_dc_read, 131 bytes a read, growing in both halves"},
        {"large", seen(100, 1000 * kib, 4200 * kib, 7400 * kib), verdict::fail, 65536,
         "64.0 KiB a read: a leak in energy_dc_read"},
        {"stopped at the bound", seen(32, 0, 16384 * kib, 33792 * kib, true), verdict::fail, 1081344,
         "grew by 33.00 MiB over 32 reads of energy_dc_read, 1.03 MiB a read (stopped there)"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        memory_figures r = judge_memory(c.seen);
        EXPECT_EQ(r.result.v, c.want) << r.result.detail;
        // The figure is rounded to whole bytes, which allows the exact comparison. A missing one
        // becomes -1 and cannot pass for the 0 of the flat row.
        EXPECT_EQ(r.bytes_per_read.value_or(-1), c.per_read);
        EXPECT_THAT(r.result.detail, HasSubstr(c.detail));
    }
    EXPECT_EQ(judge_memory(failed).result.v, verdict::skip);
    // No reads were made, so there is nothing to divide by and no verdict to give.
    EXPECT_EQ(judge_memory(memory_seen{}).result.v, verdict::skip);
}

TEST(plugin_check_judge, reinit_power) {
    struct case_t {
        double run_w, again_w;
        verdict want;
        const char *detail;
    };
    // The allowed factor of 3 holds in both directions and includes the edge: 60 against 20 W
    // passes either way round, 19.9 and 60.1 W do not. An energy of 0 gets its own text, since it
    // points to a plugin that reads nothing and not to one that is merely off.
    const case_t cases[] = {
        {50, 50, verdict::pass, "50.00 W over 250.0 ms after a second energy_init, against 50.00 W in the main run"},
        {50, 0, verdict::fail, "0.00 W over 250.0 ms after a second energy_init, against 50.00 W in the main run: "
                               "the plugin reads nothing once re-initialised"},
        {60, 20, verdict::pass, ""},  // a third: the edge
        {60, 19.9, verdict::fail, "19.90 W over 250.0 ms after a second energy_init, against 60.00 W in the main "
                                  "run: more than 3 times off"},
        {20, 60, verdict::pass, ""},
        {20, 60.1, verdict::fail, "more than 3 times off"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.again_w);
        check_result r = judge_reinit_power(c.run_w, c.again_w, 0.25);
        EXPECT_EQ(r.v, c.want) << r.detail;
        EXPECT_THAT(r.detail, HasSubstr(c.detail));
    }
}

TEST(plugin_check_judge, units) {
    // 1 counts as a power of ten, so a plugin that gives whole joules is not warned about.
    for (uint u : {1U, 10U, 1000U, 1000000U, 1000000000U})
        EXPECT_FALSE(judge_unit(u)) << u;
    // Binary units, two neighbours of 1000, and a multiple of it: neither being close to a power
    // of ten nor being divisible by one is enough.
    for (uint u : {2U, 1024U, 16384U, 999U, 1001U, 3000U}) {
        auto odd = judge_unit(u);
        ASSERT_TRUE(odd) << u;
        EXPECT_EQ(odd->v, verdict::warn);
        EXPECT_THAT(odd->detail, HasSubstr(format("%u units per joule is not a power of ten", u)));
    }
    run_limits l;
    struct case_t {
        uint units;
        double watts;
        const char *detail; // nullptr: no warning
    };
    // Other units are tried in steps of a thousand until the power is plausible. For 0.0002 W at
    // 1000000000 units, one step gives 0.2 W, still below 1 W, and the second gives 200 W. At 1000
    // units the one step left leads to 1 unit and 0.2 W. For 1e12 W, even 1000000000 units leave
    // 1e6 W, and the next step does not fit a 32-bit uint.
    const case_t cases[] = {
        {1000, 50, nullptr},
        {1000000, 0.05, "with 1000000 units per joule the power is 0.05 W, outside the plausible 1 to 50000 W; with "
                        "1000 units per joule it would be 50.00 W"},
        {1, 200000, "with 1000 units per joule it would be 200.00 W"},
        {1000000000, 0.0002, "with 1000 units per joule it would be 200.00 W"}, // a thousand is not enough
        {1000, 0.0002, nullptr}, // a unit below 1 per joule cannot be given
        {1000, 1e12, nullptr},   // no unit makes it plausible
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.watts);
        auto w = judge_unit_against_power(c.units, c.watts, l);
        if (c.detail == nullptr) {
            EXPECT_FALSE(w) << w->detail;
        } else {
            ASSERT_TRUE(w);
            EXPECT_EQ(w->v, verdict::warn);
            EXPECT_THAT(w->detail, HasSubstr(c.detail));
        }
    }
}

// A unit a thousand times too fine shows in every interval; a sum torn in two of four intervals
// lifts the average as far, but no unit makes the others plausible.
TEST(plugin_check_judge, unit_hint_only_where_every_interval_fits) {
    run_limits l;
    l.units = 1000000;
    struct case_t {
        const char *what;
        std::vector<ulong> energies; // uJ a second
        bool hinted;
    };
    // The torn row averages about 45000025 W, and a unit a thousand times finer would make that a
    // plausible 45000 W. Its good intervals of 50 W would then be 0.05 W, so the hint has to be
    // dropped. In the first row each interval moves from 0.05 to 50 W together.
    const case_t cases[] = {
        {"every interval 50 mW", {50000, 50000, 50000, 50000}, true},
        {"two intervals torn", {50000000, 90000000000000, 50000000, 90000000000000}, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ulong> words = {0};
        ulong total = 0;
        // Appends the running sum and updates the total in one step, so the words rise by exactly
        // the energies and the last word is the total.
        for (ulong e : c.energies)
            words.push_back(total += e);
        run_seen run = run_of(words, c.energies, total);
        // The total in uJ is divided by 1e6 for joules and by 4 for the four intervals of one
        // second; both rows must keep that length.
        double avg = static_cast<double>(total) / 1e6 / 4;
        auto hint = judge_unit_against_power(*l.units, avg, l, &run);
        // The message has to cope with both ways of failing: a hint that should not be there, and
        // one that is missing and has no detail to print.
        EXPECT_EQ(hint.has_value(), c.hinted) << (hint ? hint->detail : "no hint");
        // Without the run, the average alone is hinted at.
        EXPECT_TRUE(judge_unit_against_power(*l.units, avg, l));
    }
}

TEST(plugin_check_judge, read_cost) {
    struct case_t {
        std::vector<double> ns;
        const char *failure;
        verdict want;
        double median, max;
    };
    // The times are out of order on purpose, as a median needs them sorted. With an even count it
    // is the mean of the middle two, (20 + 30) / 2 = 25. The costs of 1.5 to 3 ms a read only
    // warn, while a failed read fails and still reports the times gathered before it.
    const case_t cases[] = {
        {{30, 10, 20}, nullptr, verdict::pass, 20, 30},
        {{10, 40, 20, 30}, nullptr, verdict::pass, 25, 40},
        {{2e6, 1.5e6, 3e6}, nullptr, verdict::warn, 2e6, 3e6},
        {{10, 20}, "failed on read 3: returned -1", verdict::fail, 15, 20},
    };
    for (const case_t &c : cases) {
        read_cost_seen seen;
        seen.ns = c.ns;
        if (c.failure != nullptr)
            seen.reading = failure{c.failure};
        read_cost_figures r = judge_read_cost(seen);
        EXPECT_EQ(r.result.v, c.want) << r.result.detail;
        EXPECT_EQ(r.median_ns.value_or(-1), c.median);
        EXPECT_EQ(r.max_ns.value_or(-1), c.max);
    }
    read_cost_seen none;
    none.reading = failure{"failed on read 1: returned -1"};
    // With no read timed there is no median to take, and the judge must still fail without looking
    // into an empty list.
    EXPECT_EQ(judge_read_cost(none).result.v, verdict::fail);
}

TEST(plugin_check_text, printable_escapes_and_cuts) {
    // The newline, the escape character and DEL become visible hex, so text from a plugin cannot
    // break the report's lines or steer the terminal. Printable characters in between, such as the
    // bracket, stay as they are.
    EXPECT_EQ(printable("a\nb\x1b[31mc\x7f", 100), "a\\x0ab\\x1b[31mc\\x7f");
    EXPECT_EQ(printable("abcdef", 3), "abc...");
    // The length is given because a view made from the bare literal would end at the NUL inside
    // it, and the case would test nothing.
    EXPECT_EQ(printable(std::string_view("ab\0cd", 5), 10), "ab\\x00cd");
    EXPECT_EQ(failure_text(-3, ""), "returned -3 (no message)");
}

// C1 controls reach a terminal as ESC sequences do: escaped in UTF-8 and as lone bytes; the rest
// of UTF-8 kept whole, also at the cut.
TEST(plugin_check_text, printable_escapes_c1_controls_and_bytes_that_are_not_utf8) {
    struct case_t {
        std::string_view in;
        std::size_t max;
        std::string_view want;
    };
    // Some literals are split because a hex escape takes in each hex digit that follows: written
    // in one piece, the digits 31 would become part of the escape. In the last row the limit of 3
    // falls inside a two-byte character, and the character is kept, so the output holds 4 bytes
    // before the dots.
    static constexpr case_t cases[] = {
        {"\xc2\x9b"
         "31mred",
         100, "\\u009b31mred"},                          // CSI in UTF-8
        {"a\xc2\x80z\xc2\x9f", 100, "a\\u0080z\\u009f"}, // both ends of C1
        {"\x9b"
         "31m",
         100, "\\x9b31m"},                             // a lone CSI byte
        {"\xc2\xa0\xc3\xa9", 100, "\xc2\xa0\xc3\xa9"}, // NBSP and e-acute: printable UTF-8
        {"\xe2\x82\xac 5", 100, "\xe2\x82\xac 5"},     // a three-byte character
        {"\xf0\x9f\x94\x8b", 100, "\xf0\x9f\x94\x8b"}, // a four-byte one
        {"\xc0\x9b", 100, "\\xc0\\x9b"},               // an overlong form is no UTF-8
        {"\xed\xa0\x80", 100, "\\xed\\xa0\\x80"},      // nor is a surrogate
        {"x\xe2\x82", 100, "x\\xe2\\x82"},             // a cut sequence
        {"\xff", 100, "\\xff"},
        {"ab\xc3\xa9"
         "cd",
         3, "ab\xc3\xa9..."}, // the cut keeps a character whole
    };
    for (const case_t &c : cases) {
        // Prints the input in escaped form, so a failure does not send the raw control bytes to
        // the terminal.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(printable(c.in, c.max), c.want);
    }
}

TEST(plugin_check_judge, output_warns_with_the_first_bytes) {
    struct case_t {
        std::uint64_t written;
        std::string_view first;
        std::size_t bound;
        verdict want;
        std::string_view detail;
    };
    // written counts everything, while first holds what was kept of it, up to bound. With 8 bytes
    // and a bound of 8 nothing was lost, so the note about kept bytes is absent; it appears only
    // once more was written than kept. The newline in the first warning comes out escaped.
    static constexpr case_t cases[] = {
        {0, "", 8, verdict::pass, "nothing written to standard output"},
        {6, "hello\n", 8, verdict::warn,
         "wrote 6 bytes to standard output, which belongs to the program that loads the plugin: "
         "\"hello\\x0a\""},
        {8, "12345678", 8, verdict::warn,
         "wrote 8 bytes to standard output, which belongs to the program that "
         "loads the plugin: \"12345678\""}, // all of it kept
        {67108864, "yyyy", 4, verdict::warn,
         "wrote 67108864 bytes to standard output, which belongs to the program that loads the plugin (the "
         "first "
         "4 kept, the rest counted): \"yyyy\""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.written);
        check_result r = judge_output(c.written, c.first, c.bound);
        EXPECT_EQ(r.v, c.want);
        // An exact comparison, so the absence of the note about kept bytes is checked as well.
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST(plugin_check_guards, writes_outside_are_found_with_their_offsets) {
    struct case_t {
        // Both ends are included and may be negative. For 24 bytes the last valid offset is 23, so
        // a range ending at 31 is 8 bytes past the end.
        long from, to; // written, relative to the start of a 24-byte buffer
        const char *described;
    };
    // The range from -8 to 31 crosses the whole buffer, and the report names both sides without
    // counting the valid bytes in between. The single byte at 4095 shows that the guard is
    // searched well away from the buffer: 4095 - 23 = 4072 bytes past its end.
    const case_t cases[] = {
        {0, 23, nullptr},
        {24, 31, "offsets 24 to 31 (8 bytes past its end)"},
        {-1, -1, "offsets -1 to -1 (1 byte before its start)"},
        {-8, 31, "offsets -8 to 31 (before its start and past its end)"},
        {4095, 4095, "offsets 4095 to 4095 (4072 bytes past its end)"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.from);
        guarded_buffer b(24, 0);
        // Fatal, since the writes below need memory that was really obtained.
        ASSERT_TRUE(b.ok());
        // The counter is signed, so the same loop can start in front of the buffer. The writes go
        // into guard memory that guarded_buffer owns, which is why they can be made without a
        // fault.
        for (long i = c.from; i <= c.to; ++i)
            b.data()[i] = 0; // a constant: the guard bytes are never all alike
        auto w = b.stray();
        if (c.described == nullptr) {
            EXPECT_FALSE(w);
            // A row without stray writes has nothing to describe or to rearm.
            continue;
        }
        ASSERT_TRUE(w);
        EXPECT_EQ(describe_stray(*w, b.size()), c.described);
        // A byte inside the buffer is set after the damage was found and before rearming, so the
        // last check can tell a repair of the guards from a reset of the whole block.
        b.data()[0] = 7;
        // Restores the guard areas so that the same buffer can watch a further call. Without it
        // the old damage would be blamed on the next one.
        b.rearm();
        EXPECT_FALSE(b.stray()) << "rearmed";
        EXPECT_EQ(b.data()[0], 7) << "the buffer keeps what was written into it";
    }
}

} // namespace
