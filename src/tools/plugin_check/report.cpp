#include "report.hpp"

#include "text.hpp"

#include <result_fields.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <unistd.h>

namespace zel::plugin_check {

namespace {

namespace fields = zel::result_fields;

constexpr int name_width = 14;
constexpr int verdict_width = 8;

const char *colour_of(verdict v) {
    switch (v) {
    case verdict::pass:
        return "\033[32m";
    case verdict::warn:
        return "\033[33m";
    case verdict::fail:
        return "\033[1;31m";
    case verdict::skip:
        return "\033[2m";
    }
    return "";
}

std::string shown_verdict(verdict v, bool colour) {
    std::string word(verdict_name(v));
    return (colour ? colour_of(v) + word + "\033[0m" : word) +
           std::string(static_cast<std::size_t>(verdict_width) - word.size() + 1, ' ');
}

// "ratio 1.203, offset +50.8 W, correlation 0.998, lag +120 ms; " before the row's judgement.
std::string compare_figures(const compare::pair_result &r) {
    std::string s;
    auto add = [&s](const std::string &part) { s += (s.empty() ? "" : ", ") + part; };
    if (r.ratio)
        add(format("ratio %.3f", *r.ratio));
    if (r.offset_w)
        add(format("offset %+.1f W", *r.offset_w));
    if (r.ratio)
        add(r.correlation ? format("correlation %.3f", *r.correlation)
                          : std::string("correlation n/a (flat)"));
    if (r.ratio)
        add(r.lag_ms ? format("lag %+.0f ms", *r.lag_ms) : std::string("no power step"));
    return s.empty() ? s : s + "; ";
}

std::string compare_rows(const outcome &o, bool colour) {
    if (o.compare.empty())
        return {};
    std::size_t width = 14;
    auto base = [](const std::string &p) {
        std::size_t slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    };
    for (const compare_row &r : o.compare)
        width = std::max(width, printable(base(r.plugin), 60).size());
    std::string out = format("%-*s %-*s %s\n", static_cast<int>(width), "COMPARED WITH", verdict_width,
                             "VERDICT", "DETAIL (ratio: its energy / this plugin's)");
    for (const compare_row &r : o.compare)
        out += format("%-*s ", static_cast<int>(width), printable(base(r.plugin), 60).c_str()) +
               shown_verdict(r.result.v, colour) + compare_figures(r.result) +
               printable(r.result.detail, 1000) + "\n";
    return out;
}

std::string summary_line(const outcome &o) {
    auto whole = [](const std::optional<double> &v) { return format("%.0f", *v); };
    std::string s = std::string(o.failed() ? "fail" : "pass") + ": ";
    const auto &unit = o.figure(figure_id::unit);
    s += unit ? "unit " + whole(unit) + " per J" : std::string("unit unknown");
    const auto &size = o.figure(figure_id::datasize);
    s += size ? ", sample " + whole(size) + " bytes" : std::string(", sample size unknown");
    const auto &period = o.figure(figure_id::update_period_us);
    s += period ? ", update period " + whole(period) + " us" : std::string(", update period not measured");
    const auto &median = o.figure(figure_id::read_ns_median);
    const auto &worst = o.figure(figure_id::read_ns_max);
    s += median && worst ? ", read " + whole(median) + " ns median, " + whole(worst) + " ns worst"
                         : std::string(", read cost not measured");
    const auto &power = o.figure(figure_id::avg_power_w);
    s += power ? format(", average power %.2f W", *power) : std::string(", average power not measured");
    return s;
}

} // namespace

void outcome::merge(check_id c, verdict v, std::string detail) {
    check_outcome &slot = checks[static_cast<std::size_t>(c)];
    if (slot.reported && v <= slot.v)
        return;
    slot.v = v;
    slot.detail = std::move(detail);
    slot.reported = true;
}

bool outcome::failed() const {
    for (const check_outcome &c : checks)
        if (c.v == verdict::fail)
            return true;
    for (const compare_row &r : compare)
        if (r.result.v == verdict::fail)
            return true;
    return false;
}

std::string node_name() {
    const char *slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && slurm[0] != '\0')
        return slurm;
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "unknown";
    return host;
}

std::string table_text(const outcome &o, bool colour) {
    std::string out = "plugin " + o.plugin + " on node " + o.node + "\n";
    out += format("%-*s %-*s %s\n", name_width, "CHECK", verdict_width, "VERDICT", "DETAIL");
    for (std::size_t i = 0; i < check_count; ++i) {
        const check_outcome &c = o.checks[i];
        std::string name(check_name(static_cast<check_id>(i)));
        out += format("%-*s ", name_width, name.c_str()) + shown_verdict(c.v, colour) + c.detail + "\n";
    }
    return out + compare_rows(o, colour) + summary_line(o) + "\n";
}

std::string json_text(const outcome &o, const options &opt) {
    // ordered_json: the fields in the order the README gives them.
    nlohmann::ordered_json j;
    auto whole = [&o](figure_id f) -> nlohmann::ordered_json {
        const auto &v = o.figure(f);
        if (!v)
            return nullptr;
        return static_cast<std::uint64_t>(std::llround(*v));
    };
    j[fields::node] = o.node;
    j[fields::plugin] = o.plugin;
    j[fields::verdict] = o.failed() ? "fail" : "pass";
    j[fields::unit] = whole(figure_id::unit);
    j[fields::datasize] = whole(figure_id::datasize);
    j[fields::update_period_us] = whole(figure_id::update_period_us);
    j[fields::read_ns_median] = whole(figure_id::read_ns_median);
    j[fields::read_ns_max] = whole(figure_id::read_ns_max);
    const auto &power = o.figure(figure_id::avg_power_w);
    j[fields::avg_power_w] = power ? nlohmann::ordered_json(*power) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < check_count; ++i)
        checks.push_back({{fields::check::name, check_name(static_cast<check_id>(i))},
                          {fields::check::verdict, verdict_name(o.checks[i].v)},
                          {fields::check::detail, o.checks[i].detail}});
    j[fields::checks] = std::move(checks);
    j[fields::version] = ENT_VERSION;
    j[fields::seconds] = opt.seconds;
    j[fields::interval] = opt.interval_s;
    const auto &source = o.figure(figure_id::period_from_plugin);
    j[fields::update_period_source] = source ? nlohmann::ordered_json(*source != 0 ? "plugin" : "estimate")
                                             : nlohmann::ordered_json(nullptr);
    j[fields::frequency_us] = whole(figure_id::frequency_us);
    nlohmann::ordered_json exported = nlohmann::ordered_json::array();
    if (const auto &mask = o.figure(figure_id::exports))
        for (std::size_t i = 0; i < plugin_op_count; ++i)
            if ((static_cast<unsigned>(*mask) >> i) & 1U)
                exported.push_back(op_name(static_cast<op_id>(i)));
    j[fields::exported] = std::move(exported);
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
    auto number = [](const std::optional<double> &v) {
        return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    for (const compare_row &r : o.compare) {
        namespace cf = fields::compare_field;
        pairs.push_back(
            {{cf::plugin, r.plugin},
             {cf::scope, r.scope ? nlohmann::ordered_json(*r.scope) : nlohmann::ordered_json(nullptr)},
             {cf::ratio, number(r.result.ratio)},
             {cf::offset_w, number(r.result.offset_w)},
             {cf::correlation, number(r.result.correlation)},
             {cf::lag_ms, number(r.result.lag_ms)},
             {cf::verdict, verdict_name(r.result.v)},
             {cf::detail, r.result.detail}});
    }
    j[fields::compare] = std::move(pairs);
    // A plugin's text need not be UTF-8: replaced, never a reason to fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace zel::plugin_check
