#ifndef TOOLS_JOB_REPORT_OUTPUT_HPP
#define TOOLS_JOB_REPORT_OUTPUT_HPP

// The report as a table, JSON Lines (one object a job) or CSV (one row a job).

#include "report.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace zel::job_report {

// A job that could not be reported: its id ("" for a span) and why.
struct job_failure {
    std::string id;
    std::string why;
};

// One row of the report: a result or a failure.
struct job_row {
    std::optional<job_result> result;
    job_failure failure;
};

void write_table(std::ostream &out, const std::vector<job_row> &rows);
void write_json(std::ostream &out, const std::vector<job_row> &rows);
void write_csv(std::ostream &out, const std::vector<job_row> &rows);

} // namespace zel::job_report

#endif
