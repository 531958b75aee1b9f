/*
 * Exercises the plugin's reads, text, null test, dispose and a second initialisation, and turns
 * what each gives into a result for its check. Samples go into guarded buffers of the learnt size,
 * where a stray write shows once the call returns. Calls on the main handler go through plugin();
 * those on a second handler go through call(), which announces them the same way. stage_bounds may
 * leave the time stamp from which stage_time measures the pace, and stage_reinit expects
 * stage_dispose to have run before it.
 */
#include "stages/stages.hpp"

#include "sampler.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::plugin_check {

namespace {

constexpr std::size_t to_str_buffer_size = ENERGY_TO_STR_BUFFER_SIZE;
constexpr std::size_t shown_text_chars = 200;
constexpr std::size_t time_reads = 10;
constexpr double time_gap_s = 0.002;
// Not zero, so that a NUL found in the text buffer is one the plugin wrote.
constexpr unsigned char to_str_fill = 0xa5;
// The re-initialised plugin's power: over a few steps of the counter, within these bounds.
constexpr double reinit_window_steps = 3;
// With a period of 0.5 s the window is 1.5 s; 0.05 s would give 0.15 s and is raised to 0.25 s, as
// is an unknown period, taken as 0. The upper bound also ends the polling when the counter hardly
// moves.
constexpr double reinit_min_window_s = 0.25;
constexpr double reinit_max_window_s = 3;
constexpr double reinit_poll_s = 0.01;

// A live sample for the checks that need one; false when energy_dc_read cannot give it.
bool live_sample(stage_context &cx, guarded_buffer &b) {
    if (!cx.usable(op_id::dc_read) || !b.ok())
        return false;
    // Charged to the counter check: a crash while fetching the sample is not blamed on the stage
    // that wanted it.
    status s = cx.plugin(check_id::counter).dc_read(b.data());
    cx.check_guards(b, op_id::dc_read, "sample");
    return s.ok();
}

// The power of the re-initialised plugin over a short window after the sample in `first`,
// against the main run's; nothing when it cannot be compared.
std::optional<check_result> power_again(stage_context &cx, ehandler_t &again, const guarded_buffer &first) {
    const setup_figures &learnt = cx.learnt();
    // A ratio to the main run needs a positive power there, and the energy needs the unit to
    // become joules.
    if (!learnt.run_power_w || *learnt.run_power_w <= 0 || !learnt.units || !cx.usable(op_id::accumulated))
        return std::nullopt;
    // Long enough for a few of the counter's steps, and for two of them at least: a plugin may
    // take a while for its first reading after energy_init.
    double window = std::clamp(reinit_window_steps * learnt.period_s.value_or(0), reinit_min_window_s,
                               reinit_max_window_s);
    guarded_buffer later(first.size(), 0);
    if (!later.ok())
        return std::nullopt;
    double start = now_s();
    double dt = 0;
    // Each read is compared with the one before it, not with the first: words 5, 5, 7, 7, 9 count
    // two changes.
    ulong seen = first_word(first);
    std::size_t changes = 0;
    for (std::size_t i = 1;; ++i) {
        // Deadlines are multiples from the start, so a slow read does not push the later ones
        // back.
        sleep_until(start + static_cast<double>(i) * reinit_poll_s);
        state_t s =
            cx.call(op_id::dc_read, check_id::reinit, [&] { return energy_dc_read(&again, later.data()); });
        // Taken as soon as the read returns: the last value is the time over which the energy
        // below is spread.
        dt = now_s() - start;
        cx.check_guards(later, op_id::dc_read, "sample");
        if (s != ST_SUCCESS)
            return check_result{verdict::fail,
                                "energy_dc_read after a second energy_init " + failure_text(s, cx.said())};
        ulong w = first_word(later);
        changes += w != seen ? 1 : 0;
        seen = w;
        // The window alone is not enough: with fewer than two changes polling goes on to the 3 s
        // bound, and the power is then worked out from whatever was read.
        if ((dt >= window && changes >= 2) || dt >= reinit_max_window_s)
            break;
    }
    ulong e = 0;
    state_t s = cx.call(op_id::accumulated, check_id::reinit,
                        [&] { return energy_accumulated(&again, &e, first.data(), later.data()); });
    if (s != ST_SUCCESS)
        return check_result{verdict::fail,
                            "energy_accumulated after a second energy_init " + failure_text(s, cx.said())};
    // Counter units over units per joule, then over seconds: 15000000 at 1000000 per joule in 0.3
    // s is 50 W.
    double w = static_cast<double>(e) / static_cast<double>(*learnt.units) / dt;
    return judge_reinit_power(*learnt.run_power_w, w, dt);
}

// The first time stamp the stages see, for the time check's pace over the run.
void mark_time(stage_context &cx, const expected<ulong> &read) {
    // A failed read leaves no mark, and a later success does not replace the first one, which
    // keeps the measured span as long as possible.
    if (read && !cx.learnt().time_start)
        cx.learnt().time_start = time_mark{now_s(), *read};
}

} // namespace

// Tries each usable read once on its own buffer and gives one verdict for all of them. The first
// problem found becomes the failure, but the remaining reads are still made. A read that is not
// exported is passed over silently, while one that killed an earlier child is named in the detail.
void stage_bounds(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    const std::size_t size = learnt.size;
    struct read_op {
        op_id op;
        check_id charged;
    };
    // The charged check is the one that fails if the read crashes, which need not be the one this
    // stage reports on.
    constexpr read_op reads[] = {
        {op_id::dc_read, check_id::counter},
        {op_id::dc_time_read, check_id::time},
        {op_id::ac_read, check_id::bounds},
    };
    std::string tested, untested, problem;
    for (const read_op &r : reads) {
        if (!cx.usable(r.op)) {
            if (cx.bound(r.op))
                untested += "; " + op_text(r.op) + " not tried: it " + cx.poison_reason(r.op);
            continue;
        }
        // A new buffer for each read, so that a stray byte can only be charged to the read just
        // made.
        guarded_buffer b(size, 0);
        if (!b.ok()) {
            untested += "; no memory to try " + op_text(r.op);
            continue;
        }
        // Sets the charge and deadline that the plugin's hook announces with the call below.
        host::loaded_plugin &plugin = cx.plugin(r.charged);
        // A failing DC read is the counter's and the time check's business; AC has no other.
        status ac;
        if (r.op == op_id::dc_read)
            (void)plugin.dc_read(b.data());
        else if (r.op == op_id::dc_time_read)
            (void)mark_time(cx, plugin.dc_time_read(b.data()));
        else
            ac = plugin.ac_read(b.data());
        // The guards are read here rather than through check_guards(), which would send a failure
        // of its own beside this stage's verdict.
        if (auto w = b.stray(); w && problem.empty())
            problem = op_text(r.op) + " wrote outside its " + std::to_string(size) +
                      "-byte sample: " + describe_stray(*w, size);
        // Stays a success for the DC reads, so only a failed AC read gets here.
        if (!ac && problem.empty())
            problem = "energy_ac_read " + ac.why();
        tested += (tested.empty() ? "" : ", ") + op_text(r.op);
    }
    if (!problem.empty())
        cx.fail(check_id::bounds, problem);
    else if (tested.empty())
        cx.skip(check_id::bounds, "no read operation to try" + untested);
    else
        cx.pass(check_id::bounds,
                tested + " write only inside the " + std::to_string(size) + "-byte sample" + untested);
}

// Reads the time stamp ten times, 2 ms apart, and fails at the first error or step back. The pace
// is then judged between the earliest mark known and the last read.
void stage_time(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    guarded_buffer b(learnt.size, 0);
    if (!b.ok())
        return cx.skip(check_id::time, "no memory for a sample");
    std::vector<ulong> times;
    time_mark first;
    time_mark last;
    double start = now_s();
    for (std::size_t i = 0; i < time_reads; ++i) {
        if (i > 0)
            sleep_until(start + static_cast<double>(i) * time_gap_s);
        expected<ulong> read = cx.plugin(check_id::time).dc_time_read(b.data());
        // The clock is read right after the plugin returns, so that the guard check does not count
        // in the pace.
        double t = now_s();
        cx.check_guards(b, op_id::dc_time_read, "sample");
        if (!read)
            return cx.fail(check_id::time,
                           format("energy_dc_time_read failed on read %zu: ", i + 1) + read.why());
        ulong tms = *read;
        // Equal stamps are accepted: the reads may come faster than the plugin's time moves.
        if (!times.empty() && tms < times.back())
            return cx.fail(check_id::time,
                           format("the time went back from %lu to %lu between reads %zu and %zu",
                                  times.back(), tms, i, i + 1));
        times.push_back(tms);
        last = time_mark{t, tms};
        // The ten reads span about 18 ms, too short to judge a slow update; a mark left by an
        // earlier stage stretches the span.
        if (i == 0)
            first = learnt.time_start.value_or(last);
    }
    std::string back =
        format("never went back in %zu reads (from %lu to %lu)", times.size(), times.front(), times.back());
    check_result pace = judge_time_pace(first, last, learnt.period_s);
    // When the pace is not a pass, its detail stands alone, so that the good news about order does
    // not hide it.
    cx.result(check_id::time, {pace.v, pace.v == verdict::pass ? back + "; " + pace.detail : pace.detail});
}

// Asks for the text of a live sample and checks, in order, stray writes, the returned state, the
// NUL and the length. The order matters: a stray write is reported even when the call also failed,
// and the text is not read as a string before its NUL is found.
void stage_to_str(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    guarded_buffer sample(learnt.size, 0);
    if (!live_sample(cx, sample))
        return cx.skip(check_id::to_str, "needs a live sample, which energy_dc_read did not give");
    guarded_buffer text(to_str_buffer_size, to_str_fill);
    if (!text.ok())
        return cx.skip(check_id::to_str, "no memory for the text");
    auto *str = reinterpret_cast<char *>(text.data());
    status s = cx.plugin(check_id::to_str).to_str(str, sample.data());
    if (auto w = text.stray())
        return cx.fail(check_id::to_str,
                       format(w->first >= 0 ? "energy_to_str wrote past the end of its %zu-byte buffer "
                                              "(ENERGY_TO_STR_BUFFER_SIZE): "
                                            : "energy_to_str wrote outside its %zu-byte buffer: ",
                              text.size()) +
                           describe_stray(*w, text.size()));
    if (!s)
        return cx.fail(check_id::to_str, "energy_to_str " + s.why());
    // Bounded by the buffer's size, where strlen would run on into the guard when no NUL was
    // written.
    const void *nul = std::memchr(str, '\0', text.size());
    if (nul == nullptr)
        return cx.fail(check_id::to_str,
                       format("energy_to_str wrote no NUL within its %zu-byte buffer", text.size()));
    std::string_view written(str, static_cast<std::size_t>(static_cast<const char *>(nul) - str));
    if (written.empty())
        return cx.fail(check_id::to_str, "energy_to_str wrote an empty text");
    cx.pass(check_id::to_str, "\"" + printable(written, shown_text_chars) + "\"" +
                                  format(" (%zu bytes of the %zu-byte buffer)", written.size(), text.size()));
}

// Expects non-zero for a sample of zeros and 0 for a live one. Both answers are gathered before
// the verdict, so one warning can name two problems.
void stage_is_null(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    guarded_buffer zero(learnt.size, 0), live(learnt.size, 0);
    if (!zero.ok() || !live.ok())
        return cx.skip(check_id::is_null, "no memory for the samples");
    uint z = cx.plugin(check_id::is_null).is_null(zero.data());
    std::string problems;
    if (z == 0)
        problems = "gives 0 (live) for an all-zero sample";
    // Without a live sample the check still stands on the zero one, and the pass says so.
    bool have_live = live_sample(cx, live);
    if (have_live) {
        uint l = cx.plugin(check_id::is_null).is_null(live.data());
        if (l != 0)
            problems += (problems.empty() ? "" : "; ") + format("gives %u (null) for a live sample", l);
    }
    if (!problems.empty())
        return cx.warn(check_id::is_null, "energy_data_is_null " + problems);
    cx.pass(check_id::is_null, have_live ? "non-zero for an all-zero sample, 0 for a live one"
                                         : "non-zero for an all-zero sample (no live sample to try)");
}

// Disposes of the main handler; stage_reinit then works on a handler of its own.
void stage_dispose(stage_context &cx) {
    if (status s = cx.plugin(check_id::dispose).dispose(); !s)
        return cx.fail(check_id::dispose, "energy_dispose " + s.why());
    cx.pass(check_id::dispose, "energy_dispose succeeded");
}

// Initialises the plugin again, reads a sample, compares the power with the main run's and
// disposes once more. Steps whose operation is not usable are left out, and the pass names the
// steps that were done.
void stage_reinit(stage_context &cx) {
    const setup_figures &learnt = cx.learnt();
    // Skips only when dispose is exported but killed an earlier child. A plugin without it is
    // still initialised again.
    if (cx.bound(op_id::dispose) && !cx.usable(op_id::dispose))
        return cx.skip(check_id::reinit, cx.needs(op_id::dispose));
    // A separate zeroed handler, passed to the operations directly because plugin() works on the
    // main one.
    ehandler_t again{};
    state_t s = cx.call(op_id::init, check_id::reinit, [&] { return energy_initialization(&again); });
    if (s != ST_SUCCESS)
        return cx.warn(check_id::reinit,
                       "a second energy_init after energy_dispose " + failure_text(s, cx.said()));
    std::string done = "energy_init";
    std::string power_note;
    // If the main run could get no samples, a failed read here would say nothing about the
    // re-initialisation.
    if (cx.usable(op_id::dc_read) && cx.samples_ready) {
        guarded_buffer b(learnt.size, 0);
        if (b.ok()) {
            s = cx.call(op_id::dc_read, check_id::reinit, [&] { return energy_dc_read(&again, b.data()); });
            cx.check_guards(b, op_id::dc_read, "sample");
            // A first read that fails only warns, while a failure in the polling of power_again()
            // fails the check.
            if (s != ST_SUCCESS)
                return cx.warn(check_id::reinit,
                               "energy_dc_read after a second energy_init " + failure_text(s, cx.said()));
            done += ", energy_dc_read";
            // A failing power ends the stage; another verdict only adds its detail to the final
            // pass.
            if (auto power = power_again(cx, again, b); power && power->v == verdict::fail)
                return cx.result(check_id::reinit, *power);
            else if (power)
                power_note = "; " + power->detail;
        }
    }
    if (cx.usable(op_id::dispose)) {
        s = cx.call(op_id::dispose, check_id::reinit, [&] { return energy_dispose(&again); });
        if (s != ST_SUCCESS)
            return cx.warn(check_id::reinit, "a second energy_dispose " + failure_text(s, cx.said()));
        done += " and energy_dispose";
    }
    cx.pass(check_id::reinit, done + " work again after energy_dispose" + power_note);
}

} // namespace zel::plugin_check
