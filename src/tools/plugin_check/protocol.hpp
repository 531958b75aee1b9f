#ifndef TOOLS_PLUGIN_CHECK_PROTOCOL_HPP
#define TOOLS_PLUGIN_CHECK_PROTOCOL_HPP

// What the checker's child process tells its parent: the checks and operations by number, and the
// fixed-size record in which it says so. Parent and child are the same program, so the record
// crosses the channel as it is, one message each.

#include <host/loaded_plugin.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zel::plugin_check {

// Ordered by severity: a later result for a check replaces an earlier one only when it is worse.
enum class verdict : std::uint8_t { skip, pass, warn, fail };

enum class check_id : std::uint8_t {
#define ENT_CHECK(id, stage) id,
#include "checks.def"
};
constexpr std::size_t check_count = 0
#define ENT_CHECK(id, stage) +1
#include "checks.def"
    ;

// The plugin operations as the host numbers them: the slot order of energy_op, the opening of
// the object, then the optional exports looked up by name (the description, and the pair that
// saves and puts back the power limits).
using op_id = host::operation;
constexpr std::size_t plugin_op_count = host::plugin_operation_count;
constexpr std::size_t op_count = host::operation_count;

// Without these no energy can be reported at all: a table, not a switch, as the rows repeat.
inline constexpr std::array<bool, op_count> op_required_table = {
#define ENT_ENERGY_OPERATION(slot, id, member, symbol, api, required) required,
#include <metrics/energy/energy_operations.def>
    true, // load
#define ENT_OPTIONAL_EXPORT(id, symbol, type) false,
#include <metrics/energy/energy_optional_exports.def>
};
constexpr bool op_required(op_id op) { return op_required_table[static_cast<std::size_t>(op)]; }

enum class figure_id : std::uint8_t {
    unit,
    datasize,
    update_period_us,
    frequency_us,
    read_ns_median,
    read_ns_max,
    avg_power_w,
    // The error bar of the run's average power, the run's energy and its error bar.
    uncertainty_w,
    energy_j,
    uncertainty_j,
    exports,            // bit i set: slot i of energy_op is bound
    period_from_plugin, // 1: the plugin's own energy_frequency, 0: the API's estimate
    // What energy_source_info says, each ENERGY_* value as given (absent: not described).
    source_scope,
    source_components,
    source_method,
    source_flags,
    source_period_us,
    source_window_us,
    source_age_ms,
    source_resolution_uj,
    source_max_power_w, // 0: unknown
    source_accuracy_pct, // 0: not stated
    source_accuracy_w, // 0: not stated
    update_steps,  // a steps_kind: what timing the counter's steps found
    update_timed_s, // how long the steps were timed
    count_, // not a figure: their number
};
constexpr std::size_t figure_count = static_cast<std::size_t>(figure_id::count_);

std::string_view check_name(check_id c);
std::string_view verdict_name(verdict v);
// The plugin's symbol for the operation ("energy_dc_read"); "energy_load" for the opening.
std::string_view op_name(op_id op);

enum class record_kind : std::uint8_t {
    stage,    // a stage starts
    begin,    // an operation is about to be called
    end,      // the operation returned
    result,   // a check's verdict, text = detail
    figure,   // a figure's value
    progress, // sampling: value = samples taken, total = samples in all
    finished, // every stage ran
    origin,   // text = the origin energy_source_info gives
    // The power limits as they were before the child applies one: a piece of the saved text, of
    // `total` bytes in all. From the whole text on, the parent puts them back if the child does not.
    limits_saved,
    limits_restored, // the child put them back itself
    sample,   // one interval of the common sampling: total = its grid index, text = an interval_payload
    source,   // what a source says it is: total = scope, value = components, text = origin
    probe_card, // --probe's sensor card: text = a probe_card (load_probe.hpp)
};

constexpr std::size_t detail_size = 1000;

struct record {
    record_kind kind = record_kind::end;
    std::uint8_t stage = 0;   // stage: its index
    std::uint8_t op = 0;      // begin: the operation (an op_id)
    std::uint8_t charged = 0; // begin: the check its fault fails
    std::uint8_t running = 0; // begin: the check running
    std::uint8_t check = 0;   // result: the check
    std::uint8_t verdict = 0; // result: its verdict
    std::uint8_t figure = 0;  // figure: which one
    std::uint8_t soft = 0;    // begin: a bound that is not the plugin's fault (a warning when hit)
    std::uint8_t exact = 0;   // figure: whole holds it exactly (value only roughly, above 2^53)
    // No padding: every byte written to the pipe is set.
    std::uint8_t measured = 0;     // sample: 1 when the interval was measured; source: 1 when described
    std::uint8_t source_flags = 0; // source: its ENERGY_SOURCE_* flags
    std::uint32_t timeout_ms = 0;           // begin: how long the operation may take
    std::uint32_t total = 0;
    std::uint32_t reserved_tail = 0;
    double value = 0;
    std::uint64_t whole = 0;
    std::array<char, detail_size> text{}; // NUL-terminated
};
// The figures of a sample record, copied into its text.
struct interval_payload {
    double end_s = 0;    // the interval's second read, since the common start
    double dt_s = 0;     // between its two reads
    double energy_j = 0; // energy_accumulated of its two samples
};
static_assert(sizeof(interval_payload) <= detail_size);

// One message each: a record arrives whole or not at all.
static_assert(sizeof(record) <= 4096);
static_assert(offsetof(record, timeout_ms) == 12 && offsetof(record, value) == 24 &&
                  sizeof(record) == 40 + detail_size,
              "record has padding");

// Appends a piece read from the pipe to pending and hands each whole record to take, in order;
// a record cut between two reads waits in pending for its rest.
template <typename F> void take_records(std::string &pending, std::string_view chunk, F &&take) {
    pending.append(chunk);
    std::size_t used = 0;
    while (pending.size() - used >= sizeof(record)) {
        record r;
        std::memcpy(&r, pending.data() + used, sizeof r);
        used += sizeof r;
        take(r);
    }
    pending.erase(0, used);
}

} // namespace zel::plugin_check

#endif
