/*
 * Runs the command line of the cluster report: options are parsed first, then the reasons files
 * and the operands are fed to one merger, which is finished once and printed as a table, JSON or
 * CSV. Files, folders and standard input all end in the merger's add_stream, files together with
 * their age. Trouble with an input is recorded as a problem in the merger and reading goes on with
 * the next one, while a bad option ends the run before any input is read. The report goes to
 * standard output and the problems to standard error.
 */
#include "cli.hpp"

#include "hostlist.hpp"
#include "output.hpp"
#include "report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifndef ENT_VERSION
#define ENT_VERSION "unknown"
#endif

namespace zel::cluster {

namespace {

constexpr const char *program = "energy_cluster_report";
constexpr int exit_usage = 2;

constexpr const char *help_text = R"(Usage: energy_cluster_report [OPTION]... [FILE|FOLDER]...
Merge the one-line JSON results of energy_plugin_check --json from many nodes into one report.

Reads every FILE, or standard input when there is none or FILE is -, in any order: the lines
of srun, pdsh, clush or an ssh loop. A FOLDER is read file by file (names starting with '.',
the temporary files of an atomic write, are skipped): the results that each node's health
check or timer writes there, as energy_plugin_check --output FOLDER/%n.json does. Prints one
row per node (verdict, unit, update period, median read cost, average power, the first
--compare ratio, the checks that failed or warned), then a summary: nodes passed, warned,
failed, busy and missing, the minimum, median and maximum power (modelled and synthetic
figures apart from measured ones), the nodes whose power or ratio is far from the others',
and nodes that read one and the same source.

Options:
  -e, --expect=NODELIST  nodes that should report, in Slurm's host-list syntax
                         (n[001-128], a[1-3,7],b5); may be given more than once; a node
                         named here that sent nothing is reported missing
  -r, --reasons=FILE     why expected nodes could not report: lines "NODES<tab>REASON",
                         NODES a host list, or "NODES<tab>REASON<tab>FLAGS" with FLAGS
                         "busy" (running other jobs), "allowed" (their silence fails
                         nothing) or "busy,allowed"; the nodes named are expected too
  -a, --max-age=AGE      a result read from a file older than AGE (90s, 90m, 2h, 1d; the
                         file's modification time) makes its node missing, with its age;
                         so does a file modified in the future
  -j, --json             print the merged report as one JSON object on one line
  -c, --csv              print one CSV row per node, for a spreadsheet
  -m, --mad=K            a power further than K spreads from the median is an outlier;
                         the spread is 1.4826 x the median absolute deviation, at least
                         1 % of the median (default 3)
  -h, --help             print this help and exit
  -V, --version          print the version and exit

Lines that are not results (malformed, truncated, too long) are reported on standard error
with their FILE and line number; the other lines are still merged. A line repeated word for
word counts once; a node reporting two different results keeps the first.

Exit status:
  0  every expected node passed (warnings allowed) or is busy or missing with "allowed",
     none failed or read an outlying power or ratio, and the input held no problem
  1  otherwise, or no result at all
  2  usage error

Example:
  pdsh -w 'n[001-064]' -N energy_plugin_check --json PLUGIN.so |
      energy_cluster_report --expect 'n[001-064]'
  energy_cluster_report --expect 'n[001-064]' --max-age 2h /var/lib/energy_node_test/results
Through Slurm, energy_cluster_check does this: srun forwards output in pieces of 1 KiB and mixes
the pieces of different nodes, so it frames the lines on the nodes and joins them again.
)";

// Returns the exit status, so that a caller can print the message and leave in a single return
// statement.
int usage_error(const std::string &what, const std::string &why) {
    std::cerr << program << ": " << what << ": " << why << "\n"
              << "Try '" << program << " --help' for more information.\n";
    return exit_usage;
}

bool colour_wanted() {
    const char *no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string counts as unset; any other value turns colour off, even on a
    // terminal.
    return isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

// The lines of a reasons file: "NODELIST<tab>REASON".
void read_reasons(merger &m, const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        // Line number 0 stands for the file as a whole, here and in the other problems that belong
        // to no single line.
        m.add_problem(path, 0, std::string("cannot open: ") + std::strerror(errno));
        return;
    }
    host::status read = read_lines(in, [&](const input_line &l) {
        std::string_view line = l.text;
        // A line that lost part of its text is refused whole: its cut reason or flags could be
        // mistaken for complete ones.
        if (l.dropped > 0) {
            m.add_problem(path, l.line_no, too_long(l));
            return;
        }
        // Files with CRLF line ends would otherwise keep the '\r' in the reason, or in the last
        // flag, which would then not be recognised.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return;
        size_t tab = line.find('\t');
        std::vector<std::string> nodes;
        // A tab in first place means an empty node list, refused like a line with no tab.
        if (tab == std::string::npos || tab == 0) {
            m.add_problem(path, l.line_no, "not \"NODELIST<tab>REASON\"");
            return;
        }
        if (host::status listed = hostlist_expand(line.substr(0, tab), nodes); !listed) {
            m.add_problem(path, l.line_no, listed.why());
            return;
        }
        std::string reason(line.substr(tab + 1));
        bool busy = false;
        bool allowed = false;
        // Only an exact flag word after the last tab is taken as FLAGS. "n1<tab>down<tab>busy"
        // gives the reason "down" and busy, while "n1<tab>disk<tab>full" keeps "disk<tab>full" as
        // its reason. "n1<tab>busy" has no second tab, so "busy" is the reason and no flag is set.
        size_t last = reason.rfind('\t');
        if (last != std::string::npos) {
            std::string flags = reason.substr(last + 1);
            if (flags == "busy" || flags == "allowed" || flags == "busy,allowed" || flags == "allowed,busy") {
                busy = flags.find("busy") != std::string::npos;
                allowed = flags.find("allowed") != std::string::npos;
                reason.erase(last);
            }
        }
        // Reached with flags too: "n1<tab><tab>busy" leaves an empty reason once the flag is cut
        // off.
        if (reason.empty())
            reason = "no reason given";
        for (const std::string &n : nodes)
            m.expect_with_reason(n, reason, busy, allowed);
    });
    // Lines handled before the read failed keep their effect; the failure is added as a problem of
    // its own.
    if (!read)
        m.add_problem(path, 0, read.why());
}

// Reads a file descriptor for an istream, and closes it. A read error ends the stream and is kept.
class fd_buffer : public std::streambuf {
  public:
    explicit fd_buffer(int fd) noexcept : fd_(fd) {}
    // The buffer owns the descriptor from construction on, so nobody else may close it.
    ~fd_buffer() override { close(fd_); }
    // A copy would close the same descriptor a second time.
    fd_buffer(const fd_buffer &) = delete;
    fd_buffer &operator=(const fd_buffer &) = delete;

    // An errno value, or 0 when the data simply ended. The stream shows end of file in both cases,
    // so a caller must ask here to tell them apart.
    int error() const noexcept { return error_; }

  protected:
    // Called when the buffered bytes are used up; refills the whole buffer with one read, which
    // may return fewer bytes than asked for.
    int_type underflow() override {
        ssize_t n;
        // A read interrupted by a signal is repeated, or the signal would look like a read error
        // and cut the input short.
        do
            n = read(fd_, buffer_.data(), buffer_.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            error_ = n < 0 ? errno : 0;
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
        // The conversion keeps a byte of value 0xFF distinct from eof, which a plain char of that
        // value could equal.
        return traits_type::to_int_type(buffer_[0]);
    }

  private:
    int fd_;
    int error_ = 0;
    std::array<char, 65536> buffer_{};
};

// A file server's clock and this node's may differ by this much without either being wrong.
constexpr double clock_slack_s = 1;

// Seconds since the file was last written, below 0 when that is in the future; nothing when it
// cannot be told.
std::optional<double> age_of(const struct stat &st) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return std::nullopt;
    // The nanosecond part may be negative and still adds up: now 10.2 s and modified at 8.9 s give
    // 2 + (-0.7) = 1.3 s.
    double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                 static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    // A file stamped 0.4 s ahead gets age 0; one stamped 5 s ahead keeps -5, which the caller
    // reports as a time in the future.
    return age < 0 && age > -clock_slack_s ? 0 : age;
}

void read_file(merger &m, const std::string &path) {
    // Without waiting: what was listed as a file may have been replaced by a FIFO since, whose
    // open would wait for a writer for ever. A link is followed, as the listing follows it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m.add_problem(path, 0, std::string("cannot open: ") + std::strerror(errno));
        return;
    }
    // Takes over the descriptor before the checks below, so that each early return closes it.
    fd_buffer buffer(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        m.add_problem(path, 0, std::string("cannot open: ") + std::strerror(errno));
        return;
    }
    // Tested on the open descriptor rather than the path, so the answer is about the very file
    // that will be read.
    if (!S_ISREG(st.st_mode)) {
        m.add_problem(path, 0, "not a regular file: not read");
        return;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // May be empty when the clock cannot be read; the file is merged all the same, without an age.
    std::optional<double> age = age_of(st);
    if (age && *age < 0)
        m.add_problem(path, 0,
                      "modified " + format_age(-*age) +
                          " in the future (a clock is wrong): its results are "
                          "never taken as fresh under --max-age",
                      true);
    std::istream in(&buffer);
    // A failed read ends the stream as an ordinary end of file would, so the kept error is looked
    // up afterwards. It is added only when add_stream itself returned true.
    if (m.add_stream(in, path, age) && buffer.error() != 0)
        m.add_problem(path, 0, std::string("cannot read: ") + std::strerror(buffer.error()));
}

// Every regular file of a folder, in name order; names starting with '.' are skipped.
void read_folder(merger &m, const std::string &path) {
    std::error_code ec;
    std::vector<std::string> files;
    // The error_code forms report failure through ec instead of throwing, and an error ends the
    // loop.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Has its own error code: an entry whose type cannot be told is skipped, without ending
        // the listing as an error in ec would.
        std::error_code type_ec;
        if (name.empty() || name[0] == '.' || !it->is_regular_file(type_ec))
            continue;
        files.push_back(it->path().string());
    }
    // A listing that broke off gives no files at all, not even those already found, so a partial
    // folder is not merged as if it were complete.
    if (ec) {
        m.add_problem(path, 0, "cannot read the folder: " + ec.message());
        return;
    }
    // Directory order is unspecified. Sorting makes runs repeatable, which matters as the first of
    // two different results of a node is kept. The order is by bytes: n10 comes before n2.
    std::sort(files.begin(), files.end());
    for (const std::string &f : files)
        read_file(m, f);
}

void read_input(merger &m, const std::string &operand) {
    // A file really named "-" can still be given as "./-".
    if (operand == "-") {
        (void)m.add_stream(std::cin, "stdin"); // a read error is among the problems
        return;
    }
    std::error_code ec;
    // A path that does not exist gives false here, without an exception, and read_file then
    // reports why it cannot be opened.
    if (std::filesystem::is_directory(operand, ec)) {
        read_folder(m, operand);
        return;
    }
    read_file(m, operand);
}

} // namespace

int cluster_report_main(int argc, char **argv) {
    enum class form { table, json, csv };
    static const option long_options[] = {
        {"expect", required_argument, nullptr, 'e'},
        {"reasons", required_argument, nullptr, 'r'},
        {"json", no_argument, nullptr, 'j'},
        {"csv", no_argument, nullptr, 'c'},
        {"mad", required_argument, nullptr, 'm'},
        {"max-age", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    form output = form::table;
    bool form_given = false;
    double mad_factor = default_mad_factor;
    std::optional<double> max_age_s;
    std::vector<std::string> expected;
    std::vector<std::string> reason_files;
    // getopt's own messages are turned off; the ':' that opens the option string makes a missing
    // value come back as ':' instead of '?', so the two errors get different texts.
    opterr = 0;
    optind = 1;
    int opt = 0;
    while ((opt = getopt_long(argc, argv, ":e:r:jcm:a:hV", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'e': {
            // The list is shared by all --expect options, so the size before this one shows
            // whether it added a node.
            size_t before = expected.size();
            if (host::status listed = hostlist_expand(optarg, expected); !listed)
                return usage_error("--expect", listed.why());
            if (expected.size() == before)
                return usage_error("--expect", "\"" + std::string(optarg) + "\" names no node");
            break;
        }
        case 'r':
            reason_files.emplace_back(optarg);
            break;
        case 'j':
        case 'c': {
            form wanted = opt == 'j' ? form::json : form::csv;
            // form_given is needed because output starts as table: without it the first --json
            // would already clash with the default. Repeating the same option is accepted.
            if (form_given && output != wanted)
                return usage_error(opt == 'j' ? "--json" : "--csv", "--json and --csv exclude each other");
            output = wanted;
            form_given = true;
            break;
        }
        case 'm': {
            char *end = nullptr;
            // strtod reports overflow only through errno, so it has to be cleared first. The test
            // below also refuses trailing text, as in "3x", as well as "nan", "inf", 0 and
            // negative numbers.
            errno = 0;
            double k = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(k) || k <= 0)
                return usage_error("--mad", "\"" + std::string(optarg) + "\" is not a positive number");
            mad_factor = k;
            break;
        }
        case 'a': {
            host::expected<double> age = parse_duration(optarg);
            if (!age)
                return usage_error("--max-age", age.why());
            max_age_s = *age;
            break;
        }
        case 'h':
            std::cout << help_text;
            return 0;
        case 'V':
            std::cout << program << " (energy_node_test) " << ENT_VERSION << '\n';
            return 0;
        case ':':
            // The last element getopt consumed is the option that lacks its value, shown as the
            // user typed it.
            return usage_error(argv[optind - 1], "needs a value");
        default:
            // optopt holds the letter of an unknown short option and is 0 for an unknown long one,
            // which is then quoted from argv.
            return usage_error(optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1],
                               "unknown option");
        }
    }

    // Must come before the first read of std::cin: changing it after input or output has taken
    // place has an implementation-defined effect.
    std::ios::sync_with_stdio(false);
    merger m;
    m.expect(expected);
    for (const std::string &path : reason_files)
        read_reasons(m, path);
    // Options are used up by now, so optind is the first operand; with none left, standard input
    // is read as if "-" had been given.
    if (optind >= argc)
        read_input(m, "-");
    for (int i = optind; i < argc; ++i)
        read_input(m, argv[i]);
    // Runs once, after the last input: the outlier factor and the age limit apply to the merged
    // whole, and the output and exit status below are taken from the finished merger.
    m.finish(mad_factor, max_age_s);

    write_problems(std::cerr, program, m);
    // Only a message: the chosen format is still written, so a program reading the JSON or CSV
    // gets its output even then.
    if (m.rows().empty())
        std::cerr << program << ": no result in the input and no node expected\n";
    switch (output) {
    case form::json:
        write_json(std::cout, m, mad_factor);
        break;
    case form::csv:
        write_csv(std::cout, m);
        break;
    case form::table:
        write_table(std::cout, m, {colour_wanted(), mad_factor});
        break;
    }
    // Flushed by hand so that a write error, such as a full disk, shows in the stream's state now.
    // It then replaces the report's own status with 1.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << program << ": standard output: " << std::strerror(errno) << '\n';
        return 1;
    }
    return m.exit_status();
}

} // namespace zel::cluster
