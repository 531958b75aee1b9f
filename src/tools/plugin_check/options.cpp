/*
 * Turns the command line into a parsed_options or a single failure message, and builds the help
 * and version texts. parse_options walks the options in order: small parsers check a value's
 * syntax and range, keep stores the value or passes the reason on, and the loop puts the option's
 * name before that reason. Rules that tie several options together wait until the loop has ended,
 * when later options and defaults are known. The words left over then name the plugin, as one path
 * or as a directory and a file. The first error ends the parse, and help or version end it before
 * those later rules apply.
 */
#include "options.hpp"

#include "limit_store.hpp"
#include "load_probe.hpp"
#include "protocol.hpp"
#include "result_file.hpp"
#include "text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>

#include <common/types/configuration/cluster_conf.h>
#include <metrics/energy/energy_node_internal.hpp>

namespace zel::plugin_check {

namespace {


// One day, in seconds. The sample count is bounded separately by max_samples, so a run this long
// also needs an interval of at least 0.864 s.
constexpr double max_seconds = 86400;
constexpr double min_interval_s = 0.01;
constexpr double max_interval_s = 3600;
constexpr double min_op_timeout_s = 0.1;
constexpr double max_op_timeout_s = 3600;
// Shared by --min-watts, --max-watts and --expect-watts. --power-limit has its own bound below,
// because it is parsed as an integer.
constexpr double max_figure_w = 1e9;
constexpr unsigned long max_power_limit_w = 10000000;
// Keeps the per-sample records of one run small.
constexpr double max_samples = 100000;
// Each other plugin is a process of its own for the whole run.
constexpr std::size_t max_compare = 8;
constexpr double max_ratio = 1e6;
// Settings of one other plugin's environment.
constexpr std::size_t max_compare_env = 64;
// Enough for the step part's levels and a few pulses of a fast source.
constexpr double min_probe_s = 2;

// The values start at 256, above any option letter, so the switch in parse_options cannot confuse
// a long-only option with a short one. A new entry also needs a row in long_options and a case in
// that switch.
enum long_only : int {
    opt_min_watts = 256,
    opt_max_watts,
    opt_power_limit,
    opt_expect_watts,
    opt_no_restore,
    opt_output,
    opt_compare,
    opt_expect_ratio,
    opt_state_dir,
    opt_restore_limit,
    opt_compare_env,
    opt_slurm_drain,
    opt_slurm_node,
    opt_probe,
    opt_probe_cpus,
    opt_probe_seconds,
};
// In percent of the expected watts. The bound itself is accepted, zero is not.
constexpr double max_tolerance_pct = 100;

// The third column is null in every row, so getopt_long returns the fourth. A row that carries a
// letter returns the same value as the short form, which lets -s and --seconds share one case. The
// row of zeros ends the table and must stay last.
constexpr option long_options[] = {
    {"seconds", required_argument, nullptr, 's'},
    {"interval", required_argument, nullptr, 'i'},
    {"op-timeout", required_argument, nullptr, 't'},
    {"min-watts", required_argument, nullptr, opt_min_watts},
    {"max-watts", required_argument, nullptr, opt_max_watts},
    {"power-limit", required_argument, nullptr, opt_power_limit},
    {"expect-watts", required_argument, nullptr, opt_expect_watts},
    {"power-limit-no-restore", no_argument, nullptr, opt_no_restore},
    {"output", required_argument, nullptr, opt_output},
    {"compare", required_argument, nullptr, opt_compare},
    {"expect-ratio", required_argument, nullptr, opt_expect_ratio},
    {"state-dir", required_argument, nullptr, opt_state_dir},
    {"restore-power-limit", no_argument, nullptr, opt_restore_limit},
    {"compare-env", required_argument, nullptr, opt_compare_env},
    {"slurm-drain", no_argument, nullptr, opt_slurm_drain},
    {"slurm-node", required_argument, nullptr, opt_slurm_node},
    {"probe", no_argument, nullptr, opt_probe},
    {"probe-cpus", required_argument, nullptr, opt_probe_cpus},
    {"probe-seconds", required_argument, nullptr, opt_probe_seconds},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// %g keeps six significant digits and drops trailing zeros: 0.01 stays 0.01, while 1e9 is shown as
// 1e+09.
std::string number_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A decimal number in [lo, hi] (above lo when lo is excluded), or a reason why not.
expected<double> parse_number(const char *text, double lo, bool lo_excluded, double hi) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // The text must be used up to its end, so "5s" and "" are refused. strtod also takes "inf" and
    // "nan"; NaN has to stop here, because each comparison in the range test below is false for it
    // and it would pass.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return failure{"\"" + std::string(text) + "\" is not a number"};
    // With lo 0 and lo_excluded set, 0 is refused and 0.001 passes. hi itself is accepted in
    // either mode.
    if (v < lo || (lo_excluded && v == lo) || v > hi) {
        return failure{std::string(text) + " is out of range (" + (lo_excluded ? "above " : "at least ") +
                       number_text(lo) + ", at most " + number_text(hi) + ")"};
    }
    return v;
}

expected<unsigned long> parse_watts_limit(const char *text) {
    char *end = nullptr;
    errno = 0;
    // strtoul skips leading blanks and accepts a sign, turning -1 into a huge value, so the first
    // character must be a digit. An empty text fails here too, since its first character is the
    // terminating null.
    if (*text < '0' || *text > '9')
        return failure{"\"" + std::string(text) + "\" is not a whole number of watts"};
    unsigned long v = std::strtoul(text, &end, 10);
    // Stops texts such as 250W or 2.5, where strtoul would return 250 or 2 and leave the rest
    // unread.
    if (*end != '\0')
        return failure{"\"" + std::string(text) + "\" is not a whole number of watts"};
    // On overflow strtoul returns the largest unsigned long and sets ERANGE. Where that type is 64
    // bits wide, the upper bound alone would catch it as well.
    if (errno == ERANGE || v == 0 || v > max_power_limit_w)
        return failure{std::string(text) + " is out of range (1 to " + std::to_string(max_power_limit_w) +
                       ")"};
    return v;
}

// The value into to, or the failure passed on.
template <typename T, typename To> status keep(expected<T> got, To &to) {
    // On failure the target keeps what it held. T and To are separate so that a plain value can go
    // into a field that may also be unset, as with the pair from parse_ratio_band and
    // expect_ratio.
    if (!got)
        return failure{got.why()};
    to = std::move(*got);
    return {};
}

// The plugin directory of this installation: <prefix>/<libdir>/energy_node_test/plugins beside the
// running program when it lies in <prefix>/<bindir> and that directory exists (an installed tree,
// the package, wherever its prefix), the configured one otherwise (the build tree).
std::string installed_plugin_dir() {
    namespace fs = std::filesystem;
    const fs::path bindir(ENT_INSTALL_BINDIR);
    const fs::path plugins(ENT_PLUGIN_BASE_INSTALL_DIR);
    std::error_code ec;
    // The link leads to the running executable, whatever name or search path started it. With ec
    // given, a failed read yields an empty path instead of an exception.
    fs::path prefix = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // Joining an absolute path with / discards what stands before it, and an absolute bindir
    // cannot be matched against the end of the program's directory. In both cases no prefix can be
    // derived.
    if (ec || bindir.is_absolute() || plugins.is_absolute())
        return ENT_INSTALLED_PLUGIN_DIR;
    std::vector<fs::path> parts(bindir.begin(), bindir.end());
    // Strips bindir from the end, one component per turn: with bindir a/bin, a program in
    // /opt/x/a/bin leaves /opt/x. The first component that differs shows that the program runs
    // from somewhere else.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (prefix.filename() != *it)
            return ENT_INSTALLED_PLUGIN_DIR;
        prefix = prefix.parent_path();
    }
    fs::path beside = prefix / plugins;
    // The overload with ec returns false on an error instead of throwing, so a directory that
    // cannot be examined falls back to the configured one like a missing one.
    return fs::is_directory(beside, ec) ? beside.string() : std::string(ENT_INSTALLED_PLUGIN_DIR);
}

// The driver's limits on a directory and a file name: the fields of the configuration record
// that carry them.
expected<std::string> plugin_in_dir(std::string_view dir, std::string_view file) {
    // At most CONF_PATH_SIZE - 1 characters pass, which leaves room for a terminating null in a
    // field of that size. The file name below follows the same rule with CONF_OBJ_SIZE.
    if (dir.size() >= CONF_PATH_SIZE)
        return failure{"the plugin directory is " + std::to_string(dir.size()) + " characters long, at most " +
                       std::to_string(CONF_PATH_SIZE - 1) + " are accepted"};
    if (file.size() >= CONF_OBJ_SIZE)
        return failure{"the plugin file name is " + std::to_string(file.size()) + " characters long, at most " +
                       std::to_string(CONF_OBJ_SIZE - 1) + " are accepted"};
    return zel::energy::plugin_path(dir, file);
}

// dlopen searches the library path for a bare name: take it in the current directory.
std::string plugin_file(const std::string &path) {
    // "energy_dummy.so" becomes "./energy_dummy.so"; "lib/x.so" and "/opt/x.so" stay as they are.
    // An empty path would become "./", so callers refuse it first.
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// PLUGIN.so, or PLUGIN_DIR:PLUGIN_FILE when the text holds a ':' and names no file.
expected<std::string> parse_compare(const char *text) {
    std::string arg = text;
    if (arg.empty())
        return failure{"the plugin path is empty"};
    struct stat st {};
    // The last colon splits the text, so the directory may hold colons itself: "/a:b:x.so" gives
    // "/a:b" and "x.so".
    std::size_t colon = arg.rfind(':');
    // An existing file wins over the split, so a plugin whose own path holds a colon can still be
    // named. Without a colon the path is not looked up here; whether it exists is left to whoever
    // opens it.
    if (colon == std::string::npos || stat(arg.c_str(), &st) == 0)
        return plugin_file(arg);
    // A colon at either end would leave the directory or the file name empty.
    if (colon == 0 || colon + 1 == arg.size())
        return failure{"\"" + arg + "\" names no file, and is not PLUGIN_DIR:PLUGIN_FILE"};
    return plugin_in_dir(std::string_view(arg).substr(0, colon), std::string_view(arg).substr(colon + 1));
}

// NAME=VALUE, NAME as a shell takes it.
status check_setting(const char *text, std::size_t already) {
    std::string_view arg = text;
    // The first '=' ends the name, so the value may hold more of them: A=b=c sets A to "b=c".
    // Without one, substr takes the whole text as the name, and the test on eq below refuses it.
    // An empty value, as in A=, is accepted.
    std::size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    // Plain ASCII ranges rather than isalpha, whose answer depends on the locale. A digit is
    // refused only as the first character.
    auto name_char = [](char c, bool first) {
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
    };
    bool named = !name.empty();
    for (std::size_t i = 0; i < name.size() && named; ++i)
        named = name_char(name[i], i == 0);
    if (eq == std::string_view::npos || !named)
        return failure{"\"" + printable(arg, 200) + "\" is not NAME=VALUE"};
    // already counts the settings before this one: the 64th arrives with 63 and passes, the 65th
    // with 64 and fails.
    if (already >= max_compare_env)
        return failure{"at most " + std::to_string(max_compare_env) + " settings for one --compare"};
    return {};
}

expected<std::pair<double, double>> parse_ratio_band(const char *text) {
    std::string arg = text;
    std::size_t colon = arg.find(':');
    if (colon == std::string::npos)
        return failure{"\"" + arg + "\" is not LO:HI"};
    // Both bounds must be above zero. HI takes everything after the first colon, so "1:2:3" fails
    // because "2:3" is not a number.
    expected<double> lo = parse_number(arg.substr(0, colon).c_str(), 0, true, max_ratio);
    if (!lo)
        return failure{"LO: " + lo.why()};
    expected<double> hi = parse_number(arg.substr(colon + 1).c_str(), 0, true, max_ratio);
    if (!hi)
        return failure{"HI: " + hi.why()};
    // Equal bounds are accepted, which asks for exactly that ratio: "1:1" is a valid band.
    if (*lo > *hi)
        return failure{"LO " + number_text(*lo) + " is above HI " + number_text(*hi)};
    return std::pair(*lo, *hi);
}

// W or W:TOLERANCE or W:TOLERANCE%.
status parse_expected_watts(const char *text, options &o) {
    std::string all(text);
    std::size_t colon = all.find(':');
    std::string watts = all.substr(0, colon);
    expected<double> w = parse_number(watts.c_str(), 0, true, max_figure_w);
    if (!w)
        return failure{w.why()};
    // Starts from the value already in the options, which stays in force when the text names no
    // tolerance.
    double tolerance = o.expect_tolerance_pct;
    if (colon != std::string::npos) {
        std::string pct = all.substr(colon + 1);
        // One percent sign is optional: "500:5" and "500:5%" both give 5. "500:" and "500:%" leave
        // an empty text, which parse_number refuses.
        if (!pct.empty() && pct.back() == '%')
            pct.pop_back();
        expected<double> given = parse_number(pct.c_str(), 0, true, max_tolerance_pct);
        if (!given)
            return failure{"tolerance " + given.why()};
        tolerance = *given;
    }
    // Both fields are written only after both numbers have passed, so a bad tolerance leaves the
    // options as they were.
    o.expect_watts = *w;
    o.expect_tolerance_pct = tolerance;
    return {};
}

// The option as the user wrote it, for messages.
std::string option_text(int c) {
    // The table is searched first, so a letter with a long form is reported by that form: 's'
    // gives --seconds even when the user typed -s. The name test skips the closing row, whose null
    // name could not be appended.
    for (const option &o : long_options)
        if (o.val == c && o.name != nullptr)
            return std::string("--") + o.name;
    return std::string("-") + static_cast<char>(c);
}

} // namespace

expected<parsed_options> parse_options(int argc, char *argv[]) {
    parsed_options r;
    options &o = r.opt;
    o.state_dir = default_state_dir;
    // 0: getopt starts over, also after an earlier call in the same process.
    optind = 0;
    // Keeps getopt_long from printing its own messages; errors leave this function as a failure
    // for the caller to show.
    opterr = 0;
    // Settings waiting for the --compare they belong to.
    std::vector<std::string> pending_env;
    bool probe_set = false; // --probe-cpus or --probe-seconds, which need --probe
    int c;
    // The leading ':' makes a missing value return ':' instead of '?', so it gets a message of its
    // own. GNU getopt normally moves the plugin words behind the options, so options may also
    // follow them.
    while ((c = getopt_long(argc, argv, ":s:i:t:jhV", long_options, nullptr)) != -1) {
        // Starts each turn as a success, so cases that only set a flag need not touch it.
        status done;
        switch (c) {
        case 's':
            done = keep(parse_number(optarg, 0, true, max_seconds), o.seconds);
            break;
        case 'i':
            done = keep(parse_number(optarg, min_interval_s, false, max_interval_s), o.interval_s);
            break;
        case 't':
            done = keep(parse_number(optarg, min_op_timeout_s, false, max_op_timeout_s), o.op_timeout_s);
            break;
        case opt_min_watts:
            done = keep(parse_number(optarg, 0, false, max_figure_w), o.min_watts);
            break;
        case opt_max_watts:
            done = keep(parse_number(optarg, 0, true, max_figure_w), o.max_watts);
            break;
        case opt_power_limit:
            done = keep(parse_watts_limit(optarg), o.power_limit_w);
            break;
        case opt_expect_watts:
            done = parse_expected_watts(optarg, o);
            break;
        case opt_no_restore:
            o.power_limit_no_restore = true;
            break;
        case opt_output:
            done = check_output_pattern(optarg);
            // Stored even when the pattern was refused: the test after the switch then returns the
            // failure and the options are dropped.
            o.output = optarg;
            break;
        case opt_compare: {
            expected<std::string> path = parse_compare(optarg);
            // The count is tested only once the text has parsed, so a bad path is reported as such
            // even when the list is full.
            if (path && o.compare.size() >= max_compare)
                path = failure{"at most " + std::to_string(max_compare) + " other plugins"};
            if (path) {
                o.compare.push_back(std::move(*path));
                // Both lists grow together, so compare_env[i] belongs to compare[i], with an empty
                // entry for a plugin without settings. "--compare-env A=1 --compare x.so --compare
                // y.so" gives {A=1} for the first and nothing for the second.
                o.compare_env.push_back(std::move(pending_env));
                // A moved-from vector holds unspecified contents; clearing it guarantees that the
                // next --compare starts with no settings.
                pending_env.clear();
            } else {
                done = failure{path.why()};
            }
            break;
        }
        case opt_compare_env:
            // The size is passed before this setting is added, as check_setting expects.
            done = check_setting(optarg, pending_env.size());
            pending_env.emplace_back(optarg);
            break;
        case opt_slurm_drain:
            o.slurm_drain = true;
            break;
        case opt_slurm_node:
            // An empty name stands for "not given" in the --slurm-node rule after the loop, so it
            // must not come from the user.
            if (*optarg == '\0')
                done = failure{"the node name is empty"};
            o.slurm_node = optarg;
            break;
        case opt_probe:
            o.probe = true;
            break;
        case opt_probe_cpus:
            // The list is checked against the CPUs open to this process at this moment, so a CPU
            // outside its affinity is a usage error rather than a failure during the probe.
            done = keep(parse_cpu_list(optarg, allowed_cpus()), o.probe_cpus);
            probe_set = true;
            break;
        case opt_probe_seconds:
            // The default length is also the upper bound, so this option can only shorten the
            // probe.
            done = keep(parse_number(optarg, min_probe_s, false, probe_default_seconds), o.probe_seconds);
            probe_set = true;
            break;
        case opt_expect_ratio:
            done = keep(parse_ratio_band(optarg), o.expect_ratio);
            break;
        case opt_state_dir:
            if (*optarg == '\0')
                done = failure{"the path is empty"};
            o.state_dir = optarg;
            break;
        case opt_restore_limit:
            o.restore_power_limit = true;
            break;
        case 'j':
            o.json = true;
            break;
        case 'h':
            // Returns at once: a missing plugin or clashing options do not matter, though an error
            // in an earlier option has already been returned.
            r.status = parse_status::help;
            return r;
        case 'V':
            r.status = parse_status::version;
            return r;
        case ':':
            // For a missing value optopt holds the option's value from the table, so option_text
            // can name long-only options too.
            return failure{option_text(optopt) + ": needs a value (see --help)"};
        default: {
            // optopt is 0 for an unknown long option: the word is still in argv.
            std::string word = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            return failure{word + ": unknown option (see --help)"};
        }
        }
        if (!done)
            return failure{option_text(c) + ": " + done.why()};
    }
    // Runs on every parse, so a single given bound is also compared with the other one's default.
    // Equal bounds are refused.
    if (o.min_watts >= o.max_watts)
        return failure{"--min-watts " + number_text(o.min_watts) + " is not below --max-watts " +
                       number_text(o.max_watts)};
    if (o.power_limit_no_restore && !o.power_limit_w)
        return failure{"--power-limit-no-restore is given without --power-limit"};
    // Equal values pass: one interval has a sample at each end.
    if (o.seconds < o.interval_s)
        return failure{"--seconds is shorter than --interval: the run needs two samples"};
    // The smallest interval over the longest run would give 86400 / 0.01 = 8640000 samples. The
    // divisor cannot be zero once --interval has passed its own lower bound.
    if (o.seconds / o.interval_s > max_samples)
        return failure{"--seconds / --interval gives more than 100000 samples"};
    // Each --compare empties the list, so what remains came after the last one, or there was no
    // --compare at all. The message shows the first such setting.
    if (!pending_env.empty())
        return failure{"--compare-env " + printable(pending_env.front(), 200) +
                       " comes after the last --compare: it sets the environment of the --compare that "
                       "follows it"};
    if (!o.slurm_node.empty() && !o.slurm_drain)
        return failure{"--slurm-node is given without --slurm-drain"};
    // One flag covers both options, so the message names the two together.
    if (probe_set && !o.probe)
        return failure{"--probe-cpus and --probe-seconds are given without --probe"};
    if (o.probe && o.restore_power_limit)
        return failure{"--restore-power-limit only puts back what an earlier check left applied: it takes no "
                       "--probe"};
    if (o.expect_ratio && o.compare.empty())
        return failure{"--expect-ratio needs a --compare plugin to compare with"};
    // Restoring is a mode of its own, so options that ask for a measurement or a new limit are
    // refused rather than ignored.
    if (o.restore_power_limit && (o.power_limit_w || !o.output.empty() || !o.compare.empty()))
        return failure{"--restore-power-limit only puts back what an earlier check left applied: it takes no "
                       "--power-limit, --output or --compare"};
    if (o.restore_power_limit && o.slurm_drain)
        return failure{"--restore-power-limit gives no verdict for --slurm-drain to act on"};

    // optind now points at the first word that is no option, and the words from there to argc are
    // the plugin's.
    int left = argc - optind;
    if (left == 1) {
        std::string path = argv[optind];
        // Must come before plugin_file, which would turn an empty path into "./".
        if (path.empty())
            return failure{"the plugin path is empty"};
        o.plugin = plugin_file(path);
    } else if (left == 2) {
        expected<std::string> path = plugin_in_dir(argv[optind], argv[optind + 1]);
        if (!path)
            return failure{path.why()};
        o.plugin = *path;
        // Records which of the two forms was used, since o.plugin holds one joined path in both
        // cases.
        o.plugin_in_dir = true;
    } else {
        return failure{"expected PLUGIN.so or PLUGIN_DIR PLUGIN_FILE, got " + std::to_string(left) +
                       " arguments (see --help)"};
    }
    // Set last, so a result asks for a run only when every rule above has passed.
    r.status = parse_status::run;
    return r;
}

// "Checks: load, init, ...; each passes, ..." wrapped at 80 columns after the words before it.
std::string checks_paragraph(std::string before) {
    constexpr std::size_t width = 80;
    std::string out;
    std::string line = std::move(before);
    // The 1 is the space before the word: a line of 74 characters takes a word of 5, making
    // exactly 80, while one of 6 starts a new line. The text passed in as before is never broken
    // itself, so it must fit on one line.
    auto add = [&](const std::string &word) {
        if (line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
    };
    add("Checks:");
    // The names come from check_name, so a new check shows up in the help by itself. A comma
    // follows each name but the last, which gets the semicolon.
    for (std::size_t i = 0; i < check_count; ++i)
        add(std::string(check_name(static_cast<check_id>(i))) + (i + 1 < check_count ? "," : ";"));
    for (const char *word : {"each", "passes,", "warns,", "fails", "or", "is", "skipped."})
        add(word);
    // add writes a line out only when the next word does not fit, so the last line is still
    // pending here.
    return out + line + "\n";
}

std::string help_text() {
    // Two raw strings with the wrapped list of checks between them; line breaks and columns appear
    // as typed. The defaults and limits are typed in by hand, such as "up to 8" for max_compare
    // and "2 to 60" for the probe, so a change to a constant or a default must be repeated here.
    std::string text = R"(Usage: energy_plugin_check [OPTION]... PLUGIN.so
  or:  energy_plugin_check [OPTION]... PLUGIN_DIR PLUGIN_FILE
Check one energy plugin and give a verdict on each of its operations.

PLUGIN.so is the path of the plugin (a name without '/' is taken in the current
directory); PLUGIN_DIR PLUGIN_FILE opens PLUGIN_DIR/energy/PLUGIN_FILE, as
energy_node_test does. The plugin runs in a child process: a crash or an
operation that does not return fails the check it happened in, and the checks
)" + checks_paragraph("that do not depend on it still run.") +
           R"(
Options:
  -s, --seconds=N         sample the DC energy for N seconds (default 10)
  -i, --interval=S        one sample every S seconds (default 1)
  -t, --op-timeout=S      an operation that has not returned after S seconds
                          fails and its process is killed (default 10)
      --min-watts=W       lowest plausible average power (default 1)
      --max-watts=W       highest plausible power (default 50000)
      --power-limit=WATTS apply this power limit once through
                          energy_power_limit, then put the earlier limits back
                          (energy_power_limit_save and _restore, also after a
                          crash); the plugin decides what WATTS covers:
                          energy_powercap sets it on each package. Without
                          those two exports the limit is not applied (warn)
      --power-limit-no-restore
                          apply --power-limit also when the plugin cannot
                          save and restore its limits: the hardware keeps it
      --state-dir=DIR     keep the saved limits in DIR until they are back, so
                          that a later run puts back what a killed one left
                          applied (default /var/lib/energy_node_test)
      --restore-power-limit
                          only put back the limits an earlier check left
                          applied through PLUGIN, and exit
      --expect-watts=W[:TOLERANCE%]
                          the node draws W watts: the power check fails when
                          the average is further from it than TOLERANCE percent
                          (default 10)
      --output=PATH       also write the JSON line to PATH, atomically (a
                          temporary file in its folder, then a rename); %n in
                          PATH is the node name, %% a '%'
      --compare=PLUGIN    sample this other plugin of the same node at the same
                          instants and compare the two (repeatable, up to 8);
                          PLUGIN is a path, or PLUGIN_DIR:PLUGIN_FILE
      --expect-ratio=LO:HI  the other plugin's energy divided by this one's must
                          lie from LO to HI (instead of the rules from what the
                          two say they measure)
      --compare-env=NAME=VALUE
                          set NAME to VALUE in the environment of one other
                          plugin (repeatable): each --compare takes the
                          --compare-env options between it and the --compare
                          before it, so that one plugin is compared at two
                          settings; none may follow the last --compare
      --slurm-drain       for Slurm's HealthCheckProgram: on a failing verdict,
                          drain this node through scontrol with the reason
                          "energy: <failed checks>"; on a passing one, resume
                          it only if its reason starts with "energy:" (one
                          this option set), never a node drained for anything
                          else
      --slurm-node=NAME   the Slurm node --slurm-drain acts on (default:
                          SLURMD_NODENAME, else the short host name)
      --probe             for an idle node: load the CPUs in steps and pulses
                          and measure how the source follows (the sensor
                          check): its update period, averaging window, delay,
                          coverage, the power step from idle to full load and
                          its noise. It keeps the CPUs busy for much of the
                          probe's time
      --probe-cpus=LIST   the CPUs --probe loads, such as 0-3,6 (default: each
                          one the checker may run on)
      --probe-seconds=N   how long --probe may take, 2 to 60 (default 60)
  -j, --json              print one JSON object on one line instead of the table
  -h, --help              display this help and exit
  -V, --version           output version information and exit

The table has one row per check, then a summary line that names the checks
that failed or warned, with the unit, the sample size, the counter's update
period, the cost of one read and the average power.
With --compare, one row per other plugin follows: the ratio of its energy to
this one's over the run, the mean offset in watts, the correlation of the two
powers interval by interval, the delay of a power step, and a verdict: a
whole-node source reads at least a component one, AC at least DC, and two of
the same scope (or that do not say) agree within 10 %.
Colour and the progress line appear only on a terminal; NO_COLOR turns colour off,
TERM=dumb both.

Exit status:
  0  no check failed (warnings allowed)
  1  a check failed, or the plugin could not be loaded
  2  usage error, or an --output that cannot be written, told before the run
  3  the --output file could not be written (the report is still printed)
  4  --slurm-drain could not drain or resume the node (the report is still
     printed)
With --restore-power-limit: 0 the limits are back or none were left applied,
1 they could not be put back (they stay saved), 2 usage error.

Examples:
  energy_plugin_check --seconds 3 @PLUGINS@ energy_dummy.so
  energy_plugin_check --output /var/tmp/energy-%n.json @PLUGINS@ energy_powercap.so
)";
    const std::string mark = "@PLUGINS@";
    // Looked up when the help is shown, so the examples name a plugin directory that fits where
    // this program is installed.
    const std::string dir = installed_plugin_dir();
    // Repeats until no mark is left, as the text holds one in each of its two examples.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), dir);
    return text;
}

std::string version_text() {
    // ENT_VERSION must be a string literal: the compiler joins it with its neighbours. The
    // std::string in front makes the first + a string concatenation.
    return std::string(program_name) + " (energy_node_test) " ENT_VERSION "\n";
}

} // namespace zel::plugin_check
