#ifndef TOOLS_PLUGIN_CHECK_SLURM_DRAIN_HPP
#define TOOLS_PLUGIN_CHECK_SLURM_DRAIN_HPP

// --slurm-drain: the verdict told to Slurm through scontrol. A failing check drains the node with
// a reason of ours; a passing one resumes it only when that reason is still ours, so that a node
// drained for anything else stays drained.

#include "failure.hpp"
#include "report.hpp"

#include <run_command.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zel::plugin_check {

// Every reason this tool sets starts with it; a pass resumes only those.
constexpr std::string_view drain_prefix = "energy:";
// Slurm keeps a reason whole, but sinfo and scontrol show long ones badly.
constexpr std::size_t drain_reason_max = 255;

// The Slurm node, and where its name came from ("--slurm-node", "SLURMD_NODENAME", "the short
// host name").
struct slurm_node {
    std::string name;
    std::string from;
};
slurm_node this_slurm_node(const std::string &given);

// What scontrol says of the node.
struct node_state {
    std::string state;    // "IDLE+DRAIN", "MIXED", "DOWN+NOT_RESPONDING"
    std::string reason;   // without Slurm's " [user@time]"; empty: none
    bool drained() const; // DRAIN among the state's flags
    bool down() const;
};
// From one line of `scontrol show node --oneliner NAME`.
expected<node_state> parse_node_line(std::string_view line);

// "energy: <failed checks>", cut to drain_reason_max.
std::string drain_reason(const outcome &o);

enum class slurm_step { none, drain, resume };
struct slurm_plan {
    slurm_step step = slurm_step::none;
    std::string why; // for none: why the node is left as it is
};
slurm_plan plan_slurm_step(bool failed, const std::string &reason, const node_state &now);

using tools::run_command;

// Reads the node's state, drains or resumes it. What was done (a line for standard error, empty
// when nothing was), or why Slurm could not be told.
expected<std::string> tell_slurm(const outcome &o, const slurm_node &node);

} // namespace zel::plugin_check

#endif
