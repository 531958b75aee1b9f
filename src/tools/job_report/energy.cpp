#include "energy.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace zel::job_report {

namespace {

// Samples of one scrape share its time stamp; Prometheus keeps milliseconds.
long long ms_of(double t_s) {
    return std::llround(t_s * 1000);
}

// One interval between two counter samples.
struct segment {
    double a = 0, b = 0;
    double counted_j = 0; // the counter's rise; 0 across a reset
    double gap_s = 0;     // time in it the exporter did not count (all of it across a reset)
    bool reset = false;
};

// The time-weighted mean of the uncertainty over [start, end]; the nearest sample when none lies in it.
std::optional<double> mean_over(const std::vector<sample> &u, double start, double end) {
    if (u.empty())
        return std::nullopt;
    double sum = 0, weight = 0;
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Each sample stands for the time until the next one.
        double a = std::max(u[i].t_s, start);
        double b = std::min(i + 1 < u.size() ? u[i + 1].t_s : end, end);
        if (b > a && std::isfinite(u[i].v)) {
            sum += std::fabs(u[i].v) * (b - a);
            weight += b - a;
        }
    }
    if (weight > 0)
        return sum / weight;
    const sample *near = &u.front();
    for (const sample &x : u)
        if (std::fabs(x.t_s - start) < std::fabs(near->t_s - start))
            near = &x;
    return std::isfinite(near->v) ? std::optional<double>(std::fabs(near->v)) : std::nullopt;
}

} // namespace

node_figure node_energy(const node_series &s, double start_s, double end_s,
                        std::optional<double> max_power_w) {
    node_figure f;
    std::vector<sample> pts;
    for (const sample &x : s.energy_j)
        if (std::isfinite(x.v) && x.v >= 0 && (pts.empty() || x.t_s > pts.back().t_s))
            pts.push_back(x);
    if (pts.empty()) {
        f.why_none = "no samples of the energy counter";
        return f;
    }
    std::map<long long, double> gap_at;
    for (const sample &g : s.gap_s)
        gap_at[ms_of(g.t_s)] = g.v;
    std::vector<segment> segs;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        segment g{pts[i - 1].t_s, pts[i].t_s, 0, 0, false};
        const double dt = g.b - g.a;
        if (pts[i].v < pts[i - 1].v) {
            // The exporter started again: what it measured before its first read is lost.
            g.reset = true;
            g.gap_s = dt;
        } else {
            g.counted_j = pts[i].v - pts[i - 1].v;
            auto ga = gap_at.find(ms_of(g.a)), gb = gap_at.find(ms_of(g.b));
            if (ga != gap_at.end() && gb != gap_at.end())
                g.gap_s =
                    std::clamp(gb->second >= ga->second ? gb->second - ga->second : gb->second, 0.0, dt);
        }
        segs.push_back(g);
    }
    // The power around the gaps: what was counted over the time it was counted in, within the span
    // where possible.
    auto power_of = [&](bool within) {
        double j = 0, t = 0;
        for (const segment &g : segs)
            if (!g.reset && (!within || (g.b > start_s && g.a < end_s))) {
                j += g.counted_j;
                t += (g.b - g.a) - g.gap_s;
            }
        return t > 0 ? std::optional<double>(j / t) : std::nullopt;
    };
    std::optional<double> around = power_of(true);
    if (!around)
        around = power_of(false);
    if (!around) {
        f.why_none = pts.size() < 2 ? "one sample of the energy counter only" : "no interval was counted";
        return f;
    }
    f.has_data = true;
    f.power_around_w = *around;
    f.gap_at_bound = max_power_w.has_value();
    const double gap_power = max_power_w ? *max_power_w : *around;
    for (const segment &g : segs) {
        double lo = std::max(g.a, start_s), hi = std::min(g.b, end_s);
        if (hi <= lo)
            continue;
        const double dt = g.b - g.a;
        const double share = (hi - lo) / dt;
        f.intervals += 1;
        f.gap_s += g.gap_s * share;
        f.energy_j += (g.counted_j + g.gap_s * *around) * share;
        if (share < 1 && !g.reset) {
            // The counter only rises: the part inside lies between none and all of the rise, and
            // within what the bound allows on either side.
            double interp = g.counted_j * share;
            double in_lo = 0, in_hi = g.counted_j;
            if (max_power_w) {
                in_lo = std::max(0.0, g.counted_j - *max_power_w * (dt - (hi - lo)));
                in_hi = std::min(g.counted_j, *max_power_w * (hi - lo));
            }
            f.edge_error_j += std::max(interp - in_lo, in_hi - interp);
        }
    }
    if (f.intervals == 0) {
        f = node_figure{};
        f.why_none = "no samples around the span";
        return f;
    }
    // Span before the first sample or after the last: estimated like a gap.
    double uncovered = std::max(0.0, std::min(pts.front().t_s, end_s) - start_s) +
                       std::max(0.0, end_s - std::max(pts.back().t_s, start_s));
    f.gap_s += uncovered;
    f.energy_j += uncovered * *around;
    f.gap_error_j = f.gap_s * gap_power;
    if (std::optional<double> u = mean_over(s.uncertainty_w, start_s, end_s)) {
        f.uncertainty_known = true;
        f.source_error_j = *u * (end_s - start_s);
    }
    return f;
}

} // namespace zel::job_report
