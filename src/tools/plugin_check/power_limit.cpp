/*
 * Judges a power limit trial from the texts and statuses gathered while the limits were saved,
 * applied and put back. The first failing step that matters decides the verdict, and restored
 * tells the caller whether the limits still need putting back. When they do, parent_restore_note
 * words the outcome of that second attempt.
 */
#include "power_limit.hpp"

#include "text.hpp"

namespace zel::plugin_check {

namespace {

constexpr std::size_t shown_state_chars = 160;

std::string shown(const std::string &state) {
    return state.empty() ? std::string("an empty text") : "\"" + printable(state, shown_state_chars) + "\"";
}

} // namespace

limit_verdict judge_power_limit(const limit_run &run) {
    limit_verdict v;
    check_result &r = v.result;
    if (!run.before) {
        r = {verdict::fail, "not applied, as the limits could not be saved first: " + run.before.why()};
        // Nothing was applied, so nothing is left to put back.
        v.restored = true;
        return v;
    }
    const std::string applied = format("energy_power_limit(%lu W) ", run.watts);
    // Tested before apply: even a failed apply needs a good restore, and its reason is then put in
    // front.
    if (!run.restore) {
        r = {verdict::fail, std::string(run.apply ? "" : applied + run.apply.why() + "; ") +
                                run.restore.why() + "; the limits may still read " +
                                (run.during ? shown(*run.during) : std::string("as applied")) +
                                ", before they read " + shown(*run.before)};
        return v;
    }
    // A successful restore is not believed when the limits read back differently; restored stays
    // false. An unreadable after skips this test and only adds a note below.
    if (run.after && *run.after != *run.before) {
        r = {verdict::fail, "energy_power_limit_restore succeeded, but the limits read " + shown(*run.after) +
                                ", not " + shown(*run.before) + " as before"};
        return v;
    }
    v.restored = true;
    std::string back = "the earlier limits were put back (" + shown(*run.before) + ")";
    if (!run.after)
        back += ", though they could not be read again: " + run.after.why();
    if (!run.apply) {
        r = {verdict::fail, applied + run.apply.why() + "; " + back};
        return v;
    }
    std::string as_applied = run.during
                                 ? " (" + shown(*run.during) + ")"
                                 : " (the limits as applied could not be read: " + run.during.why() + ")";
    r = {verdict::pass,
         format("energy_power_limit applied %lu W", run.watts) + as_applied + ", then " + back};
    return v;
}

// Fails in both cases, as done only chooses the text.
check_result parent_restore_note(const std::string &saved, const status &done) {
    if (done)
        return {verdict::fail,
                "the check's process ended before it put the earlier limits back: a new process did (" +
                    shown(saved) + ")"};
    return {verdict::fail, "the earlier limits could not be put back, also not from a new process (" +
                               done.why() + "): they read " + shown(saved) + " before the check"};
}

} // namespace zel::plugin_check
