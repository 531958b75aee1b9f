/*
 * Turns the rows of a finished report into text on a stream, in one of three forms. Each writer
 * walks the rows in order and first asks whether a row holds a result; without one it writes the
 * job's id and the reason and goes on, so one failed job doesn't end the report. The table needs
 * two passes, as its column widths depend on every row, while JSON and CSV are written row by row.
 * The helpers at the top keep absent numbers, flags and ids alike between the forms.
 */
#include "output.hpp"

#include "slurm.hpp"

#include <hostlist.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace zel::job_report {

namespace {

using json = nlohmann::ordered_json;

// An absent value and one that is not finite both become null, as JSON has no way to write NaN or
// infinity.
json figure(const std::optional<double> &v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

// Fixed decimals without an exponent, rounded by printf: 1234.56 with 0 decimals gives "1235".
// snprintf bounds the text to buf.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The separator goes in front of each name but the first, so an empty list gives an empty string;
// write_table relies on that to put "-" there instead.
std::string flags_text(const std::vector<flag> &flags, const char *sep) {
    std::string out;
    for (flag f : flags)
        out += (out.empty() ? "" : sep) + std::string(flag_name(f));
    return out;
}

json flags_json(const std::vector<flag> &flags) {
    json a = json::array();
    for (flag f : flags)
        a.push_back(std::string(flag_name(f)));
    return a;
}

// An empty id means the row is a time span and not a job; the table and the CSV show the word
// "span" for it, the JSON null.
std::string job_text(const std::string &id) {
    return id.empty() ? "span" : id;
}

// A CSV field: quoted when it holds a comma, a quote or a line break; a text a spreadsheet would
// run as a formula gets a leading '.
std::string csv_field(const std::string &text) {
    // The apostrophe goes in before the quoting is decided, so a text that needs both gets both:
    // =1,2 becomes "'=1,2".
    std::string s =
        !text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos ? "'" + text : text;
    // Without one of these characters the field is written bare. Otherwise it is wrapped in quotes
    // and each inner quote is doubled: a"b becomes "a""b".
    if (s.find_first_of(",\"\n\r") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

} // namespace

// Collects all cells and notes first, then measures the columns, then prints. The notes come below
// the table because they are sentences that would break its columns; each begins with its job's
// text so that a reader can match it to a row.
void write_table(std::ostream &out, const std::vector<job_row> &rows) {
    struct line {
        std::string job, nodes, start, duration, energy, power, flags;
    };
    // The header is a line like the others, so the widths measured below cover it too.
    std::vector<line> lines = {{"JOB", "NODES", "START", "SECONDS", "ENERGY_J", "AVG_W", "FLAGS"}};
    std::vector<std::string> notes;
    for (const job_row &r : rows) {
        if (!r.result) {
            lines.push_back({job_text(r.failure.id), "-", "-", "-", "-", "-", "not reported"});
            notes.push_back(job_text(r.failure.id) + ": " + r.failure.why);
            continue;
        }
        const job_result &j = *r.result;
        const std::string id = job_text(j.span.id);
        line l{id,
               cluster::hostlist_compress(j.span.nodes),
               local_time_text(j.span.start_s),
               fixed(j.span.end_s - j.span.start_s, 1),
               "-",
               "-",
               flags_text(j.flags, ",")};
        // Without an energy both cells keep their "-", which tells "not known" from a measured 0.
        if (j.energy_j) {
            l.energy = fixed(*j.energy_j, 0) + " ± " + fixed(j.error_j.value_or(0), 0);
            l.power = fixed(j.average_w.value_or(0), 1);
        }
        if (l.flags.empty())
            l.flags = "-";
        lines.push_back(l);
        // A node gives at most one note: why it has no data, or else how much of its time was
        // estimated and at what power. A node counted without gaps gives none.
        for (const node_result &n : j.nodes) {
            if (!n.figure.has_data)
                notes.push_back(id + ": " + n.node + ": " + n.figure.why_none);
            else if (n.figure.gap_s > 0)
                notes.push_back(id + ": " + n.node + ": " + fixed(n.figure.gap_s, 1) +
                                " s not counted, valued at " +
                                (n.figure.gap_at_bound
                                     ? "the power bound (--max-watts)"
                                     : "the power around (" + fixed(n.figure.power_around_w, 1) + " W)"));
        }
        if (!j.span.shared_with.empty()) {
            std::string others;
            for (const std::string &o : j.span.shared_with)
                others += (others.empty() ? "" : ", ") + o;
            notes.emplace_back(id).append(": its nodes also ran job ").append(others);
        }
        // The error is a sum of source, gap and edge parts, so without a source uncertainty the
        // figure after "±" looks smaller than it may be; the note says so.
        if (j.energy_j && !j.uncertainty_known)
            notes.push_back(id +
                            ": no source uncertainty known; the error bar holds the gaps and edges only");
    }
    // Six columns are measured and padded; the flags come last and need no padding. The order of
    // the pointers in f must be the same in both loops and match the header, as the index alone
    // ties a cell to its width.
    std::size_t w[6] = {};
    for (const line &l : lines) {
        const std::string *f[6] = {&l.job, &l.nodes, &l.start, &l.duration, &l.energy, &l.power};
        for (int i = 0; i < 6; ++i)
            w[i] = std::max(w[i], f[i]->size());
    }
    for (const line &l : lines) {
        const std::string *f[6] = {&l.job, &l.nodes, &l.start, &l.duration, &l.energy, &l.power};
        std::string text;
        for (int i = 0; i < 6; ++i) {
            // "±" is two bytes and one column.
            std::size_t shown = f[i]->size() - (f[i]->find("±") != std::string::npos ? 1 : 0);
            // The energy column was measured in bytes, so its width drops by one for the "±". If
            // "1234 ± 56" is the widest, w is 10 and width 9; a "-" in that column then gets 8
            // spaces.
            std::size_t width = w[i] - (i == 4 ? 1 : 0);
            // Columns from SECONDS on hold numbers and align right; job, nodes and start align
            // left.
            bool right = i >= 3;
            // The comparison matters because the sizes are unsigned: the header ENERGY_J can be
            // one wider than the reduced width, and 7 - 8 would wrap to a huge pad.
            std::string pad(width > shown ? width - shown : 0, ' ');
            text += (right ? pad + *f[i] : *f[i] + pad) + "  ";
        }
        out << text << l.flags << "\n";
    }
    for (const std::string &n : notes)
        out << "  " << n << "\n";
}

// Writes one object a line, with the keys in the order they are assigned here, because json is
// ordered_json. A failed job has only "job" and "error", so a reader must test for "error" before
// using the figures.
void write_json(std::ostream &out, const std::vector<job_row> &rows) {
    // The indent of -1 keeps an object on one line, as JSON Lines needs. The replace handler swaps
    // invalid UTF-8 for a replacement character; the default one would throw in the middle of the
    // report.
    auto text = [](const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    for (const job_row &r : rows) {
        json j;
        if (!r.result) {
            j["job"] = r.failure.id.empty() ? json(nullptr) : json(r.failure.id);
            j["error"] = r.failure.why;
            out << text(j) << "\n";
            continue;
        }
        const job_result &x = *r.result;
        j["job"] = x.span.id.empty() ? json(nullptr) : json(x.span.id);
        j["nodes"] = x.span.nodes;
        j["start"] = x.span.start_s;
        j["end"] = x.span.end_s;
        j["duration_s"] = x.span.end_s - x.span.start_s;
        j["running"] = x.span.running;
        j["energy_j"] = figure(x.energy_j);
        j["error_j"] = figure(x.error_j);
        j["average_w"] = figure(x.average_w);
        j["source_error_j"] = x.source_error_j;
        j["gap_error_j"] = x.gap_error_j;
        j["edge_error_j"] = x.edge_error_j;
        j["source_uncertainty_known"] = x.uncertainty_known;
        j["gap_power"] = x.gap_at_bound ? "bound" : "around";
        j["flags"] = flags_json(x.flags);
        j["unreliable"] = x.unreliable();
        j["shared_with"] = x.span.shared_with;
        json nodes = json::array();
        for (const node_result &n : x.nodes) {
            json o;
            o["node"] = n.node;
            o["plugin"] = n.plugin.empty() ? json(nullptr) : json(n.plugin);
            o["method"] = n.method.empty() ? json(nullptr) : json(n.method);
            o["matched_by"] = n.matched_by.empty() ? json(nullptr) : json(n.matched_by);
            const node_figure &f = n.figure;
            // A node without data has 0 in its node_figure, so has_data decides between the number
            // and null; "why_none" below is filled in just the opposite case.
            o["energy_j"] = f.has_data ? json(f.energy_j) : json(nullptr);
            o["error_j"] = f.has_data ? json(f.error_j()) : json(nullptr);
            o["source_error_j"] = f.source_error_j;
            o["gap_error_j"] = f.gap_error_j;
            o["edge_error_j"] = f.edge_error_j;
            o["gap_s"] = f.gap_s;
            o["power_around_w"] = f.has_data ? json(f.power_around_w) : json(nullptr);
            o["source_uncertainty_known"] = f.uncertainty_known;
            o["intervals"] = f.intervals;
            o["flags"] = flags_json(n.flags);
            o["why_none"] = f.has_data ? json(nullptr) : json(f.why_none);
            nodes.push_back(std::move(o));
        }
        j["per_node"] = std::move(nodes);
        out << text(j) << "\n";
    }
}

void write_csv(std::ostream &out, const std::vector<job_row> &rows) {
    out << "job,nodes,start,end,duration_s,energy_j,error_j,average_w,flags,error\n";
    // An absent value leaves its field empty, so it can't be taken for 0.
    auto num = [](const std::optional<double> &v, int d) { return v ? fixed(*v, d) : std::string(); };
    for (const job_row &r : rows) {
        if (!r.result) {
            // Nine commas skip the eight fields between job and error, which keeps a failure at
            // ten columns like the header. A new column needs one more comma here.
            out << csv_field(job_text(r.failure.id)) << ",,,,,,,,," << csv_field(r.failure.why) << "\n";
            continue;
        }
        const job_result &j = *r.result;
        // Times are Unix seconds with milliseconds, not the table's local time. The flags are
        // joined by spaces so that they add no commas, and the last comma leaves the error field
        // empty.
        out << csv_field(job_text(j.span.id)) << "," << csv_field(cluster::hostlist_compress(j.span.nodes))
            << "," << fixed(j.span.start_s, 3) << "," << fixed(j.span.end_s, 3) << ","
            << fixed(j.span.end_s - j.span.start_s, 3) << "," << num(j.energy_j, 1) << ","
            << num(j.error_j, 1) << "," << num(j.average_w, 2) << "," << flags_text(j.flags, " ") << ",\n";
    }
}

} // namespace zel::job_report
