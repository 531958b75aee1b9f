/*
 * Runs the job report from the command line to the exit status. parse_cli turns the arguments into
 * checked options without touching files or the network; job_report_main then reads the password,
 * asks Slurm about the jobs or takes the span given, and has report_span work out each span's
 * energy. Results and failures meet in one list of rows, which decides the exit status and is
 * handed to the writer of the chosen format. A single reading of the clock, taken before parsing,
 * serves as now throughout, so all spans that end now end at the same instant.
 */
#include "cli.hpp"

#include "output.hpp"
#include "slurm.hpp"

#include <hostlist.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>

#ifndef ENT_VERSION
// Used when the build defines no version, so that --version still prints something.
#define ENT_VERSION "unknown"
#endif

namespace zel::job_report {

namespace {

using host::expected;
using host::failure;

constexpr const char *program = "energy_job_report";
// Kept apart from 1, which stands for a job that failed or was flagged, so that a script can tell
// a wrong command line from a bad result.
constexpr int exit_usage = 2;

// Printed as it stands: an option, default or limit changed in parse_cli or in the settings has to
// be changed here by hand.
constexpr const char *help_text = R"(Usage: energy_job_report [OPTION]... --prometheus URL JOBID...
  or:  energy_job_report [OPTION]... --prometheus URL --nodes LIST --start T --end T
The energy of Slurm jobs, with an error bar, from the counters energy_node_exporter serves to
Prometheus.

Asks Slurm for each job's nodes, start and end (scontrol show job for running and recent jobs,
then sacct where accounting is configured), and Prometheus for the raw samples of each node's
energy_node_energy_joules_total, energy_node_gap_seconds_total and
energy_node_power_uncertainty_watts around the job's span. A node's energy is the counter's rise,
interpolated at the span's start and end between the nearest samples; time the counter did not
count (the exporter's gaps, a restarted exporter, a span beyond the samples) is valued at the
power around it, or at --max-watts when given. The error bar adds up the sources' uncertainty,
the gaps and the edges.

Options:
  -p, --prometheus=URL     Prometheus's address (http://host:9090, https://host/prefix)
  -l, --node-label=NAME    the label that names the Slurm node on each series (default node);
                           nodes without it are looked up by the host of their instance label
      --plugin=NAME        the plugin's series to use where a node serves several
      --nodes=LIST         a span's nodes, in Slurm's host-list syntax, with --start and --end
      --start=T, --end=T   the span: Unix seconds, YYYY-MM-DDTHH:MM:SS (local time) or now
      --max-gap=PERCENT    a node whose energy was not counted for more of the span than this
                           is flagged gap (default 5)
      --max-watts=WATTS    a node's power bound: gaps and edges valued at it
      --margin=SECONDS     how far beyond the span to look for the samples at its edges
                           (default 120; at least the scrape interval)
      --ca-file=FILE       the CA certificates Prometheus's TLS certificate is checked against
      --user=NAME          basic authentication, with the password in --password-file
      --password-file=FILE its first line is the password; the file must be this user's and
                           neither group nor others may read it
      --timeout=SECONDS    each query to Prometheus and each Slurm command (default 30)
      --max-bytes=BYTES    the largest answer read from Prometheus (default 67108864)
      --allow=FLAG[,FLAG]  flags that do not make the exit status 1 (modelled, say, for a
                           site whose nodes have no meter)
  -j, --json               one JSON object a job, on one line each
  -c, --csv                one CSV row a job
  -h, --help               print this help and exit
  -V, --version            print the version and exit

Flags: shared (a node ran another job during the span), no_data (a node has no samples; no
total is given rather than too little), several_sources, gap (more than --max-gap not counted),
modelled (a modelled or synthetic source), and running (still running: its end is now).

Exit status:
  0  every job reported, none flagged but running
  1  a job could not be reported (Slurm or Prometheus), or one is flagged shared, no_data,
     several_sources, gap or modelled and that flag is not --allow'ed
  2  usage error

Example:
  energy_job_report --prometheus http://prom:9090 1234 1235
  energy_job_report --prometheus http://prom:9090 --nodes 'n[01-04]' --start 2026-01-05T08:00:00 --end now
)";

// Writes to stderr, so that stdout holds nothing but reports, and returns the exit status for the
// caller to pass on.
int usage_error(const std::string &why) {
    std::cerr << program << ": " << why << "\n"
              << "Try '" << program << " --help' for more information.\n";
    return exit_usage;
}

// The whole string must be one finite number: "30s" stops at the s and is refused, as are "nan",
// "inf" and a figure too large for a double. Exponents are accepted, so "1e3" is 1000. Ranges are
// left to the caller.
std::optional<double> number(const std::string &s) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str() || *end != '\0' || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The ranges are spelled out in ASCII, so the locale cannot let other letters through.
// "slurm_node" passes; "1node" and "my-node" do not.
bool label_name(const std::string &s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool job_id(const std::string &s) {
    // 123, 123_4 (an array task), 123+1 (a heterogeneous component)
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    // At least one digit and at most twelve must come before the end or the separator.
    if (i == 0 || i > 12)
        return false;
    if (i == s.size())
        return true;
    if (s[i] != '_' && s[i] != '+')
        return false;
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9')
        ++j;
    // j - i counts the separator as well, so up to seven digits may follow it. For "123_4", i is 3
    // and j is 5: one digit, accepted. For "123_", j is 4, which is not beyond i + 1, so it is
    // refused.
    return j == s.size() && j > i + 1 && j - i <= 8;
}

// Wall-clock Unix seconds with their fraction, the scale on which --start, --end and the jobs'
// times are compared. A monotonic clock could not be compared with them.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace

// The caller passes now in, so every "now" on one command line is the same instant, and a fixed
// value gives a repeatable result.
std::optional<double> parse_time(const std::string &text, double now) {
    if (text == "now")
        return now;
    return slurm_time(text);
}

// Checks each value as its option is met, then the combinations once all are known. The first
// problem found is returned as the failure's text; nothing is printed here. In a result without
// help or version set, either jobs is filled or nodes, start_s and end_s all are, and
// job_report_main dereferences the times relying on that.
expected<cli_options> parse_cli(const std::vector<std::string> &args, double now) {
    cli_options o;
    // Options without a short letter are numbered from 256, above every character code, so that
    // none collides with a letter in the switch below.
    enum : int {
        o_plugin = 256,
        o_nodes,
        o_start,
        o_end,
        o_max_gap,
        o_max_watts,
        o_margin,
        o_ca,
        o_user,
        o_pass,
        o_timeout,
        o_max_bytes,
        o_allow
    };
    // With a null flag pointer getopt_long returns the last column, so a long option and its short
    // letter reach the same case. The row of zeros ends the table.
    static const option longs[] = {{"prometheus", required_argument, nullptr, 'p'},
                                   {"node-label", required_argument, nullptr, 'l'},
                                   {"plugin", required_argument, nullptr, o_plugin},
                                   {"nodes", required_argument, nullptr, o_nodes},
                                   {"start", required_argument, nullptr, o_start},
                                   {"end", required_argument, nullptr, o_end},
                                   {"max-gap", required_argument, nullptr, o_max_gap},
                                   {"max-watts", required_argument, nullptr, o_max_watts},
                                   {"margin", required_argument, nullptr, o_margin},
                                   {"ca-file", required_argument, nullptr, o_ca},
                                   {"user", required_argument, nullptr, o_user},
                                   {"password-file", required_argument, nullptr, o_pass},
                                   {"timeout", required_argument, nullptr, o_timeout},
                                   {"max-bytes", required_argument, nullptr, o_max_bytes},
                                   {"allow", required_argument, nullptr, o_allow},
                                   {"json", no_argument, nullptr, 'j'},
                                   {"csv", no_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    // getopt_long wants a program name at index 0 and writable char pointers, hence a copy of the
    // arguments. The pointers collected below lead into these strings, so argv_store must not
    // change once they are taken.
    std::vector<std::string> argv_store = args;
    argv_store.insert(argv_store.begin(), program);
    std::vector<char *> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string &a : argv_store)
        argv.push_back(a.data());
    // The closing null follows the convention for argv; the count given to getopt_long leaves it
    // out.
    argv.push_back(nullptr);
    optind = 0; // also resets getopt's state between calls
    // Keeps getopt from printing messages of its own. The colon that opens the short option string
    // makes a missing value come back as ':' instead of '?', so the two errors get different
    // texts.
    opterr = 0;
    int formats = 0;
    int c = 0;
    while ((c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), ":p:l:jchV", longs, nullptr)) !=
           -1) {
        // optarg is null for options that take no value, and a std::string cannot be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        const std::string name =
            optind - 1 < static_cast<int>(argv_store.size()) ? argv_store[optind - 1] : "";
        switch (c) {
        case 'p':
            if (!value.starts_with("http://") && !value.starts_with("https://"))
                return failure{"--prometheus " + value + ": not an http:// or https:// address"};
            o.prometheus.url = value;
            break;
        case 'l':
            if (!label_name(value))
                return failure{"--node-label " + value +
                               ": not a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*)"};
            o.settings.node_label = value;
            break;
        case o_plugin:
            if (value.empty())
                return failure{"--plugin needs a plugin's name"};
            o.settings.plugin = value;
            break;
        case o_nodes:
            if (host::status ok = cluster::hostlist_expand(value, o.nodes); !ok)
                return failure{"--nodes " + value + ": " + ok.why()};
            // A list may expand without an error and still name nothing, which would leave a span
            // with no node to report.
            if (o.nodes.empty())
                return failure{"--nodes names no node"};
            break;
        case o_start:
        case o_end: {
            // Both ends share this case; c picks the wording of the failure and the field that is
            // set. Their order is checked after the loop, since either may come first.
            std::optional<double> t = parse_time(value, now);
            if (!t)
                return failure{std::string(c == o_start ? "--start " : "--end ") + value +
                               ": not Unix seconds, YYYY-MM-DDTHH:MM:SS or now"};
            (c == o_start ? o.start_s : o.end_s) = t;
            break;
        }
        case o_max_gap: {
            std::optional<double> v = number(value);
            if (!v || *v < 0 || *v > 100)
                return failure{"--max-gap " + value + ": not a percentage from 0 to 100"};
            // Given in percent and kept as a share: 5 becomes 0.05.
            o.settings.max_gap_share = *v / 100;
            break;
        }
        case o_max_watts: {
            std::optional<double> v = number(value);
            // Zero is refused, since a bound of 0 W would value every gap and edge at nothing.
            // Without the option max_power_w is left as the settings have it.
            if (!v || !(*v > 0) || *v > 1e9)
                return failure{"--max-watts " + value + ": not a power in watts above 0, up to 1e9"};
            o.settings.max_power_w = v;
            break;
        }
        case o_margin: {
            std::optional<double> v = number(value);
            if (!v || *v < 1 || *v > 86400)
                return failure{"--margin " + value + ": not a number of seconds from 1 to 86400"};
            o.settings.margin_s = *v;
            break;
        }
        case o_ca:
            o.prometheus.ca_file = value;
            break;
        case o_user:
            o.prometheus.user = value;
            break;
        case o_pass:
            o.password_file = value;
            break;
        case o_timeout: {
            std::optional<double> v = number(value);
            if (!v || *v < 0.1 || *v > 3600)
                return failure{"--timeout " + value + ": not a number of seconds from 0.1 to 3600"};
            o.prometheus.timeout_s = *v;
            break;
        }
        case o_max_bytes: {
            std::optional<double> v = number(value);
            // The range is checked before the cast, because converting a double that does not fit
            // an integer type is undefined. The floor test refuses 1024.5, while "1e6" passes as a
            // whole number.
            if (!v || *v < 1024 || *v > 4e9 || std::floor(*v) != *v)
                return failure{"--max-bytes " + value + ": not a whole number of bytes from 1024 to 4e9"};
            o.prometheus.max_bytes = static_cast<std::size_t>(*v);
            break;
        }
        case o_allow: {
            // A view into value, which outlives the loop. For "gap,shared" the first item is "gap"
            // and the list becomes "shared"; the second item is then the whole list, which leaves
            // it empty and ends the loop. Flags add up when --allow is given more than once.
            std::string_view list = value;
            while (!list.empty()) {
                std::string_view item = list.substr(0, list.find(','));
                list = item.size() < list.size() ? list.substr(item.size() + 1) : std::string_view();
                std::optional<flag> f = flag_named(item);
                if (!f)
                    return failure{"--allow " + value + ": " + std::string(item) + " is not a flag"};
                o.allowed.push_back(*f);
            }
            break;
        }
        case 'j':
            // Counted here and checked after the loop; otherwise the later of --json and --csv
            // would win without a word.
            ++formats;
            o.out = cli_options::output::json;
            break;
        case 'c':
            ++formats;
            o.out = cli_options::output::csv;
            break;
        case 'h':
            o.help = true;
            break;
        case 'V':
            o.version = true;
            break;
        case ':':
            return failure{name + " needs a value"};
        default:
            return failure{"unknown option " + name};
        }
    }
    // Returned before the checks on combinations, so that --help works without --prometheus. A bad
    // value or an unknown option met in the loop still fails first.
    if (o.help || o.version)
        return o;
    for (int i = optind; i < static_cast<int>(argv_store.size()); ++i) {
        if (!job_id(argv_store[i]))
            return failure{"job id " + argv_store[i] + ": not a Slurm job id (123, 123_4, 123+1)"};
        o.jobs.push_back(argv_store[i]);
    }
    if (formats > 1)
        return failure{"--json and --csv: one of them"};
    if (o.prometheus.url.empty())
        return failure{"no --prometheus URL"};
    // Any one of the three options selects a span instead of jobs. --nodes with --start alone is
    // therefore reported as an incomplete span, not as a missing job id.
    const bool span = !o.nodes.empty() || o.start_s || o.end_s;
    if (span && !o.jobs.empty())
        return failure{"job ids, or --nodes with --start and --end, not both"};
    if (span && (o.nodes.empty() || !o.start_s || !o.end_s))
        return failure{"--nodes, --start and --end go together"};
    // The check above has made sure that both times are set. Equal times are refused as well: an
    // interval of no length has no energy to report.
    if (span && !(*o.end_s > *o.start_s))
        return failure{"--end is not after --start"};
    if (!span && o.jobs.empty())
        return failure{"no job id, and no --nodes with --start and --end"};
    // True when exactly one of the two is empty: a user without a password file, or a file without
    // a user.
    if (o.prometheus.user.empty() != o.password_file.empty())
        return failure{"--user and --password-file go together"};
    return o;
}

int job_report_main(int argc, char **argv) {
    const double now = now_s();
    auto parsed = parse_cli(std::vector<std::string>(argv + 1, argv + argc), now);
    if (!parsed)
        return usage_error(parsed.why());
    cli_options &o = *parsed;
    if (o.help) {
        std::cout << help_text;
        return 0;
    }
    if (o.version) {
        std::cout << program << " (energy_node_test) " << ENT_VERSION << "\n";
        return 0;
    }
    // Read only after --help and --version have returned, so neither needs the file. A file that
    // cannot be used counts as a usage error and exits with 2.
    if (!o.password_file.empty()) {
        auto password = read_password_file(o.password_file);
        if (!password)
            return usage_error(password.why());
        o.prometheus.password = std::move(*password);
    }
    // libcurl's global setup has to come before its other calls. Each return from here on is
    // preceded by curl_global_cleanup.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << program << ": cannot start the HTTP client (curl_global_init)\n";
        return 1;
    }
    // Each span with the row its figure goes to, so that the rows keep the order asked.
    std::vector<std::pair<std::size_t, job_span>> spans;
    std::vector<job_row> rows;
    // Without job ids parse_cli has guaranteed nodes, start and end. The span's id stays empty,
    // which the error output below turns into "the span".
    if (o.jobs.empty()) {
        rows.emplace_back();
        spans.emplace_back(0, job_span{{}, o.nodes, *o.start_s, *o.end_s, false, {}});
    } else {
        // Unix seconds: no local time to guess, around a change of the clocks too.
        setenv("SLURM_TIME_FORMAT", "%s", 1);
        // A failure here concerns the whole question, so the run ends with no report. A single job
        // that Slurm does not know is handled in the loop below and costs only its own row.
        auto answer = ask_slurm(o.jobs, o.prometheus.timeout_s);
        if (!answer) {
            std::cerr << program << ": " << answer.why() << "\n";
            curl_global_cleanup();
            return 1;
        }
        // Goes through the ids as asked, not through Slurm's answer, so each id gets a row in the
        // order given, and an id given twice gets two.
        for (const std::string &id : o.jobs) {
            auto known = std::find_if(answer->jobs.begin(), answer->jobs.end(),
                                      [&](const slurm_job &j) { return j.id == id; });
            if (known == answer->jobs.end()) {
                // Stands unless the answer holds a more exact reason for this id.
                std::string why = "not found";
                for (const auto &[missing_id, missing_why] : answer->missing)
                    if (missing_id == id)
                        why = missing_why;
                rows.push_back({std::nullopt, {id, why}});
                continue;
            }
            const slurm_job &j = *known;
            // Without a start or nodes there is nothing to ask Prometheus for. The state and where
            // it came from go into the message, to help explain why.
            if (!j.start_s || j.nodes.empty()) {
                rows.push_back({std::nullopt,
                                {id, "has not started (" + (j.state.empty() ? "no state" : j.state) +
                                         ", from " + j.from + ")"}});
                continue;
            }
            // A running job, or one with no known end, is measured up to now. A recorded end is
            // capped at now, as no samples exist beyond it: with an end of 1000 and now at 900 the
            // span ends at 900.
            job_span s{id,          j.nodes,
                       *j.start_s,  j.running() || !j.end_s ? now : std::min(*j.end_s, now),
                       j.running(), {}};
            // Looks for other jobs over the capped span, so it has to follow the choice of the end
            // above.
            s.shared_with = sharing_jobs(j, s.start_s, s.end_s, answer->others, now);
            // Also catches a start that lies after now, where the cap has put the end before the
            // start.
            if (!(s.end_s > s.start_s)) {
                rows.push_back({std::nullopt, {id, "ran for no time"}});
                continue;
            }
            // The empty row holds the job's place until its span is reported. The span keeps an
            // index and not a pointer, because rows may move its elements as it grows. If the
            // first job is not found and the second is, the second's span carries index 1.
            rows.emplace_back();
            spans.emplace_back(rows.size() - 1, std::move(s));
        }
    }
    // One span after another; a failure fills that span's row and the rest are still reported.
    for (const auto &[row, s] : spans) {
        auto r = report_span(o.prometheus, o.settings, s);
        if (r)
            rows[row].result = std::move(*r);
        else
            rows[row].failure = {s.id, r.why()};
    }
    // The last HTTP request is done: what follows works on the rows alone.
    curl_global_cleanup();
    int status = 0;
    for (const job_row &r : rows) {
        // A row with no result always makes the status 1, whatever --allow says; the allowed flags
        // matter only for rows that have one. All rows are visited even after the status is set,
        // so that each failure gets its line on stderr.
        if (!r.result) {
            std::cerr << program << ": " << (r.failure.id.empty() ? "the span" : "job " + r.failure.id)
                      << ": " << r.failure.why << "\n";
            status = 1;
        } else if (r.result->unreliable(o.allowed)) {
            status = 1;
        }
    }
    // Written even when the status is 1. The writers get the failed rows too, not just those with
    // a result.
    switch (o.out) {
    case cli_options::output::table:
        write_table(std::cout, rows);
        break;
    case cli_options::output::json:
        write_json(std::cout, rows);
        break;
    case cli_options::output::csv:
        write_csv(std::cout, rows);
        break;
    }
    return status;
}

} // namespace zel::job_report
