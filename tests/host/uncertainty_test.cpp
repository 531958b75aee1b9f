// The error bar every tool shows: each part alone, the parts together, and none where nothing is
// known, where the figure is not measured, or where a figure is not a number.
#include <host/uncertainty.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace {

using namespace zel::host;

// Checks how an error_sources record becomes an error bar in joules and watts for one interval.
// Most tests are tables: a case's function fills a fresh record, which then goes to uncertainty_of
// with an interval and an energy, or to coverage_of for the share of time seen. An empty optional
// means that no bar or no share can be claimed, which is distinct from zero. The last test covers
// the step before these, where error_sources_of turns a plugin's record into the same structure in
// seconds and joules.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// 250 W over 10 s unless a case says otherwise.
constexpr double interval_s = 10;
constexpr double energy_j = 2500;

// The total is written out beside its parts, so a case checks how they are combined as well as
// each part.
struct parts {
    double resolution_j, timing_j, coverage_j, accuracy_j, total_j;
};

// The expected timing part is a lag times a power. The lag is the longer of period and age, plus
// the window, and is capped at the interval; the power is the mean of 250 W unless max_power_w
// lowers it. Coverage costs the unseen share of the energy. The total is the root of the summed
// squares.
TEST(host_uncertainty, each_part_alone_and_together) {
    struct case_t {
        const char *what;
        std::function<void(error_sources &)> set;
        parts want;
    };
    // The cap on the lag shows in the case with an age of 30 s: only 10 s of the interval can be
    // missed, so the part is 250 W * 10 s = 2500 J, the whole energy.
    const case_t cases[] = {
        {"one step of the source", [](error_sources &s) { s.resolution_j = 0.5; }, {0.5, 0, 0, 0, 0.5}},
        {"a reading up to a period old", [](error_sources &s) { s.period_s = 1; }, {0, 250, 0, 0, 250}},
        {"an age beyond the period",
         [](error_sources &s) {
             // The age of 2 s replaces the period of 1 s and is not added to it: 250 W * 2 s = 500
             // J.
             s.period_s = 1;
             s.age_s = 2;
         },
         {0, 500, 0, 0, 500}},
        {"an unknown age: the period",
         [](error_sources &s) {
             // A negative age means unknown, so the period alone sets the lag.
             s.period_s = 1;
             s.age_s = -1;
         },
         {0, 250, 0, 0, 250}},
        {"a window behind the age",
         [](error_sources &s) {
             // Window and age add up: 250 W * (1 + 0.5) s = 375 J.
             s.window_s = 1;
             s.age_s = 0.5;
         },
         {0, 375, 0, 0, 375}},
        {"a lag longer than the interval misses it all",
         [](error_sources &s) { s.age_s = 30; },
         {0, 2500, 0, 0, 2500}},
        {"the power behind the lag bounded by max_power_w",
         [](error_sources &s) {
             // The 1 s of lag is charged at 100 W, not at the mean of 250 W.
             s.period_s = 1;
             s.max_power_w = 100;
         },
         {0, 100, 0, 0, 100}},
        // Samples a quarter of each second, averaged over that quarter.
        {"coverage from the claims",
         [](error_sources &s) {
             // The lag is 1 + 0.25 s, so timing is 312.5 J; the share seen is 0.25 / 1, so 0.75 *
             // 2500 J = 1875 J went unseen.
             s.window_s = 0.25;
             s.period_s = 1;
         },
         {0, 312.5, 1875, 0, 1900.8632907181936}},
        {"a measured coverage before the claims",
         [](error_sources &s) {
             // Window and period still set the timing part, but the measured 0.5 replaces their
             // 0.25 as coverage: half of 2500 J is 1250 J.
             s.window_s = 0.25;
             s.period_s = 1;
             s.measured_coverage = 0.5;
         },
         {0, 312.5, 1250, 0, 1288.470508005519}},
        {"a measured coverage above 1 is 1",
         [](error_sources &s) {
             // Without the clamp, 1 - 1.03 would give a coverage part of -75 J; the resolution is
             // there so that a bar exists at all.
             s.resolution_j = 0.5;
             s.measured_coverage = 1.03;
         },
         {0.5, 0, 0, 0, 0.5}},
        // ±2 % ± 5 W of 250 W.
        {"the stated accuracy",
         [](error_sources &s) {
             // The two terms of the accuracy add linearly: 2 % of 2500 J is 50 J, and 5 W over 10
             // s is another 50 J.
             s.accuracy_pct = 2;
             s.accuracy_w = 5;
         },
         {0, 0, 0, 100, 100}},
        {"independent parts in quadrature",
         [](error_sources &s) {
             // A counter has coverage 1, which leaves 30 J and 4 W * 10 s = 40 J, and sqrt(30² +
             // 40²) = 50.
             s.method = ENERGY_METHOD_COUNTER;
             s.resolution_j = 30;
             s.accuracy_w = 4;
         },
         {30, 0, 0, 40, 50}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each case, so that fields set by one case cannot leak into the next.
        error_sources s;
        c.set(s);
        std::optional<uncertainty> u = uncertainty_of(s, interval_s, energy_j);
        ASSERT_TRUE(u.has_value());
        EXPECT_NEAR(u->resolution_j, c.want.resolution_j, 1e-9);
        EXPECT_NEAR(u->timing_j, c.want.timing_j, 1e-9);
        EXPECT_NEAR(u->coverage_j, c.want.coverage_j, 1e-9);
        EXPECT_NEAR(u->accuracy_j, c.want.accuracy_j, 1e-9);
        EXPECT_NEAR(u->energy_j, c.want.total_j, 1e-9);
        EXPECT_NEAR(u->power_w, c.want.total_j / interval_s, 1e-9);
    }
}

// An idle interval still has its quantum; the accuracy's fixed part is in W whatever the energy.
TEST(host_uncertainty, an_interval_without_energy) {
    // With no energy the percentage gives nothing, while 0.5 W over 4 s still gives 2 J beside the
    // 1 J step.
    error_sources s;
    s.resolution_j = 1;
    s.accuracy_pct = 3;
    s.accuracy_w = 0.5;
    std::optional<uncertainty> u = uncertainty_of(s, 4, 0);
    ASSERT_TRUE(u.has_value());
    EXPECT_NEAR(u->energy_j, std::sqrt(1 + 2.0 * 2.0), 1e-12);
    EXPECT_NEAR(u->power_w, std::sqrt(5.0) / 4, 1e-12);
}

TEST(host_uncertainty, none_when_nothing_can_be_claimed) {
    struct case_t {
        const char *what;
        std::function<void(error_sources &)> set;
        // These defaults hide the constants of the same names; the last cases override them to
        // spoil the interval or the energy alone.
        double interval_s = 10, energy_j = 2500;
    };
    // A source that does get a bar over 10 s and 2500 J. Cases built on it change one thing, so
    // the missing bar can only come from that change.
    auto rated = [](error_sources &s) {
        s.resolution_j = 0.5;
        s.period_s = 1;
        s.accuracy_pct = 2;
    };
    // A single bad figure withdraws the whole bar, not just its own part. A measured coverage of 0
    // is refused too, whereas one above 1 is clamped.
    const case_t cases[] = {
        {"nothing known", [](error_sources &) {}},
        {"a counter and nothing else: coverage 1 adds nothing",
         [](error_sources &s) { s.method = ENERGY_METHOD_COUNTER; }},
        {"an age of 0 and nothing else", [](error_sources &s) { s.age_s = 0; }},
        {"a model",
         [&](error_sources &s) {
             rated(s);
             s.method = ENERGY_METHOD_MODEL;
         }},
        {"synthetic",
         [&](error_sources &s) {
             rated(s);
             s.method = ENERGY_METHOD_SYNTHETIC;
         }},
        {"an inactive source",
         [&](error_sources &s) {
             rated(s);
             s.inactive = true;
         }},
        {"a resolution NaN", [&](error_sources &s) { rated(s), s.resolution_j = nan; }},
        {"a resolution infinite", [&](error_sources &s) { rated(s), s.resolution_j = inf; }},
        {"a negative resolution", [&](error_sources &s) { rated(s), s.resolution_j = -1; }},
        {"a period NaN", [&](error_sources &s) { rated(s), s.period_s = nan; }},
        {"a negative window", [&](error_sources &s) { rated(s), s.window_s = -1; }},
        {"an age infinite", [&](error_sources &s) { rated(s), s.age_s = inf; }},
        {"an age NaN", [&](error_sources &s) { rated(s), s.age_s = nan; }},
        {"max_power_w infinite", [&](error_sources &s) { rated(s), s.max_power_w = inf; }},
        {"accuracy_pct NaN", [&](error_sources &s) { rated(s), s.accuracy_pct = nan; }},
        {"a negative accuracy_w", [&](error_sources &s) { rated(s), s.accuracy_w = -5; }},
        {"a measured coverage of 0", [&](error_sources &s) { rated(s), s.measured_coverage = 0.0; }},
        {"a negative measured coverage", [&](error_sources &s) { rated(s), s.measured_coverage = -0.5; }},
        {"a measured coverage NaN", [&](error_sources &s) { rated(s), s.measured_coverage = nan; }},
        {"an interval of 0 s", rated, 0},
        {"a negative interval", rated, -1},
        {"an interval NaN", rated, nan},
        {"an interval infinite", rated, inf},
        {"a negative energy", rated, 10, -1},
        {"an energy NaN", rated, 10, nan},
        {"an energy infinite", rated, 10, inf},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        error_sources s;
        c.set(s);
        std::optional<uncertainty> u = uncertainty_of(s, c.interval_s, c.energy_j);
        // The value is streamed only when the expectation fails, which is when u holds one, so the
        // dereference never meets an empty optional.
        EXPECT_FALSE(u.has_value()) << u->energy_j;
    }
}

// The order of precedence is a measured share first, then what the method or the window and period
// claim, and otherwise nothing.
TEST(host_uncertainty, coverage_measured_claimed_or_unknown) {
    struct case_t {
        const char *what;
        std::function<void(error_sources &)> set;
        std::optional<double> want;
    };
    const case_t cases[] = {
        {"a counter sees all of the time", [](error_sources &s) { s.method = ENERGY_METHOD_COUNTER; }, 1.0},
        {"a window shorter than the period",
         [](error_sources &s) {
             // 0.25 s seen of each 1 s is a share of 0.25, exact in binary, so comparing with
             // EXPECT_EQ is sound.
             s.window_s = 0.25;
             s.period_s = 1;
         },
         0.25},
        {"a window as long as the period: not a share",
         [](error_sources &s) {
             s.method = ENERGY_METHOD_INTEGRATED;
             s.window_s = 1;
             s.period_s = 1;
         },
         std::nullopt},
        {"measured, over a counter's claim",
         [](error_sources &s) {
             s.method = ENERGY_METHOD_COUNTER;
             s.measured_coverage = 0.8;
         },
         0.8},
        {"an integrated figure says nothing", [](error_sources &s) { s.method = ENERGY_METHOD_INTEGRATED; },
         std::nullopt},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        error_sources s;
        c.set(s);
        EXPECT_EQ(coverage_of(s), c.want);
    }
}

TEST(host_uncertainty, sources_from_what_the_plugin_says) {
    energy_source_info_t info{};
    info.method = ENERGY_METHOD_INTEGRATED;
    info.flags = ENERGY_SOURCE_INACTIVE;
    // The plugin's figures are in µJ, µs and ms: 1000 µJ becomes 0.001 J, 250000 µs 0.25 s and
    // 1500 ms 1.5 s. Power and accuracy pass through unscaled.
    info.resolution_uj = 1000;
    info.source_period_us = 250000;
    info.window_us = 1000000;
    info.age_ms = 1500;
    info.max_power_w = 800;
    info.accuracy_pct = 2;
    info.accuracy_w = 5;
    error_sources s = error_sources_of(info, 0.9);
    EXPECT_EQ(s.method, ENERGY_METHOD_INTEGRATED);
    EXPECT_TRUE(s.inactive);
    EXPECT_DOUBLE_EQ(s.resolution_j, 1e-3);
    EXPECT_DOUBLE_EQ(s.period_s, 0.25);
    EXPECT_DOUBLE_EQ(s.window_s, 1);
    EXPECT_DOUBLE_EQ(s.age_s, 1.5);
    EXPECT_DOUBLE_EQ(s.max_power_w, 800);
    EXPECT_DOUBLE_EQ(s.accuracy_pct, 2);
    EXPECT_DOUBLE_EQ(s.accuracy_w, 5);
    EXPECT_EQ(s.measured_coverage, 0.9);

    // The unknown age must stay negative after scaling, since uncertainty_of tells it from a real
    // age by its sign. Leaving out the second argument leaves the measured coverage empty, not 0,
    // which would be refused.
    info.age_ms = -1;
    info.flags = 0;
    s = error_sources_of(info);
    EXPECT_LT(s.age_s, 0);
    EXPECT_FALSE(s.inactive);
    EXPECT_FALSE(s.measured_coverage.has_value());
}

} // namespace
