// The pair rules of --compare on made-up series: ratio, offset, correlation, the step's delay,
// and the verdict from what each source says it measures.
#include <compare.hpp>

#include <metrics/energy/energy_source.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace zel::plugin_check;
using namespace zel::plugin_check::compare;
using testing::HasSubstr;

// A quarter second is exact in binary, so the edges k * 0.25 carry no rounding. A step at 1.37 s
// falls inside interval 5, which runs from 1.25 to 1.5 s.
constexpr double interval_s = 0.25;

// A power that steps from lo_w to hi_w at step_s (no step when step_s is negative).
struct step_power {
    double lo_w, hi_w, step_s;
    // Its energy from 0 to t.
    double energy_to(double t) const {
        // A negative step_s must be caught before the comparison with t, or the formula below
        // would count a negative time at lo_w.
        if (step_s < 0 || t <= step_s)
            return lo_w * t;
        // For 200 W stepping to 300 W at 1.37 s, the energy up to 1.5 s is 274 J before the step
        // and 39 J after it, 313 J in all.
        return lo_w * step_s + hi_w * (t - step_s);
    }
};

// n intervals of the grid, each holding the exact energy of p.
series sampled(const step_power &p, std::size_t n) {
    series s;
    for (std::size_t k = 0; k < n; ++k) {
        double a = static_cast<double>(k) * interval_s, b = a + interval_s;
        // Taking the difference of two running totals splits the interval that holds the step
        // correctly. With the step at 1.37 s, interval 5 gets 313 - 250 = 63 J, a mean of 252 W
        // between the two levels, and that is what lets a delay be found more finely than one
        // interval.
        s.push_back({true, b, interval_s, p.energy_to(b) - p.energy_to(a)});
    }
    return s;
}

// The leading true marks a source that describes itself, unlike a default source_kind{}. The last
// value is the inactive flag, which one test sets afterwards.
source_kind kind(std::uint32_t scope, std::uint32_t components = 0) {
    return {true, scope, components, false};
}

TEST(compare, ratio_and_offset_over_the_run) {
    struct case_t {
        double checked_j, other_j, span_s;
        std::optional<double> ratio, offset_w;
    };
    // The ratio needs a checked energy above zero and the offset needs a span above zero, each on
    // its own: (100 - -10) / 4 is still 27.5 W with no ratio, and a zero span still gives 1.0 with
    // no offset.
    const case_t cases[] = {
        {1000, 1200, 4, 1.2, 50},          {1000, 800, 4, 0.8, -50}, {500, 500, 2, 1.0, 0},
        {0, 100, 4, std::nullopt, 25},     // nothing to divide by
        {-10, 100, 4, std::nullopt, 27.5}, // a counter that went back gives no ratio
        {100, 100, 0, 1.0, std::nullopt},  // no time: no mean power
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.checked_j << " J against " << c.other_j << " J over " << c.span_s << " s");
        auto r = energy_ratio(c.checked_j, c.other_j);
        // Asserted before the value is read, since dereferencing an empty optional is undefined.
        ASSERT_EQ(r.has_value(), c.ratio.has_value());
        if (r) {
            EXPECT_NEAR(*r, *c.ratio, 1e-12);
        }
        auto o = mean_offset_w(c.checked_j, c.other_j, c.span_s);
        ASSERT_EQ(o.has_value(), c.offset_w.has_value());
        if (o) {
            EXPECT_NEAR(*o, *c.offset_w, 1e-12);
        }
    }
}

TEST(compare, correlation_of_the_powers) {
    // scaled is 1.2 times rising and falling is 300 minus rising, so exact correlations of 1 and
    // -1 are due. flat moves by 0.2 W, and correlating such jitter would give a figure without
    // meaning.
    const std::vector<double> rising = {100, 100, 150, 200, 200, 200};
    const std::vector<double> scaled = {120, 120, 180, 240, 240, 240};
    const std::vector<double> falling = {200, 200, 150, 100, 100, 100};
    const std::vector<double> flat = {250, 250.1, 249.9, 250, 250.05, 250};
    struct case_t {
        const char *what;
        std::vector<double> a, b;
        std::optional<double> want;
    };
    // Two points lie on a line whatever their values and would correlate at 1 or -1, so at least
    // three intervals are needed. Powers are paired by position, which series of different length
    // do not allow.
    const case_t cases[] = {
        {"one scaled from the other", rising, scaled, 1.0},
        {"mirrored", rising, falling, -1.0},
        {"a flat one", rising, flat, std::nullopt},
        {"both flat", flat, flat, std::nullopt},
        {"two intervals", {100, 200}, {100, 200}, std::nullopt},
        {"lengths differ", rising, {100, 200, 300}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = correlation(c.a, c.b);
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (r) {
            EXPECT_NEAR(*r, *c.want, 1e-9);
        }
    }
}

TEST(compare, flat_is_jitter_small_against_the_level) {
    struct case_t {
        std::vector<double> w;
        bool varies;
    };
    // Being large against the level is not enough: 0.1 to 0.3 W swings by as much as its own mean
    // and still counts as flat, because so few watts may be read noise. 2, 3, 1, 2 passes both
    // tests.
    const case_t cases[] = {
        {{250, 250.2, 249.8, 250.1}, false}, // read jitter
        {{200, 200, 300, 300}, true},        // a step
        {{2, 3, 1, 2}, true},                // small power, large share
        {{0.1, 0.3, 0.1, 0.3}, false},       // below half a watt
        {{100, 300}, false},                 // too short to tell
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w.size() << " values from " << c.w.front());
        EXPECT_EQ(varies(c.w), c.varies);
    }
}

TEST(compare, step_delay_from_the_energy_around_the_step) {
    struct case_t {
        const char *what;
        step_power checked, other;
        std::optional<double> lag_ms;
    };
    // The delay is read from energy, not from interval edges. With steps at 1.37 and 1.47 s,
    // interval 5 holds 63 J and 53 J; the missing 10 J at a step of 100 W are 0.1 s. A source
    // reading 20 % more steps by 120 W, so its own height has to be used. At 1.57 s the step lies
    // in the next interval, so more than one interval must count. 1000 to 1030 W is a 3 % step and
    // gets no delay.
    const case_t cases[] = {
        {"same instant", {200, 300, 1.37}, {200, 300, 1.37}, 0.0},
        {"other 100 ms later", {200, 300, 1.37}, {200, 300, 1.47}, 100.0},
        {"other 200 ms later, reading 20 % more", {200, 300, 1.37}, {240, 360, 1.57}, 200.0},
        {"other 90 ms earlier", {200, 300, 1.37}, {200, 300, 1.28}, -90.0},
        {"a step down", {300, 150, 2.1}, {300, 150, 2.15}, 50.0},
        {"on an interval's edge", {200, 300, 1.5}, {200, 300, 1.5}, 0.0},
        {"no step", {250, 250, -1}, {250, 250, -1}, std::nullopt},
        {"a step in the checked source only", {200, 300, 1.37}, {250, 250, -1}, std::nullopt},
        {"steps of opposite sense", {200, 300, 1.37}, {300, 200, 1.37}, std::nullopt},
        {"a step below 5 % of the level", {1000, 1030, 1.37}, {1000, 1030, 1.37}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen intervals cover 4 s, which leaves steady power on both sides of the latest step
        // at 2.15 s.
        auto p = common_intervals(sampled(c.checked, 16), sampled(c.other, 16));
        auto lag = step_lag_ms(p);
        ASSERT_EQ(lag.has_value(), c.lag_ms.has_value()) << (lag ? *lag : 0.0);
        if (lag) {
            // One millisecond is far below the 250 ms interval, so naming the interval of the step
            // would not be enough to pass.
            EXPECT_NEAR(*lag, *c.lag_ms, 1.0);
        }
    }
}

TEST(compare, intervals_that_one_source_missed_are_left_out) {
    series checked = sampled({200, 200, -1}, 8);
    series other = sampled({300, 300, -1}, 8);
    other[3].ok = false;
    other[3].energy_j = 1e9; // what a failed read left: never counted
    checked[5].ok = false;
    other.resize(7); // the other one ended an interval early
    auto p = common_intervals(checked, other);
    // Of eight intervals the other source lost 3, the checked one lost 5, and 7 is past the
    // shorter series. An interval counts when both sources measured it, which leaves five, or 1.25
    // s.
    ASSERT_EQ(p.k, (std::vector<std::size_t>{0, 1, 2, 4, 6}));
    EXPECT_NEAR(p.span_s, 5 * interval_s, 1e-12);
    // Over those five intervals it is 375 J against 250 J, hence 1.5. A sum that took in the
    // failed read's 1e9 J would be off by millions.
    EXPECT_NEAR(*energy_ratio(p.checked_j, p.other_j), 1.5, 1e-12);
    // A gap inside the step's window: no delay is made up across it.
    series a = sampled({200, 300, 1.37}, 12), b = sampled({200, 300, 1.37}, 12);
    // The step at 1.37 s lies in this very interval, so the energy that would place it is gone.
    b[5].ok = false;
    EXPECT_FALSE(step_lag_ms(common_intervals(a, b)).has_value());
}

TEST(compare, each_source_over_its_own_time_between_reads) {
    // The same 250 W, read by the other process a little late or early at each point.
    series checked = sampled({250, 250, -1}, 8);
    series other;
    // Eight intervals have nine edges. The end of one interval and the start of the next use the
    // same entry, so the reads leave no gap and count nothing twice.
    const double late_s[] = {0, 0.004, -0.003, 0.01, 0.002, 0, -0.006, 0.008, 0.012};
    for (std::size_t k = 0; k < 8; ++k) {
        double a = static_cast<double>(k) * interval_s + late_s[k];
        double b = static_cast<double>(k + 1) * interval_s + late_s[k + 1];
        // The length is the true time between the reads. Interval 2 runs from 3 ms early to 10 ms
        // late: 0.263 s and 65.75 J, which is still 250 W.
        other.push_back({true, b, b - a, 250 * (b - a)});
    }
    pair_input in;
    in.checked = checked;
    in.other = other;
    pair_result r = judge_pair(in);
    ASSERT_TRUE(r.ratio && r.offset_w);
    // The late last read gives the other source 503 J over 2.012 s against 500 J over 2 s.
    // Dividing the raw energies would give 1.006; each mean power over its own time gives 1 and no
    // offset.
    EXPECT_NEAR(*r.ratio, 1.0, 1e-9);
    EXPECT_NEAR(*r.offset_w, 0.0, 1e-9);
}

TEST(compare, which_source_must_read_more) {
    const source_kind none{};
    const source_kind ac = kind(ENERGY_SCOPE_NODE_AC), dc = kind(ENERGY_SCOPE_NODE_DC);
    const source_kind cpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE);
    const source_kind gpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_GPU);
    // A partial source ORs the bits of the components it adds up, so whether one source contains
    // another can be told from the masks.
    const source_kind cpu_dram =
        kind(ENERGY_SCOPE_PARTIAL, ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM);
    const source_kind dram_gpu = kind(ENERGY_SCOPE_PARTIAL, ENERGY_COMPONENT_DRAM | ENERGY_COMPONENT_GPU);
    struct case_t {
        const char *what;
        source_kind checked, other;
        relation want;
    };
    // The source that contains the other must read at least as much. For components that means
    // holding the other's bits: CPU with DRAM contains CPU, while CPU with DRAM and DRAM with GPU
    // share a bit but neither contains the other, so nothing relates them. A source without a
    // known scope is treated as the same scope, which bounds it from both sides.
    const case_t cases[] = {
        {"neither described", none, none, relation::same},
        {"the other undescribed", dc, none, relation::same},
        {"AC and AC", ac, ac, relation::same},
        {"AC over DC", ac, dc, relation::checked_at_least},
        {"DC under AC", dc, ac, relation::other_at_least},
        {"node over a component", dc, cpu, relation::checked_at_least},
        {"component under the node", gpu, ac, relation::other_at_least},
        {"node over a partial sum", ac, cpu_dram, relation::checked_at_least},
        {"one component and the same", cpu, cpu, relation::same},
        {"two components", cpu, gpu, relation::unrelated},
        {"a partial sum holding the component", cpu_dram, cpu, relation::checked_at_least},
        {"a component inside the partial sum", cpu, cpu_dram, relation::other_at_least},
        {"two overlapping partial sums", cpu_dram, dram_gpu, relation::unrelated},
        {"scope not known", kind(ENERGY_SCOPE_UNKNOWN), cpu, relation::same},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relation_of(c.checked, c.other), c.want);
    }
}

TEST(compare, verdict_of_a_pair) {
    const source_kind none{};
    const source_kind ac = kind(ENERGY_SCOPE_NODE_AC), dc = kind(ENERGY_SCOPE_NODE_DC);
    const source_kind cpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE);
    const source_kind gpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_GPU);
    using band = std::optional<std::pair<double, double>>;
    struct case_t {
        const char *what;
        double checked_w, other_w;
        source_kind checked, other;
        band expect;
        verdict want;
        const char *says;
    };
    // Between equal scopes a gap of 5 % passes and one of 15 % fails, in either direction. Where
    // one source must read at least as much, a gap the right way passes however large: a CPU at
    // half its node is fine. An expected band overrides this, so 1.2 passes and 1.0 fails under
    // 1.1 to 1.3.
    const case_t cases[] = {
        {"same scope, equal", 250, 250, dc, dc, {}, verdict::pass, "reads as much as the plugin under check"},
        {"same scope, 5 % apart", 250, 262.5, dc, dc, {}, verdict::pass, "both the whole node (DC)"},
        {"same scope, 20 % more", 250, 300, dc, dc, {}, verdict::fail, "reads 20.0 % more"},
        {"same scope, 15 % less", 200, 170, ac, ac, {}, verdict::fail, "reads 15.0 % less"},
        {"undescribed, agreeing", 250, 255, none, none, {}, verdict::pass, "taken as the same scope"},
        {"undescribed, 20 % off", 250, 300, none, none, {}, verdict::fail, "neither says"},
        {"AC above DC", 250, 200, ac, dc, {}, verdict::pass, "should read at least"},
        {"DC above AC", 250, 200, dc, ac, {}, verdict::fail, "the whole node (AC)"},
        {"node above its CPU", 300, 150, dc, cpu, {}, verdict::pass, "CPU package"},
        {"CPU above the node", 300, 360, dc, cpu, {}, verdict::fail, "reads 20.0 % more"},
        {"the node under a component", 300, 400, gpu, dc, {}, verdict::pass, "at least"},
        {"the node well below a component", 200, 150, gpu, ac, {}, verdict::fail, "GPU"},
        {"two components", 100, 400, cpu, gpu, {}, verdict::pass, "no rule relates"},
        {"inside the expected band", 250, 300, dc, dc, band({1.1, 1.3}), verdict::pass,
         "within the expected ratio"},
        {"outside the expected band", 250, 250, dc, dc, band({1.1, 1.3}), verdict::fail,
         "outside the expected"},
        {"nothing from the checked one", 0, 250, dc, dc, {}, verdict::fail, "not compared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pair_input in;
        in.checked = sampled({c.checked_w, c.checked_w, -1}, 12);
        in.other = sampled({c.other_w, c.other_w, -1}, 12);
        in.checked_kind = c.checked;
        in.other_kind = c.other;
        in.expect_ratio = c.expect;
        pair_result r = judge_pair(in);
        EXPECT_EQ(r.v, c.want) << r.detail;
        EXPECT_THAT(r.detail, HasSubstr(c.says));
        // With 0 W checked there is no energy to divide by, so no ratio exists to be read and the
        // verdict with its text is what that case tests.
        if (c.checked_w > 0) {
            ASSERT_TRUE(r.ratio.has_value());
            EXPECT_NEAR(*r.ratio, c.other_w / c.checked_w, 1e-9);
            EXPECT_NEAR(*r.offset_w, c.other_w - c.checked_w, 1e-9);
        }
        EXPECT_FALSE(r.correlation.has_value()) << "constant powers have no correlation";
        EXPECT_FALSE(r.lag_ms.has_value()) << "constant powers have no step";
    }
}

TEST(compare, a_pair_that_cannot_be_compared_fails_with_the_reason) {
    struct case_t {
        const char *what;
        std::string failure;
        std::size_t other_intervals;
        const char *says;
    };
    // The first case has twelve good intervals beside the failure, so the failure must win over
    // usable data. The second reports no failure but has an empty series.
    const case_t cases[] = {
        {"the other one could not start", "energy_init returned -1 (no BMC)", 12, "energy_init returned -1"},
        {"nothing in common", "", 0, "no interval that both sources measured"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pair_input in;
        in.checked = sampled({250, 250, -1}, 12);
        in.other = sampled({250, 250, -1}, c.other_intervals);
        if (!c.failure.empty())
            in.sampled = zel::host::failure{c.failure};
        pair_result r = judge_pair(in);
        EXPECT_EQ(r.v, verdict::fail);
        EXPECT_THAT(r.detail, HasSubstr(c.says));
        EXPECT_FALSE(r.ratio.has_value());
    }
}

TEST(compare, an_inactive_source_warns_when_it_agrees) {
    pair_input in;
    in.checked = sampled({250, 250, -1}, 12);
    in.other = sampled({250, 250, -1}, 12);
    in.checked_kind = kind(ENERGY_SCOPE_NODE_DC);
    in.other_kind = kind(ENERGY_SCOPE_NODE_DC);
    // Both sources read 250 W with the same scope, which would pass; this flag alone lowers the
    // verdict to a warning.
    in.other_kind.inactive = true;
    pair_result r = judge_pair(in);
    EXPECT_EQ(r.v, verdict::warn);
    EXPECT_THAT(r.detail, HasSubstr("said it was not measuring"));
}

TEST(compare, a_stepping_pair_gives_every_figure) {
    pair_input in;
    in.checked = sampled({200, 300, 1.37}, 16);
    in.other = sampled({240, 360, 1.47}, 16);
    pair_result r = judge_pair(in);
    // Neither source is described, so they are judged as the same scope, and about 19 % more is
    // too much.
    EXPECT_EQ(r.v, verdict::fail) << r.detail;
    ASSERT_TRUE(r.ratio && r.correlation && r.lag_ms);
    // The later step leaves the other 100 ms less at the higher power: 1263.6 J against 1063 J.
    EXPECT_NEAR(*r.ratio, 1263.6 / 1063, 1e-9);
    // Short of 1 because of the interval that holds the steps: the checked source averages 252 W
    // in it, and the other 254.4 W where an exact scaling by 1.2 would be 302.4 W.
    EXPECT_GT(*r.correlation, 0.9);
    EXPECT_NEAR(*r.lag_ms, 100, 1);
}

TEST(compare, the_node_reads_at_least_its_components_together) {
    const source_kind node = kind(ENERGY_SCOPE_NODE_AC);
    const source_kind cpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_CPU_PACKAGE);
    const source_kind gpu = kind(ENERGY_SCOPE_COMPONENT, ENERGY_COMPONENT_GPU);
    const source_kind cpu_dram =
        kind(ENERGY_SCOPE_PARTIAL, ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM);
    struct part {
        source_kind kind;
        double ratio;
    };
    struct case_t {
        const char *what;
        source_kind checked;
        std::vector<part> parts;
        std::vector<verdict> want; // each part's verdict after the rule
        const char *says;          // in the summed parts' details, "" when none is amended
    };
    // The ratios are shares of the node, so they add directly: 0.6 + 0.5 is 110 % and still
    // passes, 120 % fails. A part that overlaps one already counted is left out: 0.7 + 0.3 gives
    // 100 %, where adding the CPU twice would give 160 %. With fewer than two parts left, no
    // described node under check, or a part of unknown scope, nothing is summed from them and the
    // results stay untouched.
    const case_t cases[] = {
        {"two parts within the node",
         node,
         {{cpu, 0.5}, {gpu, 0.4}},
         {verdict::pass, verdict::pass},
         "90.0 %"},
        {"two parts above the node",
         node,
         {{cpu, 0.6}, {gpu, 0.6}},
         {verdict::fail, verdict::fail},
         "120.0 %"},
        {"at the tolerance", node, {{cpu, 0.6}, {gpu, 0.5}}, {verdict::pass, verdict::pass}, "within"},
        {"an overlapping part left out",
         node,
         {{cpu_dram, 0.7}, {cpu, 0.6}, {gpu, 0.3}},
         {verdict::pass, verdict::pass, verdict::pass},
         "100.0 %"},
        {"one part only", node, {{cpu, 0.9}}, {verdict::pass}, ""},
        {"parts that overlap", node, {{cpu_dram, 0.7}, {cpu, 0.6}}, {verdict::pass, verdict::pass}, ""},
        {"an undescribed part does not count",
         node,
         {{source_kind{}, 0.7}, {cpu, 0.6}},
         {verdict::pass, verdict::pass},
         ""},
        {"the plugin under check is a component",
         cpu,
         {{cpu_dram, 2.0}, {gpu, 2.0}},
         {verdict::pass, verdict::pass},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Sized once before the loop because each source keeps a pointer to its result; growing
        // the vector later would leave those pointers dangling.
        std::vector<pair_result> results(c.parts.size());
        std::vector<summed_source> sources;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // Each result starts as a pass with no detail, so a failure or a text found afterwards
            // was written by the sum rule through the pointer.
            results[i].v = verdict::pass;
            results[i].ratio = c.parts[i].ratio;
            sources.push_back({"p" + std::to_string(i), c.parts[i].kind, &results[i]});
        }
        judge_component_sum(c.checked, sources);
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].v, c.want[i]) << results[i].detail;
        }
        // An overlapping part may keep an empty detail, so texts are checked where there is one.
        // The flag then makes sure that some part was amended exactly when the case names a text,
        // or a rule that did nothing would go unnoticed.
        bool amended = false;
        for (const pair_result &r : results)
            if (!r.detail.empty()) {
                amended = true;
                EXPECT_THAT(r.detail, HasSubstr(c.says));
                EXPECT_THAT(r.detail, HasSubstr("add up to"));
            }
        EXPECT_EQ(amended, std::string(c.says) != "");
    }
}

TEST(compare, scope_texts_are_the_shared_names) {
    struct case_t {
        source_kind k;
        std::optional<std::string> want;
    };
    // These names are the ones the JSON report shows as a pair's scope. A scope declared unknown
    // and a source without a description both give no name, which the report writes as null.
    const case_t cases[] = {
        {kind(ENERGY_SCOPE_NODE_AC), "node_ac"},     {kind(ENERGY_SCOPE_NODE_DC), "node_dc"},
        {kind(ENERGY_SCOPE_COMPONENT), "component"}, {kind(ENERGY_SCOPE_PARTIAL), "partial"},
        {kind(ENERGY_SCOPE_UNKNOWN), std::nullopt},  {source_kind{}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k.scope);
        EXPECT_EQ(scope_text(c.k), c.want);
    }
}

} // namespace
