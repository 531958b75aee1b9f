#include "uncertainty.hpp"

#include <algorithm>
#include <cmath>

namespace zel::host {

namespace {

bool size_like(double v) {
    return std::isfinite(v) && v >= 0;
}

} // namespace

error_sources error_sources_of(const energy_source_info_t &info, std::optional<double> measured_coverage) {
    error_sources s;
    s.method = info.method;
    s.inactive = (info.flags & ENERGY_SOURCE_INACTIVE) != 0;
    s.resolution_j = info.resolution_uj * 1e-6;
    s.period_s = static_cast<double>(info.source_period_us) * 1e-6;
    s.window_s = static_cast<double>(info.window_us) * 1e-6;
    s.age_s = info.age_ms < 0 ? -1 : static_cast<double>(info.age_ms) * 1e-3;
    s.max_power_w = info.max_power_w;
    s.accuracy_pct = info.accuracy_pct;
    s.accuracy_w = info.accuracy_w;
    s.measured_coverage = measured_coverage;
    return s;
}

std::optional<double> coverage_of(const error_sources &s) {
    if (s.measured_coverage) {
        double c = *s.measured_coverage;
        if (!(c > 0) || !std::isfinite(c))
            return std::nullopt;
        // A measure a little above 1 is noise: no source sees more than all of the time.
        return std::min(c, 1.0);
    }
    if (s.window_s > 0 && s.period_s > 0 && s.window_s < s.period_s)
        return s.window_s / s.period_s;
    if (s.method == ENERGY_METHOD_COUNTER)
        return 1.0;
    return std::nullopt;
}

std::optional<uncertainty> uncertainty_of(const error_sources &s, double interval_s, double energy_j) {
    if (s.method == ENERGY_METHOD_MODEL || s.method == ENERGY_METHOD_SYNTHETIC || s.inactive)
        return std::nullopt;
    if (!(interval_s > 0) || !std::isfinite(interval_s) || !size_like(energy_j))
        return std::nullopt;
    for (double v : {s.resolution_j, s.period_s, s.window_s, s.max_power_w, s.accuracy_pct, s.accuracy_w})
        if (!size_like(v))
            return std::nullopt;
    if (!std::isfinite(s.age_s) ||
        (s.measured_coverage && (!(*s.measured_coverage > 0) || !std::isfinite(*s.measured_coverage))))
        return std::nullopt;
    const double power_w = energy_j / interval_s;
    uncertainty u;
    // Both ends are cut down to a step: their difference is off by less than one.
    u.resolution_j = s.resolution_j;
    // A reading is up to one period old (its stated age, when that is more), and an average
    // reaches back a window further: the interval misses that much time at its end and borrows as
    // much before its start, at most the whole interval.
    double lag_s = std::min(std::max(s.age_s, s.period_s) + s.window_s, interval_s);
    double scale_w = s.max_power_w > 0 ? std::min(power_w, s.max_power_w) : power_w;
    u.timing_j = lag_s * scale_w;
    if (std::optional<double> c = coverage_of(s))
        u.coverage_j = (1 - *c) * energy_j;
    // A rating is one bound: its share and its fixed part add up.
    u.accuracy_j = s.accuracy_pct / 100 * energy_j + s.accuracy_w * interval_s;
    // Quantisation, timing, sampling and calibration are independent: their worst cases do not
    // come together, so the parts add in quadrature.
    u.energy_j = std::hypot(std::hypot(u.resolution_j, u.timing_j), std::hypot(u.coverage_j, u.accuracy_j));
    if (!(u.energy_j > 0) || !std::isfinite(u.energy_j))
        return std::nullopt;
    u.power_w = u.energy_j / interval_s;
    return u;
}

} // namespace zel::host
