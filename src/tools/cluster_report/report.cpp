#include "report.hpp"

#include "hostlist.hpp"

#include <result_fields.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <sched.h>
#include <system_error>
#include <thread>

namespace zel::cluster {

namespace {

namespace fields = zel::result_fields;

using host::expected;
using host::failure;
using host::status;

constexpr size_t read_chunk = 64 * 1024;
constexpr size_t max_node_name = 256;

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string_view trimmed(std::string_view line) {
    size_t first = line.find_first_not_of(" \t\r\n\f\v");
    size_t last = line.find_last_not_of(" \t\r\n\f\v");
    return line.substr(first, last - first + 1);
}

// Slurm node names and host names: no white space, no control character, none of the host-list
// punctuation, which would make the report's own node lists ambiguous.
bool valid_node_name(const std::string &name) {
    if (name.empty() || name.size() > max_node_name)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7f || c == ',' || c == '[' || c == ']';
    });
}

constexpr auto &figure_keys = fields::figures;

std::optional<double> node_row::*figure_field(std::string_view key) {
    static constexpr std::optional<double> node_row::*fields[] = {
        &node_row::unit,           &node_row::datasize,    &node_row::update_period_us,
        &node_row::read_ns_median, &node_row::read_ns_max, &node_row::avg_power_w};
    for (size_t i = 0; i < std::size(figure_keys); ++i)
        if (figure_keys[i] == key)
            return fields[i];
    return nullptr;
}

// One scalar JSON value as the reader sees it.
struct scalar_t {
    enum kind_t { null, boolean, number, text } kind = null;
    double number_value = 0;
    const std::string *text_value = nullptr;
};

// The first reason the line is no result: later ones are dropped and the scan goes on.
struct first_misfit {
    std::string why;

    void operator()(std::string reason) {
        if (why.empty())
            why = std::move(reason);
    }
};

// A failed check or pair fails the node at once; a warned one counts only once the line proves
// to be a result.
struct line_notes {
    node_row &row;
    std::vector<check_note> warned;
    bool any_fail = false;
    bool no_plugin = false; // load or init failed: whatever the line says, nothing was read

    void add(check_note note) {
        if (note.verdict == "fail") {
            any_fail = true;
            no_plugin = no_plugin || note.name == fields::check_load || note.name == fields::check_init;
            row.notes.push_back(std::move(note));
        } else if (note.verdict == "warn") {
            warned.push_back(std::move(note));
        }
    }

    void finish(const std::string &verdict) {
        for (check_note &n : warned)
            row.notes.push_back(std::move(n));
        // A failed check fails the node even if the line's verdict says otherwise.
        if (verdict == "fail" || any_fail)
            row.verdict = node_verdict::fail;
        else
            row.verdict = warned.empty() ? node_verdict::pass : node_verdict::warn;
        if (no_plugin)
            row.kind = figure_kind::none;
    }
};

// The line's own fields and those of its "measurement" object.
class top_fields {
  public:
    void value(const std::string &key, const scalar_t &v, node_row &row, first_misfit &misfit) {
        if (auto field = figure_field(key)) {
            if (v.kind == scalar_t::null)
                row.*field = std::nullopt;
            else if (v.kind != scalar_t::number)
                misfit("\"" + key + "\" is neither a number nor null");
            else if (!std::isfinite(v.number_value))
                misfit("\"" + key + "\" is not a finite number");
            else
                row.*field = v.number_value;
        } else if (key == fields::node || key == fields::verdict) {
            if (v.kind != scalar_t::text) {
                misfit("\"" + key + "\" is not a text");
                return;
            }
            if (key == fields::node) {
                name_ = *v.text_value;
                have_name_ = true;
            } else {
                verdict_ = *v.text_value;
            }
        } else if (key == fields::plugin) {
            if (v.kind == scalar_t::text)
                row.plugin = *v.text_value;
            else if (v.kind != scalar_t::null)
                misfit("\"plugin\" is not a text");
        } else if (key == fields::checks && v.kind != scalar_t::null) {
            misfit("\"checks\" is not an array");
        }
    }

    // A composite value where none of the sections opened.
    static void composite(const std::string &key, first_misfit &misfit) {
        if (key == fields::checks)
            misfit("\"checks\" is not an array");
        else if (key == fields::compare)
            misfit("\"compare\" is not an array");
        else if (key == fields::measurement)
            misfit("\"measurement\" is not an object");
        else if (figure_field(key) != nullptr)
            misfit("\"" + key + "\" is neither a number nor null");
        else if (key == fields::node || key == fields::verdict || key == fields::plugin)
            misfit("\"" + key + "\" is not a text");
    }

    static void measurement(const std::string &key, const scalar_t &v, node_row &row, first_misfit &misfit) {
        namespace m = fields::measurement_field;
        if (key != m::method && key != m::origin)
            return;
        if (v.kind == scalar_t::null)
            return;
        if (v.kind != scalar_t::text) {
            misfit("\"measurement\": \"" + key + "\" is neither a text nor null");
            return;
        }
        if (key == m::origin)
            row.origin = *v.text_value;
        else if (*v.text_value == fields::method_model)
            row.kind = figure_kind::modelled;
        else if (*v.text_value == fields::method_synthetic)
            row.kind = figure_kind::synthetic;
    }

    // Whether the line's name and verdict make it a result, and why not.
    status complete() const {
        if (!have_name_)
            return failure{"no \"node\" text"};
        if (!valid_node_name(name_))
            return failure{"\"node\" is not a node name (1 to 256 characters, no space, control character, "
                           "',', '[' or ']')"};
        if (verdict_ != "pass" && verdict_ != "fail")
            return failure{"\"verdict\" is neither \"pass\" nor \"fail\""};
        return {};
    }

    // The node's name when the line gave a valid one; empty otherwise.
    std::string node_name() const { return have_name_ && valid_node_name(name_) ? name_ : std::string(); }
    const std::string &name() const { return name_; }
    const std::string &verdict() const { return verdict_; }

  private:
    std::string name_;
    bool have_name_ = false;
    std::string verdict_;
};

// One element of "checks": its name, verdict and detail, each a text.
class check_element {
  public:
    void begin() {
        check_ = check_note{};
        has_name_ = has_verdict_ = false;
    }

    void not_object(first_misfit &misfit) {
        misfit(at() + " is not an object");
        ++index_;
    }

    void value(const std::string &key, const scalar_t &v, first_misfit &misfit) {
        bool is_text = v.kind == scalar_t::text;
        if (key == fields::check::name && is_text) {
            check_.name = *v.text_value;
            has_name_ = true;
        } else if (key == fields::check::verdict && is_text) {
            check_.verdict = *v.text_value;
            has_verdict_ = true;
        } else if (key == fields::check::detail && is_text) {
            check_.detail = *v.text_value;
        } else if (key == fields::check::detail && v.kind == scalar_t::null) {
            check_.detail.clear();
        } else {
            composite(key, misfit);
        }
    }

    // A composite value where the element's texts stand.
    void composite(const std::string &key, first_misfit &misfit) const {
        if (key == fields::check::name || key == fields::check::verdict || key == fields::check::detail)
            misfit(at() + ": \"" + key + "\" is not a text");
    }

    void end(line_notes &notes, first_misfit &misfit) {
        const std::string &v = check_.verdict;
        if (!has_name_)
            misfit(at() + " has no \"name\" text");
        else if (!has_verdict_)
            misfit(at() + " has no \"verdict\" text");
        else if (v != "pass" && v != "warn" && v != "fail" && v != "skip")
            misfit(at() + ": verdict \"" + v + "\" is none of pass, warn, fail, skip");
        else
            notes.add(std::move(check_));
        ++index_;
    }

  private:
    std::string at() const { return "\"checks\"[" + std::to_string(index_) + "]"; }

    check_note check_;
    bool has_name_ = false;
    bool has_verdict_ = false;
    size_t index_ = 0;
};

// One element of "compare": the other plugin, the ratio, the verdict and its detail.
class pair_element {
  public:
    void begin() {
        pair_ = compare_pair{};
        detail_.clear();
    }

    void not_object(first_misfit &misfit) {
        misfit(at() + " is not an object");
        ++index_;
    }

    void value(const std::string &key, const scalar_t &v, first_misfit &misfit) {
        namespace c = fields::compare_field;
        if (key == c::ratio) {
            if (v.kind == scalar_t::number && std::isfinite(v.number_value))
                pair_.ratio = v.number_value;
            else if (v.kind != scalar_t::null)
                misfit(at() + ": \"ratio\" is neither a number nor null");
            return;
        }
        std::string *text = key == c::plugin    ? &pair_.plugin
                            : key == c::verdict ? &pair_.verdict
                            : key == c::detail  ? &detail_
                                                : nullptr;
        if (text == nullptr || v.kind == scalar_t::null)
            return;
        if (v.kind == scalar_t::text)
            *text = *v.text_value;
        else
            misfit(at() + ": \"" + key + "\" is neither a text nor null");
    }

    // A pair that disagreed is a note of the node, named after the other plugin's file.
    void end(line_notes &notes) {
        const std::string &v = pair_.verdict;
        if (v == "fail" || v == "warn") {
            std::string_view file = pair_.plugin;
            file.remove_prefix(std::min(file.size(), file.find_last_of('/') + 1));
            notes.add(check_note{"compare " + std::string(file), v, detail_});
        }
        notes.row.compare.push_back(std::move(pair_));
        ++index_;
    }

  private:
    std::string at() const { return "\"compare\"[" + std::to_string(index_) + "]"; }

    compare_pair pair_;
    std::string detail_;
    size_t index_ = 0;
};

std::string parse_reason(std::string what) {
    size_t tag = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
        what.erase(0, tag + 2);
    const std::string at = "parse error at line 1, ";
    if (what.rfind(at, 0) == 0)
        what.erase(0, at.size());
    return what;
}

// The parser's event interface as the four events a reader needs: a scalar, a composite opened
// or closed (an object or an array), a key.
template <class Reader> class json_events {
  public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return self().value({scalar_t::null, 0, nullptr}); }
    bool boolean(bool) { return self().value({scalar_t::boolean, 0, nullptr}); }
    bool number_integer(number_integer_t v) {
        return self().value({scalar_t::number, static_cast<double>(v), nullptr});
    }
    bool number_unsigned(number_unsigned_t v) {
        return self().value({scalar_t::number, static_cast<double>(v), nullptr});
    }
    bool number_float(number_float_t v, const string_t &) {
        return self().value({scalar_t::number, v, nullptr});
    }
    bool string(string_t &v) { return self().value({scalar_t::text, 0, &v}); }
    bool binary(binary_t &) { return self().value({scalar_t::boolean, 0, nullptr}); }
    bool start_object(std::size_t) { return self().open(true); }
    bool end_object() { return self().close(true); }
    bool start_array(std::size_t) { return self().open(false); }
    bool end_array() { return self().close(false); }
    bool key(string_t &k) {
        self().name(k);
        return true;
    }

  private:
    Reader &self() { return static_cast<Reader &>(*this); }
};

// How deep the scan is in the line, and the composite value it skips whole, if any.
struct nesting {
    int depth = 0;
    int skip_level = 0; // while skipping, the depth of the value skipped

    bool skipping() const { return skip_level != 0; }
    // The composite value that starts here is skipped whole.
    bool skip() {
        skip_level = ++depth;
        return true;
    }
    // A composite value closes; true when it was within the one skipped.
    bool close() {
        --depth;
        if (skip_level == 0)
            return false;
        if (depth < skip_level)
            skip_level = 0;
        return true;
    }
};

// Reads one result line through the parser's event interface, keeping only the fields the
// report uses: no document is built, so a line costs little more than its scan. Unknown fields,
// at any depth, are skipped. The first misfit is kept and the scan goes on, so that the node's
// name is still learnt when it comes later in the line.
class result_reader : public json_events<result_reader> {
  public:
    result_reader(node_row &row, size_t line_size)
        : row_(row), line_size_(line_size), notes_{row, {}, false} {}

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) {
        // Stopped at the end of the line: the line was cut, wherever the cut fell.
        syntax_ = (position >= line_size_ ? "truncated JSON (" : "not JSON (") + parse_reason(e.what()) + ")";
        return false;
    }

    // The node's name when the line gave a valid one, a result or not; empty otherwise.
    std::string node_name() const { return top_.node_name(); }

    // After the scan: the line is a result, or why not.
    status result() {
        if (!syntax_.empty())
            return failure{syntax_};
        if (status complete = top_.complete(); !complete)
            misfit_(complete.why());
        if (!misfit_.why.empty())
            return failure{misfit_.why};
        notes_.finish(top_.verdict());
        row_.node = top_.name();
        return {};
    }

  private:
    friend class json_events<result_reader>;

    enum class section_t { none, checks, measurement, compare };

    void name(const std::string &k) {
        if (!at_.skipping() && at_.depth == 1)
            top_key_.assign(k);
        else if (!at_.skipping() && at_.depth == 2 && section_ == section_t::measurement)
            member_key_.assign(k);
        else if (!at_.skipping() && at_.depth == 3)
            element_key_.assign(k);
    }

    bool enter(section_t section) {
        section_ = section;
        at_.depth = 2;
        return true;
    }

    bool open(bool object) {
        if (at_.skipping()) {
            ++at_.depth;
            return true;
        }
        switch (at_.depth) {
        case 0:
            if (!object) {
                misfit_.why = "not a JSON object";
                return false;
            }
            at_.depth = 1;
            return true;
        case 1:
            if (!object && top_key_ == fields::checks)
                return enter(section_t::checks);
            if (!object && top_key_ == fields::compare)
                return enter(section_t::compare);
            if (object && top_key_ == fields::measurement)
                return enter(section_t::measurement);
            top_fields::composite(top_key_, misfit_);
            return at_.skip();
        case 2:
            if (section_ == section_t::measurement)
                return at_.skip();
            if (!object) {
                element_not_object();
                return at_.skip();
            }
            if (section_ == section_t::compare)
                pair_.begin();
            else
                check_.begin();
            at_.depth = 3;
            return true;
        default:
            if (section_ != section_t::compare)
                check_.composite(element_key_, misfit_);
            return at_.skip();
        }
    }

    bool close(bool object) {
        if (at_.close())
            return true;
        if (object && at_.depth == 2 && section_ == section_t::checks)
            check_.end(notes_, misfit_);
        else if (object && at_.depth == 2 && section_ == section_t::compare)
            pair_.end(notes_);
        else if (at_.depth == 1)
            section_ = section_t::none;
        return true;
    }

    void element_not_object() {
        if (section_ == section_t::compare)
            pair_.not_object(misfit_);
        else
            check_.not_object(misfit_);
    }

    bool value(const scalar_t &v) {
        if (at_.skipping())
            return true;
        switch (at_.depth) {
        case 0:
            misfit_.why = "not a JSON object";
            return false;
        case 1:
            top_.value(top_key_, v, row_, misfit_);
            return true;
        case 2:
            if (section_ == section_t::measurement)
                top_fields::measurement(member_key_, v, row_, misfit_);
            else
                element_not_object();
            return true;
        default:
            if (section_ == section_t::compare)
                pair_.value(element_key_, v, misfit_);
            else
                check_.value(element_key_, v, misfit_);
            return true;
        }
    }

    node_row &row_;
    size_t line_size_;
    nesting at_;
    section_t section_ = section_t::none;
    std::string top_key_;
    std::string member_key_;  // within "measurement"
    std::string element_key_; // within an element of "checks" or "compare"
    top_fields top_;
    check_element check_;
    pair_element pair_;
    line_notes notes_;
    first_misfit misfit_;
    std::string syntax_;
};

bool is_digit_char(char c) {
    return c >= '0' && c <= '9';
}

std::string where(const std::string &source, size_t line) {
    return source + ":" + std::to_string(line);
}

// The median of values, which it reorders.
double median_of(std::vector<double> &values) {
    size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    double upper = values[mid];
    if (values.size() % 2 == 1)
        return upper;
    double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return lower + (upper - lower) / 2;
}

// One line on its own, so that lines can be read on several threads and merged in order.
parsed_line parse_line(std::string_view raw) {
    parsed_line parsed;
    if (is_blank(raw)) {
        parsed.blank = true;
        return parsed;
    }
    std::string_view line = trimmed(raw);
    result_reader reader(*parsed.row, line.size());
    nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
    parsed.name = reader.node_name();
    parsed.row->line_hash = std::hash<std::string_view>{}(line);
    if (status read = reader.result(); !read)
        parsed.row = failure{read.why()};
    return parsed;
}

// Threads that parse a batch: the CPUs this process may run on, at most a few, so that a
// report on a shared login node leaves it usable.
size_t parse_threads() {
    constexpr size_t max_threads = 8;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&cpus)), 1, max_threads);
}

// Parses one batch of lines on worker threads while the caller reads the next batch and merges
// the previous one. One batch at a time: wait() before the next start().
class batch_parse {
  public:
    batch_parse() = default;
    batch_parse(const batch_parse &) = delete;
    batch_parse &operator=(const batch_parse &) = delete;
    ~batch_parse() { wait(); }

    void start(const line_batch &batch, std::vector<parsed_line> &out) {
        constexpr size_t min_lines_per_thread = 256;
        const auto &lines = batch.lines;
        out.clear();
        out.resize(lines.size());
        batch_ = &batch;
        out_ = &out;
        stride_ = std::min(parse_threads(), std::max<size_t>(1, lines.size() / min_lines_per_thread));
        // A small batch is parsed by wait() itself: no thread for a handful of lines.
        if (lines.size() < min_lines_per_thread)
            return;
        for (size_t t = 0; t < stride_; ++t) {
            try {
                workers_.emplace_back([this, t] { slice(t); });
            } catch (const std::system_error &) {
                break; // no thread to be had: wait() parses the slices left
            }
        }
    }

    void wait() {
        if (batch_ == nullptr)
            return;
        for (size_t t = workers_.size(); t < stride_; ++t)
            slice(t);
        for (std::thread &w : workers_)
            w.join();
        workers_.clear();
        batch_ = nullptr;
    }

  private:
    void slice(size_t first) {
        const line_batch &batch = *batch_;
        for (size_t i = first; i < batch.lines.size(); i += stride_)
            if (batch.lines[i].dropped == 0)
                (*out_)[i] = parse_line(batch.at(i));
    }

    const line_batch *batch_ = nullptr;
    std::vector<parsed_line> *out_ = nullptr;
    size_t stride_ = 1;
    std::vector<std::thread> workers_;
};

} // namespace

status read_lines(std::istream &in, const std::function<void(const input_line &)> &take) {
    std::string chunk(read_chunk, '\0');
    size_t given = 0;
    auto give = [&](const input_line &l) {
        given = l.line_no;
        take(l);
    };
    // The start of a line that the chunk before ended inside; a line within one chunk is given
    // straight from it.
    std::string pending;
    input_line line;
    line.line_no = 1;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        auto got = static_cast<size_t>(in.gcount());
        std::string_view rest(chunk.data(), got);
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view piece = rest.substr(0, nl);
            size_t room = max_line_bytes - pending.size();
            bool whole = nl != std::string_view::npos && pending.empty() && line.dropped == 0;
            if (whole && piece.size() <= max_line_bytes) {
                line.text = piece;
            } else {
                size_t keep = line.dropped > 0 ? 0 : std::min(room, piece.size());
                pending.append(piece.substr(0, keep));
                line.dropped += piece.size() - keep;
                line.text = pending;
            }
            if (nl == std::string_view::npos)
                break;
            give(line);
            pending.clear();
            line = input_line{{}, line.line_no + 1, 0};
            rest.remove_prefix(nl + 1);
        }
    }
    // A last line without its newline is still a line (a checker killed mid-write shows here).
    if (!pending.empty() || line.dropped > 0) {
        line.text = pending;
        give(line);
    }
    if (in.bad())
        return failure{"read error after line " + std::to_string(given)};
    return {};
}

std::string too_long(const input_line &line) {
    return "a line of " + std::to_string(line.text.size() + line.dropped) + " bytes, longer than " +
           std::to_string(max_line_bytes);
}

const char *verdict_name(node_verdict v) {
    switch (v) {
    case node_verdict::pass:
        return "pass";
    case node_verdict::warn:
        return "warn";
    case node_verdict::fail:
        return "fail";
    case node_verdict::busy:
        return "busy";
    case node_verdict::missing:
        break;
    }
    return "missing";
}

const char *figure_kind_name(figure_kind k) {
    switch (k) {
    case figure_kind::modelled:
        return "modelled";
    case figure_kind::synthetic:
        return "synthetic";
    case figure_kind::none:
        return "none";
    case figure_kind::measured:
        break;
    }
    return "measured";
}

std::string format_age(double seconds) {
    auto whole = static_cast<unsigned long long>(std::max(0.0, std::floor(seconds)));
    unsigned long long days = whole / 86400, hours = whole % 86400 / 3600, minutes = whole % 3600 / 60;
    auto part = [](unsigned long long n, const char *unit) { return std::to_string(n) + " " + unit; };
    if (days > 0)
        return part(days, "d") + (hours > 0 ? " " + part(hours, "h") : "");
    if (hours > 0)
        return part(hours, "h") + (minutes > 0 ? " " + part(minutes, "min") : "");
    if (minutes > 0)
        return part(minutes, "min");
    return part(whole, "s");
}

expected<double> parse_duration(std::string_view text) {
    auto none = [whole = text] {
        return failure{"\"" + std::string(whole) +
                       "\" is not a duration (a whole number above 0 with s, m, h or d)"};
    };
    static constexpr std::pair<char, double> units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    double scale = 1;
    if (!text.empty() && !is_digit_char(text.back())) {
        auto unit = std::find_if(std::begin(units), std::end(units),
                                 [&](const auto &u) { return u.first == text.back(); });
        if (unit == std::end(units))
            return none();
        scale = unit->second;
        text.remove_suffix(1);
    }
    // Nine digits at most: a bound of 30 years in days is plenty, and no sum can overflow.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), is_digit_char))
        return none();
    double value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    if (value == 0)
        return none();
    return value * scale;
}

void merger::expect(const std::vector<std::string> &nodes) {
    // The nodes expected are about the nodes that will report: both tables grow once.
    expected_.reserve(expected_.size() + nodes.size());
    by_node_.reserve(expected_.size());
    for (const std::string &n : nodes)
        expected_.try_emplace(n);
}

void merger::expect_with_reason(const std::string &node, const std::string &reason, bool busy, bool allowed) {
    expected_[node] = {reason, busy, allowed};
}

void merger::add_problem(const std::string &source, size_t line, std::string message, bool harmless) {
    if (!harmless)
        ++summary_.problems;
    if (problems_.size() < max_kept_problems)
        problems_.push_back({source, line, std::move(message), harmless});
}

status merger::add_stream(std::istream &in, const std::string &source, std::optional<double> age_s) {
    // Lines go in batches, so that a huge input never sits whole in memory. While one batch is
    // parsed, the next is read and the one before merged, in input order.
    constexpr size_t batch_lines = 4096;
    constexpr size_t batch_bytes = size_t{8} << 20;
    struct slot_t {
        line_batch lines;
        std::vector<parsed_line> parsed;
        bool parsed_pending = false; // parsed, not merged yet
    };
    std::array<slot_t, 2> slots;
    size_t reading = 0;
    batch_parse parser;
    auto merge_slot = [&](slot_t &slot) {
        for (size_t i = 0; i < slot.lines.lines.size(); ++i) {
            const auto &l = slot.lines.lines[i];
            if (l.dropped > 0)
                add_problem(source, l.line_no,
                            too_long({slot.lines.at(i), l.line_no, l.dropped}) + ": not a checker result");
            else
                merge(std::move(slot.parsed[i]), source, l.line_no, age_s);
        }
        slot.lines.clear();
        slot.parsed_pending = false;
    };
    auto hand_over = [&] {
        slot_t &older = slots[1 - reading];
        parser.wait();
        parser.start(slots[reading].lines, slots[reading].parsed);
        slots[reading].parsed_pending = true;
        if (older.parsed_pending)
            merge_slot(older);
        reading = 1 - reading;
    };

    status read = read_lines(in, [&](const input_line &line) {
        line_batch &batch = slots[reading].lines;
        batch.add(line);
        if (batch.lines.size() >= batch_lines || batch.text.size() >= batch_bytes)
            hand_over();
    });
    if (!slots[reading].lines.lines.empty())
        hand_over();
    parser.wait();
    if (slots[1 - reading].parsed_pending)
        merge_slot(slots[1 - reading]);
    if (!read)
        add_problem(source, 0, read.why());
    return read;
}

void merger::add_line(std::string_view raw, const std::string &source, size_t line_no,
                      std::optional<double> age_s) {
    merge(parse_line(raw), source, line_no, age_s);
}

void merger::merge(parsed_line &&parsed, const std::string &source, size_t line_no,
                   std::optional<double> age_s) {
    if (parsed.blank)
        return;
    if (!parsed.row) {
        std::string why = parsed.row.why();
        if (!parsed.name.empty()) {
            why = "node " + parsed.name + ": " + why;
            unreadable_.try_emplace(parsed.name,
                                    "sent an unreadable result (" + where(source, line_no) + ")");
        }
        add_problem(source, line_no, why);
        return;
    }
    node_row &row = *parsed.row;
    row.source = where(source, line_no);
    row.age_s = age_s;
    auto [it, fresh] = by_node_.try_emplace(row.node, rows_.size());
    if (fresh) {
        rows_.push_back(std::move(row));
        return;
    }
    node_row &first = rows_[it->second];
    if (first.line_hash == row.line_hash) {
        ++summary_.duplicates;
        add_problem(source, line_no,
                    "the same line as " + first.source + " (node " + row.node + "): counted once", true);
        return;
    }
    if (first.twice.empty())
        first.twice = row.source;
    add_problem(source, line_no,
                "node " + row.node + " reported again with a different result (first at " + first.source +
                    "): the first is kept");
}

namespace {

// Figures of one kind judged by the median and the median absolute deviation; figure gives a
// row's value, if it has one, and mark is set on the rows further than the limit.
power_stats judge(std::vector<node_row> &rows, double mad_factor,
                  const std::function<const std::optional<double> *(const node_row &)> &figure,
                  bool node_row::*mark, std::vector<std::string> &marked) {
    power_stats p;
    std::vector<double> values;
    for (const node_row &row : rows)
        if (const auto *v = figure(row); v != nullptr && *v)
            values.push_back(**v);
    p.count = values.size();
    if (values.empty())
        return p;
    p.min_w = *std::min_element(values.begin(), values.end());
    p.max_w = *std::max_element(values.begin(), values.end());
    p.median_w = median_of(values);
    for (double &v : values)
        v = std::fabs(v - p.median_w);
    p.mad_w = median_of(values);
    p.scale_w = std::max(mad_to_sigma * p.mad_w, min_scale_share * std::fabs(p.median_w));
    p.limit_w = mad_factor * p.scale_w;
    p.judged = p.count >= min_nodes_for_outliers;
    if (!p.judged)
        return p;
    for (node_row &row : rows) {
        const auto *v = figure(row);
        if (v != nullptr && *v && std::fabs(**v - p.median_w) > p.limit_w) {
            row.*mark = true;
            marked.push_back(row.node);
        }
    }
    return p;
}

bool reported(const node_row &row) {
    return row.verdict == node_verdict::pass || row.verdict == node_verdict::warn ||
           row.verdict == node_verdict::fail;
}

// Whether two nodes naming this origin read one source: a local path or an in-band device is
// each node's own, and a model or synthetic figure reads nothing.
bool origin_can_be_shared(const node_row &row) {
    return row.kind == figure_kind::measured && !row.origin.empty() && row.origin.front() != '/' &&
           row.origin.rfind("in-band", 0) != 0;
}

void count(node_counts &c, const node_row &row) {
    switch (row.verdict) {
    case node_verdict::pass:
        ++c.passed;
        break;
    case node_verdict::warn:
        ++c.warned;
        break;
    case node_verdict::fail:
        ++c.failed;
        break;
    case node_verdict::busy:
        ++c.busy;
        break;
    case node_verdict::missing:
        ++c.missing;
        break;
    }
    if (row.allowed)
        ++c.allowed;
}

} // namespace

void merger::finish(double mad_factor, std::optional<double> max_age_s) {
    for (node_row &row : rows_) {
        auto it = expected_.find(row.node);
        row.expected = it != expected_.end();
        if (max_age_s && row.age_s && (*row.age_s > *max_age_s || *row.age_s < 0)) {
            // An old result says nothing of the node now, nor one of a time to come: it stands as
            // missing, saying why.
            row.reason = *row.age_s < 0
                             ? "last result modified " + format_age(-*row.age_s) + " in the future (" +
                                   row.source + ")"
                             : "last result " + format_age(*row.age_s) + " old (" + row.source + ")";
            row.verdict = node_verdict::missing;
            row.notes.clear();
            row.allowed = row.expected && it->second.allowed;
        }
    }
    for (const auto &[node, wanted] : expected_) {
        if (by_node_.count(node) != 0)
            continue;
        node_row row;
        row.node = node;
        row.expected = true;
        row.allowed = wanted.allowed;
        row.verdict = wanted.busy ? node_verdict::busy : node_verdict::missing;
        auto bad = unreadable_.find(node);
        if (!wanted.reason.empty())
            row.reason = wanted.reason;
        else
            row.reason = bad != unreadable_.end() ? bad->second : "sent no result";
        rows_.push_back(std::move(row));
    }
    // Rows are large and scattered: their keys are sorted, and each row moves once, to its place.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i)
        order.emplace_back(node_sort_key(rows_[i].node), i);
    std::sort(order.begin(), order.end());
    std::vector<node_row> sorted;
    sorted.reserve(rows_.size());
    for (const auto &entry : order)
        sorted.push_back(std::move(rows_[entry.second]));
    rows_ = std::move(sorted);
    by_node_.clear();

    summary_t &s = summary_;
    node_counts of_expected;
    std::map<std::string, size_t> plugins;
    std::map<std::string, std::vector<std::string>> by_origin;
    for (const node_row &row : rows_) {
        if (row.expected) {
            ++s.expected;
            count(of_expected, row);
        } else {
            ++s.unexpected;
            count(s.not_expected, row);
        }
        if (!reported(row))
            continue;
        s.modelled += row.kind == figure_kind::modelled ? 1 : 0;
        s.synthetic += row.kind == figure_kind::synthetic ? 1 : 0;
        s.none += row.kind == figure_kind::none ? 1 : 0;
        if (!row.plugin.empty())
            ++plugins[row.plugin];
        if (origin_can_be_shared(row))
            by_origin[row.origin].push_back(row.node);
    }
    s.reported = of_expected.reported();
    s.passed = of_expected.passed;
    s.warned = of_expected.warned;
    s.failed = of_expected.failed;
    s.busy = of_expected.busy;
    s.missing = of_expected.missing;
    s.allowed = of_expected.allowed;
    for (auto &[path, n] : plugins)
        s.plugins.emplace_back(path, n);
    std::stable_sort(s.plugins.begin(), s.plugins.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });

    for (auto &[origin, nodes] : by_origin)
        if (nodes.size() >= 2)
            s.shared_sources.push_back({origin, nodes});
    // One pass over the rows, however many sources are shared.
    for (node_row &row : rows_) {
        auto it = by_origin.find(row.origin);
        row.shared_source =
            reported(row) && origin_can_be_shared(row) && it != by_origin.end() && it->second.size() >= 2;
    }

    // Each kind of figure is compared only with figures of its kind.
    auto power_of = [](figure_kind kind) {
        return [kind](const node_row &row) -> const std::optional<double> * {
            return reported(row) && row.kind == kind ? &row.avg_power_w : nullptr;
        };
    };
    s.power = judge(rows_, mad_factor, power_of(figure_kind::measured), &node_row::outlier, s.outliers);
    s.power_modelled =
        judge(rows_, mad_factor, power_of(figure_kind::modelled), &node_row::outlier, s.outliers);
    s.power_synthetic =
        judge(rows_, mad_factor, power_of(figure_kind::synthetic), &node_row::outlier, s.outliers);
    std::sort(s.outliers.begin(), s.outliers.end(), node_name_less);
    s.ratio = judge(
        rows_, mad_factor,
        [](const node_row &row) -> const std::optional<double> * {
            return reported(row) && !row.compare.empty() ? &row.compare.front().ratio : nullptr;
        },
        &node_row::ratio_outlier, s.ratio_outliers);
}

int merger::exit_status() const {
    const summary_t &s = summary_;
    size_t silent = s.busy + s.missing - s.allowed;
    size_t silent_unexpected = s.not_expected.busy + s.not_expected.missing - s.not_expected.allowed;
    bool sound = s.failed == 0 && s.not_expected.failed == 0 && silent == 0 && silent_unexpected == 0 &&
                 s.outliers.empty() && s.ratio_outliers.empty() && s.problems == 0 && !rows_.empty();
    return sound ? 0 : 1;
}

} // namespace zel::cluster
