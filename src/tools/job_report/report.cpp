/*
 * Turns a job's time span into Prometheus queries for three metrics, groups the returned series by
 * node and works out each node's figure and the job's total. report_span drives it: it asks by the
 * node label first, then by instance for nodes still without energy, and hands what it found to
 * judge, which does no I/O. judge gives a node with no series or with several plugins a reason and
 * a flag instead of a figure, and adds up the rest. The flag lookups are expanded from the
 * header's one list, which keeps them in step with the enum.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace zel::job_report {

namespace {

using host::expected;
using host::failure;

constexpr const char *energy_metric = "energy_node_energy_joules_total";
constexpr const char *gap_metric = "energy_node_gap_seconds_total";
constexpr const char *uncertainty_metric = "energy_node_power_uncertainty_watts";

// A PromQL string literal.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // A regex's backslash has to survive PromQL's own unescaping: a\.b goes out as "a\\.b" and
        // is a\.b again when the regex is compiled.
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? 'n' : c;
    }
    return out + "\"";
}

// Keeps each flag once, however many nodes raise it: judge passes every node's flags through here
// into the job's list.
void add_flag(std::vector<flag> &flags, flag f) {
    if (std::find(flags.begin(), flags.end(), f) == flags.end())
        flags.push_back(f);
}

// Series of one node and one plugin merged: a restarted exporter may carry other labels.
std::vector<sample> merged(const std::vector<series> &all, const std::string &plugin) {
    std::vector<sample> out;
    for (const series &s : all) {
        auto p = s.labels.find("plugin");
        // A series without the label counts as plugin "", the same value label_of gives judge, so
        // both agree on which series belong together.
        if ((p == s.labels.end() ? std::string() : p->second) == plugin)
            out.insert(out.end(), s.samples.begin(), s.samples.end());
    }
    // Series joined end to end can be out of time order. The sort is stable, so samples with equal
    // times stay in the order of the answer.
    std::stable_sort(out.begin(), out.end(), [](const sample &a, const sample &b) { return a.t_s < b.t_s; });
    return out;
}

std::string label_of(const series &s, const char *name) {
    auto it = s.labels.find(name);
    return it == s.labels.end() ? std::string() : it->second;
}

} // namespace

namespace {

// Indexed by the enum's value: both expand the same list, so entry n belongs to enumerator n.
constexpr std::string_view flag_names[] = {
#define X(name, counts, text) #name,
    JOB_REPORT_FLAGS(X)
#undef X
};
constexpr bool flag_counting[] = {
#define X(name, counts, text) counts,
    JOB_REPORT_FLAGS(X)
#undef X
};

} // namespace

std::string_view flag_name(flag f) {
    // No range check: f has to be one of the enumerators.
    return flag_names[static_cast<unsigned>(f)];
}

bool flag_counts(flag f) {
    return flag_counting[static_cast<unsigned>(f)];
}

std::optional<flag> flag_named(std::string_view name) {
// Expands to one exact comparison per flag; an unknown or empty name falls through to nullopt.
#define X(flag_id, counts, text)                                                                             \
    if (name == #flag_id)                                                                                    \
        return flag::flag_id;
    JOB_REPORT_FLAGS(X)
#undef X
    return std::nullopt;
}

bool job_result::unreliable(const std::vector<flag> &allowed) const {
    // With the flags shared and running and shared allowed, the answer is false: shared is excused
    // and running does not count.
    return std::any_of(flags.begin(), flags.end(), [&](flag f) {
        return flag_counts(f) && std::find(allowed.begin(), allowed.end(), f) == allowed.end();
    });
}

std::map<std::string, std::vector<series>> by_node_label(const std::vector<series> &all,
                                                         const std::string &label, bool instance_host) {
    std::map<std::string, std::vector<series>> out;
    for (const series &s : all) {
        auto it = s.labels.find(label);
        if (it == s.labels.end() || it->second.empty())
            continue;
        std::string key = it->second;
        // n1:9100 gives n1 and [::1]:9100 gives ::1. A bare IPv6 address has more than one colon
        // and no bracket, so it stays whole instead of being cut at its first colon.
        if (instance_host) {
            // host:port, [v6]:port
            if (!key.empty() && key.front() == '[')
                key = key.substr(1, key.find(']') - 1);
            else if (std::count(key.begin(), key.end(), ':') == 1)
                key.resize(key.find(':'));
        }
        out[key].push_back(s);
    }
    return out;
}

job_result judge(const job_span &span, const report_settings &s,
                 const std::map<std::string, found_series> &by_node,
                 const std::map<std::string, std::string> &matched_by) {
    job_result r;
    r.span = span;
    const double duration = span.end_s - span.start_s;
    if (!span.shared_with.empty())
        add_flag(r.flags, flag::shared);
    if (span.running)
        add_flag(r.flags, flag::running);
    bool all = true;
    double total = 0;
    int counted = 0;
    for (const std::string &node : span.nodes) {
        node_result n;
        n.node = node;
        auto found = by_node.find(node);
        if (auto m = matched_by.find(node); m != matched_by.end())
            n.matched_by = m->second;
        // A set, so several series of one plugin are one source. A series without the label adds
        // an empty name, which beside a named plugin makes two.
        std::set<std::string> plugins;
        if (found != by_node.end())
            for (const series &x : found->second.energy)
                plugins.insert(label_of(x, "plugin"));
        if (plugins.empty()) {
            n.figure.why_none = "no series of " + std::string(energy_metric) + " with " + s.node_label + "=" +
                                quoted(node) + " or its host as instance";
            add_flag(n.flags, flag::no_data);
        } else if (plugins.size() > 1) {
            std::string list;
            for (const std::string &p : plugins)
                list += (list.empty() ? "" : ", ") + p;
            n.figure.why_none = "several plugins serve its energy (" + list + "): pick one with --plugin";
            add_flag(n.flags, flag::several_sources);
        } else {
            n.plugin = *plugins.begin();
            // found is valid here: plugins is filled only when the node was found, and it is not
            // empty in this branch.
            const found_series &f = found->second;
            node_series ns;
            ns.energy_j = merged(f.energy, n.plugin);
            ns.gap_s = merged(f.gaps, n.plugin);
            ns.uncertainty_w = merged(f.uncertainty, n.plugin);
            // Series of one plugin may differ in method; the last one that is not empty wins.
            for (const series &x : f.energy)
                if (label_of(x, "plugin") == n.plugin && !label_of(x, "method").empty())
                    n.method = label_of(x, "method");
            ns.method = n.method;
            n.figure = node_energy(ns, span.start_s, span.end_s, s.max_power_w);
            // The gap has to exceed the share: with 0.05 and a span of 3600 s, 180 s raise no flag
            // and 181 s do.
            if (!n.figure.has_data)
                add_flag(n.flags, flag::no_data);
            else if (n.figure.gap_s > s.max_gap_share * duration)
                add_flag(n.flags, flag::gap);
            if (n.method == "model" || n.method == "synthetic")
                add_flag(n.flags, flag::modelled);
        }
        for (flag f : n.flags)
            add_flag(r.flags, f);
        if (n.figure.has_data) {
            total += n.figure.energy_j;
            r.source_error_j += n.figure.source_error_j;
            r.gap_error_j += n.figure.gap_error_j;
            r.edge_error_j += n.figure.edge_error_j;
            // The first node with a figure sets this, each later one can only clear it; counted
            // tells the two cases apart, as the field starts out false.
            r.uncertainty_known = (counted == 0 || r.uncertainty_known) && n.figure.uncertainty_known;
            ++counted;
            r.gap_at_bound = n.figure.gap_at_bound;
        } else {
            all = false;
        }
        r.nodes.push_back(std::move(n));
    }
    // A node without a figure would make the total less than the job's: none rather than too little.
    if (all && !span.nodes.empty()) {
        r.energy_j = total;
        // The parts add up linearly, not as a root of squares: 30, 10 and 5 J give 45 J. The parts
        // stay filled in even when the total is left empty.
        r.error_j = r.source_error_j + r.gap_error_j + r.edge_error_j;
        r.average_w = duration > 0 ? total / duration : 0;
    }
    // Enum order is the order of display, whichever node raised a flag first.
    std::sort(r.flags.begin(), r.flags.end());
    return r;
}

expected<job_result> report_span(const prometheus_config &c, const report_settings &s, const job_span &span) {
    // Written as a negation so that an empty span and a NaN are refused too.
    if (!(span.end_s > span.start_s))
        return failure{"the span ends before it starts"};
    // A range vector reaches back from the query's time, so the query is made one margin after the
    // end and spans two. For 1000 to 4600 with a margin of 120, it is made at 4720 over 3840 s,
    // back to 880.
    const double at = span.end_s + s.margin_s;
    const long range = static_cast<long>(std::ceil(span.end_s - span.start_s + 2 * s.margin_s));
    const std::string plugin = s.plugin.empty() ? std::string() : ",plugin=" + quoted(s.plugin);
    // Builds, for example, energy_node_energy_joules_total{node=~"n1|n2",plugin="p"}[3840s].
    auto ask = [&](const char *metric, const std::string &matcher) {
        return instant_query(
            c, std::string(metric) + "{" + matcher + plugin + "}[" + std::to_string(range) + "s]", at);
    };
    std::map<std::string, found_series> by_node;
    std::map<std::string, std::string> matched_by;
    // The node label first; the nodes it does not find by the host of their instance.
    std::vector<std::string> wanted = span.nodes;
    for (int pass = 0; pass < 2 && !wanted.empty(); ++pass) {
        const bool instance = pass == 1;
        const std::string label = instance ? "instance" : s.node_label;
        if (instance && s.node_label == "instance")
            break;
        // The parentheses make the optional port apply to every name, not just the last
        // alternative: (n1|n2)(:[0-9]+)? matches both n1:9100 and n2.
        const std::string matcher = instance ? "instance=~" + quoted("(" + regex_of(wanted) + ")(:[0-9]+)?")
                                             : s.node_label + "=~" + quoted(regex_of(wanted));
        auto energy = ask(energy_metric, matcher);
        if (!energy)
            return failure{"query of " + std::string(energy_metric) + ": " + energy.why()};
        auto gaps = ask(gap_metric, matcher);
        if (!gaps)
            return failure{"query of " + std::string(gap_metric) + ": " + gaps.why()};
        // Absent when the exporter serves none: no source uncertainty known.
        auto uncertainty = ask(uncertainty_metric, matcher);
        if (!uncertainty)
            return failure{"query of " + std::string(uncertainty_metric) + ": " + uncertainty.why()};
        auto e = by_node_label(*energy, label, instance);
        auto g = by_node_label(*gaps, label, instance);
        auto u = by_node_label(*uncertainty, label, instance);
        std::vector<std::string> left;
        for (const std::string &n : wanted) {
            // Energy alone decides whether a node is found; one with only gap or uncertainty
            // series goes on to the next pass.
            if (!e.contains(n)) {
                left.push_back(n);
                continue;
            }
            // The subscript yields an empty list for a node without gap or uncertainty series.
            by_node[n] = found_series{e[n], g[n], u[n]};
            matched_by[n] = label;
        }
        wanted = std::move(left);
    }
    // Nodes still in wanted have no entry in either map; judge flags them no_data.
    return judge(span, s, by_node, matched_by);
}

} // namespace zel::job_report
