/*
 * Calls an energy plugin through the API's energy_* functions, and its optional exports through
 * pointers looked up by symbol. load comes first, since it fills those pointers, and init passes
 * eh_ to the API before the operations that use the handle. Calls into the plugin go through run,
 * which puts the hooks around them, keeps the API's message in said_ and turns the returned state
 * into a status. set_up_sampling chains the checks and calls needed before samples can be taken,
 * stopping at the first that fails.
 */
#include <host/loaded_plugin.hpp>

#include <host/guarded_buffer.hpp>
#include <host/text.hpp>

#include <metrics/energy/energy_node.h>

#include <cstddef>
#include <cstring>

#include <dlfcn.h>

namespace zel::host {

namespace {

// Each row at its slot in energy_op, so that its name is the one energy_names binds there.
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    static_assert(static_cast<std::size_t>(operation::id) == (slot) &&                                       \
                  offsetof(energy_op, member) == (slot) * sizeof(void (*)()));
#include <metrics/energy/energy_operations.def>
// operation_name takes a value below plugin_operation_count as an index into energy::operations,
// so a count that differs from the API's own must stop the build.
static_assert(plugin_operation_count == ENERGY_NOPS);

// Optional exports start one past plugin_operation_count: with a count of N, operation N+1 maps to
// optional 0 and N+2 to 1. An operation at or below N would wrap around, so callers rule those out
// first.
constexpr energy::optional_export optional_of(operation op) {
    return static_cast<energy::optional_export>(static_cast<std::size_t>(op) - plugin_operation_count - 1);
}
// Proves the arithmetic of optional_of for each listed export, so reordering one enum without the
// other fails to compile.
#define ENT_OPTIONAL_EXPORT(id, symbol, type)                                                                \
    static_assert(optional_of(operation::id) == energy::optional_export::id);
#include <metrics/energy/energy_optional_exports.def>

failure not_exported(operation op) {
    return failure{"it does not export " + std::string(operation_name(op))};
}

// Gives null when the symbol is absent. The bytes are copied because dlsym returns an object
// pointer, which C++ does not promise to convert to a function pointer; the assertion keeps the
// copy from truncating.
template <typename F> F find_export(void *handle, const char *symbol) {
    F f = nullptr;
    void *sym = dlsym(handle, symbol);
    static_assert(sizeof f == sizeof sym);
    std::memcpy(&f, &sym, sizeof f);
    return f;
}

} // namespace

// The length is capped at state_msg_bound, so a message with no terminator within that range is
// cut there instead of being read further.
std::string state_msg_text() {
    return state_msg == nullptr ? std::string() : std::string(state_msg, strnlen(state_msg, state_msg_bound));
}

std::string_view operation_name(operation op) {
    auto i = static_cast<std::size_t>(op);
    if (i < plugin_operation_count)
        return energy::operations[i].symbol;
    // load is tested before optional_of is applied, as it is named here and not by the optional
    // exports' names.
    return op == operation::load ? "energy_load" : energy::optional_export_name(optional_of(op));
}

// The message is copied into said_ before the after hook runs, so the hook can use the API again
// without changing the failure reported. On success said_ is emptied, so no text from an earlier
// failure lingers. If call does not return, the after hook does not run.
template <typename F> status loaded_plugin::run(operation op, F &&call) {
    if (hooks_.before)
        hooks_.before(op);
    state_t s = call();
    said_ = s == ST_SUCCESS ? std::string() : state_msg_text();
    if (hooks_.after)
        hooks_.after(op);
    if (s == ST_SUCCESS)
        return {};
    // A load failure is the API's message alone; other operations combine it with the state code
    // through failure_text.
    return failure{op == operation::load ? said_ : failure_text(s, said_)};
}

// energy_load takes a mutable char pointer, hence the copy of the path. The optional exports are
// looked up only after it succeeds.
status loaded_plugin::load(const std::string &path) {
    std::string writable = path;
    status s = run(operation::load, [&] { return energy_load(writable.data()); });
    if (!s)
        return s;
    // The API opened it: this only finds it (a reference of our own, let go at once).
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives null when the object is not already resident under this path. That is not
    // a load failure: the optional pointers simply keep the values they had.
    if (handle == nullptr)
        return {};
#define ENT_OPTIONAL_EXPORT(id, symbol, type) id##_ = find_export<energy::type>(handle, #symbol);
#include <metrics/energy/energy_optional_exports.def>
    // The pointers just found stay valid through the API's own reference to the library, not
    // through this one.
    dlclose(handle);
    return {};
}

// API operations are looked up in the shared energy_ops table, optional ones in this object's
// pointers, so the answer for either means something only after load.
bool loaded_plugin::has(operation op) const noexcept {
    switch (op) {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required)                                        \
    case operation::id:                                                                                      \
        return energy_ops.member != nullptr;
#include <metrics/energy/energy_operations.def>
#define ENT_OPTIONAL_EXPORT(id, symbol, type)                                                                \
    case operation::id:                                                                                      \
        return id##_ != nullptr;
#include <metrics/energy/energy_optional_exports.def>
    case operation::load:
        return true;
    }
    return false;
}

status loaded_plugin::init() {
    status s = run(operation::init, [&] { return energy_initialization(&eh_); });
    if (s)
        initialised_ = true;
    return s;
}

expected<uint> loaded_plugin::units() {
    uint units = 0;
    if (status s = run(operation::units, [&] { return energy_units(&eh_, &units); }); !s)
        return failure{s.why()};
    return units;
}

expected<std::size_t> loaded_plugin::datasize() {
    std::size_t size = 0;
    if (status s = run(operation::datasize, [&] { return energy_datasize(&eh_, &size); }); !s)
        return failure{s.why()};
    return size;
}

// The plugin fills a guarded buffer rather than a local struct, so that a write beyond the record
// can be detected and reported.
expected<energy_source_info_t> loaded_plugin::source_info() {
    if (source_info_ == nullptr)
        return not_exported(operation::source_info);
    guarded_buffer record(sizeof(energy_source_info_t), 0);
    if (!record.ok())
        return failure{std::string(no_record_memory)};
    // The size field is set before the call, so the plugin can see how large a record it was
    // given.
    auto size = static_cast<std::uint32_t>(sizeof(energy_source_info_t));
    std::memcpy(record.data() + offsetof(energy_source_info_t, size), &size, sizeof size);
    status s = run(operation::source_info, [&] {
        return source_info_(eh_.context, reinterpret_cast<energy_source_info_t *>(record.data()));
    });
    // Checked before the status: a stray write is reported whether the call succeeded or failed,
    // and takes precedence over the plugin's own error.
    if (auto w = record.stray())
        return failure{format("wrote outside its %zu-byte record: ", record.size()) +
                       describe_stray(*w, record.size())};
    if (!s)
        return failure{s.why()};
    energy_source_info_t info;
    std::memcpy(&info, record.data(), sizeof info);
    return info;
}

status loaded_plugin::dc_read(edata_t sample) {
    return run(operation::dc_read, [&] { return energy_dc_read(&eh_, sample); });
}

expected<ulong> loaded_plugin::accumulated(edata_t from, edata_t to) {
    ulong e = 0;
    if (status s = run(operation::accumulated, [&] { return energy_accumulated(&eh_, &e, from, to); }); !s)
        return failure{s.why()};
    return e;
}

// The result goes straight into the caller's variable, so after a failure us holds whatever the
// call left there.
status loaded_plugin::frequency(ulong &us) {
    return run(operation::frequency, [&] { return energy_frequency(&eh_, &us); });
}

expected<ulong> loaded_plugin::dc_time_read(edata_t sample) {
    ulong ms = 0;
    if (status s = run(operation::dc_time_read, [&] { return energy_dc_time_read(&eh_, sample, &ms); }); !s)
        return failure{s.why()};
    return ms;
}

status loaded_plugin::ac_read(edata_t sample) {
    return run(operation::ac_read, [&] { return energy_ac_read(&eh_, sample); });
}

status loaded_plugin::to_str(char *text, edata_t sample) {
    return run(operation::to_str, [&] { return energy_to_str(&eh_, text, sample); });
}

// The API answers with a value, not a state, so the lambda reports ST_SUCCESS itself. The call
// still gets its hooks, and run's status carries nothing worth keeping.
uint loaded_plugin::is_null(edata_t sample) {
    uint null = 1;
    (void)run(operation::is_null, [&] {
        null = energy_data_is_null(&eh_, sample);
        return ST_SUCCESS;
    });
    return null;
}

status loaded_plugin::power_limit(ulong watts, ulong target) {
    return run(operation::power_limit, [&] { return energy_set_power_limit(&eh_, watts, target); });
}

// Without the export this returns before run, so no hook fires and said_ keeps its earlier text.
status loaded_plugin::power_limit_save(char *state, std::size_t size) {
    if (power_limit_save_ == nullptr)
        return not_exported(operation::power_limit_save);
    return run(operation::power_limit_save, [&] { return power_limit_save_(eh_.context, state, size); });
}

status loaded_plugin::power_limit_restore(const char *state) {
    if (power_limit_restore_ == nullptr)
        return not_exported(operation::power_limit_restore);
    return run(operation::power_limit_restore, [&] { return power_limit_restore_(eh_.context, state); });
}

status loaded_plugin::dispose() {
    return run(operation::dispose, [&] { return energy_dispose(&eh_); });
}

// size_verb only words the size error: with "gives" and a size of 0 it reads "energy_datasize
// gives 0 bytes".
expected<sampling_setup> set_up_sampling(loaded_plugin &plugin, std::string_view size_verb) {
    // Tested before init, so a plugin lacking either operation is turned down without being
    // initialised.
    for (operation op : {operation::dc_read, operation::accumulated})
        if (!plugin.has(op))
            return not_exported(op);
    // From here on a failure returns with the plugin still initialised; dispose is left to the
    // caller.
    if (status s = plugin.init(); !s)
        return failure{"energy_init " + s.why()};
    auto units = plugin.units();
    if (!units)
        return failure{"energy_units " + units.why()};
    if (*units == 0)
        return failure{"energy_units gives 0 units per joule"};
    auto size = plugin.datasize();
    if (!size)
        return failure{"energy_datasize " + size.why()};
    // Callers can rely on a size from 1 to max_sample_size inclusive.
    if (*size == 0 || *size > max_sample_size)
        return failure{"energy_datasize " + std::string(size_verb) + " " + std::to_string(*size) + " bytes"};
    return sampling_setup{*units, *size};
}

} // namespace zel::host
