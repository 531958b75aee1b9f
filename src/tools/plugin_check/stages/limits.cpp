#include "stages/stages.hpp"

#include "power_limit.hpp"
#include "text.hpp"

#include <cstring>
#include <string>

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
