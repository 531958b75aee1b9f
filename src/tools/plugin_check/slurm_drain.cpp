/*
 * Carries the outcome of a check to Slurm with at most one update of the node. tell_slurm reads
 * the node's line through scontrol, parse_node_line reduces it to state and reason, and
 * plan_slurm_step decides without touching anything; only then does tell_slurm run the update.
 * Nothing is stored between runs: the prefix of the reason on the node tells a later run whether
 * the drain came from this tool.
 */
#include "slurm_drain.hpp"

#include "judge.hpp"
#include "text.hpp"

#include <scontrol_line.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace zel::plugin_check {

namespace {

using tools::field_of;

// Given to each scontrol call; tell_slurm makes at most two.
constexpr double scontrol_bound_s = 60;
constexpr std::size_t shown_error = 300;

// Compares whole flags between plus signs: "IDLE+DRAIN" is tried as IDLE, then DRAIN. A flag that
// merely begins with the wanted word does not match.
bool has_flag(const std::string &state, std::string_view flag) {
    std::string_view s = state;
    while (!s.empty()) {
        std::size_t plus = s.find('+');
        if (s.substr(0, plus) == flag)
            return true;
        s = plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1);
    }
    return false;
}

} // namespace

bool node_state::drained() const {
    return has_flag(state, "DRAIN");
}
bool node_state::down() const {
    return has_flag(state, "DOWN");
}

// The first source that is not empty wins: the option, the environment, then the host name. The
// second field says which one, for messages.
slurm_node this_slurm_node(const std::string &given) {
    if (!given.empty())
        return {given, "--slurm-node"};
    const char *slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && slurm[0] != '\0')
        return {slurm, "SLURMD_NODENAME"};
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the array, which starts zeroed, so the name stays terminated even if it
    // is cut.
    if (gethostname(host, sizeof host - 1) != 0)
        return {"", "the short host name"};
    std::string name = host;
    // Slurm's node names are short names: n1, not n1.cluster.example.
    return {name.substr(0, name.find('.')), "the short host name"};
}

expected<node_state> parse_node_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    if (field_of(line, "NodeName=").empty())
        return failure{"no NodeName= in \"" + printable(line, shown_error) + "\""};
    node_state s;
    s.state = field_of(line, "State=");
    if (s.state.empty())
        return failure{"no State= in \"" + printable(line, shown_error) + "\""};
    // The leading space keeps a longer key that ends in Reason= from matching; the 8 below is the
    // length of this text.
    std::size_t at = line.find(" Reason=");
    if (at == std::string_view::npos)
        return s;
    std::string_view reason = line.substr(at + 8);
    // Slurm adds " [user@time]"; fields may follow it.
    for (std::size_t b = 0; (b = reason.find(" [", b)) != std::string_view::npos; ++b) {
        std::size_t close = reason.find(']', b);
        if (close == std::string_view::npos)
            break;
        // Only a bracket with an @, no space inside and a space or the end after it is the suffix.
        // "disk [sda] bad [root@12:00]" passes over [sda] and gives "disk [sda] bad".
        std::string_view inside = reason.substr(b + 2, close - b - 2);
        if (inside.find('@') != std::string_view::npos && inside.find(' ') == std::string_view::npos &&
            (close + 1 == reason.size() || reason[close + 1] == ' ')) {
            reason = reason.substr(0, b);
            break;
        }
    }
    s.reason = reason == "(null)" ? std::string() : std::string(reason);
    return s;
}

// Names failures in a fixed order, checks first and then comparisons. The same failures therefore
// give the same text, which plan_slurm_step compares with the node's reason.
std::string drain_reason(const outcome &o) {
    std::string names;
    for (std::size_t i = 0; i < check_count; ++i)
        if (o.checks[i].v == verdict::fail)
            names += (names.empty() ? "" : ", ") + std::string(check_name(static_cast<check_id>(i)));
    for (const compare_row &r : o.compare)
        if (r.result.v == verdict::fail)
            names += (names.empty() ? "" : ", ") +
                     ("compare with " + std::filesystem::path(r.plugin).filename().string());
    return host::printable_within(std::string(drain_prefix) + " " + names, drain_reason_max);
}

// A pass resumes only a drained node whose reason has our prefix. A failure leaves another's
// reason alone, and drains when there is none or when ours has changed.
slurm_plan plan_slurm_step(bool failed, const std::string &reason, const node_state &now) {
    bool ours = now.reason.starts_with(drain_prefix);
    if (!failed) {
        if (now.drained() && ours)
            return {slurm_step::resume, {}};
        return {slurm_step::none, {}};
    }
    if (!now.reason.empty() && !ours)
        return {slurm_step::none, "left as it is: " + now.state + " for another reason (\"" +
                                      printable(now.reason, shown_error) + "\")"};
    // Already drained for exactly these failures, so a repeated check sends no second update.
    if (now.drained() && now.reason == reason)
        return {slurm_step::none, {}};
    return {slurm_step::drain, {}};
}

expected<std::string> tell_slurm(const outcome &o, const slurm_node &node) {
    const std::string who = "Slurm node " + node.name + " (" + node.from + ")";
    if (node.name.empty())
        return failure{"no Slurm node name: set SLURMD_NODENAME or give --slurm-node"};
    expected<std::string> shown =
        run_command({"scontrol", "show", "node", "--oneliner", node.name}, scontrol_bound_s);
    if (!shown)
        return failure{"cannot read " + who + ": " + shown.why()};
    expected<node_state> now = parse_node_line(*shown);
    if (!now)
        return failure{"cannot read " + who + ": " + now.why()};
    const std::string reason = drain_reason(o);
    slurm_plan plan = plan_slurm_step(o.failed(), reason, *now);
    switch (plan.step) {
    case slurm_step::none:
        // An empty text means there is nothing to report; a reason appears only when the node was
        // left to someone else.
        return plan.why.empty() ? std::string() : who + ": " + plan.why;
    case slurm_step::drain:
        if (expected<std::string> r = run_command(
                {"scontrol", "update", "NodeName=" + node.name, "State=DRAIN", "Reason=" + reason},
                scontrol_bound_s);
            !r)
            return failure{"cannot drain " + who + ": " + r.why()};
        return who + ": drained: " + reason;
    case slurm_step::resume:
        if (expected<std::string> r = run_command(
                {"scontrol", "update", "NodeName=" + node.name, "State=RESUME"}, scontrol_bound_s);
            !r)
            return failure{"cannot resume " + who + ": " + r.why()};
        return who + ": resumed (drained before with \"" + printable(now->reason, shown_error) + "\")";
    }
    return std::string();
}

} // namespace zel::plugin_check
