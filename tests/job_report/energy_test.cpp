// A node's energy from the counter's raw samples: interpolation at the edges and its bound, gaps
// of the exporter and of a restarted one, the source's uncertainty, and no figure from nothing.
#include "energy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zel::job_report;

// A counter at watts from t0, sampled every step_s from from_s to to_s.
std::vector<sample> ramp(double watts, double from_s, double to_s, double step_s, double t0 = 0) {
    std::vector<sample> out;
    for (double t = from_s; t <= to_s + 1e-9; t += step_s)
        out.push_back({t, watts * (t - t0)});
    return out;
}

TEST(job_report_energy, interpolates_at_the_edges_within_the_bound) {
    struct energy_case {
        const char *name;
        std::vector<sample> counter;
        double start_s, end_s;
        std::optional<double> max_w;
        double want_j, want_edge_j, want_gap_s;
    };
    const energy_case cases[] = {
        // Edges on samples: the counter's rise, exactly, no edge error.
        {"on samples", ramp(100, 0, 30, 1), 5, 25, std::nullopt, 2000, 0, 0},
        // Half-way between samples: half of each edge interval, the other half the bound.
        {"between samples", ramp(100, 0, 30, 1), 5.5, 25.5, std::nullopt, 2000, 50 + 50, 0},
        // A quarter in: three quarters of the rise may lie on either side.
        {"a quarter in", ramp(100, 0, 30, 1), 5.25, 25.25, std::nullopt, 2000, 75 + 75, 0},
        // Coarse samples, a bound: the part inside lies within what 150 W allows.
        {"bounded", ramp(100, 0, 60, 10), 5, 55, 150, 5000, 250 + 250, 0},
        // The span begins before the first sample: that part is a gap at the power around.
        {"before the first sample", ramp(100, 10, 40, 1, 10), 5, 25, std::nullopt, 2000, 0, 5},
        {"after the last sample", ramp(100, 0, 20, 1), 5, 25, std::nullopt, 2000, 0, 5},
    };
    for (const energy_case &c : cases) {
        SCOPED_TRACE(c.name);
        node_figure f = node_energy({c.counter, {}, {}, "counter"}, c.start_s, c.end_s, c.max_w);
        ASSERT_TRUE(f.has_data) << f.why_none;
        EXPECT_NEAR(f.energy_j, c.want_j, 1e-6);
        EXPECT_NEAR(f.edge_error_j, c.want_edge_j, 1e-6);
        EXPECT_NEAR(f.gap_s, c.want_gap_s, 1e-6);
        EXPECT_NEAR(f.power_around_w, 100, 1e-6);
        EXPECT_FALSE(f.uncertainty_known);
        EXPECT_EQ(f.source_error_j, 0);
    }
}

TEST(job_report_energy, gaps_are_estimated_and_widen_the_error_bar) {
    // 100 W; the exporter counted nothing for 4 s between t=10 and t=14 (its gap counter rose).
    std::vector<sample> counter, gaps;
    double e = 0, g = 0;
    for (int t = 0; t <= 30; ++t) {
        if (t > 10 && t <= 14)
            g += 1;
        else if (t > 0)
            e += 100;
        counter.push_back({double(t), e});
        gaps.push_back({double(t), g});
    }
    node_figure at_around = node_energy({counter, gaps, {}, "counter"}, 0, 30, std::nullopt);
    ASSERT_TRUE(at_around.has_data);
    EXPECT_NEAR(at_around.gap_s, 4, 1e-9);
    EXPECT_NEAR(at_around.energy_j, 3000, 1e-6) << "the gap at the power around it";
    EXPECT_NEAR(at_around.gap_error_j, 400, 1e-6);
    EXPECT_FALSE(at_around.gap_at_bound);
    node_figure at_bound = node_energy({counter, gaps, {}, "counter"}, 0, 30, 500);
    EXPECT_NEAR(at_bound.energy_j, 3000, 1e-6);
    EXPECT_NEAR(at_bound.gap_error_j, 2000, 1e-6);
    EXPECT_TRUE(at_bound.gap_at_bound);

    // A restarted exporter: its counter begins again; the interval across is a gap.
    std::vector<sample> restarted = ramp(100, 0, 10, 1);
    for (const sample &s : ramp(100, 16, 30, 1, 15))
        restarted.push_back(s);
    node_figure r = node_energy({restarted, {}, {}, "counter"}, 0, 30, std::nullopt);
    ASSERT_TRUE(r.has_data);
    EXPECT_NEAR(r.gap_s, 6, 1e-9);
    EXPECT_NEAR(r.energy_j, 3000, 1e-6);
    EXPECT_NEAR(r.gap_error_j, 600, 1e-6);
    EXPECT_LE(std::fabs(r.energy_j - 3000), r.error_j());
}

TEST(job_report_energy, the_source_uncertainty_is_time_weighted) {
    std::vector<sample> counter = ramp(200, 0, 20, 1);
    // 2 W for the first half, 6 W for the second: 4 W on average over 20 s.
    std::vector<sample> u = {{0, 2}, {10, 6}};
    node_figure f = node_energy({counter, {}, u, "counter"}, 0, 20, std::nullopt);
    ASSERT_TRUE(f.uncertainty_known);
    EXPECT_NEAR(f.source_error_j, 80, 1e-6);
    EXPECT_NEAR(f.error_j(), 80, 1e-6);
    // A sample before the span only: it stands for the span.
    node_figure before = node_energy({counter, {}, {{-5, 3}}, "counter"}, 0, 20, std::nullopt);
    EXPECT_NEAR(before.source_error_j, 60, 1e-6);
}

TEST(job_report_energy, no_figure_from_too_little) {
    struct none_case {
        const char *name;
        std::vector<sample> counter;
        const char *says;
    };
    const none_case cases[] = {
        {"no samples", {}, "no samples"},
        {"one sample", {{5, 100}}, "one sample"},
        {"all before the span", ramp(100, 0, 3, 1), "no samples around the span"},
        {"all after the span", ramp(100, 40, 50, 1), "no samples around the span"},
        {"not a number", {{1, NAN}, {2, -1}}, "no samples"},
    };
    for (const none_case &c : cases) {
        SCOPED_TRACE(c.name);
        node_figure f = node_energy({c.counter, {}, {}, ""}, 10, 20, std::nullopt);
        EXPECT_FALSE(f.has_data);
        EXPECT_NE(f.why_none.find(c.says), std::string::npos) << f.why_none;
        EXPECT_EQ(f.energy_j, 0);
    }
}

} // namespace
