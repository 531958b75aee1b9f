#include "output.hpp"

#include "hostlist.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <vector>

namespace zel::cluster {

namespace {

using json = nlohmann::ordered_json;

const char *colour_of(node_verdict v) {
    switch (v) {
    case node_verdict::pass:
        return "\033[32m";
    case node_verdict::warn:
        return "\033[33m";
    case node_verdict::fail:
    case node_verdict::missing:
        break;
    }
    return "\033[31m";
}
constexpr const char *colour_off = "\033[0m";
constexpr const char *colour_outlier = "\033[35m";

std::string printf_text(const char *format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// v with the given decimals and a suffix; to_chars, as a table of many nodes writes many figures.
std::string fixed(double v, int decimals, const char *suffix) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc())
        return printf_text("%g", v);
    return std::string(text, end) + suffix;
}

std::string format_ns(double ns) {
    if (ns < 1e3)
        return fixed(ns, 0, " ns");
    if (ns < 1e6)
        return fixed(ns / 1e3, 1, " us");
    if (ns < 1e9)
        return fixed(ns / 1e6, 1, " ms");
    return fixed(ns / 1e9, 1, " s");
}

std::string format_unit(double per_joule) {
    static constexpr std::pair<double, const char *> names[] = {
        {1, "J"}, {1e3, "mJ"}, {1e6, "uJ"}, {1e9, "nJ"}};
    for (const auto &[scale, name] : names)
        if (per_joule == scale)
            return name;
    return printf_text("1/%g J", per_joule);
}

std::string format_watts(double w) {
    return fixed(w, 1, " W");
}

std::string or_dash(const std::optional<double> &v, std::string (*format)(double)) {
    return v ? format(*v) : "-";
}

// What the last column of a row says: the checks that did not pass, and the row's marks.
std::string notes_of(const node_row &row) {
    if (row.verdict == node_verdict::missing)
        return row.reason;
    std::string text;
    auto add = [&text](const std::string &piece) {
        if (!text.empty())
            text += ", ";
        text += piece;
    };
    for (const check_note &n : row.notes)
        add(n.verdict == "fail" ? n.name : n.name + " (warn)");
    if (row.outlier)
        add("outlier");
    if (!row.expected)
        add("not expected");
    if (!row.twice.empty())
        add("reported twice");
    return text;
}

std::string padded(const std::string &text, size_t width, bool right) {
    if (text.size() >= width)
        return text;
    std::string pad(width - text.size(), ' ');
    return right ? pad + text : text + pad;
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

json figure(const std::optional<double> &v) {
    if (!v)
        return nullptr;
    // Integral figures stay integers in the output, as the checker wrote them.
    double whole = 0;
    if (std::modf(*v, &whole) == 0.0 && std::fabs(*v) < 9.0e15)
        return static_cast<long long>(*v);
    return *v;
}

// Missing nodes grouped by reason, each group as one host list, in the order of its first node.
std::vector<std::pair<std::string, std::string>> missing_groups(const merger &m) {
    std::map<std::string, std::vector<std::string>> by_reason;
    std::vector<std::string> order;
    for (const node_row &row : m.rows()) {
        if (row.verdict != node_verdict::missing)
            continue;
        auto &nodes = by_reason[row.reason];
        if (nodes.empty())
            order.push_back(row.reason);
        nodes.push_back(row.node);
    }
    std::vector<std::pair<std::string, std::string>> groups;
    groups.reserve(order.size());
    for (const std::string &reason : order)
        groups.emplace_back(hostlist_compress(by_reason[reason]), reason);
    return groups;
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < ' ' || u == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

std::string csv_field(std::string_view text, bool is_text) {
    std::string value(text);
    if (is_text && !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos)
        value.insert(0, 1, '\'');
    if (value.find_first_of(",\"\r\n") == std::string::npos &&
        (value.empty() || (value.front() != ' ' && value.back() != ' ')))
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void write_table(std::ostream &out, const merger &m, const table_style &style) {
    static constexpr const char *heads[] = {"NODE", "VERDICT", "UNIT", "PERIOD", "READ", "POWER", "NOTES"};
    static constexpr bool right[] = {false, false, false, true, true, true, false};
    constexpr size_t columns = std::size(heads);
    std::vector<std::array<std::string, columns>> cells;
    cells.reserve(m.rows().size());
    std::array<size_t, columns> width{};
    for (size_t c = 0; c < columns; ++c)
        width[c] = std::string_view(heads[c]).size();
    for (const node_row &row : m.rows()) {
        bool seen = row.verdict != node_verdict::missing;
        std::array<std::string, columns> r = {
            printable(row.node),
            verdict_name(row.verdict),
            seen ? or_dash(row.unit, format_unit) : "",
            seen ? (row.update_period_us ? format_ns(*row.update_period_us * 1e3) : "-") : "",
            seen ? or_dash(row.read_ns_median, format_ns) : "",
            seen ? or_dash(row.avg_power_w, format_watts) : "",
            printable(notes_of(row)),
        };
        for (size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], r[c].size());
        cells.push_back(std::move(r));
    }

    auto line = [&](const std::array<std::string, columns> &r, const node_row *row) {
        std::string text;
        for (size_t c = 0; c < columns; ++c) {
            bool last = c + 1 == columns;
            std::string cell = last ? r[c] : padded(r[c], width[c], right[c]);
            if (style.colour && row != nullptr && c == 1)
                cell = std::string(colour_of(row->verdict)).append(cell).append(colour_off);
            if (style.colour && row != nullptr && last && row->outlier)
                cell = std::string(colour_outlier).append(cell).append(colour_off);
            text += cell;
            if (!last)
                text += "  ";
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << '\n';
    };
    std::array<std::string, columns> head_row;
    for (size_t c = 0; c < columns; ++c)
        head_row[c] = heads[c];
    line(head_row, nullptr);
    for (size_t i = 0; i < cells.size(); ++i)
        line(cells[i], &m.rows()[i]);

    bool any_notes =
        std::any_of(m.rows().begin(), m.rows().end(), [](const node_row &r) { return !r.notes.empty(); });
    if (any_notes) {
        out << "\nChecks that failed or warned:\n";
        for (const node_row &row : m.rows())
            for (const check_note &n : row.notes)
                out << "  " << printable(row.node) << ": " << printable(n.name) << " (" << n.verdict
                    << "): " << printable(n.detail) << '\n';
    }

    const summary_t &s = m.summary();
    out << "\nNodes: " << s.expected << " expected, " << s.reported << " reported: " << s.passed
        << " passed, " << s.warned << " warned, " << s.failed << " failed, " << s.missing << " missing";
    if (s.unexpected > 0)
        out << "; " << plural(s.unexpected, "node", "nodes") << " not expected";
    out << '\n';
    const power_stats &p = s.power;
    if (p.count == 0) {
        out << "Power: no node measured one\n";
    } else {
        out << "Power: min " << format_watts(p.min_w) << ", median " << format_watts(p.median_w) << ", max "
            << format_watts(p.max_w) << " over " << plural(p.count, "node", "nodes") << '\n';
        if (!p.judged) {
            out << "Outliers: not judged, fewer than " << min_nodes_for_outliers
                << " nodes measured a power\n";
        } else if (s.outliers.empty()) {
            out << "Outliers: none (none further than " << format_watts(p.limit_w) << " from the median)\n";
        } else {
            out << "Outliers (further than " << format_watts(p.limit_w) << ", "
                << printf_text("%g", style.mad_factor) << " spreads of " << format_watts(p.scale_w)
                << ", from the median):";
            const char *sep = " ";
            for (const node_row &row : m.rows()) {
                if (!row.outlier)
                    continue;
                out << sep << printable(row.node) << " (" << format_watts(*row.avg_power_w) << ")";
                sep = ", ";
            }
            out << '\n';
        }
    }
    auto groups = missing_groups(m);
    if (!groups.empty()) {
        out << "Missing:\n";
        for (const auto &[nodes, reason] : groups)
            out << "  " << printable(nodes) << ": " << printable(reason) << '\n';
    }
    if (s.plugins.size() == 1) {
        out << "Plugin: " << printable(s.plugins[0].first) << '\n';
    } else if (s.plugins.size() > 1) {
        out << "Plugins:\n";
        for (const auto &[path, count] : s.plugins)
            out << "  " << printable(path) << ": " << plural(count, "node", "nodes") << '\n';
    }
    if (s.problems > 0 || s.duplicates > 0) {
        out << "Input: " << plural(s.problems, "problem", "problems") << ", "
            << plural(s.duplicates, "line", "lines")
            << " repeated word for word (counted once); see standard error\n";
    }
}

void write_json(std::ostream &out, const merger &m, double mad_factor) {
    // Node-supplied texts were valid UTF-8 when parsed; a reason from the file might not be.
    auto text = [](const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    const summary_t &s = m.summary();
    const power_stats &p = s.power;
    json summary;
    summary["expected"] = s.expected;
    summary["reported"] = s.reported;
    summary["passed"] = s.passed;
    summary["warned"] = s.warned;
    summary["failed"] = s.failed;
    summary["missing"] = s.missing;
    summary["unexpected"] = s.unexpected;
    summary["outliers"] = s.outliers;
    json &power = summary["power_w"];
    power["count"] = p.count;
    power["min"] = p.count > 0 ? json(p.min_w) : json(nullptr);
    power["median"] = p.count > 0 ? json(p.median_w) : json(nullptr);
    power["max"] = p.count > 0 ? json(p.max_w) : json(nullptr);
    power["mad"] = p.count > 0 ? json(p.mad_w) : json(nullptr);
    json &rule = summary["outlier_rule"];
    rule["judged"] = p.judged;
    rule["mad_factor"] = mad_factor;
    rule["scale_w"] = p.count > 0 ? json(p.scale_w) : json(nullptr);
    rule["limit_w"] = p.count > 0 ? json(p.limit_w) : json(nullptr);
    summary["problems"] = s.problems;
    summary["duplicates"] = s.duplicates;

    // One object, written a node at a time: a report of many nodes is never held twice.
    out << R"({"verdict":)" << (m.exit_status() == 0 ? R"("pass")" : R"("fail")") << R"(,"summary":)"
        << text(summary) << R"(,"nodes":[)";
    const char *sep = "";
    // One object serves every node: its keys stay, only the values change.
    json node;
    for (const node_row &row : m.rows()) {
        bool seen = row.verdict != node_verdict::missing;
        node["node"] = row.node;
        node["verdict"] = verdict_name(row.verdict);
        node["expected"] = row.expected;
        node["outlier"] = row.outlier;
        json &checks = node["checks"] = json::array();
        for (const check_note &n : row.notes) {
            json c;
            c["name"] = n.name;
            c["verdict"] = n.verdict;
            c["detail"] = n.detail;
            checks.push_back(std::move(c));
        }
        node["unit"] = figure(row.unit);
        node["datasize"] = figure(row.datasize);
        node["update_period_us"] = figure(row.update_period_us);
        node["read_ns_median"] = figure(row.read_ns_median);
        node["read_ns_max"] = figure(row.read_ns_max);
        node["avg_power_w"] = figure(row.avg_power_w);
        node["plugin"] = seen ? json(row.plugin) : json(nullptr);
        node["source"] = seen ? json(row.source) : json(nullptr);
        node["reported_twice"] = row.twice.empty() ? json(nullptr) : json(row.twice);
        node["reason"] = seen ? json(nullptr) : json(row.reason);
        out << sep << text(node);
        sep = ",";
    }
    json problems = json::array();
    for (const input_problem &pr : m.problems()) {
        json j;
        j["source"] = pr.source;
        j["line"] = pr.line == 0 ? json(nullptr) : json(pr.line);
        j["message"] = pr.message;
        j["harmless"] = pr.harmless;
        problems.push_back(std::move(j));
    }
    out << R"(],"problems":)" << text(problems) << "}\n";
}

void write_csv(std::ostream &out, const merger &m) {
    out << "node,verdict,checks,unit,datasize,update_period_us,read_ns_median,read_ns_max,avg_power_w,"
           "outlier,"
           "expected,reason\n";
    auto number = [](const std::optional<double> &v) { return v ? printf_text("%.15g", *v) : std::string(); };
    for (const node_row &row : m.rows()) {
        std::string checks;
        for (const check_note &n : row.notes) {
            if (!checks.empty())
                checks += ';';
            checks += n.name + "=" + n.verdict;
        }
        out << csv_field(row.node, true) << ',' << verdict_name(row.verdict) << ',' << csv_field(checks, true)
            << ',' << number(row.unit) << ',' << number(row.datasize) << ',' << number(row.update_period_us)
            << ',' << number(row.read_ns_median) << ',' << number(row.read_ns_max) << ','
            << number(row.avg_power_w) << ',' << (row.outlier ? "yes" : "no") << ','
            << (row.expected ? "yes" : "no") << ',' << csv_field(row.reason, true) << '\n';
    }
}

void write_problems(std::ostream &err, const char *program, const merger &m) {
    for (const input_problem &p : m.problems()) {
        err << program << ": " << printable(p.source);
        if (p.line > 0)
            err << ':' << p.line;
        err << ": " << printable(p.message) << '\n';
    }
    const summary_t &s = m.summary();
    size_t all = s.problems + s.duplicates;
    if (all > m.problems().size())
        err << program << ": " << all - m.problems().size() << " more input problems and notes not shown\n";
}

} // namespace zel::cluster
