#include "load_probe.hpp"

#include "sampler.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

// The step part's share of the budget; the pulses have the rest.
constexpr double step_share = 0.4;
// Idle, then five busy levels and five idle ones.
constexpr int step_levels = 11;
constexpr std::size_t min_fit_steps = 6;
// The fit's grid: a coarse pass, then two finer ones about the best point.
constexpr int coarse_points = 40;
constexpr int fine_points = 11;
constexpr int fine_passes = 2;
constexpr double min_window_s = 0.0005;
constexpr double steady_share = 0.05;
// A figure follows the load when its step stands out of its noise and is more than a share of the
// idle power and a tenth of a watt.
constexpr double follow_sigmas = 6;
constexpr double follow_share = 0.01;
constexpr double follow_floor_w = 0.1;
// Pulses: a quarter of the period, within these bounds; at least this many of them.
constexpr double pulse_share = 0.25;
constexpr double min_pulse_s = 0.0002;
constexpr double max_pulse_s = 0.05;
constexpr std::size_t min_pulses = 6;
// The blank spans of this many pulses each side give the level under a pulse.
constexpr std::size_t baseline_reach = 2;
// The most noise, in pulses, that a blank span may show for the coverage to be told.
constexpr double max_blank_share = 0.5;
// The coverage fit's grid: the share of the period in hundredths, where it lies in 400ths.
constexpr int coverage_points = 100;
constexpr int phase_points = 400;
// A share above this has no phase to place the delay by; steps whose phases in the period average
// to less than this length are spread over it.
constexpr double max_phased_share = 0.9;
constexpr double min_phase_strength = 0.5;
// How far before the update, in periods, the seen share may seem to end (the phases' own error).
constexpr double max_early_share = 0.05;
// A pulse as the CPUs had it: its busy time from this many widths before its start to as many
// after its end; one that had less than this share of its width is no pulse to judge by.
constexpr double pulse_reach = 0.5;
constexpr double min_pulse_had = 0.2;
// The workers' CPU time, counted in bins of this long, at most every mark.
constexpr double had_bin_s = 0.001;
constexpr double had_mark_s = 0.001;
// Bins past the plan's end: the load runs until stopped.
constexpr double had_slack_s = 2;
constexpr int max_cpu = CPU_SETSIZE;
// The period's slope over the steps: two passes, the second counting with the first's; a slope
// further than this share from the median is not taken.
constexpr int period_passes = 2;
constexpr double max_period_shift = 0.1;

double busy_share_at(const load_timeline &load, double t, double delay_s, double window_s) {
    return load.busy_share(t - delay_s - window_s, t - delay_s);
}

struct fit_point {
    double t = 0;
    double w = 0;
    double dt = 0; // its weight: the figure's mean over a level is its energy over its time
};

// Steps closer than this are taken together: the power of a fast counter between two reads is
// mostly the jitter of the reads.
constexpr double min_bin_s = 0.005;

std::vector<fit_point> binned(const std::vector<figure_step> &steps) {
    std::vector<fit_point> pts;
    double e = 0, dt = 0;
    for (const figure_step &s : steps) {
        if (s.dt_s <= 0)
            continue;
        e += s.energy_j;
        dt += s.dt_s;
        if (dt >= min_bin_s) {
            pts.push_back({s.t_s, e / dt, dt});
            e = dt = 0;
        }
    }
    return pts;
}

struct fit_try {
    double sse = std::numeric_limits<double>::infinity();
    double idle_w = 0;
    double step_w = 0;
};

// Least squares of power on the busy share for one delay and window, each point weighed by its
// time.
fit_try try_fit(const std::vector<fit_point> &pts, const load_timeline &load, double delay_s,
                double window_s) {
    fit_try r;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (const fit_point &p : pts) {
        double x = busy_share_at(load, p.t, delay_s, window_s);
        n += p.dt;
        sx += p.dt * x;
        sy += p.dt * p.w;
        sxx += p.dt * x * x;
        sxy += p.dt * x * p.w;
        syy += p.dt * p.w * p.w;
    }
    double vx = sxx - sx * sx / n;
    if (vx <= 1e-12)
        return r;
    r.step_w = (sxy - sx * sy / n) / vx;
    r.idle_w = (sy - r.step_w * sx) / n;
    double vy = syy - sy * sy / n;
    r.sse = std::max(0.0, vy - r.step_w * (sxy - sx * sy / n));
    return r;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The energy and the time of the figure's steps in (from, from + span].
struct span_energy {
    double joules = 0;
    double seconds = 0;
};
span_energy energy_in(const std::vector<figure_step> &steps, double from_s, double span_s) {
    auto first = std::upper_bound(steps.begin(), steps.end(), from_s,
                                  [](double t, const figure_step &s) { return t < s.t_s; });
    span_energy e;
    for (auto it = first; it != steps.end() && it->t_s <= from_s + span_s; ++it) {
        e.joules += it->energy_j;
        e.seconds += it->dt_s;
    }
    return e;
}

} // namespace

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < max_cpu; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

expected<std::vector<int>> parse_cpu_list(const char *text, const std::vector<int> &allowed) {
    std::vector<int> cpus;
    const char *p = text;
    auto number = [&p](long &v) {
        if (*p < '0' || *p > '9')
            return false;
        char *end = nullptr;
        errno = 0;
        v = std::strtol(p, &end, 10);
        p = end;
        return errno == 0 && v < max_cpu;
    };
    for (;;) {
        long lo = 0, hi = 0;
        if (!number(lo))
            return failure{"\"" + printable(text, 200) + "\" is not a list of CPUs such as 0-3,6"};
        hi = lo;
        if (*p == '-') {
            ++p;
            if (!number(hi) || hi < lo)
                return failure{"\"" + printable(text, 200) + "\" is not a list of CPUs such as 0-3,6"};
        }
        for (long c = lo; c <= hi; ++c) {
            if (std::find(allowed.begin(), allowed.end(), c) == allowed.end())
                return failure{format("CPU %ld is not one this process may run on", c)};
            if (std::find(cpus.begin(), cpus.end(), c) != cpus.end())
                return failure{format("CPU %ld is named twice", c)};
            cpus.push_back(static_cast<int>(c));
        }
        if (*p != ',')
            break;
        ++p;
    }
    if (*p != '\0')
        return failure{"\"" + printable(text, 200) + "\" is not a list of CPUs such as 0-3,6"};
    return cpus;
}

load_timeline::load_timeline(double bin_s, const std::vector<double> &shares) : bin_s_(bin_s) {
    edges_.reserve(shares.size() + 1);
    edges_.push_back(0);
    for (double share : shares)
        edges_.push_back(edges_.back() + std::clamp(share, 0.0, 1.0) * bin_s);
}

double load_timeline::end_s() const {
    if (bin_s_ > 0)
        return static_cast<double>(edges_.size() - 1) * bin_s_;
    return busy_.empty() ? 0 : busy_.back().second;
}

void load_timeline::add(double start_s, double end_s) {
    if (end_s <= start_s || (!busy_.empty() && start_s < busy_.back().second))
        return;
    before_.push_back(busy_.empty() ? 0 : before_.back() + (busy_.back().second - busy_.back().first));
    busy_.emplace_back(start_s, end_s);
}

double load_timeline::busy_until(double t) const {
    if (bin_s_ > 0) {
        if (t <= 0)
            return 0;
        double at = t / bin_s_;
        auto k = static_cast<std::size_t>(at);
        if (k + 1 >= edges_.size())
            return edges_.back();
        return edges_[k] + (at - static_cast<double>(k)) * (edges_[k + 1] - edges_[k]);
    }
    auto it = std::upper_bound(busy_.begin(), busy_.end(), t,
                               [](double x, const std::pair<double, double> &seg) { return x < seg.first; });
    if (it == busy_.begin())
        return 0;
    std::size_t i = static_cast<std::size_t>(it - busy_.begin()) - 1;
    return before_[i] + std::min(t, busy_[i].second) - busy_[i].first;
}

double load_timeline::busy_share(double a, double b) const {
    if (b <= a && bin_s_ > 0) {
        auto k = static_cast<std::size_t>(std::max(0.0, a / bin_s_));
        return k + 1 < edges_.size() ? (edges_[k + 1] - edges_[k]) / bin_s_ : 0;
    }
    if (b <= a) {
        for (const auto &seg : busy_)
            if (a >= seg.first && a < seg.second)
                return 1;
        return 0;
    }
    return (busy_until(b) - busy_until(a)) / (b - a);
}

step_plan plan_steps(double seconds) {
    step_plan p;
    p.half_s = seconds * step_share / step_levels;
    for (int level = 1; level < step_levels; level += 2)
        p.load.add(level * p.half_s, (level + 1) * p.half_s);
    p.end_s = step_levels * p.half_s;
    return p;
}

std::optional<double> update_period_s(const std::vector<figure_step> &steps) {
    std::vector<double> dt;
    for (std::size_t i = 1; i < steps.size(); ++i)
        dt.push_back(steps[i].dt_s);
    if (dt.empty())
        return std::nullopt;
    // The median is a multiple of the poll: a step is seen at the first read after it.
    double period = median_of(std::move(dt));
    if (period <= 0)
        return period;
    for (int pass = 0; pass < period_passes; ++pass) {
        double k = 0, n = 0, sk = 0, st = 0, skk = 0, skt = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0)
                k += std::max(1.0, std::round((steps[i].t_s - steps[i - 1].t_s) / period));
            double t = steps[i].t_s - steps.front().t_s;
            n += 1;
            sk += k;
            st += t;
            skk += k * k;
            skt += k * t;
        }
        double vk = skk - sk * sk / n;
        if (vk <= 0)
            break;
        double slope = (skt - sk * st / n) / vk;
        // A slope far from the median: steps too irregular to count in periods.
        if (!(std::fabs(slope - period) < max_period_shift * period))
            break;
        period = slope;
    }
    return period;
}

step_fit fit_steps(const std::vector<figure_step> &steps, const load_timeline &load, double max_s) {
    step_fit fit;
    std::vector<fit_point> pts = binned(steps);
    if (pts.size() < min_fit_steps || max_s <= min_window_s)
        return fit;
    // Delay on a line from 0, window on a log scale: a 1 ms counter and a 2 s average alike.
    double log_lo = std::log(min_window_s), log_hi = std::log(max_s);
    double best_d = 0, best_lw = log_lo;
    fit_try best;
    double d_step = max_s / (coarse_points - 1), lw_step = (log_hi - log_lo) / (coarse_points - 1);
    auto search = [&](double d0, double lw0, int points) {
        double dc = best_d, lwc = best_lw;
        for (int i = 0; i < points; ++i)
            for (int j = 0; j < points; ++j) {
                double d = d0 + i * d_step, lw = lw0 + j * lw_step;
                if (d < 0 || d > max_s || lw < log_lo || lw > log_hi)
                    continue;
                fit_try t = try_fit(pts, load, d, std::exp(lw));
                if (t.sse < best.sse) {
                    best = t;
                    dc = d;
                    lwc = lw;
                }
            }
        best_d = dc;
        best_lw = lwc;
    };
    search(0, log_lo, coarse_points);
    for (int pass = 0; pass < fine_passes; ++pass) {
        // Three steps of the pass before, about the best point.
        double span_d = 3 * d_step, span_lw = 3 * lw_step;
        d_step = span_d / (fine_points - 1);
        lw_step = span_lw / (fine_points - 1);
        search(best_d - span_d / 2, best_lw - span_lw / 2, fine_points);
    }
    if (!std::isfinite(best.sse))
        return fit;
    fit.idle_w = best.idle_w;
    fit.step_w = best.step_w;
    fit.delay_s = best_d;
    fit.window_s = std::exp(best_lw);
    // The noise where the load was steady through the window; the whole fit's spread otherwise.
    double steady = 0, all = 0, t_steady = 0, t_all = 0, w_sum = 0, w_sq = 0;
    std::size_t n_steady = 0;
    for (const fit_point &p : pts) {
        double x = busy_share_at(load, p.t, fit.delay_s, fit.window_s);
        double r = p.w - fit.idle_w - fit.step_w * x;
        all += p.dt * r * r;
        t_all += p.dt;
        w_sum += p.dt;
        w_sq += p.dt * p.dt;
        // Steady: idle or full through the window (a measured load is never quite either).
        if (x <= steady_share || x >= 1 - steady_share) {
            steady += p.dt * r * r;
            t_steady += p.dt;
            ++n_steady;
        }
    }
    fit.noise_w = n_steady >= 3 ? std::sqrt(steady / t_steady) : std::sqrt(all / t_all);
    // The points' number as their weights count it.
    double n = w_sum * w_sum / w_sq;
    fit.follows = fit.step_w > follow_sigmas * fit.noise_w / std::sqrt(n) &&
                  fit.step_w > std::max(follow_share * std::fabs(fit.idle_w), follow_floor_w);
    return fit;
}

pulse_plan plan_pulses(double from_s, double until_s, double period_s, const step_fit &fit) {
    pulse_plan p;
    if (period_s <= 0)
        return p;
    p.width_s = std::clamp(period_s * pulse_share, min_pulse_s, max_pulse_s);
    // The steps that carry a pulse: its window after its delay, and a period of slack for when the
    // step is seen.
    p.span_s = fit.delay_s + fit.window_s + p.width_s + period_s;
    // The pulse's span, then a blank one for the level under it and the noise.
    double slot = std::ceil((2 * p.span_s + period_s) / period_s) * period_s;
    auto n = static_cast<std::size_t>(std::max(0.0, std::floor((until_s - from_s) / (slot + period_s))));
    double first = from_s;
    if (n < min_pulses) {
        // One span apart: a blank span first, and one after the last pulse's (the stage reads it).
        slot = std::ceil(p.span_s / period_s) * period_s;
        double room = until_s - from_s - 3 * p.span_s - period_s;
        n = static_cast<std::size_t>(
            std::max(0.0, std::floor(room / (slot + period_s / static_cast<double>(min_pulses))) + 1));
        if (n < min_pulses)
            return p;
        p.dense = true;
        first = from_s + p.span_s;
    }
    // Each pulse a 1/n period later in the source's cycle than the one before.
    double step = slot + period_s / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        double start = first + static_cast<double>(i) * step;
        p.starts.push_back(start);
        p.load.add(start, start + p.width_s);
    }
    return p;
}

std::optional<pulse_response> pulse_coverage(const std::vector<figure_step> &steps, const pulse_plan &pulses,
                                             const step_fit &fit, double period_s, const load_timeline *had) {
    const std::size_t n = pulses.starts.size();
    if (n < min_pulses || fit.step_w <= 0 || period_s <= 0)
        return std::nullopt;
    std::vector<span_energy> seen, blank;
    for (double start : pulses.starts) {
        seen.push_back(energy_in(steps, start, pulses.span_s));
        blank.push_back(energy_in(steps, start + pulses.span_s, pulses.span_s));
    }
    // Dense: the level under each pulse on the line between the blank spans before the first and
    // after the last.
    auto level_of = [&](const span_energy &e) { return e.seconds > 0 ? e.joules / e.seconds : fit.idle_w; };
    const double first_level =
        level_of(energy_in(steps, pulses.starts.front() - pulses.span_s, pulses.span_s));
    const double last_level = level_of(blank.back());
    // The level under each pulse from the blank spans of its neighbours: the node's own power may
    // drift over the probe.
    auto baseline = [&](std::size_t j) {
        if (pulses.dense)
            return first_level +
                   (last_level - first_level) * static_cast<double>(j) / static_cast<double>(n - 1);
        double joules = 0, seconds = 0;
        std::size_t lo = j >= baseline_reach ? j - baseline_reach : 0;
        for (std::size_t i = lo; i < n && i <= j + baseline_reach; ++i)
            if (i != j) {
                joules += blank[i].joules;
                seconds += blank[i].seconds;
            }
        return seconds > 0 ? joules / seconds : fit.idle_w;
    };
    const load_timeline &load = had != nullptr ? *had : pulses.load;
    std::vector<double> seen_share(n), phase(n);
    double sum = 0, noise_sq = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Each pulse as the CPUs had it: its busy time, and where it lay (its start, by the middle of
        // that time): a worker kept waiting starts late and may spin less.
        const double from = std::max(0.0, pulses.starts[j] - pulse_reach * pulses.width_s);
        const double to = pulses.starts[j] + (1 + pulse_reach) * pulses.width_s;
        double busy_s = load.busy_share(from, to) * (to - from);
        if (!(busy_s > min_pulse_had * pulses.width_s))
            return std::nullopt;
        double mid = pulses.starts[j] + pulses.width_s / 2;
        if (had != nullptr) {
            double half = from;
            for (double lo = from, hi = to; hi - lo > 1e-5;) {
                half = (lo + hi) / 2;
                (load.busy_share(from, half) * (half - from) < busy_s / 2 ? lo : hi) = half;
            }
            mid = half;
        }
        const double pulse_j = fit.step_w * busy_s;
        double level = baseline(j);
        seen_share[j] = (seen[j].joules - level * seen[j].seconds) / pulse_j;
        sum += seen_share[j];
        if (pulses.dense) {
            // No blank of its own: the spread the fit's noise gives a span of steps.
            noise_sq += fit.noise_w * fit.noise_w * pulses.span_s * period_s / (pulse_j * pulse_j);
        } else {
            double z = (blank[j].joules - level * blank[j].seconds) / pulse_j;
            noise_sq += z * z;
        }
        phase[j] = std::fmod((mid - pulses.width_s / 2) / period_s, 1.0);
    }
    // A noise of half a pulse or more hides what share of them was seen.
    if (sum <= 0 || noise_sq / static_cast<double>(n) > max_blank_share * max_blank_share)
        return std::nullopt;
    // What a pulse shows against its phase: its overlap with the sampled share of the period, a
    // trapezoid as wide as the pulse and the share together. Fitted over the share, where it lies in
    // the period, and a gain (a busy CPU may draw less than the steps showed), by least squares.
    const double u = pulses.width_s / period_s;
    auto overlap = [u](double x, double at, double share) {
        double o = 0;
        for (double wrap : {-1.0, 0.0, 1.0})
            o += std::max(0.0, std::min(x + u, at + wrap + share) - std::max(x, at + wrap));
        return o;
    };
    double ss = 0;
    for (double v : seen_share)
        ss += v * v;
    double best_sse = std::numeric_limits<double>::infinity(), best_share = 1, best_at = 0;
    for (int k = 1; k <= coverage_points; ++k) {
        const double share = static_cast<double>(k) / coverage_points;
        // A share that sees all the time has no phase.
        const int places = k == coverage_points ? 1 : phase_points;
        for (int p = 0; p < places; ++p) {
            const double at = static_cast<double>(p) / phase_points;
            double sg = 0, gg = 0;
            for (std::size_t j = 0; j < n; ++j) {
                double g = overlap(phase[j], at, share) / (u * share);
                sg += seen_share[j] * g;
                gg += g * g;
            }
            if (gg <= 0 || sg <= 0)
                continue;
            double sse = ss - sg * sg / gg;
            if (sse < best_sse) {
                best_sse = sse;
                best_share = share;
                best_at = at;
            }
        }
    }
    if (!std::isfinite(best_sse))
        return std::nullopt;
    return pulse_response{best_share, best_at};
}

double sampled_delay_s(const std::vector<figure_step> &steps, double period_s, const pulse_response &seen,
                       const step_fit &fit) {
    if (seen.coverage > max_phased_share || steps.size() < min_fit_steps || period_s <= 0)
        return fit.delay_s;
    // The updates' phase: the circular mean of the steps' times in the period.
    double sx = 0, sy = 0;
    for (const figure_step &s : steps) {
        double a = 2 * M_PI * std::fmod(s.t_s / period_s, 1.0);
        sx += std::cos(a);
        sy += std::sin(a);
    }
    // Steps spread over the period: no phase to go by.
    if (std::hypot(sx, sy) < min_phase_strength * static_cast<double>(steps.size()))
        return fit.delay_s;
    double update_at = std::atan2(sy, sx) / (2 * M_PI);
    double within = update_at - (seen.seen_from + seen.coverage);
    within -= std::floor(within);
    // The fit places a response that starts anywhere in the unseen part at about its middle.
    double aim = fit.delay_s + (1 - seen.coverage) * period_s / 2;
    // A share that ends just after the update (within 1 less a little) is a delay of about 0.
    double whole = std::round((aim - within * period_s) / period_s);
    while (within + whole < -max_early_share)
        whole += 1;
    return std::max(0.0, (within + whole) * period_s);
}

record probe_record(const probe_card &card) {
    record r;
    r.kind = record_kind::probe_card;
    std::memcpy(r.text.data(), &card, sizeof card);
    return r;
}

probe_card card_of(const record &r) {
    probe_card card;
    std::memcpy(&card, r.text.data(), sizeof card);
    return card;
}

std::string card_text(const probe_card &c) {
    std::string s = format("update period %.1f ms, window %.1f ms, delay %.1f ms, ", c.update_period_ms,
                           c.window_ms, c.delay_ms);
    s += c.coverage >= 0 ? format("coverage %.2f", c.coverage) : std::string("coverage not measured");
    s += format(", idle %.1f W, full load %.1f W (step %.1f W), noise %.2f W; %zu steps in %.1f s", c.idle_w,
                c.full_w, c.full_w - c.idle_w, c.noise_w, static_cast<std::size_t>(c.steps), c.seconds);
    return s;
}

cpu_load::cpu_load(const std::vector<int> &cpus, const load_timeline &load, double start_s)
    : load_(load), start_s_(start_s),
      had_ns_(static_cast<std::size_t>(std::ceil((load.end_s() + had_slack_s) / had_bin_s))) {
    for (int cpu : cpus) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_attr_setaffinity_np(&attr, sizeof set, &set);
        pthread_t t;
        int e = pthread_create(&t, &attr, &cpu_load::work, this);
        pthread_attr_destroy(&attr);
        if (e != 0) {
            ready_ = failure{format("no worker for CPU %d: %s", cpu, std::strerror(e))};
            stop();
            return;
        }
        workers_.push_back(t);
    }
    workers_count_ = workers_.size();
}

cpu_load::~cpu_load() {
    stop();
}

void cpu_load::stop() {
    stop_.store(true);
    for (pthread_t t : workers_)
        pthread_join(t, nullptr);
    workers_.clear();
}

load_timeline cpu_load::delivered() const {
    std::vector<double> shares(had_ns_.size());
    const double cpus = static_cast<double>(std::max<std::size_t>(1, workers_count_));
    for (std::size_t k = 0; k < had_ns_.size(); ++k)
        shares[k] = static_cast<double>(had_ns_[k].load(std::memory_order_relaxed)) * 1e-9 / had_bin_s / cpus;
    return load_timeline(had_bin_s, shares);
}

void cpu_load::had(double from_s, double to_s, double cpu_s) {
    if (!(cpu_s > 0) || !(to_s > from_s) || from_s < 0)
        return;
    const double rate = std::min(1.0, cpu_s / (to_s - from_s));
    for (auto k = static_cast<std::size_t>(from_s / had_bin_s); k < had_ns_.size(); ++k) {
        double lo = std::max(from_s, static_cast<double>(k) * had_bin_s);
        double hi = std::min(to_s, static_cast<double>(k + 1) * had_bin_s);
        if (hi <= lo)
            break;
        had_ns_[k].fetch_add(static_cast<std::uint64_t>(std::llround(rate * (hi - lo) * 1e9)),
                             std::memory_order_relaxed);
    }
}

namespace {

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

void *cpu_load::work(void *self) {
    auto *me = static_cast<cpu_load *>(self);
    // Below every other thread: the plugin's reads and the source's own threads come first, so a
    // busy CPU does not delay what is measured. A busy CPU draws its power at any priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    const auto &busy = me->load_.busy();
    std::size_t i = 0;
    double mark_t = now_s() - me->start_s_, mark_cpu = thread_cpu_s();
    auto count = [&](double t) {
        double cpu = thread_cpu_s();
        me->had(mark_t, t, cpu - mark_cpu);
        mark_t = t;
        mark_cpu = cpu;
    };
    while (!me->stop_.load(std::memory_order_relaxed) && i < busy.size()) {
        double t = now_s() - me->start_s_;
        if (t >= busy[i].second) {
            count(t);
            ++i;
        } else if (t < busy[i].first) {
            count(t);
            // Asleep in short naps: a stop is seen within one.
            sleep_until(me->start_s_ + std::min(busy[i].first, t + 0.05));
            mark_t = now_s() - me->start_s_;
            mark_cpu = thread_cpu_s();
        } else if (t - mark_t >= had_mark_s) {
            count(t);
        }
        // Busy: the loop itself spins until the level ends.
    }
    count(now_s() - me->start_s_);
    return nullptr;
}

} // namespace zel::plugin_check
