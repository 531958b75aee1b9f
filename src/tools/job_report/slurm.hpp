#ifndef TOOLS_JOB_REPORT_SLURM_HPP
#define TOOLS_JOB_REPORT_SLURM_HPP

// What Slurm says of jobs: their nodes, start and end, from scontrol (running and recent jobs)
// or sacct (where accounting is configured), each read from its machine-readable form.

#include <host/failure.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::job_report {

struct slurm_job {
    std::string id;       // as asked for: "123", "123_4" for an array task
    std::string array_id; // "123_4" when the job is an array task, else empty
    std::vector<std::string> nodes;
    std::string node_list;                // Slurm's host list, as it gave it
    std::optional<double> start_s, end_s; // Unix seconds; none: not yet
    std::string state;                    // RUNNING, COMPLETED, ...
    std::string from;                     // "scontrol" or "sacct"
    bool running() const { return state == "RUNNING" || state == "SUSPENDED" || state == "COMPLETING"; }
};

// A time of Slurm's: Unix seconds (SLURM_TIME_FORMAT=%s) or YYYY-MM-DDTHH:MM:SS in local time;
// none for Unknown, None, N/A or anything else.
std::optional<double> slurm_time(std::string_view text);
// Unix seconds as YYYY-MM-DDTHH:MM:SS in local time, as sacct's --starttime takes them.
std::string local_time_text(double t_s);

// The lines of `scontrol show job --oneliner`; jobs that never held nodes are left out.
host::expected<std::vector<slurm_job>> parse_scontrol_jobs(std::string_view text);
// The lines of `sacct --parsable2 --noheader --allocations` with the fields of sacct_format.
inline constexpr const char *sacct_format = "JobID,NodeList,Start,End,State";
host::expected<std::vector<slurm_job>> parse_sacct_jobs(std::string_view text);

// The other jobs that held one of job's nodes for part of [start_s, end_s]; still running ones
// until now_s.
std::vector<std::string> sharing_jobs(const slurm_job &job, double start_s, double end_s,
                                      const std::vector<slurm_job> &others, double now_s);

// Asks Slurm (scontrol first, then sacct for the jobs scontrol has forgotten) for each id, and
// the jobs that ran beside them. A job neither knows is a failure of its own in missing.
struct slurm_answer {
    std::vector<slurm_job> jobs;                              // in the order asked
    std::vector<slurm_job> others;                            // every job seen, to find sharing ones
    std::vector<std::pair<std::string, std::string>> missing; // id, why
};
host::expected<slurm_answer> ask_slurm(const std::vector<std::string> &ids, double bound_s);

} // namespace zel::job_report

#endif
