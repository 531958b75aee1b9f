#ifndef METRICS_ENERGY_ENERGY_OPERATIONS_HPP
#define METRICS_ENERGY_ENERGY_OPERATIONS_HPP

// The plugin's operations (energy_operations.def) and its optional exports
// (energy_optional_exports.def) as C++ constants. It includes neither energy_node.h nor
// energy_plugin.h, which declare the same names with other parameters, so that either side may
// include it.

#include <common/states.h>
#include <metrics/energy/energy_source.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace zel::energy {

struct operation_row {
    std::size_t slot;
    std::string_view symbol;
    bool required;
};

inline constexpr std::array operations = {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) operation_row{slot, #symbol, required},
#include "energy_operations.def"
};
constexpr std::size_t operation_count = operations.size();

constexpr bool rows_in_slot_order() {
    for (std::size_t i = 0; i < operation_count; ++i)
        if (operations[i].slot != i)
            return false;
    return true;
}
static_assert(rows_in_slot_order(), "energy_operations.def: each row's slot is its place in the table");

// The optional exports' types, as energy_plugin.h declares them.
using source_info_fn = energy_source_info_fn;
using power_limit_save_fn = state_t (*)(void *c, char *state, size_t size);
using power_limit_restore_fn = state_t (*)(void *c, const char *state);

enum class optional_export : unsigned char {
#define ENT_OPTIONAL_EXPORT(id, symbol, type) id,
#include "energy_optional_exports.def"
};

inline constexpr std::array optional_export_names = {
#define ENT_OPTIONAL_EXPORT(id, symbol, type) std::string_view(#symbol),
#include "energy_optional_exports.def"
};
constexpr std::size_t optional_export_count = optional_export_names.size();

constexpr std::string_view optional_export_name(optional_export e) {
    return optional_export_names[static_cast<std::size_t>(e)];
}

template <optional_export E> struct optional_export_type;
#define ENT_OPTIONAL_EXPORT(id, symbol, fn)                                                                  \
    template <> struct optional_export_type<optional_export::id> { using type = fn; };
#include "energy_optional_exports.def"

// The function pointer type of optional export E, for the pointer dlsym finds under its name.
template <optional_export E> using optional_export_fn = typename optional_export_type<E>::type;

} // namespace zel::energy

#endif
