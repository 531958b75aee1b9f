/*
 * Judges a second energy source against the plugin under check from two interval series sampled on
 * one grid. judge_pair keeps the intervals both sources measured, derives ratio, offset,
 * correlation and step lag from them, then picks a rule from the expected band or from what the
 * two sources say they cover. judge_component_sum is a second pass over finished pair results: it
 * reads their ratios, extends their details and may turn their verdicts to fail, so it has to run
 * after judge_pair. The functions share no state beyond what is passed in, and a figure that
 * cannot be computed is an empty optional, not a zero.
 */
#include "compare.hpp"

#include "text.hpp"

#include <metrics/energy/energy_source.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zel::plugin_check::compare {

namespace {

// Below these a power series is taken as flat: its wobble is read jitter, not a change.
constexpr double flat_w = 0.5;
// The larger of the two limits governs: at a mean of 100 W the spread must exceed 2 W, while below
// 25 W the fixed 0.5 W is the higher bar.
constexpr double flat_share = 0.02;
// A step is a change of at least this much between the levels on either side of it.
constexpr double step_min_w = 1;
constexpr double step_min_share = 0.05;

double mean_of(const std::vector<double> &v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The share is taken of the larger level, so a rise and the equal fall are judged alike. From 100
// to 104 W is no step (4 < 5.2), from 100 to 106 W is one (6 >= 5.3); under 20 W the 1 W floor
// decides.
bool is_step(double lo_w, double hi_w) {
    double size = std::fabs(hi_w - lo_w);
    return size >= step_min_w && size >= step_min_share * std::max(std::fabs(lo_w), std::fabs(hi_w));
}

// A partial sum follows the same rules as a component: both are described by their component bits
// and both lie below a whole node.
bool is_component(std::uint32_t scope) {
    return scope == ENERGY_SCOPE_COMPONENT || scope == ENERGY_SCOPE_PARTIAL;
}

bool is_node(std::uint32_t scope) {
    return scope == ENERGY_SCOPE_NODE_AC || scope == ENERGY_SCOPE_NODE_DC;
}

// Bits outside the table are dropped silently; a mask with no known bit still gives a readable
// phrase, so callers can put the result straight into a sentence.
std::string components_text(std::uint32_t bits) {
    static constexpr std::pair<std::uint32_t, const char *> names[] = {
        {ENERGY_COMPONENT_CPU_PACKAGE, "CPU package"},
        {ENERGY_COMPONENT_DRAM, "DRAM"},
        {ENERGY_COMPONENT_GPU, "GPU"},
        {ENERGY_COMPONENT_OTHER, "other components"},
    };
    std::string out;
    for (const auto &[bit, name] : names)
        if ((bits & bit) != 0)
            out += (out.empty() ? "" : " + ") + std::string(name);
    return out.empty() ? "unnamed components" : out;
}

std::string percent_text(double ratio) {
    double diff = (ratio - 1) * 100;
    // Under 0.05 the one-decimal format would print "0.0 % more than", so such a ratio reads as
    // equal: 1.0004 is "as much as", 1.1 is "10.0 % more than".
    if (std::fabs(diff) < 0.05)
        return "as much as";
    return format("%.1f %% %s than", std::fabs(diff), diff >= 0 ? "more" : "less");
}

} // namespace

// The vectors of the result run in parallel, one entry per kept interval. Dropped intervals leave
// gaps, so neighbours in the vectors need not be neighbours in time; k keeps the grid index by
// which step_lag_ms tells the difference.
common_powers common_intervals(const series &checked, const series &other) {
    common_powers p;
    std::size_t n = std::min(checked.size(), other.size());
    for (std::size_t k = 0; k < n; ++k) {
        const interval_seen &c = checked[k];
        const interval_seen &o = other[k];
        // Written as !(dt > 0) so that a NaN length is rejected along with zero and negative ones,
        // before the divisions below.
        if (!c.ok || !o.ok || !(c.dt_s > 0) || !(o.dt_s > 0) || !std::isfinite(c.energy_j) ||
            !std::isfinite(o.energy_j))
            continue;
        p.k.push_back(k);
        p.checked_w.push_back(c.energy_j / c.dt_s);
        p.other_w.push_back(o.energy_j / o.dt_s);
        p.end_s.push_back(c.end_s);
        p.dt_s.push_back(c.dt_s);
        p.checked_j += c.energy_j;
        p.other_j += o.energy_j;
        p.span_s += c.dt_s;
        p.other_span_s += o.dt_s;
    }
    return p;
}

std::optional<double> energy_ratio(double checked_j, double other_j) {
    // Only the divisor must be positive: a second source that gave 0 J yields the ratio 0, which
    // is still judged.
    if (!(checked_j > 0) || !std::isfinite(other_j))
        return std::nullopt;
    return other_j / checked_j;
}

std::optional<double> mean_offset_w(double checked_j, double other_j, double span_s) {
    if (!(span_s > 0))
        return std::nullopt;
    return (other_j - checked_j) / span_s;
}

bool varies(const std::vector<double> &w) {
    // Two points always look like a clean change, so at least three are asked for; this is also
    // what gives correlation its minimum length.
    if (w.size() < 3)
        return false;
    double m = mean_of(w);
    double sq = 0;
    for (double x : w)
        sq += (x - m) * (x - m);
    double sd = std::sqrt(sq / static_cast<double>(w.size()));
    return sd > flat_w && sd > flat_share * std::fabs(m);
}

std::optional<double> correlation(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size() || !varies(a) || !varies(b))
        return std::nullopt;
    double ma = mean_of(a), mb = mean_of(b);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    if (!(saa > 0) || !(sbb > 0))
        return std::nullopt;
    // Rounding can carry the quotient just past 1 for proportional series; the clamp keeps the
    // coefficient in its defined range.
    return std::clamp(sab / std::sqrt(saa * sbb), -1.0, 1.0);
}

std::optional<double> step_lag_ms(const common_powers &p) {
    const std::vector<double> &a = p.checked_w;
    const std::vector<double> &b = p.other_w;
    std::size_t m = a.size();
    // A candidate needs two intervals on either side of it, hence five at least.
    if (m < 5)
        return std::nullopt;
    // The step lies in interval j: its neighbours hold the two levels' edges, and the intervals
    // two away the levels themselves, whatever part of j or of a neighbour it fell in.
    std::optional<std::size_t> best;
    double best_jump = 0;
    for (std::size_t j = 2; j + 2 < m; ++j) {
        // Grid indices rise strictly, so a difference of 4 over five entries means that no
        // interval is missing between them. Across a gap the energy sum below would not cover the
        // time from t_a to t_b.
        if (p.k[j + 2] - p.k[j - 2] != 4)
            continue;
        // The neighbours are compared, not j itself, since the interval holding the step shows a
        // mixture of both levels. A tie keeps the earliest candidate, and a series without any
        // change leaves best empty.
        double jump = std::fabs(a[j + 1] - a[j - 1]);
        if (jump > best_jump) {
            best_jump = jump;
            best = j;
        }
    }
    if (!best)
        return std::nullopt;
    std::size_t j = *best;
    // The window covers intervals j - 1 to j + 1: it opens where j - 2 ends and closes where j + 1
    // ends.
    double t_a = p.end_s[j - 2];
    double t_b = p.end_s[j + 1];
    if (!(t_b > t_a))
        return std::nullopt;
    // Solves lo * (t - t_a) + hi * (t_b - t) = e for t. With one-second intervals, a window from 2
    // to 5 s, levels 100 and 200 W and e = 460 J, t = (1000 - 200 - 460) / 100 = 3.4 s. A source
    // with 440 J there steps at 3.6 s, a lag of 200 ms, finer than the grid.
    auto step_time = [&](const std::vector<double> &w) -> std::optional<double> {
        double lo = w[j - 2], hi = w[j + 2];
        if (!is_step(lo, hi))
            return std::nullopt;
        double e = 0;
        for (std::size_t i = j - 1; i <= j + 1; ++i)
            e += w[i] * p.dt_s[i];
        // The energy in the window puts the change from lo to hi at one instant.
        double t = (hi * t_b - lo * t_a - e) / (hi - lo);
        // Noise in the levels can push the solution outside the window; the clamp bounds the lag
        // by the window's length.
        return std::clamp(t, t_a, t_b);
    };
    auto ta = step_time(a);
    auto tb = step_time(b);
    // One source rising where the other falls is not the same step seen late, so no lag is given.
    if (!ta || !tb || (a[j + 2] > a[j - 2]) != (b[j + 2] > b[j - 2]))
        return std::nullopt;
    return (*tb - *ta) * 1000;
}

relation relation_of(const source_kind &checked, const source_kind &other) {
    // Without a description the two are held to the two-sided rule; judge_pair says so in its
    // note.
    if (!checked.described || !other.described || checked.scope == ENERGY_SCOPE_UNKNOWN ||
        other.scope == ENERGY_SCOPE_UNKNOWN)
        return relation::same;
    std::uint32_t c = checked.scope, o = other.scope;
    // For whole nodes the component bits are ignored; for components and partial sums the masks
    // must match.
    if (c == o && (is_node(c) || checked.components == other.components))
        return relation::same;
    if (c == ENERGY_SCOPE_NODE_AC && o == ENERGY_SCOPE_NODE_DC)
        return relation::checked_at_least;
    if (c == ENERGY_SCOPE_NODE_DC && o == ENERGY_SCOPE_NODE_AC)
        return relation::other_at_least;
    if (is_node(c) && is_component(o))
        return relation::checked_at_least;
    if (is_component(c) && is_node(o))
        return relation::other_at_least;
    if (is_component(c) && is_component(o)) {
        std::uint32_t cb = checked.components, ob = other.components;
        // Reached with equal masks only when one is a component and the other a partial sum.
        if (cb != 0 && ob != 0 && cb == ob)
            return relation::same;
        // The other's bits all lie within the checked ones: CPU package + DRAM against DRAM alone.
        // Masks that merely overlap, or an empty one, fall through to unrelated.
        if (cb != 0 && ob != 0 && (cb & ob) == ob)
            return relation::checked_at_least;
        if (cb != 0 && ob != 0 && (cb & ob) == cb)
            return relation::other_at_least;
    }
    return relation::unrelated;
}

std::string kind_text(const source_kind &k) {
    if (!k.described)
        return "an undescribed source";
    switch (k.scope) {
    case ENERGY_SCOPE_NODE_AC:
        return "the whole node (AC)";
    case ENERGY_SCOPE_NODE_DC:
        return "the whole node (DC)";
    case ENERGY_SCOPE_COMPONENT:
        return components_text(k.components);
    case ENERGY_SCOPE_PARTIAL:
        return "a partial sum (" + components_text(k.components) + ")";
    default:
        return "a source of unknown scope";
    }
}

std::optional<std::string> scope_text(const source_kind &k) {
    if (!k.described)
        return std::nullopt;
    switch (k.scope) {
    case ENERGY_SCOPE_NODE_AC:
        return "node_ac";
    case ENERGY_SCOPE_NODE_DC:
        return "node_dc";
    case ENERGY_SCOPE_COMPONENT:
        return "component";
    case ENERGY_SCOPE_PARTIAL:
        return "partial";
    default:
        return std::nullopt;
    }
}

pair_result judge_pair(const pair_input &in) {
    pair_result r;
    if (!in.sampled) {
        r.v = verdict::fail;
        r.detail = "not compared: " + in.sampled.why();
        return r;
    }
    common_powers p = common_intervals(in.checked, in.other);
    if (p.checked_w.empty()) {
        r.v = verdict::fail;
        r.detail = "not compared: no interval that both sources measured";
        return r;
    }
    // Each source's energy over its own time between reads, taken to the same span: two processes
    // read a few ms apart, which would move a short run's ratio by a percent.
    double other_j = p.other_span_s > 0 ? p.other_j * p.span_s / p.other_span_s : p.other_j;
    r.ratio = energy_ratio(p.checked_j, other_j);
    // Because other_j was scaled to span_s, this equals the difference of the two mean powers even
    // when the read times differ.
    r.offset_w = mean_offset_w(p.checked_j, other_j, p.span_s);
    r.correlation = correlation(p.checked_w, p.other_w);
    r.lag_ms = step_lag_ms(p);
    if (!r.ratio) {
        r.v = verdict::fail;
        r.detail = format("not compared: the plugin under check gave %.3f J over the %.2f s both measured",
                          p.checked_j, p.span_s);
        return r;
    }
    double ratio = *r.ratio;
    double tol = in.tolerance;
    std::string reads = "reads " + percent_text(ratio) + " the plugin under check";
    std::string note;
    if (!in.checked_kind.described || !in.other_kind.described)
        note = std::string("; ") +
               (!in.other_kind.described && !in.checked_kind.described ? "neither says"
                : !in.other_kind.described                             ? "it does not say"
                                           : "the plugin under check does not say") +
               " what it measures (energy_source_info): taken as the same scope";
    if (in.other_kind.inactive || in.checked_kind.inactive)
        note += std::string("; ") + (in.other_kind.inactive ? "it" : "the plugin under check") +
                " said it was not measuring";

    bool ok = true;
    std::string rule;
    // A configured band replaces the scope rules and the tolerance altogether; both of its ends
    // are inclusive.
    if (in.expect_ratio) {
        auto [lo, hi] = *in.expect_ratio;
        ok = ratio >= lo && ratio <= hi;
        rule = format("%s the expected ratio %g to %g", ok ? "within" : "outside", lo, hi);
    } else {
        std::string mine = kind_text(in.other_kind), theirs = kind_text(in.checked_kind);
        // Rounded, since 0.29 * 100 is slightly below 29 in binary and a plain cast would print
        // 28.
        int pct = static_cast<int>(std::lround(tol * 100));
        switch (relation_of(in.checked_kind, in.other_kind)) {
        case relation::same:
            // With a tolerance of 0.10, a ratio of 1.08 passes and 1.12 fails, as does 0.88.
            ok = std::fabs(ratio - 1) <= tol;
            rule = format("the same scope should agree within %d %%", pct);
            if (in.checked_kind.described && in.other_kind.described)
                rule = "both " + mine + ": " + rule;
            break;
        case relation::checked_at_least:
            // One-sided: the other source covers less, so a ratio of 0.3 is in order and only an
            // excess over the tolerance fails.
            ok = ratio <= 1 + tol;
            rule = format("the plugin under check is %s and should read at least %s (%d %% tolerance)",
                          theirs.c_str(), mine.c_str(), pct);
            break;
        case relation::other_at_least:
            ok = ratio >= 1 - tol;
            rule = format("it is %s and should read at least the plugin under check's %s (%d %% tolerance)",
                          mine.c_str(), theirs.c_str(), pct);
            break;
        // ok stays true here, so the ratio alone cannot fail the pair.
        case relation::unrelated:
            rule = "no rule relates " + mine + " and " + theirs + ": figures only";
            break;
        }
    }
    // Whatever the ratio, two figures of one node whose steps go opposite ways are not the same.
    bool opposite = r.correlation && *r.correlation < 0 && varies(p.checked_w) && varies(p.other_w);
    if (opposite)
        note += format(
            "; their interval powers move in opposite directions (correlation %.3f): one of them is not "
            "the node's power",
            *r.correlation);
    // A broken rule outranks everything else. Opposite movement fails the pair only when a band
    // was configured, even if the ratio lies inside it; otherwise it warns, as an inactive source
    // does.
    r.v = !ok || (opposite && in.expect_ratio)                               ? verdict::fail
          : (in.other_kind.inactive || in.checked_kind.inactive || opposite) ? verdict::warn
                                                                             : verdict::pass;
    r.detail = reads + "; " + rule + note;
    return r;
}

// Ratios can be added because each is a share of the same checked source: 0.55 + 0.40 is 95 % of
// the node, while 0.7 + 0.5 exceeds it by more than a tolerance of 0.10. The result pointers are
// written through, so they must outlive the call.
void judge_component_sum(const source_kind &checked, const std::vector<summed_source> &others,
                         double tolerance) {
    if (!checked.described || !is_node(checked.scope))
        return;
    std::vector<const summed_source *> parts;
    std::uint32_t taken = 0;
    for (const summed_source &s : others) {
        const source_kind &k = s.kind;
        // A part that overlaps one already counted would count its energy twice.
        if (!k.described || !is_component(k.scope) || k.components == 0 || (k.components & taken) != 0 ||
            s.result == nullptr || !s.result->ratio)
            continue;
        // The first source in the list to cover a part claims it, so the order of others decides
        // which of two overlapping sources is summed.
        taken |= k.components;
        parts.push_back(&s);
    }
    // A single component was already held against the node by its own pair rule.
    if (parts.size() < 2)
        return;
    double sum = 0;
    std::string names;
    for (const summed_source *p : parts) {
        sum += *p->result->ratio;
        names += (names.empty() ? "" : " + ") + p->name;
    }
    bool above = sum > 1 + tolerance;
    for (const summed_source *p : parts) {
        pair_result &r = *p->result;
        // The inner format's temporary string lives until the end of this whole statement, so its
        // c_str() is still valid while the outer format reads it.
        r.detail += format("; %s (%s) add up to %.1f %% of the plugin under check, %s", names.c_str(),
                           components_text(taken).c_str(), sum * 100,
                           above ? format("above the whole node by more than %d %%",
                                          static_cast<int>(std::lround(tolerance * 100)))
                                       .c_str()
                                 : "within the whole node");
        // Replaces a pass or a warning; a sum within the node leaves the earlier verdict as it
        // was.
        if (above)
            r.v = verdict::fail;
    }
}

} // namespace zel::plugin_check::compare
