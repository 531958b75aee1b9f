#include "plugin_check.hpp"

#include "isolation.hpp"
#include "probe.hpp"
#include "sampler.hpp"
#include "text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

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

// Follows one child's records: results into the outcome, and where the child is.
class tracker {
  public:
    tracker(outcome &o, progress_line &progress, const options &opt, sampled_source *shared) noexcept
        : outcome_(o), progress_(progress), idle_(ms_of(opt.interval_s + opt.op_timeout_s)), shared_(shared),
          samples_(sample_count(opt)) {}

    milliseconds feed(std::string_view chunk) {
        take_records(pending_, chunk, [this](const record &r) { take(r); });
        return in_op_ ? milliseconds(last_.timeout_ms) : idle_;
    }

    bool finished() const { return finished_; }
    bool in_op() const { return in_op_; }
    int stage() const { return stage_; }
    const record &last_begin() const { return last_; }
    bool began() const { return began_; }

  private:
    void take(const record &r) {
        switch (r.kind) {
        case record_kind::stage:
            stage_ = r.stage;
            if (stage_ != static_cast<int>(stage_id::sampling))
                progress_.clear();
            break;
        case record_kind::begin:
            if (r.op >= op_count || r.charged >= check_count || r.running >= check_count)
                break;
            last_ = r;
            in_op_ = true;
            began_ = true;
            break;
        case record_kind::end:
            in_op_ = false;
            break;
        case record_kind::result:
            if (r.check < check_count && r.verdict <= static_cast<std::uint8_t>(verdict::fail)) {
                std::string text(r.text.data(), strnlen(r.text.data(), r.text.size()));
                outcome_.merge(static_cast<check_id>(r.check), static_cast<verdict>(r.verdict), std::move(text));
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
        case record_kind::sample:
        case record_kind::source:
            if (shared_ != nullptr)
                shared_->take(r, samples_);
            break;
        }
    }

    outcome &outcome_;
    progress_line &progress_;
    milliseconds idle_;
    sampled_source *shared_;
    std::size_t samples_;
    std::string pending_;
    record last_;
    bool in_op_ = false;
    bool began_ = false;
    bool finished_ = false;
    int stage_ = -1;
};

// How an operation ended its process, as a phrase after its name.
std::string how_it_ended(const child_status &st, const record &op, const captured_output &output) {
    if (st.timed_out)
        return format("did not return within %s; its process was killed",
                      duration_text(op.timeout_ms / 1000.0).c_str());
    if (st.signalled)
        return "crashed: " + st.describe();
    // What the plugin printed in that operation, say a message before its exit.
    std::string last = output.last_line(static_cast<long>(op.value));
    return "ended the process with " + st.describe() + (last.empty() ? "" : ": " + printable(last, 300));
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
        in.failure = other.failure;
        if (in.failure.empty() && checked.intervals.empty())
            in.failure = "the plugin under check gave no samples to compare with (see its checks)";
        rows.push_back({other.plugin, compare::scope_text(other.kind), compare::judge_pair(in)});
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

} // namespace

outcome check_plugin(const options &opt, bool progress) {
    outcome o;
    o.plugin = opt.plugin;
    o.node = node_name();
    probe_plan plan;
    plan.opt = &opt;
    progress_line line(progress);
    captured_output output;
    isolation_settings settings;
    settings.first_wait = ms_of(opt.op_timeout_s);
    settings.output_fd = output.fd();
    std::string gave_up;
    std::string ended = "the plugin's process ended before this check";
    // Started first: a second source has set itself up by the time the sampling begins.
    std::optional<other_sources> others;
    sampled_source checked;
    if (!opt.compare.empty()) {
        others.emplace(opt);
        plan.sync = others->sync();
    }

    for (int child = 0; child < max_children && plan.start < stage_count; ++child) {
        tracker t(o, line, opt, others ? &checked : nullptr);
        output.clear();
        child_status st = run_isolated(
            [&plan, &others](int fd) {
                // The plugin under check gets no way to the other sources' records.
                if (others)
                    others->close_inherited();
                return run_probe(plan, fd);
            },
            [&t](std::string_view chunk) { return t.feed(chunk); }, settings);
        line.clear();
        if (t.finished())
            break;
        if (t.in_op()) {
            const record &op = t.last_begin();
            auto id = static_cast<op_id>(op.op);
            auto charged = static_cast<check_id>(op.charged);
            auto running = static_cast<check_id>(op.running);
            std::string how = how_it_ended(st, op, output);
            std::string during = running != charged
                                     ? " (during the " + std::string(check_name(running)) + " check)"
                                     : std::string();
            // A soft bound is the API's estimate taking long, no fault of the plugin: a warning on
            // the check that asked for it, which is not asked again.
            bool soft = op.soft != 0 && st.timed_out;
            if (soft)
                o.merge(
                    running, verdict::warn,
                    format(
                        "not measured: the API's estimate (energy_frequency polling energy_dc_read until the "
                        "counter changes twice) took more than %s",
                        duration_text(op.timeout_ms / 1000.0).c_str()));
            else
                o.merge(charged, verdict::fail,
                        std::string(op_name(id)).append(" ").append(how).append(during));
            status &poison = plan.poisoned[soft ? static_cast<std::size_t>(op_id::frequency) : op.op];
            bool again = !poison;
            poison = failure{soft ? "took too long for the API's estimate" : how};
            // Its stage runs again without that operation, unless it was already left out.
            plan.start = static_cast<std::size_t>(t.stage()) + (again ? 1 : 0);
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
        std::string after = t.began()
                                ? ", after " + std::string(op_name(static_cast<op_id>(t.last_begin().op))) +
                                      " returned (on a thread of the plugin?)"
                                : std::string();
        std::string how = st.timed_out   ? std::string("stopped answering")
                          : st.signalled ? "was " + st.describe()
                                         : "ended with " + st.describe();
        check_id during = stage_check(static_cast<std::size_t>(t.stage()));
        std::string what = "the plugin's process " + how;
        o.merge(during, verdict::fail, std::string(what).append(" between two operations").append(after));
        ended = what + " during the " + std::string(check_name(during)) + " check";
        // Every child sets the plugin up again: past a setup stage that dies, nothing can run.
        if (static_cast<std::size_t>(t.stage()) < setup_stage_count)
            break;
        plan.start = static_cast<std::size_t>(t.stage()) + 1;
    }
    for (check_outcome &c : o.checks)
        if (!c.reported) {
            c.v = verdict::skip;
            c.detail = "not run: " + (gave_up.empty() ? ended : gave_up);
        }
    if (!gave_up.empty())
        o.merge(check_id::load, verdict::fail, gave_up);
    if (others) {
        checked.kind = kind_of(o);
        o.compare = compare_rows(opt, checked, others->finish());
    }
    return o;
}

int run(int argc, char *argv[]) {
    parsed_options p = parse_options(argc, argv);
    switch (p.status) {
    case parse_status::help:
        std::fputs(help_text().c_str(), stdout);
        return exit_pass;
    case parse_status::version:
        std::fputs(version_text().c_str(), stdout);
        return exit_pass;
    case parse_status::usage_error:
        std::fprintf(stderr, "%s: %s\n", program_name, p.error.c_str());
        return exit_usage;
    case parse_status::run:
        break;
    }
    const options &opt = p.opt;
    bool terminal = isatty(STDOUT_FILENO) != 0;
    const char *no_color = std::getenv("NO_COLOR");
    bool colour = terminal && !opt.json && (no_color == nullptr || no_color[0] == '\0');
    bool progress = terminal && isatty(STDERR_FILENO) != 0 && !opt.json;
    outcome o = check_plugin(opt, progress);
    std::string text = opt.json ? json_text(o, opt) : table_text(o, colour);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return o.failed() ? exit_fail : exit_pass;
}

} // namespace zel::plugin_check
