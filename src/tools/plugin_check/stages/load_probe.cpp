// --probe: the figure read as fast as it steps while the CPUs follow a known load; the sensor card
// from what it showed.

#include "stages/stages.hpp"

#include "load_probe.hpp"
#include "sampler.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zel::plugin_check {

namespace {

// Reads in batches of this long, each announced: a read that hangs is found within the timeout.
constexpr double batch_s = 0.1;
// Polls at a twentieth of the period the earlier stages found, within these bounds.
constexpr double poll_share = 0.05;
constexpr double min_poll_s = 0.001;
constexpr double max_poll_s = 0.01;
constexpr double unknown_period_poll_s = 0.005;
// The samples kept between a batch's reads and their energies.
constexpr std::size_t max_batch_bytes = 4 * 1024 * 1024;
// The load starts a moment after the plan, so that every worker is asleep when it does.
constexpr double lead_s = 0.05;
// A window and delay that fill this share of a level may be cut short by it.
constexpr double bound_share = 0.95;

// The figure's steps as the probe reads them: a sample kept where the first word moved, the
// energy between each two kept ones.
class step_reader {
  public:
    step_reader(stage_context &cx, double poll_s, double start_s)
        : cx_(cx), size_(cx.learnt().size), poll_s_(poll_s), start_s_(start_s), cur_(size_, 0), a_(size_, 0),
          b_(size_, 0) {}

    bool ok() const { return cur_.ok() && a_.ok() && b_.ok(); }
    const status &reading() const { return reading_; }

    // Until start + until_s, into steps; false when a read or an energy failed.
    bool read_until(double until_s, std::vector<figure_step> &steps) {
        std::size_t most = std::max<std::size_t>(2, max_batch_bytes / std::max<std::size_t>(size_, 1));
        while (now_s() - start_s_ < until_s) {
            kept_.clear();
            times_.clear();
            state_t s = cx_.call(
                op_id::dc_read, check_id::sensor,
                [&] {
                    double end = std::min(now_s() + batch_s, start_s_ + until_s);
                    double next = now_s();
                    while (next < end && times_.size() < most) {
                        sleep_until(next);
                        next += poll_s_;
                        state_t r = energy_dc_read(&cx_.handle(), cur_.data());
                        double t = now_s() - start_s_;
                        if (r != ST_SUCCESS)
                            return r;
                        ++reads_;
                        ulong w = first_word(cur_);
                        if (!have_last_ || w != last_word_) {
                            kept_.insert(kept_.end(), cur_.data(), cur_.data() + size_);
                            // The step came between the read before and this one: at their middle,
                            // so that the poll's own pace does not read as a delay.
                            times_.push_back(have_last_ ? (last_read_t_ + t) / 2 : t);
                            last_word_ = w;
                            have_last_ = true;
                        }
                        last_read_t_ = t;
                    }
                    return ST_SUCCESS;
                },
                cx_.opt().op_timeout_s + batch_s);
            cx_.check_guards(cur_, op_id::dc_read, "sample");
            if (s != ST_SUCCESS) {
                reading_ = failure{format("energy_dc_read failed on read %zu of the probe: ", reads_ + 1) +
                                   failure_text(s, cx_.said())};
                return false;
            }
            if (!energies(steps))
                return false;
        }
        return true;
    }

  private:
    // The energy from the last kept sample to each of this batch's, in one announced call.
    bool energies(std::vector<figure_step> &steps) {
        if (times_.empty())
            return true;
        double units = *cx_.learnt().units;
        std::size_t failed_at = 0;
        state_t s = cx_.call(op_id::accumulated, check_id::sensor, [&] {
            for (std::size_t i = 0; i < times_.size(); ++i) {
                std::memcpy(b_.data(), kept_.data() + i * size_, size_);
                if (have_first_) {
                    ulong e = 0;
                    state_t r = energy_accumulated(&cx_.handle(), &e, a_.data(), b_.data());
                    if (r != ST_SUCCESS) {
                        failed_at = i;
                        return r;
                    }
                    steps.push_back({times_[i], times_[i] - last_t_, static_cast<double>(e) / units});
                }
                std::memcpy(a_.data(), b_.data(), size_);
                last_t_ = times_[i];
                have_first_ = true;
            }
            return ST_SUCCESS;
        });
        cx_.check_guards(a_, op_id::accumulated, "first sample");
        cx_.check_guards(b_, op_id::accumulated, "second sample");
        if (s != ST_SUCCESS) {
            reading_ =
                failure{format("energy_accumulated failed at %.3f s of the probe: ", times_[failed_at]) +
                        failure_text(s, cx_.said())};
            return false;
        }
        return true;
    }

    stage_context &cx_;
    std::size_t size_;
    double poll_s_;
    double start_s_;
    guarded_buffer cur_, a_, b_;
    std::vector<unsigned char> kept_;
    std::vector<double> times_;
    std::size_t reads_ = 0;
    ulong last_word_ = 0;
    double last_read_t_ = 0;
    bool have_last_ = false;
    bool have_first_ = false;
    double last_t_ = 0;
    status reading_;
};

// The load of a plan, read through: a pass, a skip when the load could not be had (the
// checker's, not the plugin's), a failure when a read or an energy failed; why.
// had: the load the CPUs had, as the workers counted it.
check_result run_load(step_reader &reader, const std::vector<int> &cpus, const load_timeline &load,
                      double start_s, double until_s, std::vector<figure_step> &steps, load_timeline &had) {
    cpu_load workers(cpus, load, start_s);
    if (!workers.ready())
        return {verdict::skip, "not run: " + workers.ready().why()};
    bool read = reader.read_until(until_s, steps);
    workers.stop();
    had = workers.delivered();
    if (!read)
        return {verdict::fail, reader.reading().why()};
    return {verdict::pass, {}};
}

} // namespace

status probe_wanted(const options &opt) {
    if (!opt.probe)
        return failure{"not run: it loads the CPUs (--probe runs it on an idle node)"};
    return {};
}

void stage_load_probe(stage_context &cx) {
    setup_figures &learnt = cx.learnt();
    if (!cx.usable(op_id::accumulated))
        return cx.skip(check_id::sensor, cx.needs(op_id::accumulated));
    if (!learnt.units || *learnt.units == 0)
        return cx.skip(check_id::sensor, "needs a unit from energy_units");
    const options &opt = cx.opt();
    std::vector<int> cpus = opt.probe_cpus.empty() ? allowed_cpus() : opt.probe_cpus;
    if (cpus.empty())
        return cx.skip(check_id::sensor, "no CPU to load: the process's CPU affinity cannot be read");
    double poll_s = learnt.period_s ? std::clamp(*learnt.period_s * poll_share, min_poll_s, max_poll_s)
                                    : unknown_period_poll_s;
    const double start = now_s() + lead_s;
    step_reader reader(cx, poll_s, start);
    if (!reader.ok())
        return cx.skip(check_id::sensor, "no memory for the samples");
    sleep_until(start);

    step_plan plan = plan_steps(opt.probe_seconds);
    std::vector<figure_step> step_part;
    load_timeline had;
    if (check_result loaded = run_load(reader, cpus, plan.load, start, plan.end_s, step_part, had);
        loaded.v != verdict::pass)
        return cx.result(check_id::sensor, loaded);
    // Against the load the CPUs had: on a busy machine the workers start late and spin less.
    step_fit fit = fit_steps(step_part, had, plan.half_s);
    std::optional<double> period = update_period_s(step_part);

    probe_card card;
    card.steps = static_cast<std::uint32_t>(step_part.size());
    if (!fit.follows || !period) {
        card.seconds = now_s() - start;
        cx.out().raw(probe_record(card));
        double joules = 0, secs = 0;
        for (const figure_step &s : step_part) {
            joules += s.energy_j;
            secs += s.dt_s;
        }
        std::string seen = step_part.empty() ? std::string("its figure made no step")
                                             : format("its figure made %zu steps, %.1f W on average",
                                                      step_part.size(), secs > 0 ? joules / secs : 0.0);
        return cx.skip(check_id::sensor,
                       format("does not follow the CPU load within %.0f s: ", card.seconds) + seen);
    }

    // Pulses once the last level has passed through the figure (and the fit is done), until the
    // budget is spent.
    double settled = std::max(plan.end_s + fit.delay_s + fit.window_s + *period, now_s() - start + lead_s);
    pulse_plan pulses = plan_pulses(settled, opt.probe_seconds, *period, fit);
    std::optional<pulse_response> coverage;
    if (!pulses.starts.empty()) {
        std::vector<figure_step> pulse_part;
        double until = pulses.starts.back() + 2 * pulses.span_s + *period;
        load_timeline pulses_had;
        if (check_result loaded = run_load(reader, cpus, pulses.load, start, until, pulse_part, pulses_had);
            loaded.v != verdict::pass)
            return cx.result(check_id::sensor, loaded);
        coverage = pulse_coverage(pulse_part, pulses, fit, *period, &pulses_had);
        card.steps += static_cast<std::uint32_t>(pulse_part.size());
    }
    card.follows = 1;
    card.update_period_ms = *period * 1e3;
    // The fit tells where the response ends better than how it splits into delay and window: a
    // delay placed otherwise leaves the window to fill the rest.
    const double delay = coverage ? sampled_delay_s(step_part, *period, *coverage, fit) : fit.delay_s;
    card.delay_ms = delay * 1e3;
    card.window_ms = std::max(fit.window_s + fit.delay_s - delay, 0.5 * fit.window_s) * 1e3;
    card.coverage = coverage ? coverage->coverage : -1;
    card.idle_w = fit.idle_w;
    card.full_w = fit.idle_w + fit.step_w;
    card.noise_w = fit.noise_w;
    card.seconds = now_s() - start;
    if (coverage)
        learnt.measured_coverage = coverage->coverage;
    cx.out().raw(probe_record(card));
    std::string detail = card_text(card);
    // The fit cannot tell a response longer than one level of the square wave.
    if (fit.window_s + fit.delay_s >= bound_share * plan.half_s)
        detail +=
            format("; the response fills the %.0f ms levels of the load: the window or the delay may be "
                   "longer (a longer --probe-seconds tells)",
                   plan.half_s * 1e3);
    cx.pass(check_id::sensor, detail);
}

} // namespace zel::plugin_check
