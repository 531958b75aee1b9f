#ifndef TOOLS_HOST_LOADED_PLUGIN_HPP
#define TOOLS_HOST_LOADED_PLUGIN_HPP

// One plugin in this process, opened through the energy node API (energy_load), so that it sees
// the same host and globals as under the driver, and called through the API's forwarders. Its
// optional exports are looked up once, on its own handle. Loading is once per process: a host
// that runs several plugins runs each in a child of its own (run_isolated).

#include <host/failure.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <common/states.h>
#include <common/types/generic.h>
#include <metrics/accumulators/types.h>
#include <metrics/energy/energy_operations.hpp>
#include <metrics/energy/energy_source.h>

namespace zel::host {

// The twelve operations in slot order, the opening of the object, then the optional exports: the
// records a tool sends about its calls carry these numbers.
enum class operation : std::uint8_t {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) id,
#include <metrics/energy/energy_operations.def>
    load,
#define ENT_OPTIONAL_EXPORT(id, symbol, type) id,
#include <metrics/energy/energy_optional_exports.def>
};
constexpr std::size_t plugin_operation_count = static_cast<std::size_t>(operation::load);
constexpr std::size_t operation_count = plugin_operation_count + 1 + energy::optional_export_count;
static_assert(plugin_operation_count == energy::operation_count);

// The plugin's symbol ("energy_dc_read"); "energy_load" for the opening.
std::string_view operation_name(operation op);

// Above any real sample (powercap's is 8 bytes a zone): a larger datasize is refused, not allocated.
constexpr std::size_t max_sample_size = 16 * 1024 * 1024;

// source_info's failure when no memory could be had for its guarded record.
constexpr std::string_view no_record_memory = "no memory for the record";

// state_msg is read no further than this: a message past it is cut, one without a NUL ends here.
constexpr std::size_t state_msg_bound = 1024;
// state_msg as it is now, so read: for a failure of the API's own outside a call of the plugin.
std::string state_msg_text();

// Told just before the plugin is called and once it returned (also when it failed), on the
// calling thread; either may be empty. Not told of an optional export the plugin lacks.
struct call_hooks {
    std::function<void(operation)> before;
    std::function<void(operation)> after;
};

class loaded_plugin {
  public:
    explicit loaded_plugin(call_hooks hooks = {}) : hooks_(std::move(hooks)) {}
    loaded_plugin(const loaded_plugin &) = delete;
    loaded_plugin &operator=(const loaded_plugin &) = delete;

    // energy_load, then the optional exports. Its failure is the loader's message as it is.
    status load(const std::string &path);
    // Whether the plugin exports the operation (load: always).
    bool has(operation op) const noexcept;

    // Each a call of the plugin; a failure is "returned <code> (<state_msg, escaped>)".
    status init();
    expected<uint> units();
    expected<std::size_t> datasize();
    // With size set to sizeof(energy_source_info_t), into a record with guard zones around it: a
    // plugin that writes outside it (one built against a longer record, say) fails "wrote
    // outside its <n>-byte record: <where>" whatever it returned, and nothing it wrote is used. A
    // plugin without it fails, uncalled; so does the call when the record cannot be had
    // (no_record_memory).
    expected<energy_source_info_t> source_info();
    // sample: datasize() bytes.
    status dc_read(edata_t sample);
    expected<ulong> accumulated(edata_t from, edata_t to);
    // us keeps its value when neither the plugin nor the API's estimate from its reads gives one.
    status frequency(ulong &us);
    // The sample and the plugin's time of it, in ms.
    expected<ulong> dc_time_read(edata_t sample);
    status ac_read(edata_t sample);
    // text: as large as the plugin's text (ENERGY_TO_STR_BUFFER_SIZE), as no size is passed.
    status to_str(char *text, edata_t sample);
    // Non-zero when sample holds no reading, also when the plugin lacks the operation; it cannot
    // fail, so said() is empty after it.
    uint is_null(edata_t sample);
    // Through the API: energy_set_power_limit.
    status power_limit(ulong watts, ulong target);
    // state: size bytes of the caller's, which the plugin fills with a text.
    status power_limit_save(char *state, std::size_t size);
    status power_limit_restore(const char *state);
    status dispose();

    // Whether energy_init succeeded: a host disposes of the plugin then.
    bool initialised() const noexcept { return initialised_; }

    // state_msg of the last call that failed (at most state_msg_bound bytes), empty after a success.
    const std::string &said() const noexcept { return said_; }
    // The handler the calls pass; its context is the plugin's.
    ehandler_t &handler() noexcept { return eh_; }

  private:
    // Runs call between the hooks and keeps state_msg when it does not return ST_SUCCESS.
    template <typename F> status run(operation op, F &&call);

    call_hooks hooks_;
    ehandler_t eh_{};
    std::string said_;
    bool initialised_ = false;
#define ENT_OPTIONAL_EXPORT(id, symbol, type) energy::type id##_ = nullptr;
#include <metrics/energy/energy_optional_exports.def>
};

// What a host that samples energy learns setting a loaded plugin up.
struct sampling_setup {
    uint units = 0;
    std::size_t size = 0;
};
// After load: energy_dc_read and energy_accumulated exported, energy_init, units other than 0 and
// a sample size from 1 to max_sample_size. A failure says which; a size refused is "energy_datasize
// <size_verb> <n> bytes", in the host's own words.
expected<sampling_setup> set_up_sampling(loaded_plugin &plugin, std::string_view size_verb);

} // namespace zel::host

#endif
