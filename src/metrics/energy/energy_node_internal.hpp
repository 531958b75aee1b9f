#ifndef METRICS_ENERGY_ENERGY_NODE_INTERNAL_HPP
#define METRICS_ENERGY_ENERGY_NODE_INTERNAL_HPP

#include <common/types/generic.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::energy {

// Reads of the first wait, and of the second, before energy_frequency gives up.
constexpr int frequency_max_reads = 5000;

// The span stored by energy_frequency for a measured update interval: ten times the interval
// brought down to an even number of microseconds.
ullong frequency_from_elapsed(ullong elapsed_us);

// Whether a plugin has been opened and its table bound in this process.
bool plugin_loaded() noexcept;

// Plugins are looked up as "<dir>/energy/<file>". Writes that path into out, cut to size - 1
// bytes and NUL-terminated as snprintf cuts (nothing when size is 0), and returns the length of
// the whole path.
std::size_t plugin_path(std::string_view dir, std::string_view file, char *out, std::size_t size) noexcept;

// The same path as a string.
inline std::string plugin_path(std::string_view dir, std::string_view file) {
    std::string path(plugin_path(dir, file, nullptr, 0), '\0');
    plugin_path(dir, file, path.data(), path.size() + 1);
    return path;
}

} // namespace zel::energy

#endif
