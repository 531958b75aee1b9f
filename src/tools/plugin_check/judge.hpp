#ifndef TOOLS_PLUGIN_CHECK_JUDGE_HPP
#define TOOLS_PLUGIN_CHECK_JUDGE_HPP

// Verdicts from what a run observed. No plugin is called here: the child observes, these judge,
// so the rules can be tried on made-up runs.

#include "protocol.hpp"
#include "text.hpp"

#include "failure.hpp"
#include <host/source_text.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <common/states.h>
#include <common/types/generic.h>
#include <metrics/energy/energy_source.h>

namespace zel::plugin_check {

struct check_result {
    verdict v = verdict::skip;
    std::string detail;
};

// One DC read of the sampling run.
struct sample_seen {
    state_t state = ST_SUCCESS;
    std::string message; // state_msg when it failed
    ulong word0 = 0;     // the sample's first 8 bytes
    double t_s = 0;      // since the first read
    // energy_source_info's age_ms right after the read, when it was asked and answered.
    std::optional<std::int64_t> age_ms;
};

// energy_accumulated of two samples.
struct energy_seen {
    bool ran = false;
    state_t state = ST_SUCCESS;
    std::string message;
    ulong energy = 0;
};

struct run_seen {
    std::vector<sample_seen> samples;
    // intervals[i]: from samples[i] to samples[i + 1]; ran only when both reads succeeded.
    std::vector<energy_seen> intervals;
    // spans[i]: from samples[i] to samples[i + 2]; ran only when both reads succeeded.
    std::vector<energy_seen> spans;
    energy_seen total; // first to last sample
    energy_seen equal; // two equal samples
    bool accumulated_exported = true;
};

struct run_limits {
    double min_watts = 1;
    double max_watts = 50000;
    std::optional<uint> units;      // per joule, when energy_units gave a usable one
    std::optional<double> period_s; // the counter's update period, when known
    std::optional<double> expect_watts; // the power the node is known to draw
    double expect_tolerance_pct = 10;
};

// Energy no node could use over dt seconds (with one update step's worth of slack).
double plausible_max_units(const run_limits &l, double dt_s);

// The energy over the whole run: the first-to-last total, or the intervals added up where the
// counter wrapped more than once.
std::optional<ulong> run_energy(const run_seen &run);

check_result judge_counter(const run_seen &run, const run_limits &limits);
check_result judge_accumulated(const run_seen &run, const run_limits &limits);
// A counter that made no step for several update periods while it rose before and after, then
// jumped: a warning with the stall's length and the power of the jump; age_ms, what the plugin
// said of its reading's age, is named beside it.
std::optional<check_result> judge_stall(const run_seen &run, const run_limits &limits,
                                        std::optional<std::int64_t> age_ms);
// The age each sample's energy_source_info gave against the time the figure had not moved by
// then: a figure unmoved for several update periods whose reading is said to be younger warns,
// naming both.
std::optional<check_result> judge_age(const run_seen &run, const run_limits &limits);
// A window_us that the interval powers contradict: an average over it of a power between 0 and
// max_w cannot move faster than max_w a window (and the source's period on top). A warning
// naming both, else nothing; max_from says where max_w comes from.
std::optional<check_result> judge_window(const run_seen &run, const run_limits &limits,
                                         std::uint64_t window_us, double max_w, std::string_view max_from);

struct power_seen {
    check_result result;
    std::optional<double> avg_w;
};
power_seen judge_power(const run_seen &run, const run_limits &limits);

// The counter's steps timed by back-to-back reads of energy_dc_read.
struct steps_seen {
    bool ran = false;
    std::size_t reads = 0;
    std::size_t changes = 0;        // reads whose first 8 bytes differ from the read before
    std::vector<double> change_t_s; // when the first of them were seen, since the first read
    std::size_t unit_changes = 0;   // changes by one or two units: steps of the figure's resolution
    double span_s = 0;              // first to last read
    status reading;                 // how a read failed, if one did
    // The figure every millisecond or so, each at a read no slower than the quickest: the power
    // behind a figure that grows smoothly between reads. Timed over the whole budget only where
    // that figure may be integrated.
    struct mark {
        double t_s = 0;
        ulong word0 = 0;
    };
    std::vector<mark> marks;
};

// What the plugin or the API says the period is.
struct period_claim {
    std::optional<double> period_us;       // the period it implies
    bool own = false;                      // the plugin's own energy_frequency, not the API's estimate
    std::string text;                      // "the plugin's energy_frequency gives 1000 us"
    std::optional<check_result> problem;   // it failed or gave nothing
};

// integrated_untimed: a figure integrated from a power whose steps gave no period (it held, or
// moved all the time, or the figure's resolution hid them).
enum class steps_kind : std::uint8_t { not_timed, measured, every_read, no_step, integrated_untimed };

struct period_figures {
    check_result result;
    steps_kind kind = steps_kind::not_timed;
    std::optional<double> measured_us;
};
// Whether the figure may grow smoothly between reads, integrated from a power: so the method says,
// or most of its changes are of one or two units (never a modelled or synthetic one). Its steps
// are then timed over the whole budget.
bool may_be_integrated(std::uint32_t method, std::size_t changes, std::size_t unit_changes);
// For a figure that grows smoothly between reads (method integrated, or steps of its resolution
// with a power that holds between steps of its own), the period is the power's, not the time one
// unit of energy takes.
period_figures judge_update_period(const steps_seen &steps, const period_claim &claim, double interval_s,
                                   std::uint32_t method = ENERGY_METHOD_UNKNOWN);
// What energy_source_info says of the period and the method against the steps timed: a warning
// naming both, else nothing.
std::optional<check_result> judge_source_claims(const energy_source_info_t &info, const steps_seen &steps,
                                                const period_figures &seen);

// A time stamp of energy_dc_time_read and CLOCK_MONOTONIC when it was read.
struct time_mark {
    double t_s = 0;
    ulong ms = 0;
};
// The time stamps' pace from the first read to the last against the clock: ms a ms, within two
// ticks, a part in fifty and one update period of the source. A pass names it, else what they count.
check_result judge_time_pace(const time_mark &first, const time_mark &last, std::optional<double> period_s);

// The child's resident memory around many reads of energy_dc_read.
struct memory_seen {
    std::size_t reads = 0;
    long before = 0; // bytes, after a few reads to warm up
    long half = 0;   // after half of the reads
    long after = 0;
    bool capped = false; // the reads stopped at the growth bound
    status reading;      // how a read failed, if one did
};
struct memory_figures {
    check_result result;
    std::optional<double> bytes_per_read;
};
memory_figures judge_memory(const memory_seen &seen);

// The power after energy_dispose and a second energy_init against the main run's: 0, or far from
// it, fails; else a pass naming it.
check_result judge_reinit_power(double run_w, double again_w, double window_s);

// A unit that is not a power of ten: a warning, else nothing.
std::optional<check_result> judge_unit(uint units);
// A power outside the plausible band that a unit a thousand (or a million...) times another would
// bring inside it: the unit is likely wrong.
// With the run, the unit is blamed only when the same factor makes each interval that gave energy
// plausible too: a few torn intervals are no unit's fault.
std::optional<check_result> judge_unit_against_power(uint units, double watts, const run_limits &limits,
                                                     const run_seen *run = nullptr);

// Median and largest of the read times, ns.
struct read_cost_seen {
    std::vector<double> ns;
    status reading; // how a read failed, if one did
};
struct read_cost_figures {
    check_result result;
    std::optional<double> median_ns;
    std::optional<double> max_ns;
};
read_cost_figures judge_read_cost(read_cost_seen seen);

// What the plugin wrote on standard output, which belongs to the program that loads it: how many
// bytes, the first of them, and how many were kept of those.
check_result judge_output(std::uint64_t written, std::string_view first, std::size_t kept_bound);

// The texts of the JSON's measurement object, the host's.
using host::components_text;
using host::max_power_text;
using host::method_text;
using host::scope_text;
// A figure that is made, not measured: "modelled" or "synthetic"; nothing for a measurement.
std::optional<std::string> unmeasured_text(std::uint32_t method);

struct source_seen {
    check_result result;
    std::optional<std::string> origin; // when given and NUL-terminated
};
// What energy_source_info gave: described, or values out of their range.
source_seen judge_source(const energy_source_info_t &info);

} // namespace zel::plugin_check

#endif
