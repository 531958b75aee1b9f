// --probe's load plan and analysis on made-up sensors: what the figure would show of a known load,
// and whether the fit and the pulses give back the sensor's shape.

#include "load_probe.hpp"
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zel::plugin_check;

// A sensor of known shape: every period, the mean over [t - delay - window, t - delay] of the
// power, seen only in the last `coverage` share of each period before the window's end, as energy
// since the step before.
struct model {
    double period_s, window_s, delay_s, coverage;
    double idle_w = 100, step_w = 200;
    double noise_w = 0;   // the spread of each step's power, from a fixed sequence
    double budget_s = 20; // the probe's seconds
};

double gated_share(const load_timeline &load, const model &m, double a, double b) {
    // Fine enough for the shortest pulse.
    const double dt = std::min(0.0002, m.period_s / 50);
    double busy = 0, seen = 0;
    const auto n = static_cast<long>((b - a) / dt);
    for (long i = 0; i < n; ++i) {
        double s = a + (static_cast<double>(i) + 0.5) * dt;
        // The samples of the share of each period that ends where the window does.
        if (std::fmod(b - s, m.period_s) >= m.coverage * m.period_s)
            continue;
        seen += dt;
        busy += load.busy_share(s, s) * dt;
    }
    return seen > 0 ? busy / seen : 0;
}

std::vector<figure_step> figure_of(const model &m, const load_timeline &load, double from_s, double until_s) {
    std::vector<figure_step> steps;
    std::uint32_t seed = 12345;
    double prev = from_s;
    for (long k = 1; from_s + static_cast<double>(k) * m.period_s <= until_s; ++k) {
        double t = from_s + static_cast<double>(k) * m.period_s;
        seed = seed * 1664525U + 1013904223U;
        double jitter = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2 * std::sqrt(3.0) * m.noise_w;
        double w =
            m.idle_w + m.step_w * gated_share(load, m, t - m.delay_s - m.window_s, t - m.delay_s) + jitter;
        steps.push_back({t, t - prev, w * (t - prev)});
        prev = t;
    }
    return steps;
}

TEST(load_probe_timeline, busy_share_of_a_span) {
    load_timeline load;
    load.add(1, 2);
    load.add(3, 5);
    load.add(4, 6); // overlaps the one before: left out
    struct span_case {
        double a, b, share;
    } cases[] = {
        {0, 1, 0},     {1, 2, 1},     {0.5, 1.5, 0.5}, {1.5, 3.5, 0.5}, {0, 6, 3.0 / 6},
        {1.5, 1.5, 1}, {2.5, 2.5, 0}, {-2, 0, 0},      {5, 9, 0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(load.busy_share(c.a, c.b), c.share, 1e-12) << c.a << " to " << c.b;
    ASSERT_EQ(load.busy().size(), 2U);
    EXPECT_EQ(load.end_s(), 5);
    // As the CPUs had it: a share in each bin, out of range ones clamped.
    load_timeline had(0.5, {0, 1, 0.5, 0, 1.5, -1});
    span_case measured[] = {
        {0, 2, 0.375}, {0.5, 1, 1}, {0.75, 1.25, 0.75}, {0.6, 0.6, 1}, {1.2, 1.2, 0.5},
        {2, 2.5, 1},   {2.5, 3, 0}, {3, 4, 0},          {-1, 0, 0},
    };
    for (const auto &c : measured)
        EXPECT_NEAR(had.busy_share(c.a, c.b), c.share, 1e-12) << c.a << " to " << c.b << ", measured";
    EXPECT_EQ(had.end_s(), 3);
}

TEST(load_probe_cpus, lists_of_cpus) {
    const std::vector<int> allowed = {0, 1, 2, 3, 6};
    struct list_case {
        const char *text;
        std::vector<int> cpus; // empty: refused
        const char *why;
    } cases[] = {
        {"0", {0}, ""},
        {"0-3,6", {0, 1, 2, 3, 6}, ""},
        {"6,1", {6, 1}, ""},
        {"4", {}, "CPU 4 is not one this process may run on"},
        {"1,1", {}, "CPU 1 is named twice"},
        {"3-1", {}, "is not a list of CPUs"},
        {"", {}, "is not a list of CPUs"},
        {"1,", {}, "is not a list of CPUs"},
        {"a", {}, "is not a list of CPUs"},
        {"99999999999999999999", {}, "is not a list of CPUs"},
    };
    for (const auto &c : cases) {
        auto got = parse_cpu_list(c.text, allowed);
        if (c.cpus.empty()) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_NE(got.why().find(c.why), std::string::npos) << got.why();
        } else {
            ASSERT_TRUE(got) << c.text << ": " << got.why();
            EXPECT_EQ(*got, c.cpus) << c.text;
        }
    }
}

TEST(load_probe_plan, steps_then_pulses_within_the_budget) {
    step_plan steps = plan_steps(60);
    EXPECT_NEAR(steps.end_s, 60 * 0.4, 1e-9);
    EXPECT_EQ(steps.load.busy().size(), 5U);
    EXPECT_NEAR(steps.load.busy_share(0, steps.end_s), 5.0 / 11, 1e-9);
    step_fit fit;
    fit.delay_s = 0.05;
    fit.window_s = 0.3;
    pulse_plan pulses = plan_pulses(25, 60, 0.1, fit);
    ASSERT_GE(pulses.starts.size(), 6U);
    EXPECT_NEAR(pulses.width_s, 0.025, 1e-12);
    EXPECT_GT(pulses.starts.front(), 25 - 1e-9);
    EXPECT_LT(pulses.starts.back() + 2 * pulses.span_s, 60);
    // Apart by more than a response, and at every phase of the period.
    std::vector<double> phases;
    for (std::size_t i = 1; i < pulses.starts.size(); ++i)
        EXPECT_GT(pulses.starts[i] - pulses.starts[i - 1], 2 * pulses.span_s);
    for (double s : pulses.starts)
        phases.push_back(std::fmod(s - pulses.starts.front() + 1e-9, 0.1));
    std::sort(phases.begin(), phases.end());
    EXPECT_LT(phases.front(), 0.1 / static_cast<double>(phases.size()));
    EXPECT_GT(phases.back(), 0.1 * (1 - 2.0 / static_cast<double>(phases.size())));
    // Too short a budget: no pulses rather than too few.
    EXPECT_TRUE(plan_pulses(25, 26, 0.1, fit).starts.empty());
}

TEST(load_probe_fit, gives_back_the_sensor_shape) {
    const model cases[] = {
        {0.1, 0.3, 0.05, 1, 100, 200, 5, 20},  // a smoothing sensor
        {0.01, 0.01, 0, 1, 50, 80, 2, 10},     // a fast counter
        {0.1, 1.0, 0.2, 0.25, 60, 150, 3, 60}, // sampled a quarter of the time, averaged over a second
        {1.0, 1.0, 0, 1, 200, 300, 1, 60},     // a second-long meter
        {0.05, 0.1, 0.3, 1, 100, 200, 0, 20},  // a late one
    };
    for (const model &m : cases) {
        SCOPED_TRACE(testing::Message() << "period " << m.period_s << " window " << m.window_s << " delay "
                                        << m.delay_s << " coverage " << m.coverage);
        step_plan plan = plan_steps(m.budget_s);
        auto steps = figure_of(m, plan.load, 0, plan.end_s);
        step_fit fit = fit_steps(steps, plan.load, plan.half_s);
        ASSERT_TRUE(fit.follows);
        EXPECT_NEAR(fit.window_s, m.window_s, 0.1 * m.window_s);
        // A sensor that samples part of the time is told from a later one only to within half the gap
        // between its samples.
        EXPECT_NEAR(fit.delay_s, m.delay_s, 0.02 + (1 - m.coverage) * m.period_s / 2);
        EXPECT_NEAR(fit.idle_w, m.idle_w, 0.05 * m.step_w);
        EXPECT_NEAR(fit.step_w, m.step_w, 0.05 * m.step_w);
        EXPECT_NEAR(fit.noise_w, m.noise_w, 0.3 * m.noise_w + 0.5);
        auto period = update_period_s(steps);
        ASSERT_TRUE(period);
        EXPECT_NEAR(*period, m.period_s, 1e-9);
    }
}

TEST(load_probe_fit, a_figure_that_does_not_follow) {
    step_plan plan = plan_steps(20);
    // Constant, and noise alone.
    for (double noise : {0.0, 20.0}) {
        model flat{0.1, 0.1, 0, 1, 250, 0, noise};
        step_fit fit = fit_steps(figure_of(flat, plan.load, 0, plan.end_s), plan.load, plan.half_s);
        EXPECT_FALSE(fit.follows) << "noise " << noise << ": step " << fit.step_w;
    }
    // Too few steps to tell: a meter slower than the probe.
    model slow{5, 5, 0, 1, 100, 200, 0};
    EXPECT_FALSE(fit_steps(figure_of(slow, plan.load, 0, plan.end_s), plan.load, plan.half_s).follows);
    EXPECT_FALSE(update_period_s({}));
}

// Each step seen at the first read after it, as the probe reads: the time between the steps is
// then a multiple of the read's, and the period comes from their pace over the run.
TEST(load_probe_fit, the_period_between_reads) {
    struct read_case {
        double period_s, poll_s;
        int skip_every; // a step the figure did not make (0: none)
    } cases[] = {{0.2, 0.01, 0}, {0.2, 0.0093, 7}, {0.1, 0.005, 0}, {0.001, 0.001, 0}, {1.0, 0.01, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period_s << " poll " << c.poll_s);
        std::vector<figure_step> steps;
        double last = 0;
        for (int k = 1; k <= 120; ++k) {
            if (c.skip_every > 0 && k % c.skip_every == 0)
                continue;
            double at = std::ceil((k * c.period_s + 0.0003) / c.poll_s) * c.poll_s;
            steps.push_back({at, at - last, 1});
            last = at;
        }
        auto period = update_period_s(steps);
        ASSERT_TRUE(period);
        EXPECT_NEAR(*period, c.period_s, 0.002 * c.period_s + (c.poll_s >= c.period_s ? c.poll_s : 0));
    }
}

TEST(load_probe_pulses, coverage_is_the_share_seen) {
    const model cases[] = {
        {0.1, 0.3, 0.05, 1, 100, 200, 2, 60},
        {0.1, 1.0, 0.05, 0.25, 100, 200, 1, 60},
        {0.2, 0.6, 0, 0.5, 100, 200, 1, 60},
        {0.001, 0.001, 0, 1, 100, 200, 1, 10},
        // Under a window of several periods, with noise; a tenth of the time, pulses wider than it.
        {0.2, 0.5, 0, 0.25, 100, 200, 7, 40},
        {0.1, 0.3, 0.05, 0.1, 100, 200, 3, 60},
        // Late, seen a quarter of the time: the fit alone reads them 40 to 50 ms early.
        {0.2, 0.5, 0.1, 0.25, 100, 200, 2, 60},
        {0.1, 1.0, 0.2, 0.25, 100, 200, 2, 60},
        {0.1, 0.3, 0.03, 0.5, 100, 200, 2, 60},
        // A second-long meter: too slow for a blank span after each pulse.
        {1.0, 1.0, 0, 1, 200, 300, 1, 60},
        {0.8, 0.8, 0.1, 0.5, 100, 200, 1, 60},
    };
    for (const model &m : cases) {
        SCOPED_TRACE(testing::Message() << "period " << m.period_s << " coverage " << m.coverage);
        step_plan plan = plan_steps(m.budget_s);
        auto step_part = figure_of(m, plan.load, 0, plan.end_s);
        step_fit fit = fit_steps(step_part, plan.load, plan.half_s);
        ASSERT_TRUE(fit.follows);
        pulse_plan pulses = plan_pulses(plan.end_s + 2, m.budget_s, m.period_s, fit);
        auto pulse_part = figure_of(m, pulses.load, plan.end_s, m.budget_s);
        auto c = pulse_coverage(pulse_part, pulses, fit, m.period_s);
        ASSERT_TRUE(c);
        EXPECT_EQ(pulses.dense, m.period_s >= 1);
        EXPECT_NEAR(c->coverage, m.coverage, 0.1);
        // Where the share lies places the delay of one seen part of the time, to within half the
        // pulses' spacing in phase.
        EXPECT_NEAR(sampled_delay_s(step_part, m.period_s, *c, fit), m.delay_s,
                    std::max(0.02, m.period_s / static_cast<double>(pulses.starts.size()) / 2));
    }
    // A noise that hides the pulses: nothing measured rather than a share made of it.
    {
        model noisy{0.1, 0.3, 0.05, 1, 100, 200, 150, 60};
        step_plan plan = plan_steps(noisy.budget_s);
        auto step_part = figure_of(noisy, plan.load, 0, plan.end_s);
        step_fit fit = fit_steps(step_part, plan.load, plan.half_s);
        ASSERT_TRUE(fit.follows);
        pulse_plan pulses = plan_pulses(plan.end_s + 2, noisy.budget_s, noisy.period_s, fit);
        ASSERT_FALSE(pulses.starts.empty());
        EXPECT_FALSE(pulse_coverage(figure_of(noisy, pulses.load, plan.end_s, noisy.budget_s), pulses, fit,
                                    noisy.period_s));
    }
    // No pulses planned: nothing measured.
    step_fit fit;
    fit.step_w = 100;
    EXPECT_FALSE(pulse_coverage({}, pulse_plan{}, fit, 0.1));
}

TEST(load_probe_card, crosses_the_channel_whole) {
    probe_card card;
    card.update_period_ms = 100.5;
    card.window_ms = 300;
    card.delay_ms = 50;
    card.coverage = 0.25;
    card.idle_w = 100;
    card.full_w = 300;
    card.noise_w = 1.5;
    card.seconds = 59.9;
    card.follows = 1;
    card.steps = 597;
    probe_card back = card_of(probe_record(card));
    EXPECT_EQ(probe_record(card).kind, record_kind::probe_card);
    EXPECT_EQ(back.update_period_ms, card.update_period_ms);
    EXPECT_EQ(back.coverage, card.coverage);
    EXPECT_EQ(back.seconds, card.seconds);
    EXPECT_EQ(back.steps, card.steps);
    EXPECT_EQ(card_text(back),
              "update period 100.5 ms, window 300.0 ms, delay 50.0 ms, coverage 0.25, idle "
              "100.0 W, full load 300.0 W (step 200.0 W), noise 1.50 W; 597 steps in 59.9 s");
}

// The sensor row, the card's rows and the JSON's probe only with --probe; nulls where the source
// did not follow.
TEST(load_probe_report, only_with_probe) {
    outcome o;
    o.plugin = "p.so";
    o.node = "n1";
    for (std::size_t i = 0; i < check_count; ++i)
        o.merge(static_cast<check_id>(i), verdict::pass, "fine");
    auto set_sensor = [&o](const char *detail) {
        o.checks[static_cast<std::size_t>(check_id::sensor)] = {verdict::skip, detail, true};
    };
    set_sensor("not run: it loads the CPUs");
    options opt;
    auto json = [&] { return nlohmann::json::parse(json_text(o, opt)); };
    auto has_sensor = [](const nlohmann::json &j) {
        for (const auto &c : j["checks"])
            if (c["name"] == "sensor")
                return true;
        return false;
    };
    EXPECT_EQ(table_text(o, false).find("sensor"), std::string::npos);
    EXPECT_FALSE(json().contains("probe"));
    EXPECT_FALSE(has_sensor(json()));
    EXPECT_EQ(json()["checks"].size(), check_count - 1);

    o.probe_asked = true;
    opt.probe = true;
    probe_card card;
    card.seconds = 4.2;
    card.steps = 40;
    o.probe = card;
    set_sensor("does not follow the CPU load within 4 s: its figure made 40 steps");
    EXPECT_NE(table_text(o, false).find("sensor         skip     does not follow the CPU load within 4 s"),
              std::string::npos)
        << table_text(o, false);
    EXPECT_EQ(table_text(o, false).find("SENSOR CARD"), std::string::npos);
    auto j = json();
    EXPECT_TRUE(has_sensor(j));
    for (const char *field :
         {"update_period_ms", "window_ms", "delay_ms", "coverage", "idle_w", "full_w", "noise_w"})
        EXPECT_TRUE(j["probe"][field].is_null()) << field;
    EXPECT_EQ(j["probe"]["seconds"], 4.2);

    card.follows = 1;
    card.update_period_ms = 100;
    card.window_ms = 300;
    card.delay_ms = 50;
    card.coverage = -1;
    card.idle_w = 100;
    card.full_w = 300;
    card.noise_w = 2;
    o.probe = card;
    std::string table = table_text(o, false);
    for (const char *row :
         {"SENSOR CARD    MEASURED BY --probe\n", "update period  100.0 ms\n", "window         300.0 ms\n",
          "delay          50.0 ms\n", "coverage       not measured\n", "idle power     100.0 W\n",
          "full load      300.0 W (step 200.0 W)\n", "noise          2.00 W\n", "probe time     4.2 s\n"})
        EXPECT_NE(table.find(row), std::string::npos) << row << table;
    j = json();
    EXPECT_EQ(j["probe"]["update_period_ms"], 100);
    EXPECT_EQ(j["probe"]["window_ms"], 300);
    EXPECT_EQ(j["probe"]["full_w"], 300);
    EXPECT_TRUE(j["probe"]["coverage"].is_null());
    // The card follows the checks' object, after compare.
    auto ordered = nlohmann::ordered_json::parse(json_text(o, opt));
    EXPECT_EQ(std::prev(ordered.end()).key(), "probe");
}

} // namespace
