/*
 * Turns what a check run found into text for people and for programs, and holds the rules by which
 * the results are gathered. Results enter an outcome through merge; table_text and json_text then
 * only read it, each building one string and printing nothing. Both pick the checks with shown and
 * word them with detail_of, so the table and the JSON agree on both, and both take the overall
 * verdict from failed(). Figures are optional throughout: a missing one becomes words such as "not
 * measured" in the summary line and null in the JSON.
 */
#include "report.hpp"

#include "judge.hpp"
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
// shown_verdict subtracts a word's length from this as an unsigned number, so a verdict name must
// not be longer than this width plus one.
constexpr int verdict_width = 8;

// Gives only the opening escape sequence; shown_verdict adds the reset after the word.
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
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new verdict is not handled above.
    return "";
}

// "a", "a and b", "a, b and c".
std::string name_list(const std::vector<std::string_view> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before a name: of three names, i = 1 adds ", " and i = 2, the last,
        // adds " and ".
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// "counter and power failed, update_period warned; ": where to look in the table.
std::string not_passed(const outcome &o) {
    std::vector<std::string_view> failed, warned;
    // Passed and skipped checks are not named, so a run without a failure or a warning gives an
    // empty string and adds nothing to the summary line.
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

// The sensor check is --probe's: without it, the report is as it was.
bool shown(const outcome &o, std::size_t i) {
    return o.probe_asked || static_cast<check_id>(i) != check_id::sensor;
}

// The sensor card, a row a figure, after the checks.
std::string probe_rows(const outcome &o) {
    // No rows at all unless the probe was asked for, left a card and found that the source
    // followed the load; figures of a source that did not follow would mean nothing.
    if (!o.probe_asked || !o.probe || o.probe->follows == 0)
        return {};
    const probe_card &c = *o.probe;
    std::string out = format("%-*s %s\n", name_width, "SENSOR CARD", "MEASURED BY --probe");
    auto row = [&out](const char *name, const std::string &value) {
        out += format("%-*s %s\n", name_width, name, value.c_str());
    };
    row("update period", format("%.1f ms", c.update_period_ms));
    row("window", format("%.1f ms", c.window_ms));
    row("delay", format("%.1f ms", c.delay_ms));
    // A negative coverage marks one that was not measured; zero is a real value and is shown as
    // 0.00.
    row("coverage", c.coverage >= 0 ? format("%.2f", c.coverage) : std::string("not measured"));
    row("idle power", format("%.1f W", c.idle_w));
    // The step is derived here and not stored: 60 W idle and 300 W full give "300.0 W (step 240.0
    // W)".
    row("full load", format("%.1f W (step %.1f W)", c.full_w, c.full_w - c.idle_w));
    row("noise", format("%.2f W", c.noise_w));
    row("probe time", format("%.1f s", c.seconds));
    return out;
}

// Pads by hand, since a printf width would count the invisible escape codes. A word of four
// letters gets 8 - 4 + 1 = 5 spaces, nine columns in all, the same as the header's padded VERDICT
// and the space after it, with or without colour.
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
    // Correlation and lag hang on the ratio: without one neither is mentioned, and with one a
    // missing value is put into words rather than dropped.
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
    // The least width, enough for the 13 characters of "COMPARED WITH"; longer labels widen the
    // column below.
    std::size_t width = 14;
    auto base = [](const std::string &p) {
        std::size_t slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    };
    // One plugin at two settings: its rows told apart by them.
    auto label = [&base](const compare_row &r) {
        // The file name alone stands for the plugin, so two plugins of the same name in different
        // folders get the same label here; the JSON keeps the path as given.
        std::string l = base(r.plugin);
        for (const std::string &setting : r.env)
            l += " " + setting;
        return printable(l, 60);
    };
    // Measures the very labels that are printed below. Both loops must go through label, or the
    // columns would no longer line up.
    for (const compare_row &r : o.compare)
        width = std::max(width, label(r).size());
    std::string out = format("%-*s %-*s %s\n", static_cast<int>(width), "COMPARED WITH", verdict_width,
                             "VERDICT", "DETAIL (ratio: its energy / this plugin's)");
    for (const compare_row &r : o.compare)
        out += format("%-*s ", static_cast<int>(width), label(r).c_str()) +
               shown_verdict(r.result.v, colour) + compare_figures(r.result) +
               printable(r.result.detail, 1000) + "\n";
    return out;
}

// " (modelled, not measured)" for a figure the plugin says it makes up; empty for a measurement.
std::string unmeasured_note(const outcome &o) {
    // The method code is kept as a double among the figures and is cast back here. A plugin that
    // gave no method gets no note, the same as one that measures.
    const auto &method = o.figure(figure_id::source_method);
    auto made = method ? unmeasured_text(static_cast<std::uint32_t>(*method)) : std::nullopt;
    return made ? " (" + *made + ", not measured)" : std::string();
}

// A check's detail as shown: a power the plugin makes up says so, in the table and the JSON alike.
std::string detail_of(const outcome &o, std::size_t i) {
    const check_outcome &c = o.checks[i];
    std::string made = unmeasured_note(o);
    // Only the power check is reworded, and only when there is a power to speak of. The test for
    // an empty note must come before the substr below, which throws when it starts past the end of
    // a string.
    if (static_cast<check_id>(i) != check_id::power || made.empty() || !o.figure(figure_id::avg_power_w))
        return c.detail;
    // Takes the note out of its brackets: " (modelled, not measured)" has 25 characters, and the
    // 22 from position 2 are "modelled, not measured", without the leading " (" and the closing
    // ")".
    return made.substr(2, made.size() - 3) + ": " + c.detail;
}

// "250.0 ± 3.1 W": the error bar to two figures, the power to as many decimals (at most the two
// it was rounded to).
std::string power_with_error(double w, double error_w) {
    // The decimals that leave two significant figures: an error of 3.1 has a floored log10 of 0
    // and gets 1 decimal, 0.042 has -2 and gets 3. An error of zero has no logarithm to use and
    // gets 1.
    int decimals = error_w > 0 ? 1 - static_cast<int>(std::floor(std::log10(error_w))) : 1;
    // At least one decimal, so an error of 31 is shown as 31.0 although the formula gives 0; at
    // most six, so a tiny error does not fill the line.
    decimals = std::clamp(decimals, 1, 6);
    return format("%.*f \u00b1 %.*f W", std::min(decimals, 2), w, decimals, error_w);
}

// The parts come in a fixed order and none is left out: a figure that is missing has its own
// wording, so the line keeps its shape.
std::string summary_line(const outcome &o) {
    // Reads the value without a test, so it may be called only where the figure is known to be
    // present.
    auto whole = [](const std::optional<double> &v) { return format("%.0f", *v); };
    std::string s = std::string(o.failed() ? "fail" : "pass") + ": " + not_passed(o);
    const auto &unit = o.figure(figure_id::unit);
    s += unit ? "unit " + whole(unit) + " per J" : std::string("unit unknown");
    const auto &size = o.figure(figure_id::datasize);
    s += size ? ", sample " + whole(size) + " bytes" : std::string(", sample size unknown");
    const auto &period = o.figure(figure_id::update_period_us);
    const auto &exact_period = o.exact[static_cast<std::size_t>(figure_id::update_period_us)];
    const auto &steps = o.figure(figure_id::update_steps);
    const auto &timed = o.figure(figure_id::update_timed_s);
    // Without a steps figure the period counts as not timed, which ends in "not measured" below.
    auto kind = steps ? static_cast<steps_kind>(*steps) : steps_kind::not_timed;
    // The order of the cases matters. The exact integer wins over the double, which may have lost
    // digits; only when there is no period at all does the kind of steps explain why. A search
    // that saw no step but left no duration falls through to "not measured".
    s += exact_period                   ? ", update period " + std::to_string(*exact_period) + " us"
         : period                       ? ", update period " + whole(period) + " us"
         : kind == steps_kind::every_read ? std::string(", update period none (changes at every read)")
         : kind == steps_kind::no_step && timed
             ? ", update period unknown (no step within " + duration_text(*timed) + ")"
             : std::string(", update period not measured");
    const auto &median = o.figure(figure_id::read_ns_median);
    const auto &worst = o.figure(figure_id::read_ns_max);
    // Median and worst are shown together or not at all.
    s += median && worst ? ", read " + whole(median) + " ns median, " + whole(worst) + " ns worst"
                         : std::string(", read cost not measured");
    const auto &power = o.figure(figure_id::avg_power_w);
    const auto &error = o.figure(figure_id::uncertainty_w);
    // A power with an error bar is rounded to suit the error; one without gets two decimals and
    // the note that it is not measured, where that applies.
    s += power && error ? ", average power " + power_with_error(*power, *error)
         : power        ? format(", average power %.2f W", *power) + unmeasured_note(o)
                        : std::string(", average power not measured");
    return s;
}

// What energy_source_info said; null when the plugin does not describe its figures.
template <typename Given> nlohmann::ordered_json measurement_json(const outcome &o, const Given &given) {
    namespace m = fields::measurement_field;
    // The scope figure stands for the whole description: without it the object is null, whatever
    // other source figures are present.
    const auto &scope = o.figure(figure_id::source_scope);
    if (!scope)
        return nullptr;
    auto text = [](const std::optional<std::string> &t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    // A figure that was not given is looked up as code 0.
    auto code = [&o](figure_id f) { return static_cast<std::uint32_t>(o.figure(f).value_or(0)); };
    nlohmann::ordered_json j;
    j[m::scope] = text(scope_text(code(figure_id::source_scope)));
    j[m::component] = text(components_text(code(figure_id::source_components)));
    j[m::method] = text(method_text(code(figure_id::source_method)));
    // The flag says whether 0 means "not known". It does for the period and the window, but an age
    // of 0 ms is a real answer, so the age is passed with false.
    j[m::source_period_us] = given(figure_id::source_period_us, true);
    j[m::window_us] = given(figure_id::source_window_us, true);
    j[m::age_ms] = given(figure_id::source_age_ms, false);
    const auto &resolution = o.figure(figure_id::source_resolution_uj);
    j[m::resolution_uj] = resolution && *resolution > 0 && std::isfinite(*resolution)
                              ? nlohmann::ordered_json(*resolution)
                              : nlohmann::ordered_json(nullptr);
    j[m::origin] = o.origin ? nlohmann::ordered_json(*o.origin) : nlohmann::ordered_json(nullptr);
    const auto &most = o.figure(figure_id::source_max_power_w);
    // max_power_text serves only as the test of whether the limit can be stated; the number itself
    // is what goes out.
    j[m::max_power_w] =
        most && max_power_text(*most) ? nlohmann::ordered_json(*most) : nlohmann::ordered_json(nullptr);
    // Zero, negative and non-finite values become null, so a reader of the JSON never takes them
    // for a stated accuracy.
    auto stated = [&o](figure_id f) {
        const auto &v = o.figure(f);
        return v && *v > 0 && std::isfinite(*v) ? nlohmann::ordered_json(*v)
                                                : nlohmann::ordered_json(nullptr);
    };
    j[m::accuracy_pct] = stated(figure_id::source_accuracy_pct);
    j[m::accuracy_w] = stated(figure_id::source_accuracy_w);
    return j;
}

// --probe's card; its figures null where the source did not follow the load.
nlohmann::ordered_json probe_json(const outcome &o) {
    namespace pf = fields::probe_field;
    // False both when the probe left no card and when the source did not follow the load; the
    // figures are then null.
    bool held = o.probe && o.probe->follows != 0;
    auto figure = [held](double v) { return held && std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; };
    // A default card stands in for a missing one so that the fields can be read below; held keeps
    // its figures out of the JSON.
    const probe_card c = o.probe.value_or(probe_card{});
    nlohmann::ordered_json j;
    j[pf::update_period_ms] = figure(c.update_period_ms);
    j[pf::window_ms] = figure(c.window_ms);
    j[pf::delay_ms] = figure(c.delay_ms);
    j[pf::coverage] = c.coverage >= 0 ? figure(c.coverage) : nullptr;
    j[pf::idle_w] = figure(c.idle_w);
    j[pf::full_w] = figure(c.full_w);
    j[pf::noise_w] = figure(c.noise_w);
    // Tests for the card and not for held: the time was spent even when the source did not follow
    // the load.
    j[pf::seconds] = o.probe ? nlohmann::ordered_json(c.seconds) : nullptr;
    return j;
}

} // namespace

void outcome::merge(check_id c, verdict v, std::string detail) {
    check_outcome &slot = checks[static_cast<std::size_t>(c)];
    // The reported flag is needed because a slot starts as skip: without it a first reported skip
    // would not rank above the slot and its detail would be lost. The comparison relies on the
    // worse verdict having the greater value.
    if (slot.reported && v <= slot.v)
        return;
    slot.v = v;
    slot.detail = std::move(detail);
    slot.reported = true;
}

// Warnings and skips do not fail a run. A compared plugin's row does, so the summary can say
// "fail" without naming a check, as not_passed looks at the checks alone.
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
    // A variable that is set but empty counts as not set.
    if (slurm != nullptr && slurm[0] != '\0')
        return slurm;
    // Zeroed, and gethostname is given one byte less than its size, so the last byte stays zero
    // and the name is terminated even if the call does not do it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "unknown";
    return host;
}

std::string table_text(const outcome &o, bool colour) {
    std::string out = "plugin " + o.plugin + " on node " + o.node + "\n";
    out += format("%-*s %-*s %s\n", name_width, "CHECK", verdict_width, "VERDICT", "DETAIL");
    auto row = [&](std::string_view name, verdict v, const std::string &detail) {
        // The precision passes the name's length, as a string_view need not end in a zero byte.
        // The detail is appended outside format, so its text is never taken for a format string.
        out += format("%-*.*s ", name_width, static_cast<int>(name.size()), name.data()) +
               shown_verdict(v, colour) + detail + "\n";
    };
    // Nothing ran after a failed load or init: their rows, then one line for the rest; the JSON
    // keeps every check.
    bool setup_failed = false, only_setup_ran = true;
    // check_count is past the last index and means that no skipped check was found.
    std::size_t first_skipped = check_count;
    for (std::size_t i = 0; i < check_count; ++i) {
        auto id = static_cast<check_id>(i);
        bool setup = id == check_id::load || id == check_id::init;
        if (!shown(o, i))
            continue;
        if (o.checks[i].v == verdict::skip)
            first_skipped = std::min(first_skipped, i);
        else if (!setup)
            only_setup_ran = false;
        setup_failed = setup_failed || (setup && o.checks[i].v == verdict::fail);
    }
    // Three things must hold: load or init failed, no other shown check has a result, and at least
    // one was skipped. After a failed load, init itself is skipped and so counted among the
    // others.
    if (setup_failed && only_setup_ran && first_skipped < check_count) {
        std::size_t skipped = 0;
        for (std::size_t i = 0; i < check_count; ++i) {
            if (!shown(o, i))
                continue;
            if (o.checks[i].v == verdict::skip)
                ++skipped;
            else
                row(check_name(static_cast<check_id>(i)), o.checks[i].v, detail_of(o, i));
        }
        // The reason given for the first skipped check speaks for the whole group. This is a view
        // into the outcome's own string, so nothing is changed there.
        std::string_view why = o.checks[first_skipped].detail;
        constexpr std::string_view lead = "not run: ";
        // Drops the lead that the row below writes itself: "not run: init failed" becomes "init
        // failed", and the words do not appear twice.
        if (why.substr(0, lead.size()) == lead)
            why.remove_prefix(lead.size());
        row("others", verdict::skip, format("%zu checks not run: ", skipped) + std::string(why));
        // This short form leaves out the sensor card but keeps the compared plugins and the
        // summary line.
        return out + compare_rows(o, colour) + summary_line(o) + "\n";
    }
    for (std::size_t i = 0; i < check_count; ++i)
        if (shown(o, i))
            row(check_name(static_cast<check_id>(i)), o.checks[i].v, detail_of(o, i));
    return out + probe_rows(o) + compare_rows(o, colour) + summary_line(o) + "\n";
}

std::string json_text(const outcome &o, const options &opt) {
    // ordered_json: the fields in the order docs/json.md gives them.
    nlohmann::ordered_json j;
    // Gives an integer or null: null for a figure that is absent, not finite, or outside what 64
    // bits can hold.
    auto whole = [&o](figure_id f) -> nlohmann::ordered_json {
        // Exactly as given, also at or above 2^63.
        if (const auto &x = o.exact[static_cast<std::size_t>(f)])
            return *x;
        const auto &v = o.figure(f);
        if (!v || !std::isfinite(*v))
            return nullptr;
        double r = std::round(*v);
        constexpr double two_to_63 = 9223372036854775808.0;
        // The range is tested before the cast, since converting a double that does not fit is
        // undefined. 2^64 itself is excluded, being one more than the largest unsigned value. A
        // value such as -0.4 rounds to minus zero, passes this test and comes out as unsigned 0.
        if (r >= 0 && r < 2 * two_to_63)
            return static_cast<std::uint64_t>(r);
        // Only values below zero get the signed type, which given relies on to recognise them.
        // -2^63 is included, as it is the lowest signed value.
        if (r < 0 && r >= -two_to_63)
            return static_cast<std::int64_t>(r);
        return nullptr;
    };
    // A value the plugin gave, or null where it says "not known" (0, or -1 for the age).
    auto given = [&whole](figure_id f, bool zero_is_unknown) -> nlohmann::ordered_json {
        nlohmann::ordered_json v = whole(f);
        if (v.is_number_unsigned() && zero_is_unknown && v.get<std::uint64_t>() == 0)
            return nullptr;
        // In nlohmann::json an unsigned number also counts as an integer, so both tests are needed
        // to single out the signed, negative ones.
        if (v.is_number_integer() && !v.is_number_unsigned())
            return nullptr; // a negative age: unknown
        return v;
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
    auto number = [](const std::optional<double> &v) {
        return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    j[fields::uncertainty_w] = number(o.figure(figure_id::uncertainty_w));
    j[fields::energy_j] = number(o.figure(figure_id::energy_j));
    j[fields::uncertainty_j] = number(o.figure(figure_id::uncertainty_j));
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    // Hidden checks are left out as in the table, but the skipped ones are listed one by one here.
    // Each braced list of key and value pairs becomes an object.
    for (std::size_t i = 0; i < check_count; ++i)
        if (shown(o, i))
            checks.push_back({{fields::check::name, check_name(static_cast<check_id>(i))},
                              {fields::check::verdict, verdict_name(o.checks[i].v)},
                              {fields::check::detail, detail_of(o, i)}});
    j[fields::checks] = std::move(checks);
    j[fields::version] = ENT_VERSION;
    j[fields::seconds] = opt.seconds;
    j[fields::interval] = opt.interval_s;
    // Records where the period came from: non-zero means the plugin gave it, zero that it was
    // estimated, and no figure gives null.
    const auto &source = o.figure(figure_id::period_from_plugin);
    j[fields::update_period_source] = source ? nlohmann::ordered_json(*source != 0 ? "plugin" : "estimate")
                                             : nlohmann::ordered_json(nullptr);
    j[fields::frequency_us] = whole(figure_id::frequency_us);
    j[fields::measurement] = measurement_json(o, given);
    nlohmann::ordered_json exported = nlohmann::ordered_json::array();
    // Bit i of the mask stands for the operation with number i: a mask of 5 lists operations 0 and
    // 2. Without the figure the array is empty rather than null.
    if (const auto &mask = o.figure(figure_id::exports))
        for (std::size_t i = 0; i < plugin_op_count; ++i)
            if ((static_cast<unsigned>(*mask) >> i) & 1U)
                exported.push_back(op_name(static_cast<op_id>(i)));
    j[fields::exported] = std::move(exported);
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
    for (const compare_row &r : o.compare) {
        namespace cf = fields::compare_field;
        // The detail goes in as it is, while the table passes it through printable. Figures that
        // the comparison could not give are null.
        pairs.push_back(
            {{cf::plugin, r.plugin},
             {cf::scope, r.scope ? nlohmann::ordered_json(*r.scope) : nlohmann::ordered_json(nullptr)},
             {cf::ratio, number(r.result.ratio)},
             {cf::offset_w, number(r.result.offset_w)},
             {cf::correlation, number(r.result.correlation)},
             {cf::lag_ms, number(r.result.lag_ms)},
             {cf::verdict, verdict_name(r.result.v)},
             {cf::detail, r.result.detail}});
        // Only with --compare-env: the reports of other runs keep their shape.
        if (!r.env.empty())
            pairs.back()[cf::env] = r.env;
    }
    j[fields::compare] = std::move(pairs);
    // Without --probe the key is absent rather than null; with it the object is there even if the
    // probe left no card.
    if (o.probe_asked)
        j[fields::probe] = probe_json(o);
    // A plugin's text need not be UTF-8: replaced, never a reason to fail.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace zel::plugin_check
