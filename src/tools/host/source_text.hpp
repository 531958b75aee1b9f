#ifndef TOOLS_HOST_SOURCE_TEXT_HPP
#define TOOLS_HOST_SOURCE_TEXT_HPP

// The names of what energy_source_info says, as every tool writes them (JSON, labels).

#include <cstdint>
#include <optional>
#include <string>

#include <metrics/energy/energy_source.h>

namespace zel::host {

// Every ENERGY_COMPONENT_* bit this program knows.
inline constexpr std::uint32_t known_components =
    ENERGY_COMPONENT_CPU_PACKAGE | ENERGY_COMPONENT_DRAM | ENERGY_COMPONENT_GPU | ENERGY_COMPONENT_OTHER;

// Nothing for a value that is not given (0) or not known to this program.
std::optional<std::string> scope_text(std::uint32_t scope);
// "cpu_package+gpu"; nothing for 0 or a bit outside known_components.
std::optional<std::string> components_text(std::uint32_t components);
std::optional<std::string> method_text(std::uint32_t method);
// "at most 250 W"; nothing for 0 (unknown) or a figure that is no power.
std::optional<std::string> max_power_text(double max_power_w);

} // namespace zel::host

#endif
