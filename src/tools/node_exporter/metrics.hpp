#ifndef TOOLS_NODE_EXPORTER_METRICS_HPP
#define TOOLS_NODE_EXPORTER_METRICS_HPP

// What the exporter serves, apart from how it learns it: the running totals of one source, and
// their text in the Prometheus text format or in OpenMetrics.

#include <host/uncertainty.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::node_exporter {

// The most power a source can draw, against which each step of its energy is held.
struct step_limit {
    double max_power_w = 0; // 0: every step the plugin vouches for is taken
    double period_s = 0;    // the source's own update period: a step spans at least that
    double quantum_j = 0;   // one step of the source
    // Clocks and rounding: a step at the source's full power is never refused.
    static constexpr double slack = 1.25;

    bool allows(double joules, double elapsed_s) const noexcept;
};

// The energy counter of one source, built from what its child reports: it only ever grows.
// A difference the plugin's energy_accumulated vouches for is added, unless it implies more
// power than the source can draw; anything else (a failed read, a counter that went back, a new
// child after a crash, an implausible step) adds nothing and its time is counted as a gap instead.
class energy_counter {
  public:
    enum class step : std::uint8_t { counted, gap, refused };

    energy_counter() = default;
    // Carries on from figures a previous supervisor published; the next read starts afresh, and
    // the time since last_t_s (0: none) is a gap.
    energy_counter(double joules, double gap_s, std::uint64_t errors, double last_t_s) noexcept;

    void set_limit(const step_limit &l) noexcept { limit_ = l; }
    // What the source says of itself, for the error bar of watts().
    void set_error_sources(const host::error_sources &s) noexcept { sources_ = s; }
    // A read at t_s (CLOCK_MONOTONIC seconds) whose energy since the previous read of the same
    // child is energy_j (none when the plugin could not vouch for one). A refused step is also a
    // read error.
    step add(double t_s, std::optional<double> energy_j);
    // A read that failed at t_s.
    void failed(double t_s);
    // The child ended: its next read starts afresh.
    void child_ended();

    double joules() const noexcept { return joules_; }
    double watts() const noexcept { return watts_; }
    double gap_seconds() const noexcept { return gap_s_; }
    std::uint64_t read_errors() const noexcept { return errors_; }
    bool up() const noexcept { return up_; }
    // The error bar of watts(), over the step behind it; none while down, before a step was
    // counted, or when the source says too little.
    std::optional<double> watts_uncertainty() const;

  private:
    double joules_ = 0;
    double watts_ = 0;
    double gap_s_ = 0;
    std::uint64_t errors_ = 0;
    bool up_ = false;
    bool have_last_ = false;  // last_t_ is the time of the previous good read
    bool continuous_ = false; // the next good read's energy is vouched for since last_t_
    double last_t_ = 0;
    step_limit limit_;
    host::error_sources sources_;
    double step_j_ = 0, step_s_ = 0; // the last step counted
};

// One source as a scrape sees it.
struct source_view {
    std::string plugin;
    bool described = false; // the plugin exports energy_source_info and it answered
    std::uint32_t scope = 0, components = 0, method = 0;
    std::string origin;
    std::optional<double> joules; // none before the first good read: nothing was measured
    std::optional<double> watts;  // served only while up
    // The error bar of watts; none when nothing is known of the source.
    std::optional<double> watts_uncertainty;
    double gap_seconds = 0;
    std::uint64_t read_errors = 0, restarts = 0;
    bool up = false;
    std::optional<double> last_read_age_s; // none before the first good read
    double created_unix_s = 0;             // when the exporter started counting
};

enum class format : std::uint8_t { text, openmetrics };

// The format an Accept header asks for: OpenMetrics only when it weighs at least as much as the
// text format; a missing or unreadable header gets the text format.
format negotiate(std::string_view accept);
std::string_view content_type(format f);

// A label value with \, " and newline escaped as both formats want, and each byte that is not
// UTF-8 replaced by U+FFFD.
std::string escape_label(std::string_view v);

// A label of the site's on every series (--label), its value as given.
struct series_label {
    std::string name;
    std::string value;
};
// The labels as they follow ours in a series' braces: ",name=\"value\"" each, values escaped.
std::string label_text(const std::vector<series_label> &labels);

// extra: label_text's, on every series.
std::string render(const std::vector<source_view> &sources, format f, std::string_view version,
                   std::string_view extra = {});

} // namespace zel::node_exporter

#endif
