#ifndef TOOLS_CLUSTER_REPORT_REPORT_HPP
#define TOOLS_CLUSTER_REPORT_REPORT_HPP

// Merges the one-line JSON results of energy_plugin_check from many nodes into one report: a
// row per node, the nodes expected but silent, power statistics and the outlying nodes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zel::cluster {

// A line longer than this is no checker result (they are a few kilobytes): it is refused
// without being held in memory.
constexpr size_t max_line_bytes = size_t{1} << 20;

// Input problems kept in full; beyond, only counted.
constexpr size_t max_kept_problems = 100;

enum class node_verdict { pass, warn, fail, missing };

const char *verdict_name(node_verdict v);

// One check of a node that did not pass: verdict "fail" or "warn".
struct check_note {
    std::string name;
    std::string verdict;
    std::string detail;
};

struct node_row {
    std::string node;
    node_verdict verdict = node_verdict::missing;
    std::string plugin;
    std::vector<check_note> notes; // failed checks first, then warned ones, each in input order
    std::optional<double> unit;
    std::optional<double> datasize;
    std::optional<double> update_period_us;
    std::optional<double> read_ns_median;
    std::optional<double> read_ns_max;
    std::optional<double> avg_power_w;
    std::string source; // "file:line" of the report kept
    std::string reason; // why an expected node sent nothing
    std::string twice;  // "file:line" of a different second report, if one came
    bool expected = false;
    bool outlier = false;
    uint64_t line_hash = 0;
};

struct input_problem {
    std::string source; // file name, or "stdin"
    size_t line = 0;    // 0 when the problem is the file itself
    std::string message;
    bool harmless = false; // a line repeated word for word: said, and of no consequence
};

struct power_stats {
    size_t count = 0;
    double min_w = 0;
    double median_w = 0;
    double max_w = 0;
    double mad_w = 0;    // median absolute deviation from the median
    double scale_w = 0;  // the spread the rule measures against
    double limit_w = 0;  // a node further than this from the median is an outlier
    bool judged = false; // enough nodes to name outliers
};

struct summary_t {
    size_t expected = 0;
    size_t reported = 0;
    size_t passed = 0; // passed without a warning
    size_t warned = 0;
    size_t failed = 0;
    size_t missing = 0;
    size_t unexpected = 0;
    std::vector<std::string> outliers;
    power_stats power;
    // Plugin paths with the number of nodes that checked each, most used first.
    std::vector<std::pair<std::string, size_t>> plugins;
    size_t problems = 0;   // input problems, also those not kept; harmless ones apart
    size_t duplicates = 0; // lines repeated word for word, counted once
};

// Fewer nodes with a power than this give no outlier verdict: two figures have no majority.
constexpr size_t min_nodes_for_outliers = 3;
// 1.4826 * MAD estimates the standard deviation of normally spread figures.
constexpr double mad_to_sigma = 1.4826;
// The spread is never taken below this share of the median, so identical nodes a fraction of a
// percent apart are not outliers of each other.
constexpr double min_scale_share = 0.01;
constexpr double default_mad_factor = 3.0;

// One input line as read_lines gives it: its text, valid during the call only; its number; and
// the bytes beyond max_line_bytes that were not kept.
struct input_line {
    std::string_view text;
    size_t line_no = 0;
    size_t dropped = 0;
};

// Calls take with each line of in (without its newline; a last line without one too), never
// holding more than max_line_bytes of a line. Returns false on a read error.
bool read_lines(std::istream &in, const std::function<void(const input_line &)> &take);
// "a line of N bytes, longer than ...", for a line read_lines cut.
std::string too_long(const input_line &line);

// Lines kept for parsing: their texts one after the other in one buffer.
struct line_batch {
    struct entry {
        size_t offset = 0;
        size_t size = 0;
        size_t line_no = 0;
        size_t dropped = 0;
    };
    std::string text;
    std::vector<entry> lines;

    void add(const input_line &line) {
        lines.push_back({text.size(), line.text.size(), line.line_no, line.dropped});
        text.append(line.text);
    }
    std::string_view at(size_t i) const {
        return std::string_view(text).substr(lines[i].offset, lines[i].size);
    }
    void clear() {
        text.clear();
        lines.clear();
    }
};

// One line parsed on its own: a row, or why the line is no result (with the node's name when
// it was learnt), or nothing for a blank line.
struct parsed_line {
    node_row row;
    std::string name;
    std::string why;
    bool ok = false;
    bool blank = false;
};

class merger {
  public:
    // Nodes that should report; a reason says why one could not (it is then expected too).
    void expect(const std::vector<std::string> &nodes);
    void expect_with_reason(const std::string &node, const std::string &reason);

    // Reads every line of in, named source in messages; the lines of a batch are parsed on a few
    // threads and merged in input order. Returns false when the stream failed before its end (a
    // read error), recorded as a problem.
    bool add_stream(std::istream &in, const std::string &source);
    // One line (without its newline) at line number line of source.
    void add_line(std::string_view line, const std::string &source, size_t line_no);
    void add_problem(const std::string &source, size_t line, std::string message, bool harmless = false);

    // Sorts the rows, adds the missing ones, computes the summary. Call once, after the input.
    void finish(double mad_factor = default_mad_factor);

    const std::vector<node_row> &rows() const { return rows_; }
    const summary_t &summary() const { return summary_; }
    const std::vector<input_problem> &problems() const { return problems_; }
    // 0 when every expected node passed (warnings allowed), no node failed or read an outlying
    // power, and the input held no problem; 1 otherwise.
    int exit_status() const;

  private:
    void merge(parsed_line &&parsed, const std::string &source, size_t line_no);

    std::vector<node_row> rows_;
    std::unordered_map<std::string, size_t> by_node_;
    std::unordered_map<std::string, std::string> expected_;   // node -> reason, empty if none
    std::unordered_map<std::string, std::string> unreadable_; // node -> where its bad line was
    std::vector<input_problem> problems_;
    summary_t summary_;
};

} // namespace zel::cluster

#endif
