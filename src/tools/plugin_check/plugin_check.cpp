#include "plugin_check.hpp"

#include "isolation.hpp"
#include "judge.hpp"
#include "limit_store.hpp"
#include "load_hints.hpp"
#include "power_limit.hpp"
#include "probe.hpp"
#include "result_file.hpp"
#include "sampler.hpp"
#include "slurm_drain.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <metrics/energy/energy_source.h>

namespace zel::plugin_check {

namespace {

using std::chrono::milliseconds;

// Each restart either stops calling one more operation or moves past one more stage.
constexpr int max_children = static_cast<int>(op_count + stage_count) + 1;

milliseconds ms_of(double seconds) {
    return milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

class progress_line {
  public:
    explicit progress_line(bool enabled) noexcept : enabled_(enabled) {}
    ~progress_line() { clear(); }
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    void show(double done, std::uint32_t total) {
        if (!enabled_ || total == 0)
            return;
        constexpr int width = 30;
        int filled = static_cast<int>(done / total * width);
        std::fprintf(stderr, "\r%s: sampling, sample %.0f of %u [%-*s]\033[K", program_name, done, total,
                     width, std::string(static_cast<std::size_t>(filled), '#').c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

  private:
    bool enabled_;
    bool shown_ = false;
};

// The power limits a child saved before it applied one, until they are known to be back. While a
// child may apply one, the signals that end the program wait (held from before its fork, so that
// none comes between the child's apply and the parent's reading of the saved text): Ctrl-C or a
// timeout's SIGTERM ends the check once the limits are back, not with the hardware changed.
class saved_limits {
  public:
    explicit saved_limits(limit_store *store = nullptr) noexcept : store_(store) {}
    ~saved_limits() { release(); }
    saved_limits(const saved_limits &) = delete;
    saved_limits &operator=(const saved_limits &) = delete;

    // A piece of the text, of `total` bytes in all. One longer than the plugin was given is no
    // text of its; a new text starts after a complete one.
    void take_piece(std::string_view piece, std::size_t total) {
        if (complete_ || total > limit_state_size) {
            text_.clear();
            complete_ = false;
            if (total > limit_state_size)
                return;
        }
        text_.append(piece);
        complete_ = text_.size() >= total;
        if (complete_ && !restored_)
            hold();
    }
    // back: the limits read as before, so nothing waits on disk to be put back.
    void mark_restored(bool back = true) {
        restored_ = true;
        if (back && store_ != nullptr)
            store_->clear();
        release();
    }
    bool pending() const { return complete_ && !restored_; }
    const std::string &text() const { return text_; }

    void hold() {
        if (held_)
            return;
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&ending, sig);
        held_ = sigprocmask(SIG_BLOCK, &ending, &before_) == 0;
    }
    // Unless limits wait to be put back; a signal that came meanwhile is delivered here.
    void release() {
        if (held_ && !pending())
            held_ = sigprocmask(SIG_SETMASK, &before_, nullptr) != 0;
    }

  private:
    limit_store *store_;
    std::string text_;
    bool complete_ = false;
    bool restored_ = false;
    bool held_ = false;
    sigset_t before_{};
};

// Messages of other processes on the channel: how many, and where the child was when the first
// came.
class foreign_writers {
  public:
    void take(pid_t sender, std::string_view message, bool in_op, const record &op, int stage) {
        if (count_++ == 0) {
            pid_ = sender;
            in_op_ = in_op;
            op_ = op;
            stage_ = stage;
        }
        if (message.size() == sizeof(record))
            ++records_;
    }

    // Charged to the check that ran when the first came.
    void report(outcome &o, pid_t copy_of_child) const {
        if (count_ == 0 || pid_ == copy_of_child)
            return;
        check_id charged = in_op_ ? static_cast<check_id>(op_.charged)
                                  : stage_check(static_cast<std::size_t>(std::max(stage_, 0)));
        std::string when = in_op_ ? "during " + std::string(op_name(static_cast<op_id>(op_.op)))
                                  : "during the " + std::string(check_name(charged)) + " check";
        o.merge(charged, verdict::fail,
                format("process %d, not the checker's child (one the plugin started?), wrote %zu "
                       "message%s on the checker's result channel, the first %s; ignored",
                       static_cast<int>(pid_), count_, count_ == 1 ? "" : "s", when.c_str()));
    }

    pid_t copy_of_child() const { return records_ > 0 ? pid_ : 0; }

  private:
    std::size_t count_ = 0;
    std::size_t records_ = 0;
    pid_t pid_ = 0;
    bool in_op_ = false;
    record op_;
    int stage_ = -1;
};

// Follows one child's records: results into the outcome, and where the child is.
class tracker {
  public:
    tracker(outcome &o, progress_line &progress, const options &opt, saved_limits &limits,
            const captured_output &out, const captured_output &err, sampled_source *shared = nullptr) noexcept
        : outcome_(o), progress_(progress), limits_(limits), idle_(ms_of(opt.interval_s + opt.op_timeout_s)),
          out_(out), err_(err), shared_(shared), samples_(sample_count(opt)) {}

    // One message of the child's own process: one record, whole.
    milliseconds feed(std::string_view message) {
        if (message.size() == sizeof(record)) {
            record r;
            std::memcpy(&r, message.data(), sizeof r);
            take(r);
        }
        return in_op_ ? milliseconds(last_.timeout_ms) : idle_;
    }

    // A message of another process on the channel: where the child was when the first came.
    void foreign(pid_t sender, std::string_view message) {
        foreign_.take(sender, message, in_op_, last_, stage_);
    }

    bool finished() const { return finished_; }
    bool in_op() const { return in_op_; }
    int stage() const { return stage_; }
    const record &last_begin() const { return last_; }
    bool began() const { return began_; }
    // Where the operation in progress began writing on standard output and on standard error.
    std::uint64_t out_from() const { return out_from_; }
    std::uint64_t err_from() const { return err_from_; }

    // Another process wrote on the channel: charged to the check that ran when it first did.
    void report_foreign(pid_t copy_of_child) { foreign_.report(outcome_, copy_of_child); }
    // A copy of the child's own code spoke: the process that called the operation forked, and
    // the copy went on with the checker's work (as daemon() does); its process number.
    pid_t copy_of_child() const { return foreign_.copy_of_child(); }

  private:
    void take(const record &r) {
        switch (r.kind) {
        case record_kind::stage:
            stage_ = r.stage;
            // Past the power limit: this child applies none.
            if (stage_ > static_cast<int>(stage_id::power_limit))
                limits_.release();
            if (stage_ != static_cast<int>(stage_id::sampling))
                progress_.clear();
            break;
        case record_kind::begin:
            if (r.op >= op_count || r.charged >= check_count || r.running >= check_count)
                break;
            last_ = r;
            in_op_ = true;
            began_ = true;
            out_from_ = out_.size();
            err_from_ = err_.size();
            break;
        case record_kind::end:
            in_op_ = false;
            break;
        case record_kind::result:
            if (r.check < check_count && r.verdict <= static_cast<std::uint8_t>(verdict::fail)) {
                std::string text(r.text.data(), strnlen(r.text.data(), r.text.size()));
                outcome_.merge(static_cast<check_id>(r.check), static_cast<verdict>(r.verdict),
                               std::move(text));
            }
            break;
        case record_kind::figure:
            if (r.figure < figure_count) {
                outcome_.figures[r.figure] = r.value;
                if (r.exact != 0)
                    outcome_.exact[r.figure] = r.whole;
            }
            break;
        case record_kind::origin:
            outcome_.origin = std::string(r.text.data(), strnlen(r.text.data(), r.text.size()));
            break;
        case record_kind::progress:
            progress_.show(r.value, r.total);
            break;
        case record_kind::finished:
            finished_ = true;
            progress_.clear();
            break;
        case record_kind::limits_saved: {
            auto n = static_cast<std::size_t>(std::min<double>(std::max(r.value, 0.0), r.text.size() - 1));
            limits_.take_piece(std::string_view(r.text.data(), n), r.total);
            break;
        }
        case record_kind::limits_restored:
            limits_.mark_restored();
            break;
        case record_kind::probe_card:
            outcome_.probe = card_of(r);
            break;
        case record_kind::sample:
        case record_kind::source:
            if (shared_ != nullptr)
                shared_->take(r, samples_);
            break;
        }
    }

    outcome &outcome_;
    progress_line &progress_;
    saved_limits &limits_;
    milliseconds idle_;
    const captured_output &out_;
    const captured_output &err_;
    sampled_source *shared_;
    std::size_t samples_;
    record last_;
    bool in_op_ = false;
    bool began_ = false;
    bool finished_ = false;
    int stage_ = -1;
    std::uint64_t out_from_ = 0;
    std::uint64_t err_from_ = 0;
    foreign_writers foreign_;
};

// How an operation ended its process, as a phrase after its name.
std::string how_it_ended(const child_status &st, const tracker &t, const captured_output &out,
                         const captured_output &err) {
    const record &op = t.last_begin();
    if (st.timed_out)
        return format("did not return within %s; its process was killed",
                      duration_text(op.timeout_ms / 1000.0).c_str());
    if (st.lost == channel_loss::closed)
        return "closed the checker's result channel";
    if (st.lost == channel_loss::replaced)
        return "replaced the checker's result channel with a file of its own";
    if (st.signalled)
        return "crashed: " + st.describe();
    // Its process ended with status 0 while one it started went on: daemon()'s fork and exit.
    pid_t copy = t.copy_of_child() != 0 ? t.copy_of_child() : st.left_running;
    if (copy != 0 && st.exited && st.exit_code == 0)
        return format("daemonised: the process that called it ended (%s) while process %d, which it started, "
                      "went on; that process was killed",
                      st.describe().c_str(), static_cast<int>(copy));
    // What the plugin printed in that operation, say a message before its exit.
    std::string last = err.last_line(t.err_from());
    if (last.empty())
        last = out.last_line(t.out_from());
    return "ended the process with " + st.describe() + (last.empty() ? "" : ": " + printable(last, 300));
}

// Puts back limits that a child saved and did not restore, from a child of its own (load, init,
// restore, dispose); its records go to a report of their own. Nothing, or why it could not.
status restore_from_new_process(const options &opt, const std::string &saved, isolation_settings settings) {
    // Its own output file: the check's holds what explains how the child ended.
    captured_output out, err;
    settings.out = &out;
    settings.err = &err;
    outcome scratch;
    progress_line none(false);
    saved_limits unused;
    tracker t(scratch, none, opt, unused, out, err);
    settings.foreign = [&t](pid_t sender, std::string_view message) { t.foreign(sender, message); };
    probe_plan plan;
    plan.opt = &opt;
    plan.restore_limits = saved;
    child_status st = run_isolated([&plan](int fd) { return run_probe(plan, fd); },
                                   [&t](std::string_view message) { return t.feed(message); }, settings);
    if (t.in_op())
        return failure{std::string(op_name(static_cast<op_id>(t.last_begin().op))) + " " +
                       how_it_ended(st, t, out, err)};
    if (!t.finished())
        return failure{"its process ended with " + st.describe()};
    const check_outcome &done = scratch.checks[static_cast<std::size_t>(check_id::power_limit)];
    if (done.v != verdict::pass)
        return failure{done.detail.empty() ? std::string("it gave no result") : done.detail};
    return {};
}

std::string local_time(long long seconds) {
    auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[64] = "an unknown time";
    if (localtime_r(&t, &tm) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

struct leftover_outcome {
    bool clear = true;       // no limit left applied that is not back now
    std::string said;        // what happened, for a line of its own
    std::string refusal;     // why this run may apply no limit; empty: it may
    bool unreadable = false; // the state could not be read
};

// Puts back what an earlier check left applied through the plugin (killed before its limits were
// back), from a new process as after a child's crash; the record is removed once they are back.
leftover_outcome put_back_leftover(const options &opt, limit_store &store,
                                   const isolation_settings &settings) {
    leftover_outcome o;
    expected<limit_store::leftover> found = store.find_leftover();
    if (!found) {
        o.said = "cannot read the saved power limits: " + found.why();
        o.refusal = found.why();
        o.unreadable = true;
        return o;
    }
    switch (found->kind) {
    case limit_store::found::none:
        return o;
    case limit_store::found::in_use:
        o.clear = false;
        o.said = "a check in progress keeps its saved power limits in " + store.file() +
                 ": a power limit it applied through this plugin may not be back yet";
        o.refusal = o.said;
        return o;
    case limit_store::found::unfinished:
        // Written in whole before a limit is applied: none was applied after it.
        if (!found->why.empty())
            o.said = store.file() + " held no complete saved power limits (" + found->why +
                     "), so no limit was applied after them: removed";
        store.forget_leftover(true);
        return o;
    case limit_store::found::saved:
        break;
    }
    const limit_record &r = found->record;
    std::string whose = format("an earlier check (process %ld, %s, %lu W) left applied through %s", r.pid,
                               local_time(r.time_s).c_str(), r.watts, r.plugin.c_str());
    status back = restore_from_new_process(opt, r.saved, settings);
    store.forget_leftover(back.ok());
    if (back) {
        o.said = "put back the power limits that " + whose + " (\"" + printable(r.saved, 160) + "\")";
        return o;
    }
    o.clear = false;
    o.said = "cannot put back the power limits that " + whose + " (" + back.why() + "); they stay saved in " +
             store.file();
    o.refusal = o.said;
    return o;
}

// What the plugin under check said it is, in its source check.
compare::source_kind kind_of(const outcome &o) {
    compare::source_kind k;
    const auto &scope = o.figure(figure_id::source_scope);
    if (!scope)
        return k;
    const auto &components = o.figure(figure_id::source_components);
    const auto &flags = o.figure(figure_id::source_flags);
    k.described = true;
    k.scope = static_cast<std::uint32_t>(*scope);
    k.components = components ? static_cast<std::uint32_t>(*components) : 0;
    k.inactive = flags && (static_cast<std::uint32_t>(*flags) & ENERGY_SOURCE_INACTIVE) != 0;
    return k;
}

// One row per other plugin, from what it and the plugin under check sampled.
std::vector<compare_row> compare_rows(const options &opt, const sampled_source &checked,
                                      std::vector<sampled_source> others) {
    std::vector<compare_row> rows;
    for (sampled_source &other : others) {
        compare::pair_input in;
        in.checked = checked.intervals;
        in.other = std::move(other.intervals);
        in.checked_kind = checked.kind;
        in.other_kind = other.kind;
        in.expect_ratio = opt.expect_ratio;
        in.sampled = other.sampled;
        if (in.sampled && checked.intervals.empty())
            in.sampled = failure{"the plugin under check gave no samples to compare with (see its checks)"};
        std::size_t i = rows.size();
        rows.push_back({other.plugin, i < opt.compare_env.size() ? opt.compare_env[i] : std::vector<std::string>{},
                        compare::scope_text(other.kind), compare::judge_pair(in)});
    }
    // The administrator's band replaces the rules from what the sources are.
    if (!opt.expect_ratio) {
        std::vector<compare::summed_source> parts;
        for (std::size_t i = 0; i < rows.size(); ++i)
            parts.push_back(
                {std::filesystem::path(rows[i].plugin).filename().string(), others[i].kind, &rows[i].result});
        compare::judge_component_sum(checked.kind, parts);
    }
    return rows;
}

// A child died inside an operation: charged to the check it was called for, and not called again.
void charge_op_death(outcome &o, probe_plan &plan, const child_status &st, const tracker &t,
                     const captured_output &out, const captured_output &err) {
    const record &op = t.last_begin();
    auto id = static_cast<op_id>(op.op);
    auto charged = static_cast<check_id>(op.charged);
    auto running = static_cast<check_id>(op.running);
    std::string how = how_it_ended(st, t, out, err);
    std::string during =
        running != charged ? " (during the " + std::string(check_name(running)) + " check)" : std::string();
    // A soft bound is the API's estimate taking long, no fault of the plugin: a warning on
    // the check that asked for it, which is not asked again.
    bool soft = op.soft != 0 && st.timed_out;
    if (soft)
        o.merge(running, verdict::warn,
                format("not measured: the API's estimate (energy_frequency polling energy_dc_read until the "
                       "counter changes twice) took more than %s",
                       duration_text(op.timeout_ms / 1000.0).c_str()));
    else
        o.merge(charged, verdict::fail, std::string(op_name(id)).append(" ").append(how).append(during));
    op_id poisoned = soft ? op_id::frequency : id;
    bool left_out = plan.poisoned(poisoned);
    plan.poison(poisoned, soft ? "took too long for the API's estimate" : how);
    // Its stage runs again without that operation, unless it was already left out.
    plan.start = static_cast<std::size_t>(t.stage()) + (left_out ? 1 : 0);
}

// A child died between two operations: charged to its stage's check. What the checks that did not
// run are told.
std::string charge_stage_death(outcome &o, const child_status &st, const tracker &t) {
    std::string after = t.began() ? ", after " + std::string(op_name(static_cast<op_id>(t.last_begin().op))) +
                                        " returned (on a thread of the plugin?)"
                                  : std::string();
    std::string how = st.timed_out                      ? std::string("stopped answering")
                      : st.lost == channel_loss::closed ? std::string("closed the checker's result channel")
                      : st.lost == channel_loss::replaced
                          ? std::string("replaced the checker's result channel")
                      : st.signalled ? "was " + st.describe()
                                     : "ended with " + st.describe();
    check_id during = stage_check(static_cast<std::size_t>(t.stage()));
    std::string what = "the plugin's process " + how;
    o.merge(during, verdict::fail, std::string(what).append(" between two operations").append(after));
    return what + " during the " + std::string(check_name(during)) + " check";
}

// After the last child: the output check, the checks no child reached, a give-up charged to load,
// and the notes of a parent's restore on the power limit.
void close_outcome(outcome &o, const captured_output &out, const std::string &not_run,
                   const std::string &gave_up, const std::vector<check_result> &restore_notes) {
    // Whatever stage it came from, and in however many children.
    check_result written = judge_output(out.size(), out.kept(), captured_output::default_bound);
    // Silent but hardly called: not a pass.
    if (written.v == verdict::pass && o.checks[static_cast<std::size_t>(check_id::init)].v != verdict::pass)
        written = {verdict::skip, "nothing written to standard output, but the plugin was not initialised: "
                                  "its other operations were not called"};
    o.merge(check_id::output, written.v, std::move(written.detail));
    for (check_outcome &c : o.checks)
        if (!c.reported) {
            c.v = verdict::skip;
            c.detail = "not run: " + not_run;
        }
    if (!gave_up.empty())
        o.merge(check_id::load, verdict::fail, gave_up);
    for (const check_result &note : restore_notes) {
        check_outcome &slot = o.checks[static_cast<std::size_t>(check_id::power_limit)];
        slot.detail += (slot.detail.empty() ? "" : "; ") + note.detail;
        slot.v = std::max(slot.v, note.v);
    }
}

// --restore-power-limit: what an earlier check left applied through the plugin, put back.
int restore_only(const options &opt) {
    isolation_settings settings;
    settings.host_name = host_name;
    settings.first_wait = ms_of(opt.op_timeout_s);
    captured_output out, err;
    settings.out = &out;
    settings.err = &err;
    catch_termination();
    limit_store store(opt.state_dir, opt.plugin);
    leftover_outcome leftover = put_back_leftover(opt, store, settings);
    if (!leftover.clear || !leftover.refusal.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_name, leftover.said.c_str());
        return exit_fail;
    }
    std::printf("%s\n", leftover.said.empty() ? ("no power limits left applied through " + opt.plugin +
                                                 " (none saved in " + opt.state_dir + ")")
                                                    .c_str()
                                              : leftover.said.c_str());
    return exit_pass;
}

} // namespace

outcome check_plugin(const options &opt, bool progress) {
    outcome o;
    o.plugin = opt.plugin;
    o.node = node_name();
    o.probe_asked = opt.probe;
    probe_plan plan;
    plan.opt = &opt;
    progress_line line(progress);
    captured_output out, err;
    isolation_settings settings;
    settings.host_name = host_name;
    settings.first_wait = ms_of(opt.op_timeout_s);
    settings.out = &out;
    settings.err = &err;
    std::string gave_up;
    std::string ended = "the plugin's process ended before this check";
    // Started first: a second source has set itself up by the time the sampling begins.
    std::optional<other_sources> others;
    sampled_source checked;
    if (!opt.compare.empty()) {
        others.emplace(opt);
        plan.sync = others->sync();
    }

    // What an earlier run left applied, first: the limits saved below must be the hardware's own.
    limit_store store(opt.state_dir, opt.plugin);
    leftover_outcome leftover = put_back_leftover(opt, store, settings);
    // A state that cannot be read is said in the power_limit check of the run that needs it.
    if (!leftover.said.empty() && !leftover.unreadable)
        std::fprintf(stderr, "%s: %s\n", program_name, leftover.said.c_str());
    if (opt.power_limit_w) {
        status reserved = leftover.refusal.empty() ? store.reserve() : failure{leftover.refusal};
        if (reserved) {
            plan.limit_file = store.file();
            plan.limit_file_dev = store.dev();
            plan.limit_file_ino = store.ino();
            plan.checker_pid = static_cast<long>(getpid());
        } else {
            plan.no_limit_file = reserved.why();
        }
    }
    bool left_applied = false;
    saved_limits limits(&store);
    std::vector<check_result> restore_notes;
    for (int child = 0; child < max_children && plan.start < stage_count; ++child) {
        tracker t(o, line, opt, limits, out, err, others ? &checked : nullptr);
        settings.foreign = [&t](pid_t sender, std::string_view message) { t.foreign(sender, message); };
        err.clear();
        if (opt.power_limit_w && plan.start <= static_cast<std::size_t>(stage_id::power_limit))
            limits.hold();
        child_status st = run_isolated(
            [&plan, &others](int fd) {
                // The plugin under check gets no way to the other sources' records.
                if (others)
                    others->close_inherited();
                return run_probe(plan, fd);
            },
            [&t](std::string_view message) { return t.feed(message); }, settings);
        line.clear();
        if (limits.pending()) {
            // Before anything else, so that the hardware stays changed no longer than it must; said
            // after what the child's end tells.
            status back = restore_from_new_process(opt, limits.text(), settings);
            restore_notes.push_back(parent_restore_note(limits.text(), back));
            left_applied = left_applied || !back;
            limits.mark_restored(back.ok());
        }
        limits.release();
        if (st.interrupted != 0) {
            store.release(left_applied);
            return o;
        }
        t.report_foreign(t.in_op() ? t.copy_of_child() : 0);
        if (t.finished())
            break;
        if (t.in_op()) {
            charge_op_death(o, plan, st, t, out, err);
            continue;
        }
        if (st.not_started) {
            gave_up = "the checker could not start its child process (" + st.describe() + ")";
            break;
        }
        if (t.stage() < 0) {
            gave_up = "the checker's child process ended before it began (" + st.describe() + ")";
            break;
        }
        ended = charge_stage_death(o, st, t);
        // Every child sets the plugin up again: past a setup stage that dies, nothing can run.
        if (static_cast<std::size_t>(t.stage()) < setup_stage_count)
            break;
        plan.start = static_cast<std::size_t>(t.stage()) + 1;
    }
    store.release(left_applied);
    if (left_applied)
        std::fprintf(stderr,
                     "%s: the saved power limits stay in %s: %s --restore-power-limit %s puts them back\n",
                     program_name, store.file().c_str(), program_name, opt.plugin.c_str());
    close_outcome(o, out, gave_up.empty() ? ended : gave_up, gave_up, restore_notes);
    explain_load(o, opt);
    if (others) {
        checked.kind = kind_of(o);
        o.compare = compare_rows(opt, checked, others->finish());
    }
    return o;
}

int run(int argc, char *argv[]) {
    host::expected<parsed_options> p = parse_options(argc, argv);
    if (!p) {
        std::fprintf(stderr, "%s: %s\n", program_name, p.why().c_str());
        return exit_usage;
    }
    switch (p->status) {
    case parse_status::help:
        std::fputs(help_text().c_str(), stdout);
        return exit_pass;
    case parse_status::version:
        std::fputs(version_text().c_str(), stdout);
        return exit_pass;
    case parse_status::run:
        break;
    }
    const options &opt = p->opt;
    if (opt.restore_power_limit)
        return restore_only(opt);
    std::string result_file;
    if (!opt.output.empty()) {
        // Before the check, as a usage error: a result with nowhere to go is not worth the run.
        host::expected<std::string> path = expand_output_path(opt.output, node_name());
        if (!path) {
            std::fprintf(stderr, "%s: --output %s: %s\n", program_name, printable(opt.output, 300).c_str(),
                         path.why().c_str());
            return exit_usage;
        }
        result_file = std::move(*path);
        if (host::status usable = check_output_file(result_file); !usable) {
            std::fprintf(stderr, "%s: cannot write the result to %s: %s\n", program_name,
                         printable(result_file, 300).c_str(), usable.why().c_str());
            return exit_usage;
        }
    }
    // A dumb terminal takes neither colour nor the progress line's cursor movement.
    const char *term = std::getenv("TERM");
    bool terminal = isatty(STDOUT_FILENO) != 0 && (term == nullptr || std::strcmp(term, "dumb") != 0);
    const char *no_color = std::getenv("NO_COLOR");
    bool colour = terminal && !opt.json && (no_color == nullptr || no_color[0] == '\0');
    bool progress = terminal && isatty(STDERR_FILENO) != 0 && !opt.json;
    // A SIGTERM (as timeout sends), SIGINT or SIGHUP ends the run, and every process the plugin
    // started with it, before this program ends as the signal would have ended it.
    catch_termination();
    outcome o = check_plugin(opt, progress);
    if (int sig = termination_signal()) {
        const char *abbrev = sigabbrev_np(sig);
        std::fprintf(stderr, "%s: stopped by SIG%s: the plugin's processes were killed\n", program_name,
                     abbrev != nullptr ? abbrev : "?");
        end_by_signal(sig);
    }
    std::string json = json_text(o, opt);
    std::fputs(opt.json ? json.c_str() : table_text(o, colour).c_str(), stdout);
    std::fflush(stdout);
    int done = o.failed() ? exit_fail : exit_pass;
    if (!result_file.empty()) {
        if (host::status written = write_atomically(result_file, json); !written) {
            std::fprintf(stderr, "%s: cannot write the result to %s: %s\n", program_name,
                         printable(result_file, 300).c_str(), written.why().c_str());
            done = exit_output;
        }
    }
    // Also when the file could not be written: the node's state must follow its verdict.
    if (opt.slurm_drain) {
        expected<std::string> told = tell_slurm(o, this_slurm_node(opt.slurm_node));
        if (!told) {
            std::fprintf(stderr, "%s: --slurm-drain: %s\n", program_name, told.why().c_str());
            if (done != exit_output)
                done = exit_slurm;
        } else if (!told->empty()) {
            std::fprintf(stderr, "%s: %s\n", program_name, told->c_str());
        }
    }
    return done;
}

} // namespace zel::plugin_check
