#ifndef TOOLS_PLUGIN_CHECK_STAGES_STAGES_HPP
#define TOOLS_PLUGIN_CHECK_STAGES_STAGES_HPP

// The stages' units, one per row of stages.def. Each runs once the prologue has let it: its
// operation is usable and what it needs was had; it reports the results of its checks.

#include "options.hpp"
#include "stages/context.hpp"

#include <string>

namespace zel::plugin_check {

#define ENT_STAGE(id, run, ...) void run(stage_context &cx);
#include "stages.def"

// A failure when the options apply no power limit: the stage changes the hardware.
status power_limit_wanted(const options &opt);
// A failure without --probe: the stage loads the CPUs.
status probe_wanted(const options &opt);

// The child started after one died with a limit applied, once load and init have run: puts the
// saved limits in state back and disposes of the plugin.
void restore_saved_limits(stage_context &cx, const std::string &state);

} // namespace zel::plugin_check

#endif
