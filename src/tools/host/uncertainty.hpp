#ifndef TOOLS_HOST_UNCERTAINTY_HPP
#define TOOLS_HOST_UNCERTAINTY_HPP

// The error bar beside every figure a tool shows: how far an interval's energy and power may be
// from what the node drew, from what the source says of itself (and, where a tool measured it, the
// share of the time the source sees). One computation, so that every tool's bar means the same.

#include <metrics/energy/energy_source.h>

#include <cstdint>
#include <optional>

namespace zel::host {

// What a figure's uncertainty is made of, in J, s and W; each 0 (the age below 0) when not known.
struct error_sources {
    std::uint32_t method = ENERGY_METHOD_UNKNOWN;
    bool inactive = false;   // the source says it is not measuring now
    double resolution_j = 0; // one step of the source
    double period_s = 0;     // how often the source updates
    double window_s = 0;     // the span a power reading averages over
    double age_s = -1;       // of the reading behind the latest sample
    double max_power_w = 0;
    double accuracy_pct = 0; // stated: a share of the reading, and a fixed part
    double accuracy_w = 0;
    // The share of the time the source sees, as measured (the checker's --probe); else it comes
    // from the claims.
    std::optional<double> measured_coverage;
};

error_sources error_sources_of(const energy_source_info_t &info,
                               std::optional<double> measured_coverage = std::nullopt);

// One interval's uncertainty: each part in J (0 where it is not known) and the parts combined.
struct uncertainty {
    double resolution_j = 0; // one step of the source over the interval
    double timing_j = 0;     // the time the figure lags or averages over, at the interval's power
    double coverage_j = 0;   // the share of the time the source does not see
    double accuracy_j = 0;   // the stated accuracy
    double energy_j = 0;     // the root-sum-square of the parts
    double power_w = 0;      // energy_j over the interval
};

// The share of the time the source sees: the measured one, else window over period when the
// window is the shorter, else 1 for a counter; none when not known.
std::optional<double> coverage_of(const error_sources &s);

// The uncertainty of energy_j measured over interval_s. None when the figure is not a measurement
// (a model, synthetic, an inactive source), when every part is unknown or zero (an error bar of 0
// is never claimed), or when a figure is not a number, infinite or negative.
std::optional<uncertainty> uncertainty_of(const error_sources &s, double interval_s, double energy_j);

} // namespace zel::host

#endif
