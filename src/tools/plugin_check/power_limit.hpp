#ifndef TOOLS_PLUGIN_CHECK_POWER_LIMIT_HPP
#define TOOLS_PLUGIN_CHECK_POWER_LIMIT_HPP

// --power-limit without leaving the hardware changed: what the child saw when it saved the
// limits, applied one and put them back, judged here; and what the parent says when it had to
// put them back itself because the child did not.

#include "failure.hpp"
#include "judge.hpp"

#include <string>

namespace zel::plugin_check {

// The buffer given to energy_power_limit_save, as the plugin header says.
constexpr std::size_t limit_state_size = 65536;

struct limit_run {
    unsigned long watts = 0;
    expected<std::string> before = failure{"not saved"}; // energy_power_limit_save before applying
    status apply;                                        // energy_power_limit
    expected<std::string> during = failure{"not saved"}; // saved again once applied
    status restore;                                      // energy_power_limit_restore
    expected<std::string> after = failure{"not saved"};  // saved again once restored
};

struct limit_verdict {
    check_result result;
    bool restored = false; // the earlier limits are back: the parent need not put them back
};

limit_verdict judge_power_limit(const limit_run &run);

// The power_limit detail's addition once the parent put the limits back in a new process (ok) or
// could not (why), and the verdict it leaves: a limit left applied fails.
check_result parent_restore_note(const std::string &saved, const status &done);

} // namespace zel::plugin_check

#endif
