/*
 * Turns a merger's result into a table for a terminal, one JSON object or CSV rows, and lists its
 * input problems for an error stream. The writers take the merger as const and go through its rows
 * in the order it holds them. The table needs two passes, one to build and measure the cells and
 * one to print them, and then folds nodes with like texts into host lists through grouped. Node
 * names, reasons and plugin paths pass through printable on their way to the table; widths are
 * taken from that result, before colour codes are added.
 */
#include "output.hpp"

#include "hostlist.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

namespace zel::cluster {

namespace {

using json = nlohmann::ordered_json;

// Failed and missing nodes leave the switch and share the red after it, which also serves a value
// outside the enumerators. Without a default label, a compiler that checks switches can point out
// a new verdict.
const char *colour_of(node_verdict v) {
    switch (v) {
    case node_verdict::pass:
        return "\033[32m";
    case node_verdict::warn:
        return "\033[33m";
    case node_verdict::busy:
        return "\033[36m";
    case node_verdict::fail:
    case node_verdict::missing:
        break;
    }
    return "\033[31m";
}
constexpr const char *colour_off = "\033[0m";
constexpr const char *colour_outlier = "\033[35m";

// snprintf cuts the text at 63 characters. The formats passed in this file, %g with a little text
// around it and %.15g, stay far below that.
std::string printf_text(const char *format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// v with the given decimals and a suffix; to_chars, as a table of many nodes writes many figures.
std::string fixed(double v, int decimals, const char *suffix) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    // Fixed notation writes out all the digits before the point, so a value such as 1e100 does not
    // fit the 64 bytes; to_chars then reports an error and %g gives the short form.
    if (ec != std::errc())
        return printf_text("%g", v);
    // to_chars writes no terminating zero, so the string is built from the two ends.
    return std::string(text, end) + suffix;
}

// The unit is chosen from the value before rounding: 25300 is not below 1e3 but is below 1e6, so
// it is divided by 1e3 and gives "25.3 us".
std::string format_ns(double ns) {
    if (ns < 1e3)
        return fixed(ns, 0, " ns");
    if (ns < 1e6)
        return fixed(ns / 1e3, 1, " us");
    if (ns < 1e9)
        return fixed(ns / 1e6, 1, " ms");
    return fixed(ns / 1e9, 1, " s");
}

// The argument counts units per joule, so a larger number means a finer unit: 1e6 gives "uJ". The
// comparison can be exact because these powers of ten have exact doubles; any other scale is
// spelled out, 65536 as "1/65536 J".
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

// The formatter is called only when there is a value, so the format functions need not handle a
// missing one.
std::string or_dash(const std::optional<double> &v, std::string (*format)(double)) {
    return v ? format(*v) : "-";
}

std::string format_ratio(double r) {
    return fixed(r, 3, "");
}

// Whether the row has a result of its own to show. A failed node counts as seen; for a missing or
// busy one the writers give the reason instead of the kind of figure.
bool seen(const node_row &row) {
    return row.verdict != node_verdict::missing && row.verdict != node_verdict::busy;
}

// A power that is no measurement says so wherever it is shown.
std::string power_cell(const node_row &row) {
    std::string text = or_dash(row.avg_power_w, format_watts);
    // A plugin that did not load shows no figure, and its check's failure says why.
    bool shown = row.avg_power_w || row.kind != figure_kind::none;
    // The kind is added even when there is no power, so a modelled row without one shows the dash
    // followed by its kind. Only a row of kind none without a power keeps the bare dash.
    if (row.kind != figure_kind::measured && shown)
        text += std::string(" ") + figure_kind_name(row.kind);
    return text;
}

// Returns a reference, so a row that compared nothing needs an optional that outlives the call:
// the static empty one. With several comparisons the first stands for the row; the JSON output
// lists them all.
const std::optional<double> &first_ratio(const node_row &row) {
    static const std::optional<double> none;
    return row.compare.empty() ? none : row.compare.front().ratio;
}

// What the last column of a row says: the checks that did not pass, and the row's marks.
std::string notes_of(const node_row &row) {
    std::string text;
    auto add = [&text](const std::string &piece) {
        if (!text.empty())
            text += ", ";
        text += piece;
    };
    // A node that was not seen is described by its reason and its two list marks alone; the check
    // notes and outlier marks below are passed over.
    if (!seen(row)) {
        add(row.reason);
        if (row.allowed)
            add("allowed");
        if (!row.expected)
            add("not expected");
        return text;
    }
    for (const check_note &n : row.notes)
        add(n.verdict == "fail" ? n.name : n.name + " (warn)");
    if (row.outlier)
        add("outlier");
    if (row.ratio_outlier)
        add("ratio outlier");
    if (row.shared_source)
        add("same source as other nodes");
    if (!row.expected)
        add("not expected");
    if (!row.twice.empty())
        add("reported twice");
    return text;
}

// Declared here because padded needs it before its definition. The unnamed namespace further down
// is the same one within this source, so both name one function.
size_t display_width(std::string_view text);

// Pads by columns on the screen rather than bytes, so names with multi-byte characters still line
// up. A text already as wide as the column comes back whole, never cut.
std::string padded(const std::string &text, size_t width, bool right) {
    size_t shown = display_width(text);
    if (shown >= width)
        return text;
    std::string pad(width - shown, ' ');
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
    // Below 9.0e15 a double still holds whole numbers exactly and the cast fits a long long.
    // Infinity has a zero fraction too, so the size test is what keeps it from the cast; a NaN
    // already fails the first test. So 1000.0 is written as 1000, and 0.5 stays a double.
    if (std::modf(*v, &whole) == 0.0 && std::fabs(*v) < 9.0e15)
        return static_cast<long long>(*v);
    return *v;
}

bool word_char(char c) {
    // isalnum is defined only for unsigned char values and EOF, so a plain char that may be
    // negative has to be cast first.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A text cut at its figures: between[i] comes before figures[i], between.back() after the last.
// A figure is a number standing alone ("248.1 W", "returned -1"), never part of a name, an
// address, a version or a date ("ipmi0", "10.0.0.5:623", "1.2.3", "2026-12-21", "0x1f").
struct cut_text {
    // The spelling is kept beside the value: values are compared, but the text is what gets
    // printed, so "248.10" keeps its last zero.
    struct figure_t {
        double value = 0;
        std::string text;
    };
    // Starts with one empty piece, so between.back() exists from the outset and between is one
    // longer than figures. Code that adds a figure must add a piece as well.
    std::vector<std::string> between{std::string()};
    std::vector<figure_t> figures;
};

cut_text cut_at_figures(std::string_view text) {
    cut_text out;
    // Reading past the end gives a zero character, which is neither digit, word character nor
    // joiner, so the look-ahead below needs no bounds checks.
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(at(i))) != 0; };
    auto joins = [](char c) { return c == '.' || c == ':' || c == '/' || c == '-'; };
    for (size_t i = 0; i < text.size();) {
        char before = i > 0 ? text[i - 1] : ' ';
        // A minus is a sign only directly before a digit, and the next test also wants it to stand
        // apart: in "returned -1" it belongs to the figure, while in "n-1" the letter before it
        // keeps it text.
        bool sign = text[i] == '-' && digit(i + 1);
        if ((!digit(i) && !sign) || word_char(before) || joins(before)) {
            out.between.back() += text[i++];
            continue;
        }
        size_t end = sign ? i + 1 : i;
        while (digit(end))
            ++end;
        // The point is taken only with a digit after it, so in "took 5." the figure is 5 and the
        // full stop stays in the text.
        if (at(end) == '.' && digit(end + 1))
            for (++end; digit(end);)
                ++end;
        double value = 0;
        // Parsing is bounded by end, and alone requires that it stops exactly there, so a value
        // out of range or read only in part stays text.
        auto [stop, ec] = std::from_chars(text.data() + i, text.data() + end, value);
        bool alone = ec == std::errc() && stop == text.data() + end && !word_char(at(end)) &&
                     !(joins(at(end)) && digit(end + 1));
        if (!alone) {
            // The whole run of a name or an address stays text.
            while (end < text.size() && (word_char(text[end]) || joins(text[end])))
                ++end;
            out.between.back().append(text.substr(i, end - i));
        } else {
            out.figures.push_back({value, std::string(text.substr(i, end - i))});
            // Opens the piece that follows this figure, even if it stays empty, as for a figure at
            // the very end.
            out.between.emplace_back();
        }
        i = end;
    }
    return out;
}

// Nodes grouped by a text (a reason, a check's detail), each group as one host list, in the order
// of its first node: 300 nodes failing alike make one line. The text is a fixed part and a part
// whose figures may differ: each figure is then shown as the range the group's nodes span
// ("n[1-3]: power 248.1-251.9 W").
class grouped {
  public:
    // Only ranged is searched for figures. The fixed part is put before the first piece
    // afterwards, so a number in it is compared as text and keeps groups apart.
    void add(const std::string &fixed, std::string_view ranged, const std::string &node) {
        cut_text cut = cut_at_figures(ranged);
        cut.between.front().insert(0, fixed);
        // The texts around the figures are the key: "power 248.1 W" and "power 251.9 W" both give
        // {"power ", " W"} and meet in one group. Equal keys have equally many pieces, hence
        // equally many figures, which makes indexing ranges by i below valid. The mapped number is
        // the index the new group is about to get.
        auto [it, added] = by_shape_.try_emplace(std::move(cut.between), groups_.size());
        if (added) {
            // The pointer to the key stays good as the map grows, since std::map does not move its
            // elements.
            groups_.push_back({&it->first, {}, {}});
            // A new group starts with low and high both at the first node's figure, so the
            // widening below changes nothing for that node.
            for (const cut_text::figure_t &f : cut.figures)
                groups_.back().ranges.push_back({f, f});
        }
        group &g = groups_[it->second];
        g.nodes.push_back(node);
        for (size_t i = 0; i < cut.figures.size(); ++i) {
            range &r = g.ranges[i];
            // Low is never above high, so a figure can widen one end at most. An equal value
            // changes neither, and the spelling met first is the one shown.
            if (cut.figures[i].value < r.low.value)
                r.low = std::move(cut.figures[i]);
            else if (cut.figures[i].value > r.high.value)
                r.high = std::move(cut.figures[i]);
        }
    }
    // (host list, text) pairs
    std::vector<std::pair<std::string, std::string>> groups() const {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(groups_.size());
        for (const group &g : groups_) {
            const std::vector<std::string> &between = *g.shape;
            std::string text = between.front();
            for (size_t i = 0; i < g.ranges.size(); ++i) {
                const range &r = g.ranges[i];
                text += r.low.text;
                // With a negative end a hyphen would read as a second sign, so -3 and -1 are
                // joined as "-3 to -1". When both ends are equal the figure is printed once.
                if (r.high.value != r.low.value)
                    text.append(r.low.value < 0 || r.high.value < 0 ? " to " : "-").append(r.high.text);
                text += between[i + 1];
            }
            // A node can be added twice to one group, say by two notes that differ only in a
            // figure; hostlist_compress folds such repeats and sorts the names.
            out.emplace_back(hostlist_compress(g.nodes), std::move(text));
        }
        return out;
    }

  private:
    struct range {
        cut_text::figure_t low, high;
    };
    struct group {
        const std::vector<std::string> *shape; // a key of by_shape_, which never moves
        std::vector<std::string> nodes;
        std::vector<range> ranges;
    };
    // Maps a shape to its index in groups_. The map is ordered by text, so the order of first
    // appearance is kept by the vector alone.
    std::map<std::vector<std::string>, size_t> by_shape_;
    std::vector<group> groups_;
};

// The whole reason goes in as the fixed part, so reasons that differ in a number stay on separate
// lines. The "(allowed)" suffix also parts allowed nodes from others with the same reason.
std::vector<std::pair<std::string, std::string>> silent_groups(const merger &m, node_verdict which) {
    grouped g;
    for (const node_row &row : m.rows())
        if (row.verdict == which)
            g.add(row.allowed ? row.reason + " (allowed)" : row.reason, {}, row.node);
    return g.groups();
}

// The checks that did not pass, one line per name, verdict and detail that differ only in figures.
std::vector<std::pair<std::string, std::string>> note_groups(const merger &m) {
    grouped g;
    // The check's name and verdict must match exactly, while figures in the detail may differ. A
    // row with several notes appears in several groups.
    for (const node_row &row : m.rows())
        for (const check_note &n : row.notes)
            g.add(n.name + " (" + n.verdict + "): ", n.detail, row.node);
    return g.groups();
}

std::string counts_text(const node_counts &c) {
    std::string text = std::to_string(c.passed) + " passed, " + std::to_string(c.warned) + " warned, " +
                       std::to_string(c.failed) + " failed";
    if (c.busy > 0)
        text += ", " + std::to_string(c.busy) + " busy";
    text += ", " + std::to_string(c.missing) + " missing";
    if (c.allowed > 0)
        text += " (" + std::to_string(c.allowed) + " of the busy and missing allowed)";
    return text;
}

// The fields end in _w, but the same structure also carries compare ratios; format decides how
// they read. Callers pass only statistics with a count above zero.
void write_spread(std::ostream &out, const char *what, const power_stats &p, const std::string &of,
                  std::string (*format)(double)) {
    out << what << ": min " << format(p.min_w) << ", median " << format(p.median_w) << ", max "
        << format(p.max_w) << " over " << std::to_string(p.count) << " " << of << '\n';
}

// Writes one of three things: that there were too few nodes to judge, that no row is marked, or
// the marked rows with their figures. The marking is read from the rows through marked; nothing is
// judged again here.
void write_outliers(std::ostream &out, const char *what, const power_stats &p, double mad_factor,
                    const merger &m, const std::function<bool(const node_row &)> &marked,
                    const std::function<std::string(const node_row &)> &figure,
                    std::string (*format)(double)) {
    if (!p.judged) {
        out << what << ": not judged, fewer than " << min_nodes_for_outliers << " nodes\n";
        return;
    }
    if (std::none_of(m.rows().begin(), m.rows().end(), marked)) {
        out << what << ": none (none further than " << format(p.limit_w) << " from the median)\n";
        return;
    }
    out << what << " (further than " << format(p.limit_w) << ", " << printf_text("%g", mad_factor)
        << " spreads of " << format(p.scale_w) << ", from the median):";
    // The first name follows the colon after a space; from the second on, a comma comes first.
    const char *sep = " ";
    for (const node_row &row : m.rows()) {
        if (!marked(row))
            continue;
        out << sep << printable(row.node) << " (" << figure(row) << ")";
        sep = ", ";
    }
    out << '\n';
}

} // namespace

namespace {

// The length of the valid UTF-8 sequence at the start of text, 0 if there is none.
size_t utf8_sequence(std::string_view text) {
    // Reads the first byte at once, so text must not be empty; the loops that call this test their
    // index first.
    auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = at(0);
    // 0xc0 and 0xc1 could only begin overlong forms and bytes from 0xf5 up would pass U+10FFFF, so
    // both get 0, as does a continuation byte in the lead position.
    size_t size = lead < 0x80                    ? 1
                  : lead >= 0xc2 && lead <= 0xdf ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    if (size == 0 || size > text.size())
        return 0;
    for (size_t i = 1; i < size; ++i)
        if ((at(i) & 0xc0) != 0x80)
            return 0;
    // No overlong form, no surrogate, nothing past U+10FFFF.
    if ((lead == 0xe0 && at(1) < 0xa0) || (lead == 0xed && at(1) > 0x9f) || (lead == 0xf0 && at(1) < 0x90) ||
        (lead == 0xf4 && at(1) > 0x8f))
        return 0;
    return size;
}

// The code point of a valid UTF-8 sequence of size bytes.
char32_t decoded(std::string_view text, size_t size) {
    // Indexed by the size of the sequence, 1 to 4: the bits of the lead byte that belong to the
    // code point.
    static constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t c = static_cast<unsigned char>(text[0]) & lead_bits[size];
    // Each further byte adds six bits: for e4 b8 ad, 0x4 becomes 0x138 and then 0x4e2d, which
    // columns_of counts as two columns.
    for (size_t i = 1; i < size; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return c;
}

// The terminal columns of a code point: none for combining and zero-width ones, two for the wide
// East Asian ones and emoji, else one. Our own table, not wcwidth: the table's shape does not
// depend on the locale the report runs in.
size_t columns_of(char32_t c) {
    using span = std::pair<char32_t, char32_t>;
    static constexpr span none[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd},  {0x0610, 0x061a},
                                    {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff},  {0x200b, 0x200f},
                                    {0x202a, 0x202e}, {0x2060, 0x2064}, {0x20d0, 0x20ff},  {0xfe00, 0xfe0f},
                                    {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xe0100, 0xe01ef}};
    static constexpr span two[] = {
        {0x1100, 0x115f}, {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},  {0x4e00, 0x9fff},
        {0xa000, 0xa4cf}, {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe30, 0xfe4f},  {0xff00, 0xff60},
        {0xffe0, 0xffe6}, {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff}, {0x20000, 0x3fffd}};
    // Both ends of a span belong to it, so a single code point is written with the same value
    // twice.
    auto in = [c](const span &r) { return c >= r.first && c <= r.second; };
    if (std::any_of(std::begin(none), std::end(none), in))
        return 0;
    return std::any_of(std::begin(two), std::end(two), in) ? 2 : 1;
}

// How many columns text takes on a terminal, as printable left it: a table's column is as wide
// as its widest cell shows, not as its bytes count.
size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++width;
            ++i;
            continue;
        }
        // A byte that begins no valid sequence counts as one column and one step; without the
        // minimum of 1 the loop would stand still on it.
        size_t size = std::max<size_t>(utf8_sequence(text.substr(i)), 1);
        width += size == 1 ? 1 : columns_of(decoded(text.substr(i), size));
        i += size;
    }
    return width;
}

} // namespace

// Escapes what could steer a terminal or break a line and copies the rest: ESC becomes "\x1b" and
// a newline "\x0a", so a cell stays on one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto u = static_cast<unsigned char>(text[i]);
        size_t size = utf8_sequence(text.substr(i));
        char esc[8];
        if (u < ' ' || u == 0x7f || size == 0) {
            // A C0 control, or a byte of no character: a terminal reading 8-bit controls would
            // obey 0x80-0x9f.
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
            ++i;
        } else if (size == 2 && u == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control (U+0080-U+009F, CSI among them) drives a terminal as ESC does.
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += esc;
            i += 2;
        } else {
            out.append(text.substr(i, size));
            i += size;
        }
    }
    return out;
}

std::string csv_field(std::string_view text, bool is_text) {
    std::string value(text);
    // A spreadsheet may take a text starting with one of these characters for a formula; the
    // apostrophe makes it plain text. It goes in before the quoting below, so it ends up inside
    // the quotes: =1,2 becomes "'=1,2". With is_text false, a negative number would keep its bare
    // minus.
    if (is_text && !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos)
        value.insert(0, 1, '\'');
    // Spaces at either end are quoted too, since some readers trim them from a bare field. An
    // empty value is tested first because front and back need a character.
    if (value.find_first_of(",\"\r\n") == std::string::npos &&
        (value.empty() || (value.front() != ' ' && value.back() != ' ')))
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void write_table(std::ostream &out, const merger &m, const table_style &style) {
    // The ratio column only when some node compared two sources.
    bool ratios =
        std::any_of(m.rows().begin(), m.rows().end(), [](const node_row &r) { return !r.compare.empty(); });
    // heads, right and the cells built for each row go by the same index, so a new column needs an
    // entry at the same place in all three, and ratio_column must still point at "RATIO".
    static constexpr const char *heads[] = {"NODE", "VERDICT", "UNIT",  "PERIOD",
                                            "READ", "POWER",   "RATIO", "NOTES"};
    static constexpr bool right[] = {false, false, false, true, true, true, true, false};
    constexpr size_t columns = std::size(heads);
    constexpr size_t ratio_column = 6;
    std::vector<std::array<std::string, columns>> cells;
    cells.reserve(m.rows().size());
    std::array<size_t, columns> width{};
    for (size_t c = 0; c < columns; ++c)
        width[c] = std::string_view(heads[c]).size();
    for (const node_row &row : m.rows()) {
        bool shown = seen(row);
        // Cells are blank for a node not seen, whereas a seen node lacking a figure gets a dash.
        // The period is held in microseconds and multiplied by 1e3 for format_ns.
        std::array<std::string, columns> r = {
            printable(row.node),
            verdict_name(row.verdict),
            shown ? or_dash(row.unit, format_unit) : "",
            shown ? (row.update_period_us ? format_ns(*row.update_period_us * 1e3) : "-") : "",
            shown ? or_dash(row.read_ns_median, format_ns) : "",
            shown ? power_cell(row) : "",
            shown ? or_dash(first_ratio(row), format_ratio) : "",
            printable(notes_of(row)),
        };
        for (size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], display_width(r[c]));
        // One entry per row in the same order; the printing loop relies on it to pair cells[i]
        // with m.rows()[i].
        cells.push_back(std::move(r));
    }

    // The heading passes a null row, which has no verdict or outlier mark to colour.
    auto line = [&](const std::array<std::string, columns> &r, const node_row *row) {
        std::string text;
        for (size_t c = 0; c < columns; ++c) {
            if (c == ratio_column && !ratios)
                continue;
            bool last = c + 1 == columns;
            // The last column is left unpadded, as nothing has to line up after it.
            std::string cell = last ? r[c] : padded(r[c], width[c], right[c]);
            // Colour goes on after padding, because display_width would count the characters of
            // the escape code and make the cell come out short.
            if (style.colour && row != nullptr && c == 1)
                cell = std::string(colour_of(row->verdict)).append(cell).append(colour_off);
            if (style.colour && row != nullptr && last && (row->outlier || row->ratio_outlier))
                cell = std::string(colour_outlier).append(cell).append(colour_off);
            text += cell;
            if (!last)
                text += "  ";
        }
        // A row without notes would otherwise end in the gap before the last column.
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

    auto notes = note_groups(m);
    if (!notes.empty()) {
        out << "\nChecks that failed or warned:\n";
        for (const auto &[nodes, text] : notes)
            out << "  " << printable(nodes) << ": " << printable(text) << '\n';
    }

    const summary_t &s = m.summary();
    // With nodes named as expected, the counts are split between those and the others; without
    // any, all rows are in not_expected and one line covers them.
    if (s.expected > 0) {
        out << "\nNodes: " << s.expected << " expected: " << s.reported << " reported (" << s.passed
            << " passed, " << s.warned << " warned, " << s.failed << " failed)";
        if (s.busy > 0)
            out << ", " << s.busy << " busy";
        out << ", " << s.missing << " missing";
        if (s.allowed > 0)
            out << "; " << s.allowed << " of the busy and missing in an allowed state";
        out << '\n';
        if (s.unexpected > 0)
            out << "Not expected: " << plural(s.unexpected, "node", "nodes") << ": "
                << counts_text(s.not_expected) << '\n';
    } else {
        out << "\nNodes: " << s.not_expected.all()
            << " reported, none named as expected: " << counts_text(s.not_expected) << '\n';
    }
    if (s.modelled > 0 || s.synthetic > 0 || s.none > 0) {
        // What is left after the other three kinds, over expected and unexpected nodes together:
        // 10 + 2 reported less 3 modelled, 0 synthetic and 1 none gives 8. The arithmetic is
        // unsigned, so those kinds must count reported nodes only.
        size_t measured = s.reported + s.not_expected.reported() - s.modelled - s.synthetic - s.none;
        out << "Figures: " << measured << " measured, " << s.modelled << " modelled, " << s.synthetic
            << " synthetic";
        if (s.none > 0)
            out << ", " << s.none << " none";
        out << " (modelled and synthetic figures are no measurement";
        if (s.none > 0)
            out << "; none: the plugin did not load or init";
        out << ")\n";
    }
    if (s.power.count == 0 && s.power_modelled.count == 0 && s.power_synthetic.count == 0)
        out << "Power: no node measured one\n";
    // Each kind of figure has its own spread, and its outliers are named on its line only.
    auto power = [&](figure_kind kind, const char *what, const char *outliers_what, const power_stats &p) {
        if (p.count == 0)
            return;
        write_spread(out, what, p, p.count == 1 ? "node" : "nodes", format_watts);
        // The figure is read from avg_power_w without a test, so outlier may be set only on a row
        // that has a power. Filtering by kind keeps a modelled outlier off the measured line.
        write_outliers(
            out, outliers_what, p, style.mad_factor, m,
            [kind](const node_row &row) { return row.outlier && row.kind == kind; },
            [](const node_row &row) { return format_watts(*row.avg_power_w); }, format_watts);
    };
    power(figure_kind::measured, "Power", "Outliers", s.power);
    power(figure_kind::modelled, "Power, modelled", "Outliers, modelled", s.power_modelled);
    power(figure_kind::synthetic, "Power, synthetic", "Outliers, synthetic", s.power_synthetic);
    if (s.ratio.count > 0) {
        write_spread(out, "Compare ratio", s.ratio, s.ratio.count == 1 ? "node" : "nodes", format_ratio);
        // Likewise, ratio_outlier must imply that the first comparison has a ratio, as first_ratio
        // is dereferenced here.
        write_outliers(
            out, "Ratio outliers", s.ratio, style.mad_factor, m,
            [](const node_row &row) { return row.ratio_outlier; },
            [](const node_row &row) { return format_ratio(*first_ratio(row)); }, format_ratio);
    }
    for (const shared_source_t &shared : s.shared_sources)
        out << "Warning: " << printable(hostlist_compress(shared.nodes)) << " read one source ("
            << printable(shared.origin) << "): their figures are one measurement, not one each\n";
    auto busy = silent_groups(m, node_verdict::busy);
    if (!busy.empty()) {
        out << "Busy (not checked):\n";
        for (const auto &[nodes, reason] : busy)
            out << "  " << printable(nodes) << ": " << printable(reason) << '\n';
    }
    auto groups = silent_groups(m, node_verdict::missing);
    if (!groups.empty()) {
        out << "Missing:\n";
        for (const auto &[nodes, reason] : groups)
            out << "  " << printable(nodes) << ": " << printable(reason) << '\n';
    }
    // A single plugin is named without a count; node counts are given once there are several to
    // tell apart.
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
    // Gives null for the figures when no node contributed, so a reader cannot take a zero for a
    // real minimum or median.
    auto spread = [](const power_stats &st) {
        json j;
        j["count"] = st.count;
        j["min"] = st.count > 0 ? json(st.min_w) : json(nullptr);
        j["median"] = st.count > 0 ? json(st.median_w) : json(nullptr);
        j["max"] = st.count > 0 ? json(st.max_w) : json(nullptr);
        j["mad"] = st.count > 0 ? json(st.mad_w) : json(nullptr);
        return j;
    };
    // ordered_json keeps keys in the order they are first set, so the order of these assignments
    // is the order in the output.
    json summary;
    summary["expected"] = s.expected;
    summary["reported"] = s.reported;
    summary["passed"] = s.passed;
    summary["warned"] = s.warned;
    summary["failed"] = s.failed;
    summary["busy"] = s.busy;
    summary["missing"] = s.missing;
    summary["allowed"] = s.allowed;
    summary["unexpected"] = s.unexpected;
    const node_counts &u = s.not_expected;
    summary["not_expected"] = {{"passed", u.passed}, {"warned", u.warned},   {"failed", u.failed},
                               {"busy", u.busy},     {"missing", u.missing}, {"allowed", u.allowed}};
    summary["modelled"] = s.modelled;
    summary["synthetic"] = s.synthetic;
    summary["none"] = s.none;
    summary["outliers"] = s.outliers;
    summary["power_w"] = spread(p);
    summary["power_modelled_w"] = spread(s.power_modelled);
    summary["power_synthetic_w"] = spread(s.power_synthetic);
    summary["compare_ratio"] = spread(s.ratio);
    summary["ratio_outliers"] = s.ratio_outliers;
    // Set to an array at once so that no shared source gives [] and not null. The reference points
    // into summary, where ordered_json holds its members in a vector: adding another key may move
    // them, so shared is filled before the next key is set.
    json &shared = summary["shared_sources"] = json::array();
    for (const shared_source_t &src : s.shared_sources)
        shared.push_back({{"origin", src.origin}, {"nodes", src.nodes}});
    // The scale and limit given here are those of the measured power; the other spreads carry only
    // their own statistics.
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
        bool shown = seen(row);
        // As the object is reused, each key has to be set on every pass, with null where there is
        // nothing to say; a key skipped for one node would keep the value of the node before.
        node["node"] = row.node;
        node["verdict"] = verdict_name(row.verdict);
        node["expected"] = row.expected;
        node["outlier"] = row.outlier;
        // Assigning a fresh array clears the previous node's checks. The reference is used up
        // before the next key is set, as on the first pass a new key may move the members.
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
        node["figures"] = shown ? json(figure_kind_name(row.kind)) : json(nullptr);
        node["origin"] = shown && !row.origin.empty() ? json(row.origin) : json(nullptr);
        node["shared_source"] = row.shared_source;
        json &pairs = node["compare"] = json::array();
        for (const compare_pair &pair : row.compare)
            pairs.push_back({{"plugin", pair.plugin},
                             {"ratio", pair.ratio ? json(*pair.ratio) : json(nullptr)},
                             {"verdict", pair.verdict}});
        node["ratio_outlier"] = row.ratio_outlier;
        node["plugin"] = shown ? json(row.plugin) : json(nullptr);
        node["source"] = row.source.empty() ? json(nullptr) : json(row.source);
        // Rounded down to whole seconds, so 12.7 counts as 12.
        node["age_s"] = row.age_s ? json(std::floor(*row.age_s)) : json(nullptr);
        node["reported_twice"] = row.twice.empty() ? json(nullptr) : json(row.twice);
        node["reason"] = shown ? json(nullptr) : json(row.reason);
        node["allowed"] = row.allowed;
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
    // The names must stay in the order in which the loop writes its fields, as nothing else ties
    // the two together.
    out << "node,verdict,checks,unit,datasize,update_period_us,read_ns_median,read_ns_max,avg_power_w,"
           "outlier,expected,reason,figures,compare_ratio,ratio_outlier,allowed\n";
    // Fifteen significant digits are as many as a double carries faithfully, so 248.1 is written
    // as 248.1 without stray digits. A missing figure leaves the field empty.
    auto number = [](const std::optional<double> &v) { return v ? printf_text("%.15g", *v) : std::string(); };
    auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    for (const node_row &row : m.rows()) {
        // Each check that did not pass with its detail: the row alone says what to fix.
        std::string checks;
        for (const check_note &n : row.notes) {
            if (!checks.empty())
                checks += "; ";
            // Several checks share one field, as in "name=fail: detail; name=warn", and the colon
            // is left out when there is no detail.
            checks += n.name + "=" + n.verdict;
            if (!n.detail.empty())
                checks += ": " + n.detail;
        }
        // Checks and reasons go through printable first, so a newline in them becomes an escape
        // and does not split the row, and then through csv_field for the commas and quotes that
        // remain.
        out << csv_field(row.node, true) << ',' << verdict_name(row.verdict) << ','
            << csv_field(printable(checks), true) << ',' << number(row.unit) << ',' << number(row.datasize)
            << ',' << number(row.update_period_us) << ',' << number(row.read_ns_median) << ','
            << number(row.read_ns_max) << ',' << number(row.avg_power_w) << ',' << yes_no(row.outlier) << ','
            << yes_no(row.expected) << ',' << csv_field(printable(row.reason), true) << ','
            << (seen(row) ? figure_kind_name(row.kind) : "") << ',' << number(first_ratio(row)) << ','
            << yes_no(row.ratio_outlier) << ',' << yes_no(row.allowed) << '\n';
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
    // The summary counts all problems and repeated lines, while problems() may hold fewer entries.
    // With 1000 problems, 50 repeats and 100 entries held, 950 are reported as not shown; the
    // comparison also keeps the unsigned subtraction from wrapping.
    size_t all = s.problems + s.duplicates;
    if (all > m.problems().size())
        err << program << ": " << all - m.problems().size() << " more input problems and notes not shown\n";
}

} // namespace zel::cluster
