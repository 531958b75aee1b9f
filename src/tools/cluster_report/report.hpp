#ifndef TOOLS_CLUSTER_REPORT_REPORT_HPP
#define TOOLS_CLUSTER_REPORT_REPORT_HPP

// Merges the one-line JSON results of energy_plugin_check from many nodes into one report: a
// row per node, the nodes expected but silent, power statistics and the outlying nodes.

#include <host/failure.hpp>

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

// busy: Slurm had the node running other jobs, so the check did not run there; missing: no
// result for another reason (or a result too old).
enum class node_verdict { pass, warn, fail, busy, missing };

const char *verdict_name(node_verdict v);

// An age as the report says it: "45 s", "12 min", "3 h 12 min", "2 d 5 h".
std::string format_age(double seconds);
// A duration of whole seconds, minutes, hours or days ("90", "90s", "90m", "2h", "1d"), more than
// 0, in seconds; or why the text is none.
host::expected<double> parse_duration(std::string_view text);

// One check of a node that did not pass: verdict "fail" or "warn".
struct check_note {
    std::string name;
    std::string verdict;
    std::string detail;
};

// One second source that the checker sampled beside the plugin (its "compare" array).
struct compare_pair {
    std::string plugin;
    std::optional<double> ratio; // the plugin's energy over the other's
    std::string verdict;
};

// What a node's figures are, from the checker's "measurement.method": a model or a synthetic
// figure is never shown as a measurement, nor compared with measured ones. none: the plugin did
// not load or init, so nothing was read.
enum class figure_kind { measured, modelled, synthetic, none };
const char *figure_kind_name(figure_kind k);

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
    figure_kind kind = figure_kind::measured;
    std::string origin;                // the device or address the figures are read from, if said
    std::vector<compare_pair> compare; // in the checker's order
    std::optional<double> age_s;       // how old the result is, when its file says; below 0 in the future
    std::string source;                // "file:line" of the report kept
    std::string reason;                // why an expected node sent nothing
    std::string twice;                 // "file:line" of a different second report, if one came
    bool expected = false;
    bool allowed = false;       // busy or missing in a state the run was told to accept
    bool outlier = false;       // power far from the others' of its kind
    bool ratio_outlier = false; // first compare ratio far from the others'
    bool shared_source = false; // another node names the same origin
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

// Nodes by verdict. busy and missing count allowed ones too; allowed says how many of them.
struct node_counts {
    size_t passed = 0; // passed without a warning
    size_t warned = 0;
    size_t failed = 0;
    size_t busy = 0;
    size_t missing = 0;
    size_t allowed = 0;
    size_t reported() const { return passed + warned + failed; }
    size_t all() const { return reported() + busy + missing; }
};

// The nodes that named one origin: one source measured by several nodes.
struct shared_source_t {
    std::string origin;
    std::vector<std::string> nodes;
};

struct summary_t {
    // Expected nodes only: expected == reported + busy + missing. Nodes that were not expected
    // are counted apart, in not_expected.
    size_t expected = 0;
    size_t reported = 0;
    size_t passed = 0;
    size_t warned = 0;
    size_t failed = 0;
    size_t busy = 0;
    size_t missing = 0;
    size_t allowed = 0;
    size_t unexpected = 0;
    node_counts not_expected;
    std::vector<std::string> outliers;
    power_stats power; // measured figures
    power_stats power_modelled;
    power_stats power_synthetic;
    size_t modelled = 0;  // nodes reporting a modelled figure
    size_t synthetic = 0; // nodes reporting a synthetic figure
    size_t none = 0;      // nodes whose plugin did not load or init
    power_stats ratio;    // of each node's first compare pair
    std::vector<std::string> ratio_outliers;
    std::vector<shared_source_t> shared_sources;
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
// holding more than max_line_bytes of a line. Fails on a read error, with the last line given.
host::status read_lines(std::istream &in, const std::function<void(const input_line &)> &take);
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
    host::expected<node_row> row;
    std::string name;
    bool blank = false;
};

class merger {
  public:
    // Nodes that should report; a reason says why one could not (it is then expected too).
    void expect(const std::vector<std::string> &nodes);
    // busy: the node ran other jobs; allowed: its silence does not fail the run.
    void expect_with_reason(const std::string &node, const std::string &reason, bool busy = false,
                            bool allowed = false);

    // Reads every line of in, named source in messages; the lines of a batch are parsed on a few
    // threads and merged in input order. Fails when the stream failed before its end (a read
    // error), which is also recorded as a problem.
    // age_s: how old the stream's results are (a result file's age), when known.
    host::status add_stream(std::istream &in, const std::string &source,
                            std::optional<double> age_s = std::nullopt);
    // One line (without its newline) at line number line of source.
    void add_line(std::string_view line, const std::string &source, size_t line_no,
                  std::optional<double> age_s = std::nullopt);
    void add_problem(const std::string &source, size_t line, std::string message, bool harmless = false);

    // Sorts the rows, adds the missing ones, computes the summary. Call once, after the input.
    // A result older than max_age_s, or of a file modified in the future, makes its node missing,
    // saying which.
    void finish(double mad_factor = default_mad_factor, std::optional<double> max_age_s = std::nullopt);

    const std::vector<node_row> &rows() const { return rows_; }
    const summary_t &summary() const { return summary_; }
    const std::vector<input_problem> &problems() const { return problems_; }
    // 0 when every expected node passed (warnings allowed) or is busy or missing in an allowed
    // state, no node failed or read an outlying power or ratio, and the input held no problem;
    // 1 otherwise.
    int exit_status() const;

  private:
    void merge(parsed_line &&parsed, const std::string &source, size_t line_no, std::optional<double> age_s);

    std::vector<node_row> rows_;
    std::unordered_map<std::string, size_t> by_node_;
    struct expectation {
        std::string reason; // empty if none
        bool busy = false;
        bool allowed = false;
    };
    std::unordered_map<std::string, expectation> expected_;
    std::unordered_map<std::string, std::string> unreadable_; // node -> where its bad line was
    std::vector<input_problem> problems_;
    summary_t summary_;
};

} // namespace zel::cluster

#endif
