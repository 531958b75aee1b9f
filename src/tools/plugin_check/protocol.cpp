#include "protocol.hpp"

#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_source.h>

#include <cstddef>

namespace zel::plugin_check {

namespace {

constexpr std::array<std::string_view, check_count> check_names = {
#define ENT_CHECK(id, stage) #id,
#include "checks.def"
};

} // namespace

std::string_view check_name(check_id c) {
    return check_names[static_cast<std::size_t>(c)];
}

std::string_view verdict_name(verdict v) {
    switch (v) {
    case verdict::skip:
        return "skip";
    case verdict::pass:
        return "pass";
    case verdict::warn:
        return "warn";
    case verdict::fail:
        return "fail";
    }
    return "fail";
}

std::string_view op_name(op_id op) {
    static_assert(plugin_op_count == ENERGY_NOPS);
    // Each row at its slot in energy_op, so that its name is the one energy_names binds there.
#define ENT_OPERATION(id, member, required)                                                                  \
    static_assert(offsetof(energy_op, member) == static_cast<std::size_t>(op_id::id) * sizeof(void (*)()));
#include "operations.def"
    auto slot = static_cast<std::size_t>(op);
    if (slot < plugin_op_count)
        return energy_names[slot];
    return op == op_id::source_info ? ENERGY_SOURCE_INFO_SYMBOL : "energy_load";
}

} // namespace zel::plugin_check
