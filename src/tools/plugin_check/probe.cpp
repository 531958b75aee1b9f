#include "probe.hpp"

#include "power_limit.hpp"
#include "stages/context.hpp"
#include "stages/stages.hpp"
#include "text.hpp"

#include <common/system/monitor.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <signal.h>

namespace zel::plugin_check {

namespace {

// What else cannot run when a stage's operation is missing or crashed.
enum class blocks : std::uint8_t { nothing, samples, everything };

// A stage's row: its unit, and what the shared prologue needs to decide whether the unit runs.
struct stage_row {
    stage_id id;
    void (*run)(stage_context &);
    bool setup;
    bool samples;
    std::optional<op_id> op;
    verdict missing;
    const char *missing_text;
    blocks unusable;
    status (*wanted)(const options &);
};

namespace stage_op {
constexpr std::optional<op_id> none;
#define ENT_OPERATION(id, member, required) constexpr std::optional<op_id> id = op_id::id;
#include "operations.def"
constexpr std::optional<op_id> source_info = op_id::source_info;
} // namespace stage_op

constexpr std::array<stage_row, stage_count> stages = {{
#define ENT_STAGE(id, run, setup, samples, op, missing, missing_text, unusable, wanted)                      \
    {stage_id::id,     run,   setup, samples, stage_op::op, verdict::missing, missing_text,                  \
     blocks::unusable, wanted},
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
static_assert(setup_stages_first(),
              "a child restarted after a crash sets the plugin up with the first stages");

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

// Runs the stages' table: each stage's prologue from its row, then its unit.
class session {
  public:
    session(const probe_plan &plan, int fd) noexcept : plan_(plan), cx_(plan, fd) {}

    void run() {
        if (plan_.restore_limits)
            return restore_only(*plan_.restore_limits);
        for (std::size_t i = 0; i < stage_count; ++i)
            if (stages[i].setup || i >= plan_.start)
                run_stage(i);
        cx_.out().finished();
    }

  private:
    // Announced first: a death from here on is charged to the stage's check.
    void run_stage(std::size_t i) {
        cx_.out().stage(i);
        cx_.set_running(stage_check(i));
        if (enter(stages[i]))
            stages[i].run(cx_);
    }

    // A child of its own after the check's process died with a limit applied: sets the plugin up,
    // puts the saved limits back, and disposes of it. Its results go to a report of their own.
    void restore_only(const std::string &state) {
        // Only what the restore needs: any other operation may be the one that ended the check.
        for (stage_id id : {stage_id::load, stage_id::init})
            run_stage(static_cast<std::size_t>(id));
        restore_saved_limits(cx_, state);
        cx_.out().finished();
    }

    // The prologue every stage shares: whether its body runs. When not, its checks have their
    // result, and what its missing operation makes impossible is noted for the later stages.
    bool enter(const stage_row &row) {
        status wanted = row.wanted != nullptr ? row.wanted(*plan_.opt) : status{};
        if (!wanted) {
            for (std::size_t c = 0; c < check_count; ++c)
                if (check_stages[c] == row.id)
                    cx_.skip(static_cast<check_id>(c), wanted.why());
            return false;
        }
        bool ok = true;
        for (std::size_t c = 0; c < check_count; ++c)
            if (check_stages[c] == row.id)
                ok = ready(static_cast<check_id>(c), row.samples) && ok;
        if (!ok)
            return false;
        if (!row.op || cx_.usable(*row.op))
            return true;
        op_id op = *row.op;
        check_id c = *first_check_of(row.id);
        if (!cx_.bound(op))
            cx_.out().result(c, row.missing,
                             row.missing_text != nullptr ? op_text(op) + " is not exported" + row.missing_text
                                                         : cx_.needs(op));
        else
            cx_.skip(c, cx_.needs(op));
        switch (row.unusable) {
        case blocks::nothing:
            break;
        case blocks::samples:
            cx_.samples_ready = failure{cx_.needs(op)};
            break;
        case blocks::everything:
            cx_.plugin_ready = failure{cx_.needs(op)};
            break;
        }
        return false;
    }

    // Skips c when the plugin is not there to check, or when samples are needed and cannot be had.
    bool ready(check_id c, bool samples) {
        if (!cx_.plugin_ready) {
            cx_.skip(c, cx_.plugin_ready.why());
            return false;
        }
        if (samples && !cx_.samples_ready) {
            cx_.skip(c, cx_.samples_ready.why());
            return false;
        }
        return true;
    }

    const probe_plan &plan_;
    stage_context cx_;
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

namespace zel::plugin_check {

namespace {

using limit_save_fn = state_t (*)(void *c, char *state, size_t size);
using limit_restore_fn = state_t (*)(void *c, const char *state);
constexpr unsigned char limit_state_fill = 0x5a;

// The limits as energy_power_limit_save gives them, in a guarded buffer.
expected<std::string> saved_limits(stage_context &cx, limit_save_fn save) {
    guarded_buffer b(limit_state_size, limit_state_fill);
    if (!b.ok())
        return failure{"no memory for the saved limits"};
    auto *text = reinterpret_cast<char *>(b.data());
    state_t s = cx.call(op_id::power_limit_save, check_id::power_limit,
                        [&] { return save(cx.handle().context, text, b.size()); });
    if (auto w = b.stray())
        return failure{format("energy_power_limit_save wrote outside its %zu-byte buffer: ", b.size()) +
                       describe_stray(*w, b.size())};
    if (s != ST_SUCCESS)
        return failure{"energy_power_limit_save " + failure_text(s, cx.said())};
    const void *nul = std::memchr(text, '\0', b.size());
    if (nul == nullptr)
        return failure{format("energy_power_limit_save wrote no NUL within its %zu-byte buffer", b.size())};
    return std::string(text, static_cast<std::size_t>(static_cast<const char *>(nul) - text));
}

// "" when the export can be called, else why not.
std::string limit_export_problem(const stage_context &cx, op_id op, bool found) {
    if (!found)
        return op_text(op) + " is not exported";
    if (cx.poisoned(op))
        return op_text(op) + ", which " + cx.poison_reason(op);
    return {};
}

state_t apply_limit(stage_context &cx, ulong w) {
    return cx.call(op_id::power_limit, check_id::power_limit,
                   [&] { return energy_set_power_limit(&cx.handle(), w, 0); });
}

} // namespace

status power_limit_wanted(const options &opt) {
    if (!opt.power_limit_w)
        return failure{"not exercised: it changes the hardware (--power-limit WATTS applies one)"};
    return {};
}

// Saves the limits, applies the one asked for, puts the saved ones back; the parent holds the
// saved text from before the limit is applied, and puts it back if this process cannot.
void stage_power_limit(stage_context &cx) {
    ulong w = *cx.opt().power_limit_w;
    auto save = plugin_export<limit_save_fn>(cx.opt().plugin, op_id::power_limit_save);
    auto restore = plugin_export<limit_restore_fn>(cx.opt().plugin, op_id::power_limit_restore);
    std::string save_problem = limit_export_problem(cx, op_id::power_limit_save, save != nullptr);
    std::string restore_problem = limit_export_problem(cx, op_id::power_limit_restore, restore != nullptr);
    if (save == nullptr || restore == nullptr) {
        std::string lacking = save == nullptr && restore == nullptr ? "energy_power_limit_save and "
                                                                      "energy_power_limit_restore"
                              : save == nullptr                     ? "energy_power_limit_save"
                                                                    : "energy_power_limit_restore";
        if (!cx.opt().power_limit_no_restore)
            return cx.warn(
                check_id::power_limit,
                format("not applied: the plugin does not export %s, so the limits that "
                       "energy_power_limit changes could not be put back "
                       "(--power-limit-no-restore applies %lu W anyway, and the hardware keeps it)",
                       lacking.c_str(), w));
        state_t s = apply_limit(cx, w);
        if (s != ST_SUCCESS)
            return cx.fail(check_id::power_limit,
                           format("energy_power_limit(%lu W) ", w) + failure_text(s, cx.said()));
        return cx.pass(check_id::power_limit,
                       format("energy_power_limit applied %lu W, and it stays: the plugin does not export %s "
                              "(--power-limit-no-restore)",
                              w, lacking.c_str()));
    }
    // After a crash in one of them: the limit is not applied again.
    if (!save_problem.empty() || !restore_problem.empty())
        return cx.skip(check_id::power_limit,
                       "needs " + (save_problem.empty() ? restore_problem : save_problem));
    limit_run run;
    run.watts = w;
    run.before = saved_limits(cx, save);
    if (run.before) {
        cx.out().limits_saved(*run.before);
        state_t s = apply_limit(cx, w);
        if (s != ST_SUCCESS)
            run.apply_failure = failure_text(s, cx.said());
        run.during = saved_limits(cx, save);
        const std::string &earlier = *run.before;
        state_t r = cx.call(op_id::power_limit_restore, check_id::power_limit,
                            [&] { return restore(cx.handle().context, earlier.c_str()); });
        if (r != ST_SUCCESS)
            run.restore_failure = "energy_power_limit_restore " + failure_text(r, cx.said());
        else
            run.after = saved_limits(cx, save);
    }
    limit_verdict v = judge_power_limit(run);
    if (v.restored && run.before)
        cx.out().limits_restored();
    cx.result(check_id::power_limit, v.result);
}

void restore_saved_limits(stage_context &cx, const std::string &state) {
    cx.set_running(check_id::power_limit);
    auto save = plugin_export<limit_save_fn>(cx.opt().plugin, op_id::power_limit_save);
    auto restore = plugin_export<limit_restore_fn>(cx.opt().plugin, op_id::power_limit_restore);
    if (!cx.plugin_ready)
        cx.fail(check_id::power_limit, cx.plugin_ready.why());
    else if (restore == nullptr)
        cx.fail(check_id::power_limit, "energy_power_limit_restore is not exported");
    else if (state_t r = cx.call(op_id::power_limit_restore, check_id::power_limit,
                                 [&] { return restore(cx.handle().context, state.c_str()); });
             r != ST_SUCCESS)
        cx.fail(check_id::power_limit, "energy_power_limit_restore " + failure_text(r, cx.said()));
    else if (expected<std::string> after =
                 save != nullptr ? saved_limits(cx, save) : expected<std::string>(state);
             after && *after != state)
        cx.fail(check_id::power_limit, "energy_power_limit_restore succeeded, but the limits read \"" +
                                           printable(*after, 160) + "\"");
    else
        cx.pass(check_id::power_limit, "put back");
    if (cx.plugin_ready && cx.usable(op_id::dispose))
        cx.call(op_id::dispose, check_id::dispose, [&] { return energy_dispose(&cx.handle()); });
}

} // namespace zel::plugin_check
