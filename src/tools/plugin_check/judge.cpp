#include "judge.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <unistd.h>

namespace zel::plugin_check {

namespace {

constexpr double read_warn_ns = 1e6;

// "1 interval adds", "3 intervals add".
std::string intervals_add(std::size_t n) {
    return format("%zu interval%s", n, n == 1 ? " adds" : "s add");
}

bool succeeded(const energy_seen &e) {
    return e.ran && e.state == ST_SUCCESS;
}

double run_length_s(const run_seen &run) {
    return run.samples.size() < 2 ? 0 : run.samples.back().t_s - run.samples.front().t_s;
}

double watts(const run_limits &l, ulong energy, double dt_s) {
    return static_cast<double>(energy) / static_cast<double>(*l.units) / dt_s;
}

double interval_s(const run_seen &run, std::size_t i) {
    return run.samples[i + 1].t_s - run.samples[i].t_s;
}

bool plausible(const run_limits &l, ulong energy, double dt_s) {
    return l.units && static_cast<double>(energy) <= plausible_max_units(l, dt_s);
}

// Drops of the first 8 bytes from sample `from` to sample `to`: wraps, or a counter going back.
std::size_t drops(const run_seen &run, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from + 1; i <= to && i < run.samples.size(); ++i)
        n += run.samples[i].word0 < run.samples[i - 1].word0 ? 1 : 0;
    return n;
}

// Whether a plugin can tell the energy from sample `from` to sample `to` from those two alone: the
// counter wrapped at most once, and then ended below where it started (else a whole range passed).
bool comparable(const run_seen &run, std::size_t from, std::size_t to) {
    std::size_t n = drops(run, from, to);
    return n == 0 || (n == 1 && run.samples[to].word0 < run.samples[from].word0);
}

// The energies added up; nothing when they pass 2^64.
std::optional<ulong> sum_of(std::vector<energy_seen>::const_iterator from,
                            std::vector<energy_seen>::const_iterator to) {
    ulong sum = 0;
    for (; from != to; ++from) {
        if (from->energy > std::numeric_limits<ulong>::max() - sum)
            return std::nullopt;
        sum += from->energy;
    }
    return sum;
}

// Rounding: a unit per interval, and a thousandth for plugins that compute in floating point.
bool adds_up(ulong sum, ulong total, std::size_t intervals) {
    ulong diff = sum > total ? sum - total : total - sum;
    return diff <= intervals + total / 1000;
}

// How far a wrap's interval may stand from the others: their spread, and at least a quarter of
// their median.
constexpr double wrap_margin_share = 0.25;

double median_value(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An interval over which the counter dropped, against the power of the intervals without a drop:
// a wrap modulus that is not the counter's range loses or gains energy at every wrap.
std::optional<check_result> wrap_against_neighbours(const run_seen &run, const run_limits &limits) {
    const auto &iv = run.intervals;
    const auto &s = run.samples;
    std::vector<double> rates; // units a second
    for (std::size_t i = 0; i < iv.size(); ++i) {
        double dt = interval_s(run, i);
        if (succeeded(iv[i]) && dt > 0 && s[i + 1].word0 >= s[i].word0)
            rates.push_back(static_cast<double>(iv[i].energy) / dt);
    }
    if (rates.size() < 2)
        return std::nullopt;
    double lo = *std::min_element(rates.begin(), rates.end());
    double hi = *std::max_element(rates.begin(), rates.end());
    double median = median_value(rates);
    double margin = std::max(hi - lo, wrap_margin_share * median);
    for (std::size_t i = 0; i < iv.size(); ++i) {
        double dt = interval_s(run, i);
        ulong a = s[i].word0;
        ulong b = s[i + 1].word0;
        if (!succeeded(iv[i]) || dt <= 0 || b >= a)
            continue;
        // A counter that steps may put one step more or less into an interval.
        double slack = margin + median * limits.period_s.value_or(0) / dt;
        double rate = static_cast<double>(iv[i].energy) / dt;
        if (rate >= lo - slack && rate <= hi + slack)
            continue;
        double expected = median * dt;
        double off = static_cast<double>(iv[i].energy) - expected;
        double per_j = limits.units ? static_cast<double>(*limits.units) : 1;
        const char *what = limits.units ? "J" : "units";
        std::string power = limits.units ? format("%.1f W", rate / per_j) : format("%.4g units/s", rate);
        std::string others = limits.units ? format("%.1f to %.1f W", lo / per_j, hi / per_j)
                                          : format("%.4g to %.4g units/s", lo, hi);
        bool mod32 = iv[i].energy == ((b - a) & 0xffffffffUL);
        double range = expected + static_cast<double>(a) - static_cast<double>(b);
        // A wrap leaves the counter below where it was until a whole range has passed: one that is
        // back above it by the next read went back, and no modulus explains it.
        if (i + 2 < s.size() && s[i + 2].word0 >= a)
            return check_result{verdict::fail,
                                format("between reads %zu and %zu the counter went back (from %lu to %lu), "
                                       "and is above %lu again at "
                                       "read %zu: no wrap. It gives %lu units over %s, %s, where the "
                                       "intervals without a drop give "
                                       "%s: a reading that went back?",
                                       i + 1, i + 2, a, b, a, i + 3, iv[i].energy, duration_text(dt).c_str(),
                                       power.c_str(), others.c_str())};
        return check_result{
            verdict::fail,
            format("between reads %zu and %zu the counter wrapped (from %lu to %lu) and it gives %lu units over "
                   "%s, %s, where the intervals without a wrap give %s: about %.0f %s %s at the wrap. Likely "
                   "cause: a wrap modulus that is not the counter's range%s; the counter seems to wrap at about "
                   "%.0f units (for a powercap zone, its max_energy_range_uj, not 2^32)",
                   i + 1, i + 2, a, b, iv[i].energy, duration_text(dt).c_str(), power.c_str(), others.c_str(),
                   std::fabs(off) / per_j, what, off < 0 ? "lost" : "gained",
                   mod32 ? " (the difference is taken modulo 2^32)" : "", range)};
    }
    return std::nullopt;
}

// Each interval's energy against the rise of the first 8 bytes, the counter in the plugin's units:
// a plugin may round, never count twice. Over a drop, what it gives names the range it wrapped at.
struct rise_seen {
    std::optional<check_result> problem;
    std::optional<ulong> range; // at the first wrap accounted
};

rise_seen against_rise(const run_seen &run) {
    rise_seen r;
    const auto &s = run.samples;
    for (std::size_t i = 0; i < run.intervals.size() && i + 1 < s.size(); ++i) {
        const energy_seen &e = run.intervals[i];
        ulong a = s[i].word0;
        ulong b = s[i + 1].word0;
        if (!succeeded(e))
            continue;
        if (b < a) {
            if (!r.range)
                r.range = e.energy + (a - b);
            continue;
        }
        if (adds_up(e.energy, b - a, 1))
            continue;
        std::string times = b > a ? format(" (%.2f times as much: energy counted %s?)",
                                           static_cast<double>(e.energy) / static_cast<double>(b - a),
                                           e.energy > b - a ? "twice" : "short")
                                  : std::string(" (the counter did not move)");
        r.problem =
            check_result{verdict::fail,
                         format("between reads %zu and %zu it gives %lu units, but the first 8 bytes of the "
                                "samples, the counter in its units, rose by %lu%s",
                                i + 1, i + 2, e.energy, b - a, times.c_str())};
        return r;
    }
    return r;
}

} // namespace

double plausible_max_units(const run_limits &l, double dt_s) {
    return l.max_watts * static_cast<double>(l.units.value_or(1)) * (dt_s + l.period_s.value_or(0));
}

std::optional<ulong> run_energy(const run_seen &run) {
    if (!run.samples.empty() && comparable(run, 0, run.samples.size() - 1))
        return succeeded(run.total) ? std::optional<ulong>(run.total.energy) : std::nullopt;
    bool all = !run.intervals.empty() && std::all_of(run.intervals.begin(), run.intervals.end(), succeeded);
    return all ? sum_of(run.intervals.begin(), run.intervals.end()) : std::nullopt;
}

check_result judge_counter(const run_seen &run, const run_limits &limits) {
    const auto &s = run.samples;
    std::size_t failed = 0;
    std::size_t first_failed = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].state != ST_SUCCESS && failed++ == 0)
            first_failed = i;
    if (failed > 0)
        return {verdict::fail, format("energy_dc_read failed on %zu of %zu reads, first on read %zu: %s",
                                      failed, s.size(), first_failed + 1,
                                      failure_text(s[first_failed].state, s[first_failed].message).c_str())};

    for (std::size_t i = 1; i < s.size(); ++i) {
        ulong a = s[i - 1].word0;
        ulong b = s[i].word0;
        if (b >= a)
            continue;
        // A counter wraps to near zero. A smaller drop is a wrap only if the plugin accounts it as
        // energy (a sum of zones drops by one zone's range).
        if (b < a / 2)
            continue;
        const energy_seen &e = run.intervals[i - 1];
        if (succeeded(e) && e.energy > 0 && plausible(limits, e.energy, interval_s(run, i - 1)))
            continue;
        std::string why;
        if (e.ran)
            why = e.state != ST_SUCCESS ? "; energy_accumulated " + failure_text(e.state, e.message)
                                        : format("; energy_accumulated gives %lu", e.energy);
        return {verdict::fail, format("the counter went back from %lu to %lu between reads %zu and %zu%s", a,
                                      b, i, i + 1, why.c_str())};
    }

    double length = run_length_s(run);
    bool moved = std::any_of(s.begin(), s.end(), [&](const sample_seen &x) { return x.word0 != s[0].word0; });
    if (!moved) {
        std::string why = limits.period_s && *limits.period_s >= length
                              ? "; its update period, " + duration_text(*limits.period_s) + ", is not shorter"
                              : " (a frozen counter?)";
        return {verdict::warn, format("the first 8 bytes of the sample did not change in %zu reads over %s%s",
                                      s.size(), duration_text(length).c_str(), why.c_str())};
    }
    std::optional<ulong> energy = run_energy(run);
    if (energy && *energy == 0)
        return {verdict::warn, "the first 8 bytes changed, but energy_accumulated gives 0 over the run"};
    std::string rise = energy ? format("the energy rose by %lu units", *energy)
                       : s.back().word0 >= s.front().word0
                           ? format("the first 8 bytes rose by %lu", s.back().word0 - s.front().word0)
                           : std::string("the first 8 bytes moved");
    return {verdict::pass,
            format("%zu reads over %s; %s", s.size(), duration_text(length).c_str(), rise.c_str())};
}

check_result judge_accumulated(const run_seen &run, const run_limits &limits) {
    if (!run.accumulated_exported)
        return {verdict::fail, "energy_accumulated is not exported: no energy can be had from two samples"};
    const auto &iv = run.intervals;
    std::size_t ran = 0;
    for (std::size_t i = 0; i < iv.size(); ++i) {
        if (!iv[i].ran)
            continue;
        ++ran;
        if (iv[i].state != ST_SUCCESS)
            return {verdict::fail, format("failed between reads %zu and %zu: %s", i + 1, i + 2,
                                          failure_text(iv[i].state, iv[i].message).c_str())};
    }
    for (std::size_t i = 0; i < run.spans.size(); ++i)
        if (run.spans[i].ran && run.spans[i].state != ST_SUCCESS)
            return {verdict::fail, format("failed between reads %zu and %zu: %s", i + 1, i + 3,
                                          failure_text(run.spans[i].state, run.spans[i].message).c_str())};
    if (ran == 0 && !run.total.ran)
        return {verdict::skip, "needs two successful reads of energy_dc_read"};
    if (run.total.ran && run.total.state != ST_SUCCESS)
        return {verdict::fail, "failed from the first to the last sample: " +
                                   failure_text(run.total.state, run.total.message)};
    if (run.equal.ran && run.equal.state != ST_SUCCESS)
        return {verdict::fail,
                "failed for two equal samples: " + failure_text(run.equal.state, run.equal.message)};
    if (succeeded(run.equal) && run.equal.energy != 0)
        return {verdict::fail, format("gives %lu for two equal samples, not 0", run.equal.energy)};

    bool whole_run = !run.samples.empty() && comparable(run, 0, run.samples.size() - 1);
    double top_w = 0;
    if (limits.units) {
        for (std::size_t i = 0; i < iv.size(); ++i) {
            if (!succeeded(iv[i]))
                continue;
            double dt = interval_s(run, i);
            if (!plausible(limits, iv[i].energy, dt))
                return {
                    verdict::fail,
                    format("gives %lu units over %s between reads %zu and %zu, %.0f W, above the plausible "
                           "%.0f W (--max-watts)",
                           iv[i].energy, duration_text(dt).c_str(), i + 1, i + 2,
                           watts(limits, iv[i].energy, dt), limits.max_watts)};
            if (dt > 0)
                top_w = std::max(top_w, watts(limits, iv[i].energy, dt));
        }
        double length = run_length_s(run);
        if (whole_run && succeeded(run.total) && !plausible(limits, run.total.energy, length))
            return {verdict::fail,
                    format("gives %lu units from the first to the last sample over %s, above the "
                           "plausible %.0f W (--max-watts)",
                           run.total.energy, duration_text(length).c_str(), limits.max_watts)};
    }

    // Each two intervals, then the whole run, against what the plugin gives over their span.
    for (std::size_t i = 0; i < run.spans.size(); ++i) {
        if (!succeeded(run.spans[i]) || !succeeded(iv[i]) || !succeeded(iv[i + 1]) ||
            !comparable(run, i, i + 2))
            continue;
        std::optional<ulong> pair = sum_of(iv.begin() + static_cast<std::ptrdiff_t>(i),
                                           iv.begin() + static_cast<std::ptrdiff_t>(i + 2));
        if (pair && adds_up(*pair, run.spans[i].energy, 2))
            continue;
        std::string added = pair ? std::to_string(*pair) : std::string("more than 2^64");
        return {verdict::fail,
                format("between reads %zu and %zu it gives %lu, but its 2 intervals add up to %s (a "
                       "wrap mishandled, or energy counted twice?)",
                       i + 1, i + 3, run.spans[i].energy, added.c_str())};
    }
    // Sums that add up can still hide a wrong modulus: the same error in the span as in its part.
    if (auto wrap = wrap_against_neighbours(run, limits))
        return *wrap;
    std::string top = limits.units ? format("; at most %.2f W in an interval", top_w) : std::string();
    // The sums' own faults are named first; what passes them is held against the counter's rise.
    rise_seen rise = against_rise(run);
    auto passed = [&rise](std::string text) {
        if (rise.problem)
            return *rise.problem;
        if (rise.range)
            text += format("; the counter wrapped at a range of %lu units", *rise.range);
        return check_result{verdict::pass, std::move(text)};
    };
    bool all_ran = ran == iv.size() && !iv.empty();
    if (!all_ran)
        return passed(format("%zu of %zu intervals measured; 0 for two equal samples", ran, iv.size()));
    std::optional<ulong> sum = sum_of(iv.begin(), iv.end());
    if (!sum)
        return {verdict::fail, "the intervals add up to more than 2^64 units"};
    if (!whole_run)
        return passed(format("the counter wrapped %zu times: each two intervals add up to the energy over "
                             "their span; 0 for two equal samples%s",
                             drops(run, 0, run.samples.size() - 1), top.c_str()));
    if (!succeeded(run.total))
        return passed(format("%zu intervals measured; 0 for two equal samples%s", ran, top.c_str()));
    if (!adds_up(*sum, run.total.energy, iv.size()))
        return {verdict::fail,
                format("the %s up to %lu units, but from the first to the last sample it gives %lu (a "
                       "wrap mishandled, or energy counted twice?)",
                       intervals_add(iv.size()).c_str(), *sum, run.total.energy)};
    return passed(format("the %s up to the first-to-last total of %lu units; 0 for two equal samples%s",
                         intervals_add(iv.size()).c_str(), run.total.energy, top.c_str()));
}

namespace {

// Steps missed before a counter's silence is a stall, not its period.
constexpr double stall_periods = 3;

} // namespace

std::optional<check_result> judge_stall(const run_seen &run, const run_limits &limits,
                                        std::optional<std::int64_t> age_ms) {
    const auto &s = run.samples;
    if (!limits.period_s || !limits.units || *limits.period_s <= 0)
        return std::nullopt;
    auto rose = [&s](std::size_t i) {
        return s[i].state == ST_SUCCESS && s[i - 1].state == ST_SUCCESS && s[i].word0 > s[i - 1].word0;
    };
    // From a step at `from`, the same figure up to `to`, then a jump.
    for (std::size_t from = 1; from + 2 < s.size(); ++from) {
        if (!rose(from))
            continue;
        std::size_t to = from;
        while (to + 1 < s.size() && s[to + 1].state == ST_SUCCESS && s[to + 1].word0 == s[from].word0)
            ++to;
        if (to + 1 >= s.size() || to - from < 2 || !rose(to + 1))
            continue;
        double frozen_s = s[to].t_s - s[from].t_s;
        if (frozen_s < stall_periods * *limits.period_s)
            continue;
        double dt = s[to + 1].t_s - s[to].t_s;
        double jump_j =
            static_cast<double>(s[to + 1].word0 - s[to].word0) / static_cast<double>(*limits.units);
        std::string age = age_ms && *age_ms >= 0
                              ? format(", while energy_source_info says its latest reading is %lld ms old",
                                       static_cast<long long>(*age_ms))
                              : std::string();
        return check_result{verdict::warn,
                            format("the counter stalled: no step from read %zu to read %zu, %s (its update "
                                   "period is %s), then a "
                                   "jump of %.2f J, %.2f W over %s%s",
                                   from + 1, to + 1, duration_text(frozen_s).c_str(),
                                   duration_text(*limits.period_s).c_str(), jump_j,
                                   dt > 0 ? jump_j / dt : 0.0, duration_text(dt).c_str(), age.c_str())};
    }
    return std::nullopt;
}

std::optional<check_result> judge_age(const run_seen &run, const run_limits &limits) {
    const auto &s = run.samples;
    if (!limits.period_s || *limits.period_s <= 0)
        return std::nullopt;
    double slack = stall_periods * *limits.period_s;
    // The read whose age falls furthest short of the time the figure had not moved by then; the
    // figure may have moved just before the first read that shows it, so that time is a least.
    std::size_t from = 0;
    std::size_t since = 0;
    std::size_t at = 0;
    double short_by = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i].state != ST_SUCCESS) {
            from = i + 1;
            continue;
        }
        if (i > from && s[i].word0 != s[from].word0)
            from = i;
        if (i == from || !s[i].age_ms || *s[i].age_ms < 0)
            continue;
        double unmoved = s[i].t_s - s[from].t_s;
        double off = unmoved - static_cast<double>(*s[i].age_ms) * 1e-3;
        if (off > slack && off > short_by) {
            short_by = off;
            since = from;
            at = i;
        }
    }
    if (short_by <= 0)
        return std::nullopt;
    return check_result{
        verdict::warn,
        format("energy_source_info says at read %zu that its latest reading is %lld ms old, but "
               "the figure had not moved since read %zu, %s before (its update period is %s)",
               at + 1, static_cast<long long>(*s[at].age_ms), since + 1,
               duration_text(s[at].t_s - s[since].t_s).c_str(), duration_text(*limits.period_s).c_str())};
}

std::optional<check_result> judge_window(const run_seen &run, const run_limits &limits,
                                         std::uint64_t window_us, double max_w, std::string_view max_from) {
    if (window_us == 0 || !limits.units || *limits.units == 0)
        return std::nullopt;
    double per_j = static_cast<double>(*limits.units);
    double period = limits.period_s.value_or(0);
    double window = static_cast<double>(window_us) * 1e-6;
    const auto &iv = run.intervals;
    std::vector<std::optional<double>> w(iv.size());
    double top = 0;
    for (std::size_t i = 0; i < iv.size() && i + 1 < run.samples.size(); ++i) {
        double dt = interval_s(run, i);
        if (succeeded(iv[i]) && dt > 0 && drops(run, i, i + 1) == 0) {
            w[i] = static_cast<double>(iv[i].energy) / per_j / dt;
            top = std::max(top, *w[i]);
        }
    }
    // A stated most that the run passed is no bound: what the run drew is.
    double most = std::max(max_w, top);
    std::string from = top > max_w ? std::string("the most an interval drew") : std::string(max_from);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if (!w[i] || !w[i + 1])
            continue;
        double da = interval_s(run, i);
        double db = interval_s(run, i + 1);
        // Two adjacent means of a power that moves at most most / window a second stand at most
        // that times half their spans apart, a source period more when it is held between updates;
        // each interval may hold a unit and one counter step more or less.
        double grain = (1 / per_j + std::max(*w[i], *w[i + 1]) * period) * (1 / da + 1 / db);
        double bound = most / window * ((da + db) / 2 + period) + grain;
        if (std::fabs(*w[i + 1] - *w[i]) <= bound)
            continue;
        std::string w_text = duration_text(window);
        return check_result{
            verdict::warn,
            format(
                "energy_source_info says a reading averages over %s, but the power went from %.1f W between "
                "reads %zu and %zu to %.1f W between reads %zu and %zu: an average over %s of a power of at "
                "most %.0f W (%s) moves by at most %.1f W from one interval to the next",
                w_text.c_str(), *w[i], i + 1, i + 2, *w[i + 1], i + 2, i + 3, w_text.c_str(), most,
                from.c_str(), bound)};
    }
    return std::nullopt;
}

power_seen judge_power(const run_seen &run, const run_limits &limits) {
    if (!limits.units)
        return {{verdict::skip, "needs the unit, which energy_units did not give"}, std::nullopt};
    if (!run.accumulated_exported)
        return {{verdict::skip, "needs energy_accumulated, which is not exported"}, std::nullopt};
    std::optional<ulong> energy = run_energy(run);
    if (!energy)
        return {{verdict::skip, "needs the energy over the run, which energy_accumulated did not give"},
                std::nullopt};
    double length = run_length_s(run);
    if (length <= 0)
        return {{verdict::skip, "needs a run longer than 0 s"}, std::nullopt};
    if (*energy == 0 && limits.period_s && *limits.period_s >= length)
        return {{verdict::skip, "the counter updates every " + duration_text(*limits.period_s) +
                                    ", not within the run: run with a larger --seconds"},
                std::nullopt};
    double w = watts(limits, *energy, length);
    double shown = std::round(w * 100) / 100;
    std::string run_text = duration_text(length);
    if (w < limits.min_watts)
        return {{verdict::fail, format("%.2f W over %s, below the plausible minimum of %g W (--min-watts)",
                                       shown, run_text.c_str(), limits.min_watts)},
                shown};
    if (w > limits.max_watts)
        return {{verdict::fail, format("%.2f W over %s, above the plausible maximum of %g W (--max-watts)",
                                       shown, run_text.c_str(), limits.max_watts)},
                shown};
    std::string expected;
    if (limits.expect_watts) {
        double want = *limits.expect_watts;
        double band = want * limits.expect_tolerance_pct / 100;
        expected = format("the expected %g W within %g %% (%g to %g W, --expect-watts)", want,
                          limits.expect_tolerance_pct, want - band, want + band);
        if (std::fabs(w - want) > band)
            return {{verdict::fail, format("%.2f W over %s, outside %s", shown, run_text.c_str(), expected.c_str())},
                    shown};
    }
    return {{verdict::pass, format("%.2f W over %s (plausible: %g to %g W%s%s)", shown, run_text.c_str(),
                                   limits.min_watts, limits.max_watts, expected.empty() ? "" : "; ",
                                   expected.c_str())},
            shown};
}

std::optional<std::string> unmeasured_text(std::uint32_t method) {
    if (method == ENERGY_METHOD_MODEL)
        return std::string("modelled");
    if (method == ENERGY_METHOD_SYNTHETIC)
        return std::string("synthetic");
    return std::nullopt;
}

source_seen judge_source(const energy_source_info_t &info) {
    source_seen seen;
    std::vector<std::string> odd;
    auto scope = scope_text(info.scope);
    auto components = components_text(info.components);
    auto method = method_text(info.method);
    if (info.scope != ENERGY_SCOPE_UNKNOWN && !scope)
        odd.push_back(format("scope %u is none of ENERGY_SCOPE_*", info.scope));
    if ((info.components & ~host::known_components) != 0)
        odd.push_back(format("components 0x%x hold bits outside ENERGY_COMPONENT_*", info.components));
    if (info.scope == ENERGY_SCOPE_COMPONENT && std::popcount(info.components & host::known_components) != 1)
        odd.push_back("a component scope needs exactly one component bit");
    if (info.method != ENERGY_METHOD_UNKNOWN && !method)
        odd.push_back(format("method %u is none of ENERGY_METHOD_*", info.method));
    if ((info.flags & ~ENERGY_SOURCE_INACTIVE) != 0)
        odd.push_back(format("flags 0x%x hold bits outside ENERGY_SOURCE_*", info.flags));
    if (!std::isfinite(info.resolution_uj) || info.resolution_uj < 0)
        odd.push_back(format("resolution %g uJ is not a size", info.resolution_uj));
    if (!std::isfinite(info.max_power_w) || info.max_power_w < 0)
        odd.push_back(format("max power %g W is not a power", info.max_power_w));
    if (!std::isfinite(info.accuracy_pct) || info.accuracy_pct < 0 || !std::isfinite(info.accuracy_w) ||
        info.accuracy_w < 0)
        odd.push_back(
            format("accuracy %g %% + %g W is not an error bar", info.accuracy_pct, info.accuracy_w));
    if (info.age_ms < -1)
        odd.push_back(format("age %lld ms is negative", static_cast<long long>(info.age_ms)));
    const void *nul = std::memchr(info.origin, '\0', sizeof info.origin);
    if (nul == nullptr)
        return {{verdict::fail, format("energy_source_info gives an origin with no NUL within its %zu bytes: "
                                       "a reader would run past the record",
                                       sizeof info.origin)},
                std::nullopt};
    if (info.origin[0] != '\0')
        seen.origin = std::string(info.origin, static_cast<const char *>(nul) - info.origin);

    std::string what = scope ? *scope + (components ? " (" + *components + ")" : std::string()) : "scope not given";
    what += ", ";
    if (auto made = unmeasured_text(info.method))
        what += *made + ", not measured";
    else
        what += method ? "measured by " + *method : std::string("method not given");
    if (info.source_period_us != 0)
        what += "; the source updates every " + duration_text(static_cast<double>(info.source_period_us) * 1e-6);
    if (info.window_us != 0)
        what += "; a reading averages over " + duration_text(static_cast<double>(info.window_us) * 1e-6);
    if (info.age_ms >= 0)
        what += format("; the latest reading is %lld ms old", static_cast<long long>(info.age_ms));
    if (info.resolution_uj > 0 && std::isfinite(info.resolution_uj))
        what += format("; %g uJ a step", info.resolution_uj);
    if (auto most = max_power_text(info.max_power_w))
        what += "; " + *most;
    if ((info.accuracy_pct > 0 || info.accuracy_w > 0) && std::isfinite(info.accuracy_pct + info.accuracy_w))
        what += format("; accurate to %g %% + %g W", info.accuracy_pct, info.accuracy_w);
    if (seen.origin)
        what += "; from " + printable(*seen.origin, 120);

    if (!odd.empty()) {
        std::string list;
        for (const auto &o : odd)
            list += (list.empty() ? "" : "; ") + o;
        // Perhaps a newer header's values: a warning, the rest still described.
        seen.result = {verdict::warn, list + "; " + what};
    } else if ((info.flags & ENERGY_SOURCE_INACTIVE) != 0) {
        seen.result = {verdict::warn, "the source says it is not measuring now: " + what};
    } else {
        seen.result = {verdict::pass, what};
    }
    return seen;
}

namespace {

// A counter that changes on nearly every read computes its figure at each read.
constexpr double every_read_share = 0.9;
constexpr std::size_t every_read_min_reads = 10;
// Steps this close to the time a read takes tell the read, not the source: a figure made at each
// read, limited by its unit.
constexpr double read_bound_factor = 4;
// Steps of one or two units in most of this many changes: a figure limited by its resolution.
constexpr std::size_t smooth_min_changes = 20;

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> gaps_of(const std::vector<double> &t) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < t.size(); ++i)
        gaps.push_back(t[i] - t[i - 1]);
    return gaps;
}

double read_time_s(const steps_seen &steps) {
    return steps.reads < 2 ? 0 : steps.span_s / static_cast<double>(steps.reads - 1);
}

bool twice_off(double a, double b) {
    return a > 2 * b || b > 2 * a;
}

// A counter stepping at the sampling interval is timed a clock tick either side of it.
double clock_tick_s() {
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1.0 / static_cast<double>(hz) : 0.01;
}

bool slower_than(double period_s, double interval_s) {
    return period_s > interval_s + clock_tick_s();
}

// The power behind a smooth figure: bins of at least this long and of a hundred of its steps, and
// at least this many of them.
constexpr double power_bin_min_s = 0.01;
constexpr double power_bin_steps = 100;
constexpr std::size_t power_bins_min = 20;
// Two bins' powers differ by a step of power beyond a few units over the bin and a share of the
// power (the marks' timing).
constexpr double power_step_units = 4;
constexpr double power_step_share = 0.002;
// A power that holds between its steps: at most one bin edge in four is a step.
constexpr double power_steps_share_max = 0.25;

struct power_timing {
    std::vector<double> step_t_s; // when the power stepped, since the first read
    double quantum_s = 0;         // how long a step of the figure took, on average
    double bin_s = 0;
    bool resolved = false; // enough bins fit
    bool busy = false;     // the power moved at more edges than it held: no steps of its own
};

// The bins' powers, in units a second, between marks at least a bin apart; nothing when too few
// bins fit or the figure went back.
std::optional<std::vector<std::pair<double, double>>> bin_powers(const steps_seen &steps, double bin_s) {
    const auto &m = steps.marks;
    std::vector<std::size_t> edges;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (edges.empty() || m[i].t_s - m[edges.back()].t_s >= bin_s)
            edges.push_back(i);
    if (edges.size() < power_bins_min + 1)
        return std::nullopt;
    std::vector<std::pair<double, double>> bins; // start, power
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
        const auto &a = m[edges[k]];
        const auto &b = m[edges[k + 1]];
        if (b.word0 < a.word0)
            return std::nullopt;
        bins.emplace_back(a.t_s, static_cast<double>(b.word0 - a.word0) / (b.t_s - a.t_s));
    }
    bins.emplace_back(m[edges.back()].t_s, 0); // the end of the last bin
    return bins;
}

power_timing time_power(const steps_seen &steps) {
    power_timing r;
    r.quantum_s = steps.span_s / static_cast<double>(steps.changes);
    r.bin_s = std::max(power_bin_min_s, power_bin_steps * r.quantum_s);
    auto bins = bin_powers(steps, r.bin_s);
    if (!bins)
        return r;
    r.resolved = true;
    std::size_t n = bins->size() - 1;
    auto t = [&](std::size_t k) { return (*bins)[k].first; };
    auto p = [&](std::size_t k) { return (*bins)[k].second; };
    // stepped[j]: the power differs between bins j - 1 and j.
    std::vector<bool> stepped(n, false);
    std::size_t edges = 0;
    for (std::size_t j = 1; j < n; ++j) {
        double dt = std::min(t(j) - t(j - 1), t(j + 1) - t(j));
        double tolerance = power_step_units / dt + power_step_share * std::max(p(j - 1), p(j));
        stepped[j] = std::fabs(p(j) - p(j - 1)) > tolerance;
        edges += stepped[j] ? 1 : 0;
    }
    r.busy = static_cast<double>(edges) > power_steps_share_max * static_cast<double>(n - 1);
    for (std::size_t j = 1; j < n && !r.busy;) {
        if (!stepped[j]) {
            ++j;
            continue;
        }
        std::size_t end = j;
        while (end + 1 < n && stepped[end + 1])
            ++end;
        // A bin that holds both powers places the step by its share of each: bin j between two
        // edges in a row; beside a lone edge, either bin may hold a little of the other power.
        auto share = [&](std::size_t k) {
            return std::clamp((p(k) - p(k - 1)) / (p(k + 1) - p(k - 1)), 0.0, 1.0);
        };
        double at = (t(j) + t(end)) / 2;
        if (end == j + 1 && p(j + 1) != p(j - 1)) {
            at = t(j + 1) - share(j) * (t(j + 1) - t(j));
        } else if (end == j) {
            at = t(j);
            if (j + 1 < n && p(j + 1) != p(j - 1))
                at += (1 - share(j)) * (t(j + 1) - t(j));
            if (j >= 2 && p(j) != p(j - 2))
                at -= share(j - 1) * (t(j) - t(j - 1));
        }
        r.step_t_s.push_back(at);
        j = end + 1;
    }
    return r;
}

bool timed(const power_timing &p) {
    return p.resolved && !p.busy && p.step_t_s.size() >= 2;
}

// The power behind the figure, where it is one that grows smoothly (steps of its resolution, or a
// change at nearly every read): always when its method says integrated or it moves by one unit at
// a time, for then the time a unit takes is never the source's period (a counter carried on between
// its updates at its last rate moves so); else only where the power holds between steps seen.
std::optional<power_timing> integrated_power(const steps_seen &steps, std::uint32_t method) {
    bool smooth =
        steps.changes >= smooth_min_changes &&
        (2 * steps.unit_changes > steps.changes ||
         static_cast<double>(steps.changes) >= every_read_share * static_cast<double>(steps.reads - 1));
    if (!smooth || steps.span_s <= 0 || !may_be_integrated(method, steps.changes, steps.unit_changes))
        return std::nullopt;
    power_timing r = time_power(steps);
    if (timed(r) || method == ENERGY_METHOD_INTEGRATED || 2 * steps.unit_changes > steps.changes)
        return r;
    return std::nullopt;
}

// Why the power behind an integrated figure gave no period.
std::string untimed_text(const power_timing &p, const std::string &span) {
    if (!p.resolved)
        return format(
            ": its power's steps cannot be told apart within %s (bins of %s, a hundred of its steps)",
            span.c_str(), duration_text(p.bin_s).c_str());
    if (p.busy)
        return format(": the power behind it moves within most bins of %s, with no steps of its own",
                      duration_text(p.bin_s).c_str());
    return p.step_t_s.empty() ? ": the power behind it made no step" : ": the power behind it made one step";
}

} // namespace

bool may_be_integrated(std::uint32_t method, std::size_t changes, std::size_t unit_changes) {
    // A model's figure is not measured: no source's period to find behind it.
    if (unmeasured_text(method))
        return false;
    return method == ENERGY_METHOD_INTEGRATED ||
           (changes >= smooth_min_changes && 2 * unit_changes > changes);
}

period_figures judge_update_period(const steps_seen &steps, const period_claim &claim, double interval_s,
                                   std::uint32_t method) {
    period_figures r;
    std::string seen;
    std::string span = duration_text(steps.span_s);
    std::optional<check_result> problem = claim.problem;
    auto worse = [&problem](verdict v, std::string text) {
        if (!problem || problem->v < v)
            problem = check_result{v, std::move(text)};
    };
    // A period measured: the plugin's own claim and the sampling interval against it. The API's
    // estimate is no claim of the plugin's: reported beside, never held against it.
    auto against = [&](double p, const char *what) {
        if (claim.own && claim.period_us && twice_off(*claim.period_us, p * 1e6))
            worse(verdict::warn, claim.text + ", more than twice off the step period measured");
        if (slower_than(p, interval_s))
            worse(verdict::warn, std::string(what) + " steps less often than the sampling interval of " +
                                     duration_text(interval_s));
    };
    std::optional<power_timing> power;
    if (steps.ran && !!steps.reading)
        power = integrated_power(steps, method);
    if (!steps.ran) {
        seen = "'s steps were not timed";
    } else if (!steps.reading) {
        seen = "'s steps were not timed: energy_dc_read " + steps.reading.why();
        worse(verdict::warn, "the counter's steps could not be timed: energy_dc_read " + steps.reading.why());
    } else if (power) {
        std::string grows =
            format(" grows smoothly between reads (a step every %s, %zu of %zu reads over %s)",
                   duration_text(power->quantum_s).c_str(), steps.changes, steps.reads, span.c_str());
        if (timed(*power)) {
            std::vector<double> gaps = gaps_of(power->step_t_s);
            double p = median_of(gaps);
            r.kind = steps_kind::measured;
            r.measured_us = std::round(p * 1e6);
            seen = grows + format(": the power behind it steps every %s (the median of %zu step%s of power)",
                                  duration_text(p).c_str(), gaps.size(), gaps.size() == 1 ? "" : "s");
            against(p, "the power behind the figure");
        } else {
            // A steady power hides its updates: nothing to hold a claim against.
            r.kind = steps_kind::integrated_untimed;
            seen = grows + untimed_text(*power, span);
        }
    } else if (steps.reads >= every_read_min_reads &&
               static_cast<double>(steps.changes) >=
                   every_read_share * static_cast<double>(steps.reads - 1)) {
        r.kind = steps_kind::every_read;
        seen = format(" changes at every read (%zu of %zu reads over %s): the figure is made at each read",
                      steps.changes, steps.reads, span.c_str());
    } else if (steps.change_t_s.size() >= 2 &&
               median_of(gaps_of(steps.change_t_s)) < read_bound_factor * read_time_s(steps)) {
        r.kind = steps_kind::every_read;
        seen = format(" changes about every read (every %s, a read taking %s; %zu of %zu reads over %s): the "
                      "figure is made at each read",
                      duration_text(median_of(gaps_of(steps.change_t_s))).c_str(),
                      duration_text(read_time_s(steps)).c_str(), steps.changes, steps.reads, span.c_str());
    } else if (steps.change_t_s.size() >= 2) {
        double p = median_of(gaps_of(steps.change_t_s));
        std::vector<double> gaps = gaps_of(steps.change_t_s);
        r.kind = steps_kind::measured;
        r.measured_us = std::round(p * 1e6);
        seen = format(" steps every %s (the median of %zu steps timed over %s)", duration_text(p).c_str(),
                      gaps.size(), span.c_str());
        against(p, "the counter");
    } else {
        r.kind = steps_kind::no_step;
        seen = (steps.changes == 0 ? " made no step within " : " made one step within ") + span +
               " of back-to-back reads";
        // Fewer steps than the claim allows: the period is at least the span over the steps and one.
        double at_least_s = steps.span_s / static_cast<double>(steps.changes + 1);
        if (claim.own && claim.period_us && *claim.period_us * 1e-6 * 2 < at_least_s)
            worse(verdict::warn, claim.text + ", more than twice as often as the counter steps");
        else if (slower_than(at_least_s, interval_s))
            worse(verdict::warn, "the counter steps less often than the sampling interval of " +
                                     duration_text(interval_s));
    }
    std::string claimed = claim.text.empty() ? std::string() : "; " + claim.text;
    if (problem)
        r.result = {problem->v, problem->detail + (steps.ran ? "; the counter" + seen : std::string())};
    else
        r.result = {verdict::pass, "the counter" + seen + claimed};
    return r;
}

namespace {

constexpr double pace_ticks_ms = 2;
constexpr double pace_share = 0.02;
// Off by more than this, the stamps count another unit than ms: a fault, not a drift.
constexpr double pace_unit_factor = 2;

} // namespace

check_result judge_time_pace(const time_mark &first, const time_mark &last, std::optional<double> period_s) {
    double clock_ms = (last.t_s - first.t_s) * 1e3;
    double rose_ms = last.ms >= first.ms ? static_cast<double>(last.ms - first.ms)
                                         : -static_cast<double>(first.ms - last.ms);
    std::string both = format("the time stamps rose by %.0f over %s of CLOCK_MONOTONIC", rose_ms,
                              duration_text(clock_ms * 1e-3).c_str());
    double slack = pace_ticks_ms + pace_share * clock_ms + period_s.value_or(0) * 1e3;
    if (std::fabs(rose_ms - clock_ms) <= slack)
        return {verdict::pass, both};
    double pace = clock_ms > 0 ? rose_ms / clock_ms : 0;
    std::string what = format(" (%.4g ms a ms", pace);
    // A factor of three either way: seconds read over a few of them come in whole ones.
    if (pace > 1e-3 / 3 && pace < 3e-3)
        what += ": they count seconds, not ms)";
    else if (pace > 1e3 / 3 && pace < 3e3)
        what += ": they count us, not ms)";
    else
        what += ")";
    bool unit = pace <= 0 || pace > pace_unit_factor || pace < 1 / pace_unit_factor;
    return {unit ? verdict::fail : verdict::warn,
            both + what + (unit ? ": energy_dc_time_read does not give ms" : ": a clock that runs off")};
}

std::optional<check_result> judge_source_claims(const energy_source_info_t &info, const steps_seen &steps,
                                                const period_figures &seen) {
    if (info.method == ENERGY_METHOD_COUNTER && seen.kind == steps_kind::every_read)
        return check_result{verdict::warn, format("energy_source_info says the figure is a counter, but it "
                                                  "changes at every read (%zu of %zu reads)",
                                                  steps.changes, steps.reads)};
    if (info.source_period_us == 0)
        return std::nullopt;
    double claim_s = static_cast<double>(info.source_period_us) * 1e-6;
    std::string says = "energy_source_info says the source updates every " + duration_text(claim_s);
    if (seen.kind == steps_kind::measured && seen.measured_us && twice_off(claim_s * 1e6, *seen.measured_us))
        return check_result{verdict::warn, says + ", more than twice off the step period measured, " +
                                               duration_text(*seen.measured_us * 1e-6)};
    double at_least_s = steps.span_s / static_cast<double>(steps.changes + 1);
    if (seen.kind == steps_kind::no_step && claim_s * 2 < at_least_s)
        return check_result{verdict::warn, says + format(", but the counter made %zu step%s within %s",
                                                         steps.changes, steps.changes == 1 ? "" : "s",
                                                         duration_text(steps.span_s).c_str())};
    return std::nullopt;
}

namespace {

// Growth per read that is a leak whatever else: a large one fails.
constexpr double leak_fail_bytes_per_read = 64 * 1024;
// Growth in both halves of the reads that is more than a few pages' noise keeps on: it warns.
constexpr long leak_warn_bytes = 64 * 1024;

std::string bytes_text(double bytes) {
    double a = std::fabs(bytes);
    if (a >= 1024.0 * 1024)
        return format("%.2f MiB", bytes / (1024.0 * 1024));
    if (a >= 1024)
        return format("%.1f KiB", bytes / 1024);
    return format("%.0f bytes", bytes);
}

} // namespace

memory_figures judge_memory(const memory_seen &seen) {
    memory_figures r;
    if (!seen.reading) {
        r.result = {verdict::skip, "not measured: energy_dc_read " + seen.reading.why()};
        return r;
    }
    if (seen.reads == 0) {
        r.result = {verdict::skip, "no read was made"};
        return r;
    }
    long grown = seen.after - seen.before;
    double per_read = static_cast<double>(grown) / static_cast<double>(seen.reads);
    r.bytes_per_read = std::round(per_read);
    std::string how = format("resident memory grew by %s over %zu reads of energy_dc_read, %s a read",
                             bytes_text(static_cast<double>(grown)).c_str(), seen.reads,
                             bytes_text(per_read).c_str());
    bool keeps_on = seen.half > seen.before && seen.after > seen.half;
    if (seen.capped || per_read >= leak_fail_bytes_per_read)
        r.result = {verdict::fail, how + (seen.capped ? " (stopped there)" : "") + ": a leak in energy_dc_read"};
    else if (keeps_on && grown >= leak_warn_bytes)
        r.result = {verdict::warn, how + ", growing in both halves of the reads: a leak in energy_dc_read?"};
    else
        r.result = {verdict::pass, how};
    return r;
}

namespace {

// A re-initialised plugin reads the same node: a power this far off is not the same figure.
constexpr double reinit_power_factor = 3;

} // namespace

check_result judge_reinit_power(double run_w, double again_w, double window_s) {
    std::string both = format("%.2f W over %s after a second energy_init, against %.2f W in the main run", again_w,
                              duration_text(window_s).c_str(), run_w);
    if (again_w <= 0)
        return {verdict::fail, both + ": the plugin reads nothing once re-initialised"};
    if (again_w * reinit_power_factor < run_w || again_w > run_w * reinit_power_factor)
        return {verdict::fail, both + format(": more than %g times off", reinit_power_factor)};
    return {verdict::pass, both};
}

std::optional<check_result> judge_unit(uint units) {
    uint u = units;
    while (u >= 10 && u % 10 == 0)
        u /= 10;
    if (u == 1)
        return std::nullopt;
    return check_result{verdict::warn, format("%u units per joule is not a power of ten: a reader that takes it "
                                              "for J, mJ, uJ or nJ gets the energy wrong",
                                              units)};
}

namespace {

// Each interval that gave energy, its power taken by factor, within the plausible band widened by
// one update period (a step more in the upper bound, one less in the lower).
bool intervals_fit(const run_seen &run, uint units, double factor, const run_limits &limits) {
    double period = limits.period_s.value_or(0);
    for (std::size_t i = 0; i < run.intervals.size() && i + 1 < run.samples.size(); ++i) {
        const energy_seen &e = run.intervals[i];
        double dt = interval_s(run, i);
        if (!succeeded(e) || e.energy == 0 || dt <= 0)
            continue;
        double w = static_cast<double>(e.energy) / static_cast<double>(units) / dt / factor;
        if (w > limits.max_watts * (dt + period) / dt || w < limits.min_watts * dt / (dt + period))
            return false;
    }
    return true;
}

} // namespace

std::optional<check_result> judge_unit_against_power(uint units, double watts, const run_limits &limits,
                                                     const run_seen *run) {
    if (watts <= 0 || (watts >= limits.min_watts && watts <= limits.max_watts))
        return std::nullopt;
    for (double factor : {1e-3, 1e3, 1e-6, 1e6, 1e-9, 1e9}) {
        double w = watts / factor;
        double other = static_cast<double>(units) * factor;
        if (w < limits.min_watts || w > limits.max_watts || other < 1 || other > 4294967295.0)
            continue;
        if (run != nullptr && !intervals_fit(*run, units, factor, limits))
            continue;
        return check_result{verdict::warn,
                            format("with %u units per joule the power is %.4g W, outside the plausible %g to %g W; "
                                   "with %.0f units per joule it would be %.2f W: is the unit right?",
                                   units, watts, limits.min_watts, limits.max_watts, other, w)};
    }
    return std::nullopt;
}

read_cost_figures judge_read_cost(read_cost_seen seen) {
    read_cost_figures r;
    if (seen.ns.empty()) {
        r.result = !seen.reading ? check_result{verdict::fail, "energy_dc_read " + seen.reading.why()}
                                 : check_result{verdict::skip, "no read was timed"};
        return r;
    }
    std::vector<double> &ns = seen.ns;
    std::sort(ns.begin(), ns.end());
    std::size_t n = ns.size();
    double median = n % 2 == 1 ? ns[n / 2] : (ns[n / 2 - 1] + ns[n / 2]) / 2;
    r.median_ns = std::round(median);
    r.max_ns = std::round(ns.back());
    if (!seen.reading)
        r.result = {verdict::fail,
                    format("energy_dc_read %s after %zu reads", seen.reading.why().c_str(), n)};
    else if (median > read_warn_ns)
        r.result = {verdict::warn, format("median %.0f ns, above 1 ms; worst %.0f ns over %zu reads",
                                          *r.median_ns, *r.max_ns, n)};
    else
        r.result = {verdict::pass,
                    format("median %.0f ns, worst %.0f ns over %zu reads", *r.median_ns, *r.max_ns, n)};
    return r;
}

check_result judge_output(std::uint64_t written, std::string_view first, std::size_t kept_bound) {
    constexpr std::size_t shown_chars = 80;
    if (written == 0)
        return {verdict::pass, "nothing written to standard output"};
    std::string kept = written > kept_bound ? format(" (the first %zu kept, the rest counted)", kept_bound)
                                            : std::string();
    return {verdict::warn,
            format("wrote %llu bytes to standard output, which belongs to the program that loads the plugin%s: ",
                   static_cast<unsigned long long>(written), kept.c_str()) +
                "\"" + printable(first, shown_chars) + "\""};
}

} // namespace zel::plugin_check
