#ifndef METRICS_ENERGY_ENERGY_NODE_INTERNAL_HPP
#define METRICS_ENERGY_ENERGY_NODE_INTERNAL_HPP

#include <common/types/generic.h>

namespace zel::energy {

// Reads of the first wait, and of the second, before energy_frequency gives up.
constexpr int frequency_max_reads = 5000;

// The span stored by energy_frequency for a measured update interval: ten times the interval
// brought down to an even number of microseconds.
ullong frequency_from_elapsed(ullong elapsed_us);

// Whether a plugin has been opened and its table bound in this process.
bool plugin_loaded() noexcept;

} // namespace zel::energy

#endif
