/*
 * Asks Slurm about jobs by running its commands and parsing their text. ask_slurm takes scontrol's
 * list of jobs first and turns to sacct only for the ids not found there; both parsers fill the
 * same slurm_job, so later steps need not care which command answered. The jobs seen on the way
 * are kept as others, from which sharing_jobs picks those that overlap a job in both time and
 * nodes. A command that fails does not fail the whole request: its reason ends up beside each id
 * that stays missing.
 */
#include "slurm.hpp"

#include <host/text.hpp>
#include <hostlist.hpp>
#include <run_command.hpp>
#include <scontrol_line.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace zel::job_report {

namespace {

using host::expected;
using host::failure;
using tools::field_of;

// scontrol's answer for every job a controller keeps, a few KiB each.
constexpr std::size_t scontrol_kept = 64 * 1024 * 1024;
constexpr std::size_t sacct_kept = 16 * 1024 * 1024;
constexpr std::size_t shown = 200;

// False for an empty string, so a missing field is never taken for an id.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The result points into text, which has to outlive it. Blank lines are dropped, and a last line
// without a newline is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' '))
            l.remove_suffix(1);
        if (!l.empty())
            out.push_back(l);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

// A node list of Slurm's, "None assigned" and "(null)" being none.
expected<std::vector<std::string>> nodes_of(std::string_view list) {
    std::vector<std::string> nodes;
    // No nodes is a success with an empty list, not a failure. The space in "None " keeps a host
    // whose name merely starts with None out of this case.
    if (list.empty() || list == "(null)" || list == "None" || list.starts_with("None "))
        return nodes;
    if (host::status ok = cluster::hostlist_expand(list, nodes); !ok)
        return failure{ok.why()};
    return nodes;
}

// Takes the first match by job id or by array task and leaves found alone when there is none.
bool known_to(const std::vector<slurm_job> &jobs, const std::string &id, slurm_job &found) {
    for (const slurm_job &j : jobs)
        if (j.id == id || (!j.array_id.empty() && j.array_id == id)) {
            found = j;
            // The caller gets back the id it asked for: a request for 123_4 may match job 130,
            // whose array_id is 123_4.
            found.id = id;
            return true;
        }
    return false;
}

} // namespace

// Writes the form slurm_time reads, in the process's time zone and with fractions of a second
// dropped. The text is 19 characters, well within the buffer.
std::string local_time_text(double t_s) {
    std::time_t t = static_cast<std::time_t>(t_s);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::optional<double> slurm_time(std::string_view text) {
    // Up to 12 digits are taken as seconds since the epoch. Longer runs of digits fall through to
    // the layout check and are refused, as are words such as Unknown.
    if (all_digits(text) && text.size() <= 12)
        return std::strtod(std::string(text).c_str(), nullptr);
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    // strtol would accept a sign or leading spaces, so each position has to be a digit before num
    // reads it.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) {
        return static_cast<int>(std::strtol(std::string(text.substr(at, n)).c_str(), nullptr, 10));
    };
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2 and 5.
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Negative lets mktime work out whether daylight saving time applies; 0 would shift summer
    // times by an hour where it is in use.
    tm.tm_isdst = -1;
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    std::time_t t = std::mktime(&tm);
    // mktime's error value is also a real instant, one second before the epoch, which is therefore
    // refused too.
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<double>(t);
}

// One line that does not parse fails the whole answer; ask_slurm then treats scontrol as having
// told nothing.
expected<std::vector<slurm_job>> parse_scontrol_jobs(std::string_view text) {
    std::vector<slurm_job> jobs;
    for (std::string_view line : lines_of(text)) {
        if (line == "No jobs in the system")
            continue;
        slurm_job j;
        j.id = field_of(line, "JobId=");
        if (!all_digits(j.id))
            return failure{"no JobId= in scontrol's line \"" + host::printable(line, shown) + "\""};
        std::string_view array = field_of(line, "ArrayJobId="), task = field_of(line, "ArrayTaskId=");
        // JobId=130 with ArrayJobId=123 and ArrayTaskId=4 gets 123_4. A range such as 1-10, tasks
        // not yet split off, is not all digits and leaves array_id empty.
        if (all_digits(array) && all_digits(task))
            j.array_id = std::string(array) + "_" + std::string(task);
        j.state = field_of(line, "JobState=");
        j.node_list = field_of(line, "NodeList=");
        auto nodes = nodes_of(j.node_list);
        if (!nodes)
            return failure{"job " + j.id + ": NodeList=" + host::printable(j.node_list, shown) + ": " +
                           nodes.why()};
        j.nodes = std::move(*nodes);
        j.start_s = slurm_time(field_of(line, "StartTime="));
        j.end_s = slurm_time(field_of(line, "EndTime="));
        j.from = "scontrol";
        // A pending job shows the nodes it asked for, not ones it held.
        if (j.state == "PENDING")
            j.nodes.clear();
        jobs.push_back(std::move(j));
    }
    return jobs;
}

expected<std::vector<slurm_job>> parse_sacct_jobs(std::string_view text) {
    std::vector<slurm_job> jobs;
    for (std::string_view line : lines_of(text)) {
        std::vector<std::string_view> f;
        // Splits at each bar and keeps empty fields, so a job without an end still has five: four
        // bars give five fields.
        for (std::size_t at = 0;;) {
            std::size_t bar = line.find('|', at);
            f.push_back(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
            if (bar == std::string_view::npos)
                break;
            at = bar + 1;
        }
        // The fields are read by position below, so sacct_format has to keep the order id, nodes,
        // start, end, state.
        if (f.size() != 5)
            return failure{"sacct's line \"" + host::printable(line, shown) + "\" has " +
                           std::to_string(f.size()) + " fields, not 5 (" + sacct_format + ")"};
        slurm_job j;
        j.id = f[0];
        // Steps (123.batch) are not jobs.
        if (j.id.find('.') != std::string::npos)
            continue;
        j.node_list = f[1];
        auto nodes = nodes_of(j.node_list);
        if (!nodes)
            return failure{"job " + j.id + ": NodeList " + host::printable(j.node_list, shown) + ": " +
                           nodes.why()};
        j.nodes = std::move(*nodes);
        j.start_s = slurm_time(f[2]);
        j.end_s = slurm_time(f[3]);
        // "CANCELLED by 0": the state is the first word.
        j.state = f[4].substr(0, f[4].find(' '));
        j.from = "sacct";
        jobs.push_back(std::move(j));
    }
    return jobs;
}

std::vector<std::string> sharing_jobs(const slurm_job &job, double start_s, double end_s,
                                      const std::vector<slurm_job> &others, double now_s) {
    std::vector<std::string> ids;
    for (const slurm_job &o : others) {
        // Leaves out the job itself. The id alone is not enough: known_to may have renamed it to
        // 123_4 while the list still holds it as 130, hence the comparison of array_id. Jobs
        // without a start time cannot be placed and are skipped.
        if (o.id == job.id || (!job.array_id.empty() && o.array_id == job.array_id) || !o.start_s)
            continue;
        // The end Slurm gives for a running job is only its time limit, so now stands in for it,
        // as it does for a missing end.
        double o_end = o.end_s && !o.running() ? *o.end_s : now_s;
        // Touching is not sharing: a job from 100 to 200 and a span from 200 to 300 give 200 <=
        // 200 and are skipped.
        if (std::min(o_end, end_s) <= std::max(*o.start_s, start_s))
            continue;
        bool common = std::any_of(o.nodes.begin(), o.nodes.end(), [&](const std::string &n) {
            return std::find(job.nodes.begin(), job.nodes.end(), n) != job.nodes.end();
        });
        // The same job can be in the list twice, once from each command.
        if (common && std::find(ids.begin(), ids.end(), o.id) == ids.end())
            ids.push_back(o.id);
    }
    return ids;
}

// bound_s applies to each command, not to the sum: with two ids found only by sacct, up to four
// commands run, each with its own bound.
expected<slurm_answer> ask_slurm(const std::vector<std::string> &ids, double bound_s) {
    slurm_answer a;
    std::string scontrol_why;
    // Output that reaches the limit is treated as cut off and not parsed, since a partial list
    // could hide jobs that shared a node.
    if (auto out = tools::run_command({"scontrol", "show", "job", "--oneliner"}, bound_s, scontrol_kept);
        !out)
        scontrol_why = out.why();
    else if (out->size() >= scontrol_kept)
        scontrol_why = "scontrol show job wrote more than " + std::to_string(scontrol_kept >> 20) + " MiB";
    else if (auto jobs = parse_scontrol_jobs(*out); !jobs)
        scontrol_why = jobs.why();
    else
        a.others = std::move(*jobs);
    std::vector<std::string> left;
    for (const std::string &id : ids) {
        slurm_job j;
        if (known_to(a.others, id, j))
            a.jobs.push_back(std::move(j));
        else
            left.push_back(id);
    }
    if (left.empty())
        return a;
    std::string list;
    for (const std::string &id : left)
        list += (list.empty() ? "" : ",") + id;
    // One call for all the remaining ids. --allocations leaves out the steps, and sacct_format
    // fixes the five fields parse_sacct_jobs expects.
    auto out = tools::run_command({"sacct", "--parsable2", "--noheader", "--allocations",
                                   std::string("--format=") + sacct_format, "--jobs=" + list},
                                  bound_s, sacct_kept);
    std::string sacct_why;
    std::vector<slurm_job> found;
    if (!out)
        sacct_why = out.why();
    else if (auto jobs = parse_sacct_jobs(*out); !jobs)
        sacct_why = jobs.why();
    else
        found = std::move(*jobs);
    for (const std::string &id : left) {
        slurm_job j;
        if (known_to(found, id, j)) {
            // The jobs beside it, from the accounting too: scontrol may have forgotten them.
            if (j.start_s && !j.nodes.empty()) {
                // Without --allusers, sacct shows an ordinary user only their own jobs, and the
                // neighbours are mostly of interest when they are someone else's.
                std::vector<std::string> args = {"sacct",
                                                 "--parsable2",
                                                 "--noheader",
                                                 "--allocations",
                                                 std::string("--format=") + sacct_format,
                                                 "--nodelist=" + j.node_list,
                                                 "--allusers",
                                                 "--starttime=" + local_time_text(*j.start_s)};
                if (j.end_s && !j.running())
                    args.push_back("--endtime=" + local_time_text(*j.end_s));
                // The job is reported even when this query fails. Its answer includes the job
                // itself, which sharing_jobs leaves out again.
                if (auto beside = tools::run_command(args, bound_s, sacct_kept))
                    if (auto more = parse_sacct_jobs(*beside))
                        a.others.insert(a.others.end(), more->begin(), more->end());
            }
            a.jobs.push_back(std::move(j));
            continue;
        }
        std::string why = "unknown to scontrol";
        if (!scontrol_why.empty())
            why = "scontrol: " + scontrol_why;
        why += sacct_why.empty() ? ", and to sacct" : "; sacct: " + sacct_why;
        // When both commands answered but neither knew the id, the reason reads "unknown to
        // scontrol, and to sacct".
        a.missing.emplace_back(id, std::move(why));
    }
    return a;
}

} // namespace zel::job_report
