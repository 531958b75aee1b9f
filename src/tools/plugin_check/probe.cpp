#include "probe.hpp"

#include "stages/context.hpp"
#include "stages/stages.hpp"

#include <common/system/monitor.h>

#include <array>
#include <cstddef>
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
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    constexpr std::optional<op_id> id = op_id::id;
#include <metrics/energy/energy_operations.def>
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
