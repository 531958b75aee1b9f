/*
 * Adds up energy steps into running totals and writes figures out as Prometheus or OpenMetrics
 * text. An energy_counter takes one step per read and asks its step_limit whether the step is
 * plausible; the step then adds to the joules, or its time to the gap. On the output side,
 * negotiate picks the format from a client's Accept header, content_type names it, and render
 * writes the source_view values in it, one metric family after another.
 */
#include "metrics.hpp"

#include <host/source_text.hpp>
#include <host/text.hpp>

#include <metrics/energy/energy_source.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace zel::node_exporter {

// The most a step may claim is the power limit over the time, widened by slack, plus one
// quantum_j. With 100 W, a period_s of 1, a slack of 1.5 and a quantum_j of 1, a read 0.2 s after
// the last may bring 100 * 1 * 1.5 + 1 = 151 J.
bool step_limit::allows(double joules, double elapsed_s) const noexcept {
    // Written as a negation so that NaN is turned down along with negative values.
    if (!(joules >= 0) || !std::isfinite(joules))
        return false;
    // No usable maximum power means no upper bound.
    if (!(max_power_w > 0))
        return true;
    // Reads closer together than period_s are judged as if that long apart, as a short time may
    // still carry a whole period's energy.
    double span = std::max(elapsed_s, period_s);
    return joules <= max_power_w * span * slack + quantum_j;
}

// Carries on from earlier totals. A last_t_s of 0 or less stands for no earlier read, so the first
// add() then counts no gap.
energy_counter::energy_counter(double joules, double gap_s, std::uint64_t errors, double last_t_s) noexcept
    : joules_(joules), gap_s_(gap_s), errors_(errors), have_last_(last_t_s > 0), last_t_(last_t_s) {}

// energy_j is the energy since the previous read, not a total. A step is counted, refused by the
// limit, or a gap; the last two put its time into gap_s_ instead. Whatever the outcome, the next
// step starts from this read.
energy_counter::step energy_counter::add(double t_s, std::optional<double> energy_j) {
    step s = step::gap;
    // After child_ended() the first step is a gap even when it brings a value. A negative or
    // non-finite value is a gap too, not an error.
    if (energy_j && continuous_ && *energy_j >= 0 && std::isfinite(*energy_j)) {
        s = limit_.allows(*energy_j, t_s - last_t_) ? step::counted : step::refused;
    }
    if (s == step::counted) {
        joules_ += *energy_j;
        // 50 J between t = 10 and t = 12 give 25 W. With no time elapsed the joules still count,
        // but the last power stays, which avoids dividing by zero.
        if (t_s > last_t_) {
            watts_ = *energy_j / (t_s - last_t_);
            step_j_ = *energy_j;
            step_s_ = t_s - last_t_;
        }
    } else if (have_last_ && t_s > last_t_) {
        gap_s_ += t_s - last_t_;
    }
    if (s == step::refused)
        ++errors_;
    // Holds for a refused step as well: the read itself worked, so the source is up.
    have_last_ = true;
    continuous_ = true;
    last_t_ = t_s;
    up_ = true;
    return s;
}

// step_j_ and step_s_ are set together with watts_, so the error bar belongs to the same step as
// the power, even when a gap followed.
std::optional<double> energy_counter::watts_uncertainty() const {
    if (!up_ || !(step_s_ > 0))
        return std::nullopt;
    std::optional<host::uncertainty> u = host::uncertainty_of(sources_, step_s_, step_j_);
    return u ? std::optional<double>(u->power_w) : std::nullopt;
}

// last_t_ stays, so the next good read spans the outage: after reads at 10 s and 30 s with a
// failure at 20 s, the energy is divided by 20 s.
void energy_counter::failed(double) {
    ++errors_;
    up_ = false;
}

// last_t_ is kept, so the next add() books the whole time since the last read as a gap. The end
// itself is no read error.
void energy_counter::child_ended() {
    continuous_ = false;
    up_ = false;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    // The casts matter: tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The weight of one element of Accept ("type/sub;a=b;q=0.5"): 1 unless q says otherwise.
double weight_of(std::string_view params) {
    while (!params.empty()) {
        std::size_t semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        // Other parameters, such as version=1.0.0, are passed over and the first q decides. A bare
        // "q=" is too short to match and leaves the weight at 1.
        if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            std::string q(p.substr(2));
            char *end = nullptr;
            double v = std::strtod(q.c_str(), &end);
            // A malformed or out-of-range weight, "abc" or "1.5", makes the element count as not
            // wanted; the negated test catches "nan" too.
            if (end == q.c_str() || *end != '\0' || !(v >= 0 && v <= 1))
                return 0;
            return v;
        }
    }
    return 1;
}

} // namespace

format negotiate(std::string_view accept) {
    double om = -1, text = -1;
    while (!accept.empty()) {
        std::size_t comma = accept.find(',');
        std::string_view item = trim(accept.substr(0, comma));
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        std::size_t semi = item.find(';');
        std::string_view type = trim(item.substr(0, semi));
        double w = weight_of(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
        // A type listed more than once counts with its highest weight.
        if (iequals(type, "application/openmetrics-text"))
            om = std::max(om, w);
        else if (iequals(type, "text/plain") || iequals(type, "text/*") || iequals(type, "*/*"))
            text = std::max(text, w);
    }
    return om > 0 && om >= text ? format::openmetrics : format::text;
}

// Has to match what render writes for the same format, as a scraper chooses its parser by it.
std::string_view content_type(format f) {
    return f == format::openmetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                    : "text/plain; version=0.0.4; charset=utf-8";
}

std::string escape_label(std::string_view v) {
    // Prometheus drops a whole scrape over one label that is not UTF-8.
    std::string valid = host::valid_utf8(v);
    std::string out;
    out.reserve(valid.size());
    // A single pass, so the backslashes it adds are not escaped again: a"b becomes a\"b.
    for (char c : valid) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

namespace {

// 17 significant digits let a double be read back exactly; 0.1 comes out as 0.10000000000000001.
// The special values are spelled out because printf would write "nan" and "inf".
std::string number(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// extra is appended as it stands: it must be escaped already and start with a comma, as label_text
// makes it.
std::string labels_of(const source_view &s, bool with_source, std::string_view extra) {
    std::string out = "plugin=\"" + escape_label(s.plugin) + "\"";
    if (with_source) {
        auto text = [&](std::optional<std::string> t) {
            return escape_label(s.described && t ? *t : "unknown");
        };
        out += ",scope=\"" + text(host::scope_text(s.scope)) + "\"";
        out += ",component=\"" +
               escape_label(s.described ? host::components_text(s.components).value_or("") : "") + "\"";
        out += ",method=\"" + text(host::method_text(s.method)) + "\"";
    }
    return out.append(extra);
}

// One metric of render's table. value returns nothing to leave a source's sample out.
struct family {
    std::string_view name; // without _total for counters
    std::string_view type;
    std::string_view unit; // OpenMetrics # UNIT, empty when none
    std::string_view help;
    bool counter;
    bool with_source; // scope, component and method labels besides plugin
    std::function<std::optional<double>(const source_view &)> value;
};

} // namespace

// The comma leads, so the text can follow any label: rack with value 7 gives ,rack="7", and no
// labels give an empty string.
std::string label_text(const std::vector<series_label> &labels) {
    std::string out;
    for (const series_label &l : labels)
        out += "," + l.name + "=\"" + escape_label(l.value) + "\"";
    return out;
}

std::string render(const std::vector<source_view> &sources, format f, std::string_view version,
                   std::string_view extra) {
    const bool om = f == format::openmetrics;
    const family families[] = {
        {"energy_node_energy_joules", "counter", "joules",
         "Energy the source measured since the exporter started; time not accounted for is in "
         "energy_node_gap_seconds_total.",
         true, true, [](const source_view &s) { return s.joules; }},
        {"energy_node_power_watts", "gauge", "watts",
         "Average power between the last two reads; absent while the source is down.", false, true,
         [](const source_view &s) { return s.up ? s.watts : std::nullopt; }},
        {"energy_node_power_uncertainty_watts", "gauge", "watts",
         "The error bar of energy_node_power_watts, from what the source says of itself; absent when "
         "nothing is known of it.",
         false, true,
         [](const source_view &s) { return s.up && s.watts ? s.watts_uncertainty : std::nullopt; }},
        {"energy_node_up", "gauge", "", "1 when the last read of the source succeeded, else 0.", false, false,
         [](const source_view &s) { return std::optional<double>(s.up ? 1 : 0); }},
        {"energy_node_read_errors", "counter", "",
         "Reads of the source that failed, and steps above the power it can draw.", true, false,
         [](const source_view &s) { return std::optional<double>(static_cast<double>(s.read_errors)); }},
        {"energy_node_plugin_restarts", "counter", "",
         "Times the plugin's process, or its supervisor, was started again after it ended.", true, false,
         [](const source_view &s) { return std::optional<double>(static_cast<double>(s.restarts)); }},
        {"energy_node_gap_seconds", "counter", "seconds",
         "Time whose energy was not counted: a counter that went back, a step above the source's "
         "maximum power, or a restarted plugin.",
         true, false, [](const source_view &s) { return std::optional<double>(s.gap_seconds); }},
        {"energy_node_last_read_age_seconds", "gauge", "seconds", "Time since the last successful read.",
         false, false, [](const source_view &s) { return s.last_read_age_s; }},
    };
    std::string out;
    for (const family &fam : families) {
        std::string name(fam.name);
        std::string sample = fam.counter ? name + "_total" : name;
        // OpenMetrics names a counter's family without _total, the text format names it like its
        // samples: energy_node_read_errors against energy_node_read_errors_total.
        out += "# HELP " + (om ? name : sample) + " " + std::string(fam.help) + "\n";
        out += "# TYPE " + (om ? name : sample) + " " + std::string(fam.type) + "\n";
        if (om && !fam.unit.empty())
            out += "# UNIT " + name + " " + std::string(fam.unit) + "\n";
        for (const source_view &s : sources) {
            std::optional<double> v = fam.value(s);
            if (!v)
                continue;
            std::string labels = "{" + labels_of(s, fam.with_source, extra) + "}";
            out.append(sample).append(labels).append(" ").append(number(*v)).append("\n");
            // OpenMetrics carries a counter's start time in a _created sample, which needs the
            // same labels as the total.
            if (om && fam.counter)
                out.append(name)
                    .append("_created")
                    .append(labels)
                    .append(" ")
                    .append(number(s.created_unix_s))
                    .append("\n");
        }
    }
    // Info-style: the labels are the figure.
    std::string info = "energy_node_source_info";
    // OpenMetrics has an info type whose family name lacks the _info of its samples; the text
    // format has none, so a gauge stands in.
    out += "# HELP " + (om ? std::string("energy_node_source") : info) +
           " What each plugin says its figures are (value 1).\n";
    out += std::string("# TYPE ") + (om ? "energy_node_source info\n" : info + " gauge\n");
    for (const source_view &s : sources)
        out += info + "{" + labels_of(s, true, {}) + ",origin=\"" + escape_label(s.origin) + "\"" +
               std::string(extra) + "} 1\n";
    std::string build = "energy_node_exporter_build_info";
    out += "# HELP " + (om ? std::string("energy_node_exporter_build") : build) +
           " The exporter's version (value 1).\n";
    out += std::string("# TYPE ") + (om ? "energy_node_exporter_build info\n" : build + " gauge\n");
    out += build + "{version=\"" + escape_label(version) + "\"" + std::string(extra) + "} 1\n";
    // OpenMetrics requires this last line; without it a parser takes the scrape for cut short.
    if (om)
        out += "# EOF\n";
    return out;
}

} // namespace zel::node_exporter
