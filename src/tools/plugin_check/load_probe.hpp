#ifndef TOOLS_PLUGIN_CHECK_LOAD_PROBE_HPP
#define TOOLS_PLUGIN_CHECK_LOAD_PROBE_HPP

// --probe: a known CPU load in steps and pulses, and what a source's figure makes of it. The load
// and the figures' analysis live here, apart from the plugin: the stage reads the plugin, these
// plan the load, drive it and judge the figure, so the rules can be tried on made-up runs.

#include "failure.hpp"
#include "protocol.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

namespace zel::plugin_check {

constexpr double probe_default_seconds = 60;

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus();
// "0-3,6" into the CPUs it names, each one this process may run on, none twice.
expected<std::vector<int>> parse_cpu_list(const char *text, const std::vector<int> &allowed);

// The times, since the probe's start, at which every loaded CPU is busy: sorted, apart.
// Or, as measured, the share of the CPUs' time the load had in each bin of bin_s from 0.
class load_timeline {
  public:
    load_timeline() = default;
    load_timeline(double bin_s, const std::vector<double> &shares);
    void add(double start_s, double end_s);
    const std::vector<std::pair<double, double>> &busy() const { return busy_; }
    // The share of [a, b] that is busy; at a point (a == b), whether it is (the bin's share).
    double busy_share(double a, double b) const;
    double end_s() const;

  private:
    double busy_until(double t) const; // busy seconds from 0 to t
    std::vector<std::pair<double, double>> busy_;
    std::vector<double> before_; // busy seconds before each segment
    double bin_s_ = 0;           // measured: the bins' width, and the busy seconds before each edge
    std::vector<double> edges_;
};

// One step of the figure: when the probe saw it, and the energy since the step before.
struct figure_step {
    double t_s = 0;      // since the probe's start
    double dt_s = 0;     // since the step before
    double energy_j = 0; // energy_accumulated between the two
};

// The step part: idle, then a square wave, half_s each level.
struct step_plan {
    double half_s = 0;
    double end_s = 0;
    load_timeline load;
};
step_plan plan_steps(double seconds);

// The figure against the load: power = idle + step x the busy share of [t - delay - window,
// t - delay], fitted by least squares over delay and window.
struct step_fit {
    double idle_w = 0;
    double step_w = 0;
    double delay_s = 0;
    double window_s = 0;
    double noise_w = 0; // the figure's spread about its level where the load was steady
    bool follows = false;
};
// max_s bounds the delay and the window: what one level of the square wave can show.
step_fit fit_steps(const std::vector<figure_step> &steps, const load_timeline &load, double max_s);

// The time between the figure's steps: the median first, then the slope of the steps' times over
// their count of periods (a skipped step counts), which the reads' own pace does not bias. None
// with fewer than two steps.
std::optional<double> update_period_s(const std::vector<figure_step> &steps);

// The pulse part, after the steps: pulses of width_s, each two response spans after the one
// before (its own and a blank one) and shifted in phase against the period, so that the pulses
// fall at every phase of it.
// Where a blank span for each pulse leaves too few (a period of about a second), the pulses come
// one span apart, between one blank span before the first and one after the last.
struct pulse_plan {
    double width_s = 0;
    double span_s = 0; // from a pulse's start, the figure's steps that may carry it
    bool dense = false;
    std::vector<double> starts;
    load_timeline load;
};
pulse_plan plan_pulses(double from_s, double until_s, double period_s, const step_fit &fit);

// The share of the period in which the source sees the power: each pulse's energy that the figure
// saw, against the pulse's phase in the period, fitted to what a source seeing that share would show
// (1 when it sees every pulse alike). None when too few pulses were had, the figure saw none, or its
// noise, from the blank span after each pulse, hides them.
struct pulse_response {
    double coverage = 1;
    double seen_from = 0; // where the share starts, in periods since the probe's start (0 to 1)
};
// had: the load the CPUs had (cpu_load::delivered), which places and sizes each pulse; by default
// the plan's.
std::optional<pulse_response> pulse_coverage(const std::vector<figure_step> &steps, const pulse_plan &pulses,
                                             const step_fit &fit, double period_s,
                                             const load_timeline *had = nullptr);

// The delay of a source that sees a share of each period: from the end of that share to the
// update that shows it, which the steps' phase in the period gives to within a period, and whole
// periods added to come nearest the fit's delay (which reads about half the unseen part early). The
// fit's delay where the share is nearly all the period.
double sampled_delay_s(const std::vector<figure_step> &steps, double period_s, const pulse_response &seen,
                       const step_fit &fit);

// The sensor card, as it crosses to the parent in a record's text.
struct probe_card {
    double update_period_ms = 0;
    double window_ms = 0;
    double delay_ms = 0;
    double coverage = -1; // below 0: not measured
    double idle_w = 0;
    double full_w = 0;
    double noise_w = 0;
    double seconds = 0;        // how long the probe ran
    std::uint32_t follows = 0; // 1: the figure followed the load, so the figures above hold
    std::uint32_t steps = 0;   // the figure's steps seen
};
static_assert(sizeof(probe_card) <= detail_size);
record probe_record(const probe_card &card);
probe_card card_of(const record &r);

// "update period 100 ms, window 400 ms, ..." for the sensor check's detail.
std::string card_text(const probe_card &card);

// Worker threads, one pinned to each CPU, busy while the timeline says so and asleep otherwise,
// from start_s (CLOCK_MONOTONIC seconds) on, until stopped. Each counts the CPU time it had: on a
// machine where other work takes some, the load the CPUs had is not the plan's.
class cpu_load {
  public:
    cpu_load(const std::vector<int> &cpus, const load_timeline &load, double start_s);
    ~cpu_load();
    cpu_load(const cpu_load &) = delete;
    cpu_load &operator=(const cpu_load &) = delete;
    void stop();
    // Why a worker could not be made or pinned, if one could not.
    const status &ready() const { return ready_; }
    // After stop(): the share of the loaded CPUs' time the workers had, in bins from start_s.
    load_timeline delivered() const;

  private:
    static void *work(void *self);
    void had(double from_s, double to_s, double cpu_s); // CPU time a worker had in [from, to]

    const load_timeline &load_;
    double start_s_;
    std::atomic<bool> stop_{false};
    std::vector<pthread_t> workers_;
    std::vector<std::atomic<std::uint64_t>> had_ns_; // per bin, all workers together
    std::size_t workers_count_ = 0;
    status ready_;
};

} // namespace zel::plugin_check

#endif
