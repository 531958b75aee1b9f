#ifndef TOOLS_PLUGIN_CHECK_COMPARE_HPP
#define TOOLS_PLUGIN_CHECK_COMPARE_HPP

// A second source for the same node's energy, judged against the plugin under check. Both are
// sampled at the same instants; these functions take what was sampled and call no plugin, so the
// rules can be tried on made-up series.

#include "protocol.hpp"

#include "failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel::plugin_check::compare {

// What a source says its figures cover (energy_source_info), when it says.
struct source_kind {
    bool described = false;
    std::uint32_t scope = 0;      // ENERGY_SCOPE_*
    std::uint32_t components = 0; // ENERGY_COMPONENT_* bits
    bool inactive = false;        // the source said it was not measuring
};

// One interval of the common grid, from sample k to sample k + 1.
struct interval_seen {
    bool ok = false;     // both reads and energy_accumulated succeeded
    double end_s = 0;    // the second read, seconds since the common start
    double dt_s = 0;     // between the two reads
    double energy_j = 0; // energy_accumulated of the two samples
};
// Index k: the interval that starts at grid point k.
using series = std::vector<interval_seen>;

// The intervals both sources measured, as powers.
struct common_powers {
    std::vector<std::size_t> k; // grid index of each interval
    std::vector<double> checked_w, other_w;
    std::vector<double> end_s, dt_s; // the checked source's end and length of each interval
    double checked_j = 0, other_j = 0, span_s = 0;
    double other_span_s = 0; // the other's own time between its reads: a few ms off span_s
};
common_powers common_intervals(const series &checked, const series &other);

// other / checked over the run; none when the checked source gave no positive energy.
std::optional<double> energy_ratio(double checked_j, double other_j);
// Mean power of the other source minus the checked one's, W.
std::optional<double> mean_offset_w(double checked_j, double other_j, double span_s);
// Whether a power series moves at all: its spread is above its noise floor.
bool varies(const std::vector<double> &w);
// Pearson correlation of the per-interval powers; none for fewer than 3 or a flat series.
std::optional<double> correlation(const std::vector<double> &a, const std::vector<double> &b);
// How much later (ms) the other source shows the largest power step of the checked one, found by
// the energy each puts into the intervals around it; none without a step in both.
std::optional<double> step_lag_ms(const common_powers &p);

// Which of the two must read at least as much as the other, from what they say they are.
enum class relation { same, checked_at_least, other_at_least, unrelated };
relation relation_of(const source_kind &checked, const source_kind &other);

// "the whole node (AC)", "CPU package + DRAM", "an undescribed source".
std::string kind_text(const source_kind &k);
// The JSON text of the scope ("node_dc"), none when not described.
std::optional<std::string> scope_text(const source_kind &k);

constexpr double default_tolerance = 0.10;

struct pair_input {
    series checked, other;
    source_kind checked_kind, other_kind;
    std::optional<std::pair<double, double>> expect_ratio; // the administrator's band
    double tolerance = default_tolerance;
    host::status sampled; // whether the other source could be sampled, and why not
};

struct pair_result {
    std::optional<double> ratio, offset_w, correlation, lag_ms;
    verdict v = verdict::skip;
    std::string detail;
};
pair_result judge_pair(const pair_input &in);

// One other source as the sum rule sees it.
struct summed_source {
    std::string name; // as shown in the detail
    source_kind kind;
    pair_result *result;
};
// A whole-node plugin under check reads at least the sum of the component sources it covers: with
// two or more described components (or partial sums) of disjoint parts, their ratios add up. Each
// of their rows gets the sum in its detail, and fails when the sum is above the node by more than
// the tolerance. Nothing for a plugin under check that is not the whole node.
void judge_component_sum(const source_kind &checked, const std::vector<summed_source> &others,
                         double tolerance = default_tolerance);

} // namespace zel::plugin_check::compare

#endif
