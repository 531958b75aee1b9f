// Compile-time only: energy_plugin.h declares each export of the tables with the type the host
// binds it as. energy_node.h declares the API under the plugins' names with other parameters, so
// its functions are renamed here while it is read; function-like macros leave energy_op's
// members, which no parenthesis follows, as they are.
#define energy_init(...) api_energy_init(__VA_ARGS__)
#define energy_dispose(...) api_energy_dispose(__VA_ARGS__)
#define energy_datasize(...) api_energy_datasize(__VA_ARGS__)
#define energy_frequency(...) api_energy_frequency(__VA_ARGS__)
#define energy_dc_read(...) api_energy_dc_read(__VA_ARGS__)
#define energy_dc_time_read(...) api_energy_dc_time_read(__VA_ARGS__)
#define energy_ac_read(...) api_energy_ac_read(__VA_ARGS__)
#define energy_units(...) api_energy_units(__VA_ARGS__)
#define energy_accumulated(...) api_energy_accumulated(__VA_ARGS__)
#define energy_to_str(...) api_energy_to_str(__VA_ARGS__)
#define energy_data_is_null(...) api_energy_data_is_null(__VA_ARGS__)
#include <metrics/energy/energy_node.h>
#undef energy_init
#undef energy_dispose
#undef energy_datasize
#undef energy_frequency
#undef energy_dc_read
#undef energy_dc_time_read
#undef energy_ac_read
#undef energy_units
#undef energy_accumulated
#undef energy_to_str
#undef energy_data_is_null

#include <metrics/energy/energy_operations.hpp>
#include <metrics/energy/energy_plugin.h>

#include <type_traits>

#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    static_assert(std::is_same_v<decltype(&::symbol), decltype(energy_op::member)>,                          \
                  "energy_plugin.h declares " #symbol " as energy_op." #member " holds it");
#include "energy_operations.def"

#define ENT_OPTIONAL_EXPORT(id, symbol, type)                                                                \
    static_assert(std::is_same_v<decltype(&::symbol), zel::energy::type>,                                    \
                  "energy_plugin.h declares " #symbol " as zel::energy::" #type);
#include "energy_optional_exports.def"
