#ifndef TOOLS_COMMON_RESULT_FIELDS_HPP
#define TOOLS_COMMON_RESULT_FIELDS_HPP

// The names of the fields of the checker's JSON result line, which energy_plugin_check writes and
// energy_cluster_report reads: one definition, so that the two cannot drift apart. Fields are only
// ever added, never renamed.

#include <array>
#include <string_view>

namespace zel::result_fields {

inline constexpr std::string_view node = "node";
inline constexpr std::string_view plugin = "plugin";
inline constexpr std::string_view verdict = "verdict";
inline constexpr std::string_view checks = "checks";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view seconds = "seconds";
inline constexpr std::string_view interval = "interval";
inline constexpr std::string_view update_period_source = "update_period_source";
inline constexpr std::string_view frequency_us = "frequency_us";
inline constexpr std::string_view exported = "exported";
inline constexpr std::string_view measurement = "measurement";
// The error bar of avg_power_w, and the run's energy with its own: beside the figures, not among
// them (the cluster report reads those).
inline constexpr std::string_view uncertainty_w = "uncertainty_w";
inline constexpr std::string_view energy_j = "energy_j";
inline constexpr std::string_view uncertainty_j = "uncertainty_j";
inline constexpr std::string_view compare = "compare";

// The numeric figures of the line (a number or null), in the order they are written.
inline constexpr std::string_view unit = "unit";
inline constexpr std::string_view datasize = "datasize";
inline constexpr std::string_view update_period_us = "update_period_us";
inline constexpr std::string_view read_ns_median = "read_ns_median";
inline constexpr std::string_view read_ns_max = "read_ns_max";
inline constexpr std::string_view avg_power_w = "avg_power_w";
inline constexpr std::array<std::string_view, 6> figures = {unit,           datasize,    update_period_us,
                                                            read_ns_median, read_ns_max, avg_power_w};

// The checks whose failure leaves no plugin to read: the line's figures are none.
inline constexpr std::string_view check_load = "load";
inline constexpr std::string_view check_init = "init";

// Each element of "checks".
namespace check {
inline constexpr std::string_view name = "name";
inline constexpr std::string_view verdict = "verdict";
inline constexpr std::string_view detail = "detail";
} // namespace check

// The object "measurement": what the plugin says its figures are (each member null when not given).
namespace measurement_field {
inline constexpr std::string_view scope = "scope";
inline constexpr std::string_view component = "component";
inline constexpr std::string_view method = "method";
inline constexpr std::string_view source_period_us = "source_period_us";
inline constexpr std::string_view window_us = "window_us";
inline constexpr std::string_view age_ms = "age_ms";
inline constexpr std::string_view resolution_uj = "resolution_uj";
inline constexpr std::string_view origin = "origin";
inline constexpr std::string_view max_power_w = "max_power_w";
inline constexpr std::string_view accuracy_pct = "accuracy_pct";
inline constexpr std::string_view accuracy_w = "accuracy_w";
} // namespace measurement_field

// Each element of "compare": one second source sampled beside the plugin.
namespace compare_field {
inline constexpr std::string_view plugin = "plugin";
inline constexpr std::string_view env = "env"; // its NAME=VALUE settings, from --compare-env
inline constexpr std::string_view scope = "scope";
inline constexpr std::string_view ratio = "ratio";
inline constexpr std::string_view offset_w = "offset_w";
inline constexpr std::string_view correlation = "correlation";
inline constexpr std::string_view lag_ms = "lag_ms";
inline constexpr std::string_view verdict = "verdict";
inline constexpr std::string_view detail = "detail";
} // namespace compare_field

// energy_plugin_check's "probe": the sensor card of --probe.
inline constexpr std::string_view probe = "probe";
namespace probe_field {
inline constexpr std::string_view update_period_ms = "update_period_ms";
inline constexpr std::string_view window_ms = "window_ms";
inline constexpr std::string_view delay_ms = "delay_ms";
inline constexpr std::string_view coverage = "coverage";
inline constexpr std::string_view idle_w = "idle_w";
inline constexpr std::string_view full_w = "full_w";
inline constexpr std::string_view noise_w = "noise_w";
inline constexpr std::string_view seconds = "seconds";
} // namespace probe_field

// The texts of measurement's scope, component and method; components join with '+'
// ("cpu_package+dram").
inline constexpr std::string_view scope_node_ac = "node_ac";
inline constexpr std::string_view scope_node_dc = "node_dc";
inline constexpr std::string_view scope_component = "component";
inline constexpr std::string_view scope_partial = "partial";
inline constexpr std::string_view component_cpu_package = "cpu_package";
inline constexpr std::string_view component_dram = "dram";
inline constexpr std::string_view component_gpu = "gpu";
inline constexpr std::string_view component_other = "other";
inline constexpr std::string_view method_counter = "counter";
inline constexpr std::string_view method_integrated = "integrated";
inline constexpr std::string_view method_model = "model";
inline constexpr std::string_view method_synthetic = "synthetic";

} // namespace zel::result_fields

#endif
