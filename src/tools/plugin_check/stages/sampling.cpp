#include "stages/stages.hpp"

#include "sampler.hpp"
#include "text.hpp"

#include <host/uncertainty.hpp>
#include <metrics/energy/energy_node_internal.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

constexpr std::size_t max_kept_bytes = 16 * 1024 * 1024;
constexpr std::size_t read_cost_max_reads = 1000;
constexpr double read_cost_max_s = 0.2;
// The API's estimate polls until the counter changes twice; a slow counter read slowly is not
// waited for longer than this.
constexpr double estimate_bound_s = 3;
// Timing the counter's steps: at most this long, and no longer than enough steps take.
constexpr double steps_budget_s = 3;
constexpr double steps_batch_s = 0.01;
constexpr std::size_t steps_min_reads = 100;
constexpr std::size_t steps_wanted = 20;
constexpr std::size_t steps_kept = 64;
// The figure's marks for the power behind it: one a millisecond over the budget, each at a read no
// slower than twice the quickest and a few microseconds (one interrupted is no mark).
constexpr double steps_mark_s = 0.001;
constexpr std::size_t steps_marks_kept = 4096;
constexpr double steps_mark_slack_s = 2e-6;
constexpr ulong unwritten = ULONG_MAX;

// Memory around the reads: some to warm up, then up to this many or this long, stopped early by a
// growth that is a leak whatever the rest.
constexpr std::size_t memory_warm_reads = 10;
constexpr std::size_t memory_reads = 500;
constexpr double memory_max_s = 0.5;
constexpr long memory_cap_bytes = 32L * 1024 * 1024;
// The other read loops stop at this growth: a leaking plugin does not take the machine's memory.
constexpr long loop_cap_bytes = 64L * 1024 * 1024;

// This process's resident bytes (/proc/self/statm); 0 when it cannot be read. Nothing allocated:
// the measure does not move what it measures.
long resident_bytes() {
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::array<char, 128> text{};
    ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n <= 0)
        return 0;
    // "size resident shared ...", in pages.
    char *end = nullptr;
    std::strtol(text.data(), &end, 10);
    const char *after_size = end;
    long resident = std::strtol(after_size, &end, 10);
    if (end == after_size || resident < 0)
        return 0;
    return resident * sysconf(_SC_PAGESIZE);
}

// Whether a read loop has made this process grow past a bound since it began.
class growth_guard {
  public:
    explicit growth_guard(long cap) noexcept : start_(resident_bytes()), cap_(cap) {}
    bool exceeded() const { return start_ > 0 && resident_bytes() - start_ > cap_; }

  private:
    long start_;
    long cap_;
};

// What energy_frequency says: the plugin's own, or the API's estimate.
period_claim claimed_period(stage_context &cx) {
    period_claim claim;
    bool own = cx.bound(op_id::frequency);
    // Already charged with what it did.
    if (cx.poisoned(op_id::frequency))
        return claim;
    if (!own && (!cx.usable(op_id::dc_read) || !cx.samples_ready))
        return claim;
    ulong us = unwritten;
    auto ask = [&] { return energy_frequency(&cx.handle(), &us); };
    // The API's estimate runs no plugin code but energy_dc_read: a crash in it is that read's.
    state_t s = own ? cx.call(op_id::frequency, check_id::update_period, ask)
                    : cx.call(op_id::dc_read, check_id::counter, ask,
                              std::min(cx.opt().op_timeout_s, estimate_bound_s), true);
    const char *source = own ? "the plugin's energy_frequency" : "the API's estimate";
    if (s != ST_SUCCESS) {
        std::string why = std::string(source) + " " + failure_text(s, cx.said());
        claim.problem = check_result{own ? verdict::fail : verdict::warn, why};
        return claim;
    }
    if (us == unwritten) {
        if (own)
            claim.problem =
                check_result{verdict::warn, "the plugin's energy_frequency succeeded without giving a value"};
        else
            claim.text = format("the API's estimate saw no two changes of the counter within %d reads of "
                                "energy_dc_read each",
                                zel::energy::frequency_max_reads);
        return claim;
    }
    cx.out().exact_figure(figure_id::frequency_us, us);
    cx.out().figure(figure_id::period_from_plugin, own ? 1 : 0);
    if (own && us == 0) {
        claim.problem = check_result{verdict::warn, "the plugin's energy_frequency gives 0 us"};
        return claim;
    }
    // The API stores ten times the interval it measured; the plugin is taken at its word.
    claim.period_us = own ? static_cast<double>(us) : std::round(static_cast<double>(us) / 10);
    claim.own = own;
    claim.text = own ? format("the plugin's energy_frequency claims %lu us", us)
                     : format("the API's estimate, energy_frequency, gives %lu us (ten times the interval "
                              "it measured)",
                              us);
    return claim;
}

// Back-to-back reads for up to steps_budget_s (or the run, if shorter), in batches that are each
// announced: a read that hangs is found within the operation timeout.
steps_seen time_steps(stage_context &cx, std::size_t size, std::uint32_t method) {
    steps_seen steps;
    if (!cx.usable(op_id::dc_read) || !cx.samples_ready)
        return steps;
    guarded_buffer b(size, 0);
    if (!b.ok())
        return steps;
    steps.ran = true;
    steps.marks.reserve(steps_marks_kept);
    double budget = std::min(steps_budget_s, cx.opt().seconds);
    growth_guard memory(loop_cap_bytes);
    double start = 0;
    double last = 0;
    double quickest = budget;
    double next_mark = 0;
    ulong previous = 0;
    bool done = false;
    while (!done) {
        bool batch_start = true;
        state_t s = cx.call(op_id::dc_read, check_id::counter, [&] {
            double batch_end = now_s() + steps_batch_s;
            for (;;) {
                state_t r = energy_dc_read(&cx.handle(), b.data());
                double t = now_s();
                if (r != ST_SUCCESS)
                    return r;
                ulong w = first_word(b);
                if (steps.reads == 0) {
                    start = t;
                } else if (w != previous) {
                    if (++steps.changes <= steps_kept)
                        steps.change_t_s.push_back(t - start);
                    if (w > previous && w - previous <= 2)
                        ++steps.unit_changes;
                }
                // A read's time is known only from the one before it in the same batch.
                double took = batch_start ? budget : t - last;
                quickest = std::min(quickest, took);
                if (steps.reads > 0 && t >= next_mark && took <= 2 * quickest + steps_mark_slack_s &&
                    steps.marks.size() < steps_marks_kept) {
                    steps.marks.push_back({t - start, w});
                    next_mark = t + steps_mark_s;
                }
                batch_start = false;
                previous = w;
                last = t;
                ++steps.reads;
                bool enough = steps.reads >= steps_min_reads && steps.changes > steps_wanted &&
                              !may_be_integrated(method, steps.changes, steps.unit_changes);
                if (t - start >= budget || enough) {
                    done = true;
                    return r;
                }
                if (t >= batch_end) {
                    done = done || memory.exceeded();
                    return r;
                }
            }
        });
        cx.check_guards(b, op_id::dc_read, "sample");
        if (s != ST_SUCCESS) {
            steps.reading =
                failure{format("failed on read %zu: ", steps.reads + 1) + failure_text(s, cx.said())};
            break;
        }
    }
    steps.span_s = last - start;
    return steps;
}

// The main run's buffers: two that take turns, the first sample, room for a copy of one, and every
// sample, where they fit, for the energy over each two intervals.
struct sample_buffers {
    explicit sample_buffers(std::size_t size) noexcept
        : first(size, 0), copy(size, 0), turn{{guarded_buffer(size, 0), guarded_buffer(size, 0)}} {}
    bool ok() const { return first.ok() && copy.ok() && turn[0].ok() && turn[1].ok(); }

    guarded_buffer first, copy;
    std::array<guarded_buffer, 2> turn;
    std::vector<unsigned char> kept;
};

energy_seen energy_between(stage_context &cx, guarded_buffer &a, guarded_buffer &b) {
    energy_seen e;
    e.ran = true;
    e.state = cx.call(op_id::accumulated, check_id::accumulated,
                      [&] { return energy_accumulated(&cx.handle(), &e.energy, a.data(), b.data()); });
    if (e.state != ST_SUCCESS)
        e.message = cx.said();
    return e;
}

// The counter, energy_accumulated and the power cannot be had without energy_dc_read.
void report_no_reads(stage_context &cx) {
    if (!cx.bound(op_id::dc_read))
        cx.fail(check_id::counter, "energy_dc_read is not exported: the node's energy cannot be read");
    else
        cx.skip(check_id::counter, cx.needs(op_id::dc_read));
    if (!cx.bound(op_id::accumulated))
        cx.fail(check_id::accumulated, "energy_accumulated is not exported");
    else
        cx.skip(check_id::accumulated, "needs samples from " + cx.which(op_id::dc_read));
    cx.skip(check_id::power, "needs samples from " + cx.which(op_id::dc_read));
}

// A sample every interval from start, with the energy of each interval as it ends; with other
// plugins (common set), each interval is sent to the parent too.
run_seen take_samples(stage_context &cx, sample_buffers &bufs, std::size_t n, bool accumulate,
                      std::optional<double> common) {
    const std::size_t size = cx.learnt().size;
    run_seen run;
    run.accumulated_exported = cx.bound(op_id::accumulated);
    double start = common ? *common : now_s();
    double t0 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 || common)
            sleep_until(start + static_cast<double>(i) * cx.opt().interval_s);
        guarded_buffer &cur = bufs.turn[i % 2];
        guarded_buffer &prev = bufs.turn[(i + 1) % 2];
        cur.reset(0);
        sample_seen seen;
        seen.state = cx.call(op_id::dc_read, check_id::counter,
                             [&] { return energy_dc_read(&cx.handle(), cur.data()); });
        double t = now_s();
        if (i == 0)
            t0 = t;
        seen.t_s = t - t0;
        if (seen.state != ST_SUCCESS)
            seen.message = cx.said();
        cx.check_guards(cur, op_id::dc_read, "sample");
        seen.word0 = first_word(cur);
        // What the source says of the reading's age, held against the figure's moves over the run.
        if (seen.state == ST_SUCCESS && cx.learnt().source && cx.usable(op_id::source_info))
            if (expected<energy_source_info_t> info = cx.plugin(check_id::source).source_info())
                seen.age_ms = info->age_ms;
        if (!bufs.kept.empty())
            std::memcpy(bufs.kept.data() + i * size, cur.data(), size);
        if (i == 0) {
            std::memcpy(bufs.first.data(), cur.data(), size);
        } else {
            bool both = run.samples.back().state == ST_SUCCESS && seen.state == ST_SUCCESS;
            run.intervals.push_back(accumulate && both ? energy_between(cx, prev, cur) : energy_seen{});
            if (common) {
                const energy_seen &e = run.intervals.back();
                compare::interval_seen iv;
                iv.ok = e.ran && e.state == ST_SUCCESS;
                iv.end_s = t - start;
                iv.dt_s = seen.t_s - run.samples.back().t_s;
                iv.energy_j = static_cast<double>(e.energy) / *cx.learnt().units;
                cx.out().raw(sample_record(i - 1, iv));
            }
        }
        run.samples.push_back(std::move(seen));
        cx.out().progress(i + 1, n);
    }
    return run;
}

// The energy over the whole run, between a sample and its copy, and over each two intervals.
void whole_run_energies(stage_context &cx, sample_buffers &bufs, std::size_t n, run_seen &run) {
    const std::size_t size = cx.learnt().size;
    guarded_buffer &last = bufs.turn[(n - 1) % 2];
    bool first_ok = run.samples.front().state == ST_SUCCESS;
    bool last_ok = run.samples.back().state == ST_SUCCESS;
    if (first_ok && last_ok)
        run.total = energy_between(cx, bufs.first, last);
    if (last_ok || first_ok) {
        guarded_buffer &live = last_ok ? last : bufs.first;
        std::memcpy(bufs.copy.data(), live.data(), size);
        run.equal = energy_between(cx, live, bufs.copy);
    }
    for (std::size_t i = 0; !bufs.kept.empty() && i + 2 < n; ++i) {
        if (run.samples[i].state != ST_SUCCESS || run.samples[i + 2].state != ST_SUCCESS) {
            run.spans.emplace_back();
            continue;
        }
        std::memcpy(bufs.turn[0].data(), bufs.kept.data() + i * size, size);
        std::memcpy(bufs.turn[1].data(), bufs.kept.data() + (i + 2) * size, size);
        run.spans.push_back(energy_between(cx, bufs.turn[0], bufs.turn[1]));
    }
}

// The run's energy, and the error bar of it and of the run's average power where the source says
// enough to make one (the coverage a probe measured, when it ran before).
void report_run_energy(stage_context &cx, const run_seen &run) {
    const setup_figures &learnt = cx.learnt();
    std::optional<ulong> energy = run_energy(run);
    if (!energy || !learnt.units || run.samples.size() < 2)
        return;
    double length_s = run.samples.back().t_s - run.samples.front().t_s;
    double joules = static_cast<double>(*energy) / *learnt.units;
    cx.out().figure(figure_id::energy_j, joules);
    if (!learnt.source)
        return;
    if (auto u = host::uncertainty_of(host::error_sources_of(*learnt.source, learnt.measured_coverage),
                                      length_s, joules)) {
        cx.out().figure(figure_id::uncertainty_w, u->power_w);
        cx.out().figure(figure_id::uncertainty_j, u->energy_j);
    }
}

// The counter, energy_accumulated and the power from the run; a power that holds is kept for the
// re-initialised plugin.
void judge_run(stage_context &cx, const run_seen &run, bool accumulate) {
    setup_figures &learnt = cx.learnt();
    run_limits limits;
    limits.min_watts = cx.opt().min_watts;
    limits.max_watts = cx.opt().max_watts;
    limits.units = learnt.units;
    limits.period_s = learnt.period_s;
    limits.expect_watts = cx.opt().expect_watts;
    limits.expect_tolerance_pct = cx.opt().expect_tolerance_pct;
    verdict acc_verdict = verdict::skip;
    check_result counter = judge_counter(run, limits);
    std::optional<std::int64_t> age;
    if (learnt.source)
        age = learnt.source->age_ms;
    std::optional<check_result> stall;
    if (counter.v == verdict::pass)
        stall = judge_stall(run, limits, age);
    if (stall)
        counter = {stall->v, stall->detail + "; " + counter.detail};
    // A stall names the age already.
    else if (counter.v != verdict::fail)
        if (auto aged = judge_age(run, limits))
            counter = {aged->v, aged->detail + "; " + counter.detail};
    cx.result(check_id::counter, counter);
    if (accumulate) {
        check_result acc = judge_accumulated(run, limits);
        acc_verdict = acc.v;
        cx.result(check_id::accumulated, acc);
        // The interval powers are the source's shape only where the energy holds; the source's
        // description stays beside the warning.
        if (learnt.source && acc.v != verdict::fail)
            if (auto window = judge_window(run, limits, learnt.source->window_us,
                                           learnt.max_power_w.value_or(limits.max_watts),
                                           learnt.max_power_w ? "its max_power_w" : "--max-watts"))
                cx.result(check_id::source,
                          {window->v, window->detail + "; " + judge_source(*learnt.source).result.detail});
    } else if (!cx.bound(op_id::accumulated)) {
        cx.fail(check_id::accumulated,
                "energy_accumulated is not exported: no energy can be had from two samples");
    } else {
        cx.skip(check_id::accumulated, cx.needs(op_id::accumulated));
    }
    if (!accumulate) {
        cx.skip(check_id::power, cx.needs(op_id::accumulated));
        return;
    }
    power_seen power = judge_power(run, limits);
    if (power.avg_w && learnt.units)
        if (auto unit = judge_unit_against_power(*learnt.units, *power.avg_w, limits, &run))
            cx.result(check_id::units, *unit);
    cx.result(check_id::power, power.result);
    if (power.avg_w) {
        cx.out().figure(figure_id::avg_power_w, *power.avg_w);
        report_run_energy(cx, run);
        // A power to compare with, when the energy behind it holds.
        if (power.result.v != verdict::fail && (!accumulate || acc_verdict != verdict::fail))
            learnt.run_power_w = *power.avg_w;
    }
}

} // namespace

void stage_memory(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    guarded_buffer b(learnt.size, 0);
    if (!b.ok())
        return cx.skip(check_id::memory, "no memory for a sample");
    if (resident_bytes() == 0)
        return cx.skip(check_id::memory, "not measured: /proc/self/statm cannot be read");
    memory_seen seen;
    state_t s = cx.call(
        op_id::dc_read, check_id::counter,
        [&] {
            for (std::size_t i = 0; i < memory_warm_reads; ++i)
                if (state_t r = energy_dc_read(&cx.handle(), b.data()); r != ST_SUCCESS)
                    return r;
            seen.before = resident_bytes();
            seen.half = seen.before;
            double start = now_s();
            for (std::size_t i = 0; i < memory_reads; ++i) {
                if (state_t r = energy_dc_read(&cx.handle(), b.data()); r != ST_SUCCESS)
                    return r;
                ++seen.reads;
                long now = resident_bytes();
                if (seen.reads == memory_reads / 2)
                    seen.half = now;
                seen.after = now;
                if (now - seen.before > memory_cap_bytes) {
                    seen.capped = true;
                    break;
                }
                if (now_s() - start > memory_max_s)
                    break;
            }
            if (seen.reads < memory_reads / 2)
                seen.half = seen.before + (seen.after - seen.before) / 2;
            return ST_SUCCESS;
        },
        cx.opt().op_timeout_s + memory_max_s);
    cx.check_guards(b, op_id::dc_read, "sample");
    if (s != ST_SUCCESS)
        seen.reading = failure{format("failed on read %zu: ", seen.reads + 1) + failure_text(s, cx.said())};
    memory_figures r = judge_memory(seen);
    cx.result(check_id::memory, r.result);
}

void stage_update_period(stage_context &cx) {
    setup_figures &learnt = cx.learnt();
    period_claim claim = claimed_period(cx);
    std::uint32_t method = learnt.source ? learnt.source->method : ENERGY_METHOD_UNKNOWN;
    steps_seen steps = time_steps(cx, learnt.size, method);
    period_figures r = judge_update_period(steps, claim, cx.opt().interval_s, method);
    if (learnt.source && steps.ran && !!steps.reading)
        if (auto against = judge_source_claims(*learnt.source, steps, r);
            against && r.result.v != verdict::fail)
            r.result = {verdict::warn, against->detail + "; " + r.result.detail};
    if (r.measured_us)
        cx.out().figure(figure_id::update_period_us, *r.measured_us);
    if (steps.ran) {
        cx.out().figure(figure_id::update_steps, static_cast<double>(r.kind));
        cx.out().figure(figure_id::update_timed_s, steps.span_s);
    }
    // The later checks' slack: the step seen, else what the plugin or the API says.
    if (r.measured_us)
        learnt.period_s = *r.measured_us * 1e-6;
    else if (claim.period_us)
        learnt.period_s = *claim.period_us * 1e-6;
    if (!steps.ran && !claim.period_us && !claim.problem) {
        if (!claim.text.empty())
            return cx.warn(check_id::update_period, "not measured: " + claim.text);
        if (cx.poisoned(op_id::frequency))
            return cx.skip(check_id::update_period, cx.needs(op_id::frequency));
        return cx.skip(check_id::update_period,
                       !cx.samples_ready ? cx.samples_ready.why() : cx.needs(op_id::dc_read));
    }
    cx.result(check_id::update_period, r.result);
}

void stage_sampling(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    if (!cx.usable(op_id::dc_read))
        return report_no_reads(cx);
    bool accumulate = cx.usable(op_id::accumulated);
    sample_buffers bufs(learnt.size);
    if (!bufs.ok()) {
        for (check_id c : {check_id::counter, check_id::accumulated, check_id::power})
            cx.skip(c, "no memory for the samples");
        return;
    }
    std::size_t n = sample_count(cx.opt());
    // Shared with the other plugins: the grid starts once they are ready, the same for all.
    std::optional<double> common;
    if (cx.plan().sync != nullptr && accumulate && learnt.units)
        common = start_common_sampling(*cx.plan().sync, cx.opt().op_timeout_s + 1,
                                       [&] { cx.out().progress(0, n); });
    if (accumulate && n * learnt.size <= max_kept_bytes)
        bufs.kept.resize(n * learnt.size);
    run_seen run = take_samples(cx, bufs, n, accumulate, common);
    if (accumulate)
        whole_run_energies(cx, bufs, n, run);
    judge_run(cx, run, accumulate);
}

void stage_read_cost(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    guarded_buffer b(learnt.size, 0);
    if (!b.ok())
        return cx.skip(check_id::read_cost, "no memory for a sample");
    read_cost_seen seen;
    seen.ns.reserve(read_cost_max_reads);
    growth_guard memory(loop_cap_bytes);
    cx.call(
        op_id::dc_read, check_id::read_cost,
        [&] {
            double start = now_s();
            for (std::size_t i = 0; i < read_cost_max_reads; ++i) {
                double t1 = now_s();
                state_t s = energy_dc_read(&cx.handle(), b.data());
                double t2 = now_s();
                if (s != ST_SUCCESS) {
                    seen.reading = failure{format("failed on read %zu: ", i + 1) +
                                           failure_text(s, host::state_msg_text())};
                    break;
                }
                seen.ns.push_back((t2 - t1) * 1e9);
                if (t2 - start > read_cost_max_s || (i % 64 == 63 && memory.exceeded()))
                    break;
            }
            return 0;
        },
        cx.opt().op_timeout_s + read_cost_max_s);
    cx.check_guards(b, op_id::dc_read, "sample");
    read_cost_figures r = judge_read_cost(std::move(seen));
    if (r.median_ns)
        cx.out().figure(figure_id::read_ns_median, *r.median_ns);
    if (r.max_ns)
        cx.out().figure(figure_id::read_ns_max, *r.max_ns);
    cx.result(check_id::read_cost, r.result);
}

} // namespace zel::plugin_check
