#include "report.hpp"

#include "text.hpp"

#include <result_fields.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// "a", "a and b", "a, b and c".
std::string name_list(const std::vector<std::string_view> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// "counter and power failed, update_period warned; ": where to look in the table.
std::string not_passed(const outcome &o) {
    std::vector<std::string_view> failed, warned;
    for (std::size_t i = 0; i < check_count; ++i) {
        if (o.checks[i].v == verdict::fail)
            failed.push_back(check_name(static_cast<check_id>(i)));
        else if (o.checks[i].v == verdict::warn)
            warned.push_back(check_name(static_cast<check_id>(i)));
    }
    std::string s;
    if (!failed.empty())
        s = name_list(failed) + " failed";
    if (!warned.empty())
        s += (s.empty() ? "" : ", ") + name_list(warned) + " warned";
    return s.empty() ? s : s + "; ";
}

std::string summary_line(const outcome &o) {
    auto whole = [](const std::optional<double> &v) { return format("%.0f", *v); };
    std::string s = std::string(o.failed() ? "fail" : "pass") + ": " + not_passed(o);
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
    auto row = [&](std::string_view name, verdict v, const std::string &detail) {
        std::string word(verdict_name(v));
        std::string shown = colour ? colour_of(v) + word + "\033[0m" : word;
        out += format("%-*.*s ", name_width, static_cast<int>(name.size()), name.data()) + shown +
               std::string(static_cast<std::size_t>(verdict_width) - word.size() + 1, ' ') + detail + "\n";
    };
    // Nothing ran after a failed load or init: their rows, then one line for the rest; the JSON
    // keeps every check.
    bool setup_failed = false, only_setup_ran = true;
    std::size_t first_skipped = check_count;
    for (std::size_t i = 0; i < check_count; ++i) {
        auto id = static_cast<check_id>(i);
        bool setup = id == check_id::load || id == check_id::init;
        if (o.checks[i].v == verdict::skip)
            first_skipped = std::min(first_skipped, i);
        else if (!setup)
            only_setup_ran = false;
        setup_failed = setup_failed || (setup && o.checks[i].v == verdict::fail);
    }
    if (setup_failed && only_setup_ran && first_skipped < check_count) {
        std::size_t skipped = 0;
        for (std::size_t i = 0; i < check_count; ++i) {
            if (o.checks[i].v == verdict::skip)
                ++skipped;
            else
                row(check_name(static_cast<check_id>(i)), o.checks[i].v, o.checks[i].detail);
        }
        std::string_view why = o.checks[first_skipped].detail;
        constexpr std::string_view lead = "not run: ";
        if (why.substr(0, lead.size()) == lead)
            why.remove_prefix(lead.size());
        row("others", verdict::skip, format("%zu checks not run: ", skipped) + std::string(why));
        return out + summary_line(o) + "\n";
    }
    for (std::size_t i = 0; i < check_count; ++i)
        row(check_name(static_cast<check_id>(i)), o.checks[i].v, o.checks[i].detail);
    return out + summary_line(o) + "\n";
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
    // A plugin's text need not be UTF-8: replaced, never a reason to fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace zel::plugin_check
