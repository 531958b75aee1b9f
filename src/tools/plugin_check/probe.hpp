#ifndef TOOLS_PLUGIN_CHECK_PROBE_HPP
#define TOOLS_PLUGIN_CHECK_PROBE_HPP

// The child's side: loads the plugin through the energy node API and runs the checks stage by
// stage, announcing each plugin operation before it calls it, so that the parent can charge a
// crash or a hang to the right operation and check.

#include "options.hpp"
#include "protocol.hpp"
#include "failure.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zel::plugin_check {

struct sampling_sync;

enum class stage_id : std::uint8_t {
#define ENT_STAGE(id, ...) id,
#include "stages.def"
};
constexpr std::size_t stage_count = 0
#define ENT_STAGE(id, ...) +1
#include "stages.def"
    ;
constexpr std::size_t setup_stage_count = 0
#define ENT_STAGE(id, run, setup, ...) +((setup) ? 1 : 0)
#include "stages.def"
    ;

// The check a stage answers for when its process dies between two operations.
check_id stage_check(std::size_t stage);

struct probe_plan {
    const options *opt = nullptr;
    std::size_t start = 0; // first stage after the setup ones to run
    // Set: the child only puts these saved power limits back (after a child died with one applied).
    std::optional<std::string> restore_limits;
    // The file, made and locked by the checker, that keeps the saved limits before one is
    // applied; its identity, so that the child writes into no other; why there is none (then no
    // limit is applied that needs putting back).
    std::string limit_file;
    std::uint64_t limit_file_dev = 0;
    std::uint64_t limit_file_ino = 0;
    std::string no_limit_file = "no state file";
    long checker_pid = 0;
    // With other plugins to compare with: the sampling starts with theirs, and its intervals are sent.
    sampling_sync *sync = nullptr;

    // An earlier child died in op, so it is not called again.
    bool poisoned(op_id op) const { return !health_[static_cast<std::size_t>(op)].ok(); }
    // How it died ("crashed: killed by signal ..."); only when poisoned(op).
    const std::string &poison_reason(op_id op) const { return health_[static_cast<std::size_t>(op)].why(); }
    void poison(op_id op, std::string why) {
        health_[static_cast<std::size_t>(op)] = failure{std::move(why)};
    }

  private:
    std::array<status, op_count> health_;
};

// The whole child: monitor_init first, as energy_node_test does, then the stages; records to fd.
int run_probe(const probe_plan &plan, int fd);

} // namespace zel::plugin_check

#endif
