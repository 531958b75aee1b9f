#include "protocol.hpp"

#include <array>
#include <cstddef>

namespace zel::plugin_check {

namespace {

constexpr std::array<std::string_view, check_count> check_names = {
#define ENT_CHECK(id, stage) #id,
#include "checks.def"
};

// In the order of op_id.
constexpr std::array<std::string_view, op_count> op_names = {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) #symbol,
#include <metrics/energy/energy_operations.def>
    "energy_load",
#define ENT_OPTIONAL_EXPORT(id, symbol, type) #symbol,
#include <metrics/energy/energy_optional_exports.def>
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
    auto i = static_cast<std::size_t>(op);
    return i < op_count ? op_names[i] : std::string_view();
}

} // namespace zel::plugin_check
