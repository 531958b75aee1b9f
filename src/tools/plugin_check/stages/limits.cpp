#include "stages/stages.hpp"

#include "limit_store.hpp"
#include "power_limit.hpp"
#include "text.hpp"

#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace zel::plugin_check {

namespace {

constexpr unsigned char limit_state_fill = 0x5a;

// The limits as energy_power_limit_save gives them, in a guarded buffer.
expected<std::string> saved_limits(stage_context &cx) {
    guarded_buffer b(limit_state_size, limit_state_fill);
    if (!b.ok())
        return failure{"no memory for the saved limits"};
    auto *text = reinterpret_cast<char *>(b.data());
    status s = cx.plugin(check_id::power_limit).power_limit_save(text, b.size());
    if (auto w = b.stray())
        return failure{format("energy_power_limit_save wrote outside its %zu-byte buffer: ", b.size()) +
                       describe_stray(*w, b.size())};
    if (!s)
        return failure{"energy_power_limit_save " + s.why()};
    const void *nul = std::memchr(text, '\0', b.size());
    if (nul == nullptr)
        return failure{format("energy_power_limit_save wrote no NUL within its %zu-byte buffer", b.size())};
    return std::string(text, static_cast<std::size_t>(static_cast<const char *>(nul) - text));
}

// Whether the export can be called, and why not.
status limit_export_usable(const stage_context &cx, op_id op) {
    if (!cx.bound(op))
        return failure{op_text(op) + " is not exported"};
    if (cx.poisoned(op))
        return failure{op_text(op) + ", which " + cx.poison_reason(op)};
    return {};
}

// The saved text on disk before the limit is applied: a checker killed then leaves what puts it back.
status keep_saved(const stage_context &cx, const std::string &saved, ulong w) {
    const probe_plan &plan = cx.plan();
    if (plan.limit_file.empty())
        return failure{plan.no_limit_file};
    limit_record r{cx.opt().plugin, plan.checker_pid, static_cast<long long>(std::time(nullptr)), w, saved};
    status written = write_record(plan.limit_file, plan.limit_file_dev, plan.limit_file_ino, r);
    if (!written)
        return failure{"cannot keep them in " + plan.limit_file + ": " + written.why()};
    return {};
}

// The most the zone takes as the plugin reads it; asked again in a child started past the source
// stage.
std::optional<double> zone_max_w(stage_context &cx) {
    if (cx.learnt().max_power_w || !cx.usable(op_id::source_info))
        return cx.learnt().max_power_w;
    expected<energy_source_info_t> info = cx.plugin(check_id::power_limit).source_info();
    if (info && info->max_power_w > 0)
        cx.learnt().max_power_w = info->max_power_w;
    return cx.learnt().max_power_w;
}

status apply_limit(stage_context &cx, ulong w) {
    return cx.plugin(check_id::power_limit).power_limit(w, 0);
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
    // Refused rather than applied: the hardware would clamp or reject it, and the check would
    // learn nothing of what the plugin did.
    if (std::optional<double> max = zone_max_w(cx); max && static_cast<double>(w) > *max)
        return cx.warn(check_id::power_limit,
                       format("not applied: %lu W is above the maximum of %g W that the plugin reads "
                              "(energy_source_info's max_power_w)",
                              w, *max));
    bool save = cx.bound(op_id::power_limit_save);
    bool restore = cx.bound(op_id::power_limit_restore);
    if (!save || !restore) {
        std::string lacking = !save && !restore ? "energy_power_limit_save and "
                                                  "energy_power_limit_restore"
                              : !save           ? "energy_power_limit_save"
                                                : "energy_power_limit_restore";
        if (!cx.opt().power_limit_no_restore)
            return cx.warn(
                check_id::power_limit,
                format("not applied: the plugin does not export %s, so the limits that "
                       "energy_power_limit changes could not be put back "
                       "(--power-limit-no-restore applies %lu W anyway, and the hardware keeps it)",
                       lacking.c_str(), w));
        if (status s = apply_limit(cx, w); !s)
            return cx.fail(check_id::power_limit, format("energy_power_limit(%lu W) ", w) + s.why());
        return cx.pass(check_id::power_limit,
                       format("energy_power_limit applied %lu W, and it stays: the plugin does not export %s "
                              "(--power-limit-no-restore)",
                              w, lacking.c_str()));
    }
    // After a crash in one of them: the limit is not applied again.
    for (op_id op : {op_id::power_limit_save, op_id::power_limit_restore})
        if (status usable = limit_export_usable(cx, op); !usable)
            return cx.skip(check_id::power_limit, "needs " + usable.why());
    limit_run run;
    run.watts = w;
    run.before = saved_limits(cx);
    if (run.before)
        if (status kept = keep_saved(cx, *run.before, w); !kept)
            run.before = failure{kept.why()};
    if (run.before) {
        cx.out().limits_saved(*run.before);
        run.apply = apply_limit(cx, w);
        run.during = saved_limits(cx);
        if (status r = cx.plugin(check_id::power_limit).power_limit_restore(run.before->c_str()); !r)
            run.restore = failure{"energy_power_limit_restore " + r.why()};
        else
            run.after = saved_limits(cx);
    }
    limit_verdict v = judge_power_limit(run);
    if (v.restored && run.before)
        cx.out().limits_restored();
    cx.result(check_id::power_limit, v.result);
}

void restore_saved_limits(stage_context &cx, const std::string &state) {
    cx.set_running(check_id::power_limit);
    if (!cx.plugin_ready)
        cx.fail(check_id::power_limit, cx.plugin_ready.why());
    else if (!cx.bound(op_id::power_limit_restore))
        cx.fail(check_id::power_limit, "energy_power_limit_restore is not exported");
    else if (status r = cx.plugin(check_id::power_limit).power_limit_restore(state.c_str()); !r)
        cx.fail(check_id::power_limit, "energy_power_limit_restore " + r.why());
    else if (expected<std::string> after =
                 cx.bound(op_id::power_limit_save) ? saved_limits(cx) : expected<std::string>(state);
             after && *after != state)
        cx.fail(check_id::power_limit, "energy_power_limit_restore succeeded, but the limits read \"" +
                                           printable(*after, 160) + "\"");
    else
        cx.pass(check_id::power_limit, "put back");
    if (cx.plugin_ready && cx.usable(op_id::dispose))
        (void)cx.plugin(check_id::dispose).dispose();
}

} // namespace zel::plugin_check
