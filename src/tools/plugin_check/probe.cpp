#include "probe.hpp"

#include "guarded_buffer.hpp"
#include "isolation.hpp"
#include "judge.hpp"
#include "power_limit.hpp"
#include "sampler.hpp"
#include "text.hpp"

#include <common/states.h>
#include <common/system/monitor.h>
#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_node_internal.hpp>
#include <metrics/energy/energy_source.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

// Above any real sample (powercap's is 8 bytes a zone): a larger size is refused, not allocated.
constexpr std::size_t max_sample_size = 16 * 1024 * 1024;
constexpr std::size_t to_str_buffer_size = ENERGY_TO_STR_BUFFER_SIZE;
constexpr std::size_t max_kept_bytes = 16 * 1024 * 1024;
constexpr std::size_t shown_text_chars = 200;
constexpr std::size_t read_cost_max_reads = 1000;
constexpr double read_cost_max_s = 0.2;
constexpr std::size_t time_reads = 10;
constexpr double time_gap_s = 0.002;
// The API's estimate polls until the counter changes twice; a slow counter read slowly is not
// waited for longer than this.
constexpr double estimate_bound_s = 3;
constexpr unsigned char to_str_fill = 0xa5;
// Timing the counter's steps: at most this long, and no longer than enough steps take.
constexpr double steps_budget_s = 3;
constexpr double steps_batch_s = 0.01;
constexpr std::size_t steps_min_reads = 100;
constexpr std::size_t steps_wanted = 20;
constexpr std::size_t steps_kept = 64;
// The re-initialised plugin's power: over a few steps of the counter, within these bounds.
constexpr double reinit_window_steps = 3;
constexpr double reinit_min_window_s = 0.25;
constexpr double reinit_max_window_s = 3;
constexpr double reinit_poll_s = 0.01;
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

// state_msg as the plugin left it, read no further than a message can reasonably be.
std::string read_state_msg() {
    if (state_msg == nullptr)
        return {};
    return std::string(state_msg, strnlen(state_msg, 1024));
}

// energy_source_info, when the loaded plugin exports it.
energy_source_info_fn source_info_fn = nullptr;

bool bound(op_id op) {
    switch (op) {
#define ENT_OPERATION(id, member, required)                                                                  \
    case op_id::id:                                                                                          \
        return energy_ops.member != nullptr;
#include "operations.def"
    case op_id::source_info:
        return source_info_fn != nullptr;
    case op_id::load:
        return true;
    case op_id::power_limit_save:
    case op_id::power_limit_restore:
        // Outside energy_op: looked up by name (plugin_export).
        return false;
    }
    return false;
}

// An export outside energy_op, found by name on the handle of the plugin the API opened from path.
template <typename F> F plugin_export(const std::string &path, op_id op) {
    F f = nullptr;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return f;
    void *sym = dlsym(handle, std::string(op_name(op)).c_str());
    static_assert(sizeof f == sizeof sym);
    std::memcpy(&f, &sym, sizeof f);
    // RTLD_NOLOAD took a reference of its own; the API's keeps the plugin open.
    dlclose(handle);
    return f;
}

using limit_save_fn = state_t (*)(void *c, char *state, size_t size);
using limit_restore_fn = state_t (*)(void *c, const char *state);
constexpr unsigned char limit_state_fill = 0x5a;

// Looked up by name on the plugin's own handle: optional, never one of the twelve.
energy_source_info_fn find_source_info(const std::string &path) {
    return plugin_export<energy_source_info_fn>(path, op_id::source_info);
}

// What else cannot run when a stage's operation is missing or crashed.
enum class blocks : std::uint8_t { nothing, samples, everything };

// A stage's row: what the shared prologue needs to decide whether its body runs.
struct stage_row {
    stage_id id;
    bool setup;
    bool samples;
    std::optional<op_id> op;
    verdict missing;
    const char *missing_text;
    blocks unusable;
};

namespace stage_op {
constexpr std::optional<op_id> none;
#define ENT_OPERATION(id, member, required) constexpr std::optional<op_id> id = op_id::id;
#include "operations.def"
constexpr std::optional<op_id> source_info = op_id::source_info;
} // namespace stage_op

constexpr std::array<stage_row, stage_count> stages = {{
#define ENT_STAGE(id, setup, samples, op, missing, missing_text, unusable)                                   \
    {stage_id::id, setup, samples, stage_op::op, verdict::missing, missing_text, blocks::unusable},
#include "stages.def"
}};

constexpr std::array<stage_id, check_count> check_stages = {
#define ENT_CHECK(id, stage) stage_id::stage,
#include "checks.def"
};

constexpr bool setup_stages_first() {
    for (std::size_t i = 0; i < stage_count; ++i)
        if (stages[i].setup != (i < setup_stage_count))
            return false;
    return true;
}
static_assert(setup_stages_first(), "a child restarted after a crash sets the plugin up with the first stages");

constexpr std::optional<check_id> first_check_of(stage_id s) {
    for (std::size_t c = 0; c < check_count; ++c)
        if (check_stages[c] == s)
            return static_cast<check_id>(c);
    return std::nullopt;
}

constexpr bool every_stage_decides_a_check() {
    for (const stage_row &row : stages)
        if (!first_check_of(row.id))
            return false;
    return true;
}
static_assert(every_stage_decides_a_check(), "a death between two operations is charged to a check");

// Figures the setup stages and the update period learn, handed to the later stages.
struct setup_figures {
    std::size_t size = 0;
    std::optional<uint> units;
    std::optional<double> period_s;
    std::optional<double> run_power_w; // the main run's average, for the re-initialised plugin
};

std::string op_text(op_id op) {
    return std::string(op_name(op));
}

class channel {
  public:
    explicit channel(int fd) noexcept : fd_(fd) {}

    void stage(std::size_t index) {
        record r;
        r.kind = record_kind::stage;
        r.stage = static_cast<std::uint8_t>(index);
        send(r);
    }
    void begin(op_id op, check_id charged, check_id running, double timeout_s, bool soft) {
        record r;
        r.kind = record_kind::begin;
        r.op = static_cast<std::uint8_t>(op);
        r.charged = static_cast<std::uint8_t>(charged);
        r.running = static_cast<std::uint8_t>(running);
        r.soft = soft ? 1 : 0;
        r.timeout_ms = static_cast<std::uint32_t>(std::ceil(timeout_s * 1000));
        // What was written before is not taken for the operation's output.
        std::fflush(nullptr);
        settle_output();
        send(r);
    }
    void end() {
        record r;
        r.kind = record_kind::end;
        send(r);
    }
    void result(check_id c, verdict v, const std::string &detail) {
        record r;
        r.kind = record_kind::result;
        r.check = static_cast<std::uint8_t>(c);
        r.verdict = static_cast<std::uint8_t>(v);
        std::size_t n = std::min(detail.size(), r.text.size() - 1);
        std::memcpy(r.text.data(), detail.data(), n);
        send(r);
    }
    void figure(figure_id f, double value) {
        record r;
        r.kind = record_kind::figure;
        r.figure = static_cast<std::uint8_t>(f);
        r.value = value;
        send(r);
    }
    // A whole figure that may not fit a double exactly (a plugin's 10^19 us).
    void exact_figure(figure_id f, std::uint64_t value) {
        record r;
        r.kind = record_kind::figure;
        r.figure = static_cast<std::uint8_t>(f);
        r.value = static_cast<double>(value);
        r.exact = 1;
        r.whole = value;
        send(r);
    }
    void origin(std::string_view text) {
        record r;
        r.kind = record_kind::origin;
        std::size_t n = std::min(text.size(), r.text.size() - 1);
        std::memcpy(r.text.data(), text.data(), n);
        send(r);
    }
    void progress(std::size_t done, std::size_t total) {
        record r;
        r.kind = record_kind::progress;
        r.value = static_cast<double>(done);
        r.total = static_cast<std::uint32_t>(total);
        send(r);
    }
    void finished() {
        record r;
        r.kind = record_kind::finished;
        send(r);
    }
    void limits_saved(const std::string &state) {
        std::size_t at = 0;
        do {
            record r;
            r.kind = record_kind::limits_saved;
            r.total = static_cast<std::uint32_t>(state.size());
            std::size_t n = std::min(state.size() - at, r.text.size() - 1);
            std::memcpy(r.text.data(), state.data() + at, n);
            r.value = static_cast<double>(n);
            send(r);
            at += n;
        } while (at < state.size());
    }
    void limits_restored() {
        record r;
        r.kind = record_kind::limits_restored;
        send(r);
    }
    void raw(const record &r) { send(r); }

  private:
    void send(const record &r) { send_to_parent(fd_, &r, sizeof r); }

    int fd_;
};

class session {
  public:
    session(const probe_plan &plan, int fd) noexcept : plan_(plan), opt_(*plan.opt), out_(fd) {}

    void run() {
        setup_figures learnt;
        if (plan_.restore_limits)
            return restore_only(*plan_.restore_limits, learnt);
        for (std::size_t i = 0; i < stage_count; ++i) {
            const stage_row &row = stages[i];
            if (!row.setup && i < plan_.start)
                continue;
            out_.stage(i);
            running_ = stage_check(i);
            if (enter(row))
                run_body(row.id, learnt);
        }
        out_.finished();
    }

  private:
    void run_body(stage_id s, setup_figures &learnt) {
        switch (s) {
#define ENT_STAGE(id, ...)                                                                                   \
    case stage_id::id:                                                                                       \
        return stage_##id(learnt);
#include "stages.def"
        }
    }

    // Why this run's options leave a stage out.
    status left_out(stage_id s) const {
        if (s == stage_id::power_limit && !opt_.power_limit_w)
            return failure{"not exercised: it changes the hardware (--power-limit WATTS applies one)"};
        return {};
    }

    // The prologue every stage shares: whether its body runs. When not, its checks have their
    // result, and what its missing operation makes impossible is noted for the later stages.
    bool enter(const stage_row &row) {
        status out = left_out(row.id);
        if (!out) {
            for (std::size_t c = 0; c < check_count; ++c)
                if (check_stages[c] == row.id)
                    skip(static_cast<check_id>(c), out.why());
            return false;
        }
        bool ok = true;
        for (std::size_t c = 0; c < check_count; ++c)
            if (check_stages[c] == row.id)
                ok = ready(static_cast<check_id>(c), row.samples) && ok;
        if (!ok)
            return false;
        if (!row.op || usable(*row.op))
            return true;
        op_id op = *row.op;
        check_id c = *first_check_of(row.id);
        if (!bound(op))
            out_.result(c, row.missing,
                        row.missing_text != nullptr ? op_text(op) + " is not exported" + row.missing_text
                                                    : needs(op));
        else
            skip(c, needs(op));
        switch (row.unusable) {
        case blocks::nothing:
            break;
        case blocks::samples:
            no_samples_ = failure{needs(op)};
            break;
        case blocks::everything:
            stop_ = failure{needs(op)};
            break;
        }
        return false;
    }

    // Announces the operation, calls it, says it returned. A failure's state_msg is read before
    // that: a message the plugin left dangling faults inside the operation it belongs to.
    template <typename F>
    auto call(op_id op, check_id charged, F &&f, double timeout_s = -1, bool soft = false) {
        out_.begin(op, charged, running_, timeout_s > 0 ? timeout_s : opt_.op_timeout_s, soft);
        auto r = f();
        if constexpr (std::is_same_v<decltype(r), state_t>)
            said_ = r == ST_SUCCESS ? std::string() : read_state_msg();
        out_.end();
        return r;
    }

    void pass(check_id c, const std::string &d) { out_.result(c, verdict::pass, d); }
    void warn(check_id c, const std::string &d) { out_.result(c, verdict::warn, d); }
    void fail(check_id c, const std::string &d) { out_.result(c, verdict::fail, d); }
    void skip(check_id c, const std::string &d) { out_.result(c, verdict::skip, d); }

    const status &poisoned(op_id op) const { return plan_.poisoned[static_cast<std::size_t>(op)]; }
    bool usable(op_id op) const { return bound(op) && poisoned(op).ok(); }
    // "energy_dc_read, which is not exported" or "..., which crashed: killed by signal ...".
    std::string which(op_id op) const {
        return op_text(op) + ", which " + (!bound(op) ? std::string("is not exported") : poisoned(op).why());
    }
    std::string needs(op_id op) const { return "needs " + which(op); }

    // Skips c when the plugin is not there to check, or when samples are needed and cannot be had.
    bool ready(check_id c, bool samples) {
        if (!stop_) {
            skip(c, stop_.why());
            return false;
        }
        if (samples && !no_samples_) {
            skip(c, no_samples_.why());
            return false;
        }
        return true;
    }

    // Reports a write outside b by op and rearms the guards; what op wrote inside stays.
    void check_guards(guarded_buffer &b, op_id op, const char *what) {
        if (auto w = b.stray()) {
            fail(check_id::bounds, op_text(op) + " wrote outside its " + std::to_string(b.size()) + "-byte " +
                                       what + ": " + describe_stray(*w, b.size()));
            b.rearm();
        }
    }

    static ulong first_word(const guarded_buffer &b) {
        ulong w = 0;
        std::memcpy(&w, b.data(), std::min(b.size(), sizeof w));
        return w;
    }

    // A live sample for the checks that need one; false when energy_dc_read cannot give it.
    bool live_sample(guarded_buffer &b) {
        if (!usable(op_id::dc_read) || !b.ok())
            return false;
        state_t s = call(op_id::dc_read, check_id::counter, [&] { return energy_dc_read(&eh_, b.data()); });
        check_guards(b, op_id::dc_read, "sample");
        return s == ST_SUCCESS;
    }

    void stage_load(setup_figures &) {
        if (!poisoned(op_id::load)) {
            stop_ = failure{"needs the plugin loaded: opening it " + poisoned(op_id::load).why()};
            return;
        }
        std::string path = opt_.plugin;
        state_t s = call(op_id::load, check_id::load, [&] { return energy_load(path.data()); });
        if (s != ST_SUCCESS) {
            fail(check_id::load, "cannot load " + printable(path, 300) + ": " + printable(said_, 500));
            stop_ = failure{"the plugin could not be loaded"};
            return;
        }
        unsigned mask = 0;
        std::vector<std::string> missing, required;
        for (std::size_t i = 0; i < plugin_op_count; ++i) {
            auto op = static_cast<op_id>(i);
            if (bound(op)) {
                mask |= 1U << i;
                continue;
            }
            missing.push_back(op_text(op));
            if (op_required(op))
                required.push_back(op_text(op));
        }
        out_.figure(figure_id::exports, mask);
        source_info_fn = find_source_info(path);
        auto join = [](const std::vector<std::string> &v) {
            std::string list;
            for (const auto &x : v)
                list += (list.empty() ? "" : ", ") + x;
            return list;
        };
        std::string exported = format("exports %zu of %zu operations", plugin_op_count - missing.size(), plugin_op_count);
        if (!required.empty())
            fail(check_id::load,
                 exported + "; missing " + join(required) + ", which a caller cannot do without" +
                     (missing.size() > required.size() ? "; all missing: " + join(missing) : ""));
        else if (!missing.empty())
            pass(check_id::load, exported + "; missing " + join(missing));
        else
            pass(check_id::load, exported);
    }

    void stage_init(setup_figures &) {
        state_t s = call(op_id::init, check_id::init, [&] { return energy_initialization(&eh_); });
        if (s != ST_SUCCESS) {
            fail(check_id::init, "energy_init " + failure_text(s, said_));
            stop_ = failure{"needs the plugin initialised, and energy_init failed"};
            return;
        }
        pass(check_id::init, "energy_init succeeded");
    }

    void stage_units(setup_figures &learnt) {
        uint u = 1;
        state_t s = call(op_id::units, check_id::units, [&] { return energy_units(&eh_, &u); });
        if (s != ST_SUCCESS)
            return fail(check_id::units, "energy_units " + failure_text(s, said_));
        if (u == 0)
            return fail(check_id::units, "energy_units gives 0 units per joule: no energy can be converted");
        learnt.units = u;
        out_.figure(figure_id::unit, u);
        const char *name = u == 1            ? " (J)"
                           : u == 1000       ? " (mJ)"
                           : u == 1000000    ? " (uJ)"
                           : u == 1000000000 ? " (nJ)"
                                             : "";
        if (auto odd = judge_unit(u))
            return out_.result(check_id::units, odd->v, odd->detail);
        pass(check_id::units, format("%u units per joule%s", u, name));
    }

    void stage_datasize(setup_figures &learnt) {
        size_t size = 0;
        state_t s = call(op_id::datasize, check_id::datasize, [&] { return energy_datasize(&eh_, &size); });
        if (s != ST_SUCCESS) {
            fail(check_id::datasize, "energy_datasize " + failure_text(s, said_));
            no_samples_ = failure{"needs a sample size, and energy_datasize failed"};
            return;
        }
        if (size == 0 || size > max_sample_size) {
            fail(check_id::datasize, size == 0
                                         ? std::string("energy_datasize reports 0 bytes")
                                         : format("energy_datasize reports %zu bytes, more than the %zu of "
                                                  "any sample",
                                                  size, max_sample_size));
            no_samples_ = failure{"needs a usable sample size"};
            return;
        }
        learnt.size = size;
        out_.figure(figure_id::datasize, static_cast<double>(size));
        if (size < sizeof(ulong))
            warn(check_id::datasize,
                 format("%zu bytes per sample, fewer than the 8 that energy_frequency compares", size));
        else
            pass(check_id::datasize, format("%zu bytes per sample", size));
    }

    void stage_source(setup_figures &) {
        // In a guarded buffer: a plugin built against a longer record writes past this one.
        guarded_buffer b(sizeof(energy_source_info_t), 0);
        if (!b.ok())
            return skip(check_id::source, "no memory for the record");
        auto size = static_cast<std::uint32_t>(sizeof(energy_source_info_t));
        std::memcpy(b.data() + offsetof(energy_source_info_t, size), &size, sizeof size);
        auto *record = reinterpret_cast<energy_source_info_t *>(b.data());
        state_t s = call(op_id::source_info, check_id::source, [&] { return source_info_fn(eh_.context, record); });
        if (auto w = b.stray())
            return fail(check_id::source,
                        format("energy_source_info wrote outside its %zu-byte record: ", b.size()) +
                            describe_stray(*w, b.size()));
        if (s != ST_SUCCESS)
            return fail(check_id::source, "energy_source_info " + failure_text(s, said_));
        energy_source_info_t info;
        std::memcpy(&info, b.data(), sizeof info);
        source_seen seen = judge_source(info);
        out_.figure(figure_id::source_scope, info.scope);
        out_.figure(figure_id::source_components, info.components);
        out_.figure(figure_id::source_method, info.method);
        out_.figure(figure_id::source_flags, info.flags);
        out_.exact_figure(figure_id::source_period_us, info.source_period_us);
        out_.exact_figure(figure_id::source_window_us, info.window_us);
        out_.figure(figure_id::source_age_ms, static_cast<double>(info.age_ms));
        out_.figure(figure_id::source_resolution_uj, info.resolution_uj);
        if (seen.origin)
            out_.origin(*seen.origin);
        out_.result(check_id::source, seen.result.v, seen.result.detail);
    }

    void stage_bounds(setup_figures &learnt) {
        const std::size_t size = learnt.size;
        struct read_op {
            op_id op;
            check_id charged;
        };
        constexpr read_op reads[] = {
            {op_id::dc_read, check_id::counter},
            {op_id::dc_time_read, check_id::time},
            {op_id::ac_read, check_id::bounds},
        };
        std::string tested, untested, problem;
        for (const read_op &r : reads) {
            if (!usable(r.op)) {
                if (bound(r.op))
                    untested += "; " + op_text(r.op) + " not tried: it " + poisoned(r.op).why();
                continue;
            }
            guarded_buffer b(size, 0);
            if (!b.ok()) {
                untested += "; no memory to try " + op_text(r.op);
                continue;
            }
            ulong tms = 0;
            state_t s = call(r.op, r.charged, [&] {
                switch (r.op) {
                case op_id::dc_read:
                    return energy_dc_read(&eh_, b.data());
                case op_id::dc_time_read:
                    return energy_dc_time_read(&eh_, b.data(), &tms);
                default:
                    return energy_ac_read(&eh_, b.data());
                }
            });
            if (auto w = b.stray(); w && problem.empty())
                problem = op_text(r.op) + " wrote outside its " + std::to_string(size) +
                          "-byte sample: " + describe_stray(*w, size);
            // A failing DC read is the counter's and the time check's business; AC has no other.
            if (r.op == op_id::ac_read && s != ST_SUCCESS && problem.empty())
                problem = "energy_ac_read " + failure_text(s, said_);
            tested += (tested.empty() ? "" : ", ") + op_text(r.op);
        }
        if (!problem.empty())
            fail(check_id::bounds, problem);
        else if (tested.empty())
            skip(check_id::bounds, "no read operation to try" + untested);
        else
            pass(check_id::bounds,
                 tested + " write only inside the " + std::to_string(size) + "-byte sample" + untested);
    }

    void stage_memory(setup_figures &learnt) {
        guarded_buffer b(learnt.size, 0);
        if (!b.ok())
            return skip(check_id::memory, "no memory for a sample");
        if (resident_bytes() == 0)
            return skip(check_id::memory, "not measured: /proc/self/statm cannot be read");
        memory_seen seen;
        state_t s = call(
            op_id::dc_read, check_id::counter,
            [&] {
                for (std::size_t i = 0; i < memory_warm_reads; ++i)
                    if (state_t r = energy_dc_read(&eh_, b.data()); r != ST_SUCCESS)
                        return r;
                seen.before = resident_bytes();
                seen.half = seen.before;
                double start = now_s();
                for (std::size_t i = 0; i < memory_reads; ++i) {
                    if (state_t r = energy_dc_read(&eh_, b.data()); r != ST_SUCCESS)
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
            opt_.op_timeout_s + memory_max_s);
        check_guards(b, op_id::dc_read, "sample");
        if (s != ST_SUCCESS)
            seen.failure = format("failed on read %zu: ", seen.reads + 1) + failure_text(s, said_);
        memory_figures r = judge_memory(seen);
        out_.result(check_id::memory, r.result.v, r.result.detail);
    }

    void stage_update_period(setup_figures &learnt) {
        period_claim claim = claimed_period();
        steps_seen steps = time_steps(learnt.size);
        period_figures r = judge_update_period(steps, claim, opt_.interval_s);
        if (r.measured_us)
            out_.figure(figure_id::update_period_us, *r.measured_us);
        if (steps.ran) {
            out_.figure(figure_id::update_steps, static_cast<double>(r.kind));
            out_.figure(figure_id::update_timed_s, steps.span_s);
        }
        // The later checks' slack: the step seen, else what the plugin or the API says.
        if (r.measured_us)
            learnt.period_s = *r.measured_us * 1e-6;
        else if (claim.period_us)
            learnt.period_s = *claim.period_us * 1e-6;
        if (!steps.ran && !claim.period_us && !claim.problem) {
            if (!claim.text.empty())
                return warn(check_id::update_period, "not measured: " + claim.text);
            if (!poisoned(op_id::frequency))
                return skip(check_id::update_period, needs(op_id::frequency));
            return skip(check_id::update_period, !no_samples_ ? no_samples_.why() : needs(op_id::dc_read));
        }
        out_.result(check_id::update_period, r.result.v, r.result.detail);
    }

    // What energy_frequency says: the plugin's own, or the API's estimate.
    period_claim claimed_period() {
        period_claim claim;
        bool own = bound(op_id::frequency);
        // Already charged with what it did.
        if (!poisoned(op_id::frequency))
            return claim;
        if (!own && (!usable(op_id::dc_read) || !no_samples_))
            return claim;
        ulong us = unwritten;
        auto ask = [&] { return energy_frequency(&eh_, &us); };
        // The API's estimate runs no plugin code but energy_dc_read: a crash in it is that read's.
        state_t s = own ? call(op_id::frequency, check_id::update_period, ask)
                        : call(op_id::dc_read, check_id::counter, ask,
                               std::min(opt_.op_timeout_s, estimate_bound_s), true);
        const char *source = own ? "the plugin's energy_frequency" : "the API's estimate";
        if (s != ST_SUCCESS) {
            std::string why = std::string(source) + " " + failure_text(s, said_);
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
        out_.exact_figure(figure_id::frequency_us, us);
        out_.figure(figure_id::period_from_plugin, own ? 1 : 0);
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
    steps_seen time_steps(std::size_t size) {
        steps_seen steps;
        if (!usable(op_id::dc_read) || !no_samples_)
            return steps;
        guarded_buffer b(size, 0);
        if (!b.ok())
            return steps;
        steps.ran = true;
        double budget = std::min(steps_budget_s, opt_.seconds);
        growth_guard memory(loop_cap_bytes);
        double start = 0;
        double last = 0;
        ulong previous = 0;
        bool done = false;
        while (!done) {
            state_t s = call(op_id::dc_read, check_id::counter, [&] {
                double batch_end = now_s() + steps_batch_s;
                for (;;) {
                    state_t r = energy_dc_read(&eh_, b.data());
                    double t = now_s();
                    if (r != ST_SUCCESS)
                        return r;
                    ulong w = first_word(b);
                    if (steps.reads == 0)
                        start = t;
                    else if (w != previous && ++steps.changes <= steps_kept)
                        steps.change_t_s.push_back(t - start);
                    previous = w;
                    last = t;
                    ++steps.reads;
                    if (t - start >= budget || (steps.reads >= steps_min_reads && steps.changes > steps_wanted)) {
                        done = true;
                        return r;
                    }
                    if (t >= batch_end) {
                        done = done || memory.exceeded();
                        return r;
                    }
                }
            });
            check_guards(b, op_id::dc_read, "sample");
            if (s != ST_SUCCESS) {
                steps.failure = format("failed on read %zu: ", steps.reads + 1) + failure_text(s, said_);
                break;
            }
        }
        steps.span_s = last - start;
        return steps;
    }

    void stage_sampling(setup_figures &learnt) {
        const std::size_t size = learnt.size;
        if (!usable(op_id::dc_read)) {
            if (!bound(op_id::dc_read))
                fail(check_id::counter, "energy_dc_read is not exported: the node's energy cannot be read");
            else
                skip(check_id::counter, needs(op_id::dc_read));
            if (!bound(op_id::accumulated))
                fail(check_id::accumulated, "energy_accumulated is not exported");
            else
                skip(check_id::accumulated, "needs samples from " + which(op_id::dc_read));
            skip(check_id::power, "needs samples from " + which(op_id::dc_read));
            return;
        }
        bool accumulate = usable(op_id::accumulated);
        guarded_buffer first(size, 0), copy(size, 0);
        std::array<guarded_buffer, 2> turn = {guarded_buffer(size, 0), guarded_buffer(size, 0)};
        if (!first.ok() || !copy.ok() || !turn[0].ok() || !turn[1].ok()) {
            for (check_id c : {check_id::counter, check_id::accumulated, check_id::power})
                skip(c, "no memory for the samples");
            return;
        }
        std::size_t n = sample_count(opt_);
        // Shared with the other plugins: the grid starts once they are ready, the same for all.
        std::optional<double> common;
        if (plan_.sync != nullptr && accumulate && learnt.units)
            common = start_common_sampling(*plan_.sync, opt_.op_timeout_s + 1, [&] { out_.progress(0, n); });
        run_seen run;
        run.accumulated_exported = bound(op_id::accumulated);
        auto energy_of = [&](guarded_buffer &a, guarded_buffer &b) {
            energy_seen e;
            e.ran = true;
            e.state = call(op_id::accumulated, check_id::accumulated,
                           [&] { return energy_accumulated(&eh_, &e.energy, a.data(), b.data()); });
            if (e.state != ST_SUCCESS)
                e.message = said_;
            return e;
        };

        // Every sample, where they fit, for the energy over each two intervals.
        std::vector<unsigned char> kept;
        if (accumulate && n * size <= max_kept_bytes)
            kept.resize(n * size);

        double start = common ? *common : now_s();
        double t0 = 0;
        bool first_ok = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 || common)
                sleep_until(start + static_cast<double>(i) * opt_.interval_s);
            guarded_buffer &cur = turn[i % 2];
            guarded_buffer &prev = turn[(i + 1) % 2];
            cur.reset(0);
            sample_seen seen;
            seen.state =
                call(op_id::dc_read, check_id::counter, [&] { return energy_dc_read(&eh_, cur.data()); });
            double t = now_s();
            if (i == 0)
                t0 = t;
            seen.t_s = t - t0;
            if (seen.state != ST_SUCCESS)
                seen.message = said_;
            check_guards(cur, op_id::dc_read, "sample");
            seen.word0 = first_word(cur);
            if (!kept.empty())
                std::memcpy(kept.data() + i * size, cur.data(), size);
            if (i == 0) {
                std::memcpy(first.data(), cur.data(), size);
                first_ok = seen.state == ST_SUCCESS;
            } else {
                bool both = run.samples.back().state == ST_SUCCESS && seen.state == ST_SUCCESS;
                run.intervals.push_back(accumulate && both ? energy_of(prev, cur) : energy_seen{});
                if (common) {
                    const energy_seen &e = run.intervals.back();
                    compare::interval_seen iv;
                    iv.ok = e.ran && e.state == ST_SUCCESS;
                    iv.end_s = t - start;
                    iv.dt_s = seen.t_s - run.samples.back().t_s;
                    iv.energy_j = static_cast<double>(e.energy) / *learnt.units;
                    out_.raw(sample_record(i - 1, iv));
                }
            }
            run.samples.push_back(std::move(seen));
            out_.progress(i + 1, n);
        }
        guarded_buffer &last = turn[(n - 1) % 2];
        bool last_ok = run.samples.back().state == ST_SUCCESS;
        if (accumulate && first_ok && last_ok)
            run.total = energy_of(first, last);
        if (accumulate && (last_ok || first_ok)) {
            guarded_buffer &live = last_ok ? last : first;
            std::memcpy(copy.data(), live.data(), size);
            run.equal = energy_of(live, copy);
        }
        for (std::size_t i = 0; !kept.empty() && i + 2 < n; ++i) {
            if (run.samples[i].state != ST_SUCCESS || run.samples[i + 2].state != ST_SUCCESS) {
                run.spans.emplace_back();
                continue;
            }
            std::memcpy(turn[0].data(), kept.data() + i * size, size);
            std::memcpy(turn[1].data(), kept.data() + (i + 2) * size, size);
            run.spans.push_back(energy_of(turn[0], turn[1]));
        }

        run_limits limits;
        limits.min_watts = opt_.min_watts;
        limits.max_watts = opt_.max_watts;
        limits.units = learnt.units;
        limits.period_s = learnt.period_s;
        limits.expect_watts = opt_.expect_watts;
        limits.expect_tolerance_pct = opt_.expect_tolerance_pct;
        verdict acc_verdict = verdict::skip;
        check_result counter = judge_counter(run, limits);
        out_.result(check_id::counter, counter.v, counter.detail);
        if (accumulate) {
            check_result acc = judge_accumulated(run, limits);
            acc_verdict = acc.v;
            out_.result(check_id::accumulated, acc.v, acc.detail);
        } else if (!bound(op_id::accumulated)) {
            fail(check_id::accumulated,
                 "energy_accumulated is not exported: no energy can be had from two samples");
        } else {
            skip(check_id::accumulated, needs(op_id::accumulated));
        }
        if (!accumulate) {
            skip(check_id::power, needs(op_id::accumulated));
            return;
        }
        power_seen power = judge_power(run, limits);
        if (power.avg_w && learnt.units)
            if (auto unit = judge_unit_against_power(*learnt.units, *power.avg_w, limits))
                out_.result(check_id::units, unit->v, unit->detail);
        out_.result(check_id::power, power.result.v, power.result.detail);
        if (power.avg_w) {
            out_.figure(figure_id::avg_power_w, *power.avg_w);
            // A power to compare with, when the energy behind it holds.
            if (power.result.v != verdict::fail && (!accumulate || acc_verdict != verdict::fail))
                learnt.run_power_w = *power.avg_w;
        }
    }

    void stage_read_cost(setup_figures &learnt) {
        guarded_buffer b(learnt.size, 0);
        if (!b.ok())
            return skip(check_id::read_cost, "no memory for a sample");
        read_cost_seen seen;
        seen.ns.reserve(read_cost_max_reads);
        growth_guard memory(loop_cap_bytes);
        call(
            op_id::dc_read, check_id::read_cost,
            [&] {
                double start = now_s();
                for (std::size_t i = 0; i < read_cost_max_reads; ++i) {
                    double t1 = now_s();
                    state_t s = energy_dc_read(&eh_, b.data());
                    double t2 = now_s();
                    if (s != ST_SUCCESS) {
                        seen.failure =
                            format("failed on read %zu: ", i + 1) + failure_text(s, read_state_msg());
                        break;
                    }
                    seen.ns.push_back((t2 - t1) * 1e9);
                    if (t2 - start > read_cost_max_s || (i % 64 == 63 && memory.exceeded()))
                        break;
                }
                return 0;
            },
            opt_.op_timeout_s + read_cost_max_s);
        check_guards(b, op_id::dc_read, "sample");
        read_cost_figures r = judge_read_cost(std::move(seen));
        if (r.median_ns)
            out_.figure(figure_id::read_ns_median, *r.median_ns);
        if (r.max_ns)
            out_.figure(figure_id::read_ns_max, *r.max_ns);
        out_.result(check_id::read_cost, r.result.v, r.result.detail);
    }

    void stage_time(setup_figures &learnt) {
        guarded_buffer b(learnt.size, 0);
        if (!b.ok())
            return skip(check_id::time, "no memory for a sample");
        std::vector<ulong> times;
        double start = now_s();
        for (std::size_t i = 0; i < time_reads; ++i) {
            if (i > 0)
                sleep_until(start + static_cast<double>(i) * time_gap_s);
            ulong tms = 0;
            state_t s = call(op_id::dc_time_read, check_id::time,
                             [&] { return energy_dc_time_read(&eh_, b.data(), &tms); });
            check_guards(b, op_id::dc_time_read, "sample");
            if (s != ST_SUCCESS)
                return fail(check_id::time, format("energy_dc_time_read failed on read %zu: ", i + 1) +
                                                failure_text(s, said_));
            if (!times.empty() && tms < times.back())
                return fail(check_id::time,
                            format("the time went back from %lu to %lu between reads %zu and %zu",
                                   times.back(), tms, i, i + 1));
            times.push_back(tms);
        }
        pass(check_id::time, format("never went back in %zu reads (from %lu to %lu)", times.size(),
                                    times.front(), times.back()));
    }

    void stage_to_str(setup_figures &learnt) {
        guarded_buffer sample(learnt.size, 0);
        if (!live_sample(sample))
            return skip(check_id::to_str, "needs a live sample, which energy_dc_read did not give");
        guarded_buffer text(to_str_buffer_size, to_str_fill);
        if (!text.ok())
            return skip(check_id::to_str, "no memory for the text");
        auto *str = reinterpret_cast<char *>(text.data());
        state_t s =
            call(op_id::to_str, check_id::to_str, [&] { return energy_to_str(&eh_, str, sample.data()); });
        if (auto w = text.stray())
            return fail(check_id::to_str,
                        format(w->first >= 0 ? "energy_to_str wrote past the end of its %zu-byte buffer "
                                               "(ENERGY_TO_STR_BUFFER_SIZE): "
                                             : "energy_to_str wrote outside its %zu-byte buffer: ",
                               text.size()) +
                            describe_stray(*w, text.size()));
        if (s != ST_SUCCESS)
            return fail(check_id::to_str, "energy_to_str " + failure_text(s, said_));
        const void *nul = std::memchr(str, '\0', text.size());
        if (nul == nullptr)
            return fail(check_id::to_str,
                        format("energy_to_str wrote no NUL within its %zu-byte buffer", text.size()));
        std::string_view written(str, static_cast<std::size_t>(static_cast<const char *>(nul) - str));
        if (written.empty())
            return fail(check_id::to_str, "energy_to_str wrote an empty text");
        pass(check_id::to_str, "\"" + printable(written, shown_text_chars) + "\"" +
                                   format(" (%zu bytes of the %zu-byte buffer)", written.size(), text.size()));
    }

    void stage_is_null(setup_figures &learnt) {
        guarded_buffer zero(learnt.size, 0), live(learnt.size, 0);
        if (!zero.ok() || !live.ok())
            return skip(check_id::is_null, "no memory for the samples");
        uint z =
            call(op_id::is_null, check_id::is_null, [&] { return energy_data_is_null(&eh_, zero.data()); });
        std::string problems;
        if (z == 0)
            problems = "gives 0 (live) for an all-zero sample";
        bool have_live = live_sample(live);
        if (have_live) {
            uint l = call(op_id::is_null, check_id::is_null,
                          [&] { return energy_data_is_null(&eh_, live.data()); });
            if (l != 0)
                problems += (problems.empty() ? "" : "; ") + format("gives %u (null) for a live sample", l);
        }
        if (!problems.empty())
            return warn(check_id::is_null, "energy_data_is_null " + problems);
        pass(check_id::is_null, have_live ? "non-zero for an all-zero sample, 0 for a live one"
                                          : "non-zero for an all-zero sample (no live sample to try)");
    }

    // The limits as energy_power_limit_save gives them, in a guarded buffer.
    expected<std::string> saved_limits(limit_save_fn save) {
        guarded_buffer b(limit_state_size, limit_state_fill);
        if (!b.ok())
            return failure{"no memory for the saved limits"};
        auto *text = reinterpret_cast<char *>(b.data());
        state_t s = call(op_id::power_limit_save, check_id::power_limit,
                         [&] { return save(eh_.context, text, b.size()); });
        if (auto w = b.stray())
            return failure{format("energy_power_limit_save wrote outside its %zu-byte buffer: ", b.size()) +
                           describe_stray(*w, b.size())};
        if (s != ST_SUCCESS)
            return failure{"energy_power_limit_save " + failure_text(s, said_)};
        const void *nul = std::memchr(text, '\0', b.size());
        if (nul == nullptr)
            return failure{
                format("energy_power_limit_save wrote no NUL within its %zu-byte buffer", b.size())};
        return std::string(text, static_cast<std::size_t>(static_cast<const char *>(nul) - text));
    }

    // "" when the export can be called, else why not.
    std::string limit_export_problem(op_id op, bool found) const {
        if (!found)
            return op_text(op) + " is not exported";
        if (!poisoned(op))
            return op_text(op) + ", which " + poisoned(op).why();
        return {};
    }

    state_t apply_limit(ulong w) {
        return call(op_id::power_limit, check_id::power_limit,
                    [&] { return energy_set_power_limit(&eh_, w, 0); });
    }

    // Saves the limits, applies the one asked for, puts the saved ones back; the parent holds the
    // saved text from before the limit is applied, and puts it back if this process cannot.
    void stage_power_limit(setup_figures &) {
        ulong w = *opt_.power_limit_w;
        auto save = plugin_export<limit_save_fn>(opt_.plugin, op_id::power_limit_save);
        auto restore = plugin_export<limit_restore_fn>(opt_.plugin, op_id::power_limit_restore);
        std::string save_problem = limit_export_problem(op_id::power_limit_save, save != nullptr);
        std::string restore_problem = limit_export_problem(op_id::power_limit_restore, restore != nullptr);
        if (save == nullptr || restore == nullptr) {
            std::string lacking = save == nullptr && restore == nullptr ? "energy_power_limit_save and "
                                                                          "energy_power_limit_restore"
                                  : save == nullptr                     ? "energy_power_limit_save"
                                                                        : "energy_power_limit_restore";
            if (!opt_.power_limit_no_restore)
                return warn(
                    check_id::power_limit,
                    format("not applied: the plugin does not export %s, so the limits that "
                           "energy_power_limit changes could not be put back "
                           "(--power-limit-no-restore applies %lu W anyway, and the hardware keeps it)",
                           lacking.c_str(), w));
            state_t s = apply_limit(w);
            if (s != ST_SUCCESS)
                return fail(check_id::power_limit,
                            format("energy_power_limit(%lu W) ", w) + failure_text(s, said_));
            return pass(
                check_id::power_limit,
                format("energy_power_limit applied %lu W, and it stays: the plugin does not export %s "
                       "(--power-limit-no-restore)",
                       w, lacking.c_str()));
        }
        // After a crash in one of them: the limit is not applied again.
        if (!save_problem.empty() || !restore_problem.empty())
            return skip(check_id::power_limit,
                        "needs " + (save_problem.empty() ? restore_problem : save_problem));
        limit_run run;
        run.watts = w;
        run.before = saved_limits(save);
        if (run.before) {
            out_.limits_saved(*run.before);
            state_t s = apply_limit(w);
            if (s != ST_SUCCESS)
                run.apply_failure = failure_text(s, said_);
            run.during = saved_limits(save);
            const std::string &earlier = *run.before;
            state_t r = call(op_id::power_limit_restore, check_id::power_limit,
                             [&] { return restore(eh_.context, earlier.c_str()); });
            if (r != ST_SUCCESS)
                run.restore_failure = "energy_power_limit_restore " + failure_text(r, said_);
            else
                run.after = saved_limits(save);
        }
        limit_verdict v = judge_power_limit(run);
        if (v.restored && run.before)
            out_.limits_restored();
        out_.result(check_id::power_limit, v.result.v, v.result.detail);
    }

    // A child of its own after the check's process died with a limit applied: sets the plugin up,
    // puts the saved limits back, and disposes of it. Its results go to a report of their own.
    void restore_only(const std::string &state, setup_figures &learnt) {
        // Only what the restore needs: any other operation may be the one that ended the check.
        for (stage_id id : {stage_id::load, stage_id::init}) {
            auto i = static_cast<std::size_t>(id);
            out_.stage(i);
            running_ = stage_check(i);
            if (enter(stages[i]))
                run_body(id, learnt);
        }
        running_ = check_id::power_limit;
        auto save = plugin_export<limit_save_fn>(opt_.plugin, op_id::power_limit_save);
        auto restore = plugin_export<limit_restore_fn>(opt_.plugin, op_id::power_limit_restore);
        if (!stop_)
            fail(check_id::power_limit, stop_.why());
        else if (restore == nullptr)
            fail(check_id::power_limit, "energy_power_limit_restore is not exported");
        else if (state_t r = call(op_id::power_limit_restore, check_id::power_limit,
                                  [&] { return restore(eh_.context, state.c_str()); });
                 r != ST_SUCCESS)
            fail(check_id::power_limit, "energy_power_limit_restore " + failure_text(r, said_));
        else if (expected<std::string> after =
                     save != nullptr ? saved_limits(save) : expected<std::string>(state);
                 after && *after != state)
            fail(check_id::power_limit, "energy_power_limit_restore succeeded, but the limits read \"" +
                                            printable(*after, 160) + "\"");
        else
            pass(check_id::power_limit, "put back");
        if (stop_ && usable(op_id::dispose))
            call(op_id::dispose, check_id::dispose, [&] { return energy_dispose(&eh_); });
        out_.finished();
    }

    void stage_dispose(setup_figures &) {
        state_t s = call(op_id::dispose, check_id::dispose, [&] { return energy_dispose(&eh_); });
        if (s != ST_SUCCESS)
            return fail(check_id::dispose, "energy_dispose " + failure_text(s, said_));
        pass(check_id::dispose, "energy_dispose succeeded");
    }

    void stage_reinit(setup_figures &learnt) {
        if (bound(op_id::dispose) && !usable(op_id::dispose))
            return skip(check_id::reinit, needs(op_id::dispose));
        ehandler_t again{};
        state_t s = call(op_id::init, check_id::reinit, [&] { return energy_initialization(&again); });
        if (s != ST_SUCCESS)
            return warn(check_id::reinit,
                        "a second energy_init after energy_dispose " + failure_text(s, said_));
        std::string done = "energy_init";
        std::string power_note;
        if (usable(op_id::dc_read) && no_samples_) {
            guarded_buffer b(learnt.size, 0);
            if (b.ok()) {
                s = call(op_id::dc_read, check_id::reinit, [&] { return energy_dc_read(&again, b.data()); });
                check_guards(b, op_id::dc_read, "sample");
                if (s != ST_SUCCESS)
                    return warn(check_id::reinit,
                                "energy_dc_read after a second energy_init " + failure_text(s, said_));
                done += ", energy_dc_read";
                if (auto power = power_again(again, b, learnt); power && power->v == verdict::fail)
                    return out_.result(check_id::reinit, power->v, power->detail);
                else if (power)
                    power_note = "; " + power->detail;
            }
        }
        if (usable(op_id::dispose)) {
            s = call(op_id::dispose, check_id::reinit, [&] { return energy_dispose(&again); });
            if (s != ST_SUCCESS)
                return warn(check_id::reinit, "a second energy_dispose " + failure_text(s, said_));
            done += " and energy_dispose";
        }
        pass(check_id::reinit, done + " work again after energy_dispose" + power_note);
    }

    // The power of the re-initialised plugin over a short window after the sample in `first`,
    // against the main run's; nothing when it cannot be compared.
    std::optional<check_result> power_again(ehandler_t &again, const guarded_buffer &first,
                                            const setup_figures &learnt) {
        if (!learnt.run_power_w || *learnt.run_power_w <= 0 || !learnt.units || !usable(op_id::accumulated))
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
        ulong seen = first_word(first);
        std::size_t changes = 0;
        for (std::size_t i = 1;; ++i) {
            sleep_until(start + static_cast<double>(i) * reinit_poll_s);
            state_t s =
                call(op_id::dc_read, check_id::reinit, [&] { return energy_dc_read(&again, later.data()); });
            dt = now_s() - start;
            check_guards(later, op_id::dc_read, "sample");
            if (s != ST_SUCCESS)
                return check_result{verdict::fail,
                                    "energy_dc_read after a second energy_init " + failure_text(s, said_)};
            ulong w = first_word(later);
            changes += w != seen ? 1 : 0;
            seen = w;
            if ((dt >= window && changes >= 2) || dt >= reinit_max_window_s)
                break;
        }
        ulong e = 0;
        state_t s = call(op_id::accumulated, check_id::reinit,
                 [&] { return energy_accumulated(&again, &e, first.data(), later.data()); });
        if (s != ST_SUCCESS)
            return check_result{verdict::fail,
                                "energy_accumulated after a second energy_init " + failure_text(s, said_)};
        double w = static_cast<double>(e) / static_cast<double>(*learnt.units) / dt;
        return judge_reinit_power(*learnt.run_power_w, w, dt);
    }

    const probe_plan &plan_;
    const options &opt_;
    channel out_;
    check_id running_ = check_id::load;
    std::string said_; // state_msg of the last operation that failed
    ehandler_t eh_{};
    status stop_;       // a failure: nothing more can be checked, and why
    status no_samples_; // a failure: no sample can be had, and why
};

} // namespace

check_id stage_check(std::size_t stage) {
    return stage < stage_count ? *first_check_of(stages[stage].id) : check_id::load;
}

int run_probe(const probe_plan &plan, int fd) {
    // The parent may hold back the signals that end it (while a power limit may be applied): the
    // plugin runs with none held, as under the driver.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    // As the driver: whole-node plugins register with the periodic monitor from energy_init.
    monitor_init();
    session s(plan, fd);
    s.run();
    return 0;
}

} // namespace zel::plugin_check
