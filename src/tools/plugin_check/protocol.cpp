/*
 * Gives checks, verdicts and operations their names as text.
 */
#include "protocol.hpp"

#include <array>
#include <cstddef>

namespace zel::plugin_check {

namespace {

// Built from the list that numbers check_id, so each name sits at its check's index.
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
    // Reached only by a value outside the enum, which counts as the worst.
    return "fail";
}

std::string_view op_name(op_id op) {
    // An out-of-range number gives an empty name.
    return static_cast<std::size_t>(op) < op_count ? host::operation_name(op) : std::string_view();
}

} // namespace zel::plugin_check
