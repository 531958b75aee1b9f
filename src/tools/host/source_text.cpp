/*
 * Turns the numbers by which an energy source describes itself into the words the tools print.
 * Scope, method and component names come from result_fields; the power bound is formatted here.
 * The functions share no state and need no order of calls, and an empty optional tells the caller
 * to leave the claim out.
 */
#include <host/source_text.hpp>

#include <result_fields.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace zel::host {

namespace {

namespace fields = zel::result_fields;

struct named_bit {
    std::uint32_t bit;
    std::string_view name;
};
// Row order is the order of the names in the joined text. A bit added to known_components but not
// here would pass the check in components_text and be missing from its result.
constexpr std::array<named_bit, 4> component_names = {{
    {ENERGY_COMPONENT_CPU_PACKAGE, fields::component_cpu_package},
    {ENERGY_COMPONENT_DRAM, fields::component_dram},
    {ENERGY_COMPONENT_GPU, fields::component_gpu},
    {ENERGY_COMPONENT_OTHER, fields::component_other},
}};

} // namespace

std::optional<std::string> scope_text(std::uint32_t scope) {
    switch (scope) {
    case ENERGY_SCOPE_NODE_AC:
        return std::string(fields::scope_node_ac);
    case ENERGY_SCOPE_NODE_DC:
        return std::string(fields::scope_node_dc);
    case ENERGY_SCOPE_COMPONENT:
        return std::string(fields::scope_component);
    case ENERGY_SCOPE_PARTIAL:
        return std::string(fields::scope_partial);
    default:
        return std::nullopt;
    }
}

std::optional<std::string> components_text(std::uint32_t components) {
    // One unknown bit refuses the whole mask, so a partial list is never shown as complete.
    if (components == 0 || (components & ~known_components) != 0)
        return std::nullopt;
    std::string out;
    for (const named_bit &b : component_names)
        if ((components & b.bit) != 0)
            out += (out.empty() ? "" : "+") + std::string(b.name);
    return out;
}

std::optional<std::string> method_text(std::uint32_t method) {
    switch (method) {
    case ENERGY_METHOD_COUNTER:
        return std::string(fields::method_counter);
    case ENERGY_METHOD_INTEGRATED:
        return std::string(fields::method_integrated);
    case ENERGY_METHOD_MODEL:
        return std::string(fields::method_model);
    case ENERGY_METHOD_SYNTHETIC:
        return std::string(fields::method_synthetic);
    default:
        return std::nullopt;
    }
}

std::optional<std::string> max_power_text(double max_power_w) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(max_power_w > 0) || !std::isfinite(max_power_w))
        return std::nullopt;
    char text[64];
    std::snprintf(text, sizeof text, "at most %g W", max_power_w);
    return std::string(text);
}

} // namespace zel::host
