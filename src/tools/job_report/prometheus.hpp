#ifndef TOOLS_JOB_REPORT_PROMETHEUS_HPP
#define TOOLS_JOB_REPORT_PROMETHEUS_HPP

// Prometheus's HTTP API, as far as the job report needs it: an instant query whose answer is the
// raw samples of a range vector, over HTTP or HTTPS, with basic authentication, bounded in time
// and size.

#include "energy.hpp"

#include <host/failure.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zel::job_report {

struct prometheus_config {
    std::string url;      // http(s)://host:port[/prefix]
    std::string ca_file;  // empty: the system's CAs
    std::string user;     // empty: no basic authentication
    std::string password; // read from --password-file
    double timeout_s = 30;
    std::size_t max_bytes = 64u << 20;
};

struct series {
    std::map<std::string, std::string> labels;
    std::vector<sample> samples;
};

// The answer of /api/v1/query for a matrix or a vector, or the reason in Prometheus's own words
// (its "error" field), or what the body was when it is not Prometheus's JSON.
host::expected<std::vector<series>> parse_query_answer(std::string_view body, long http_status);

// The regex that matches these names exactly, as PromQL's =~ takes it: "n1|n\\.2".
std::string regex_of(const std::vector<std::string> &names);
// %-encoding for a query parameter.
std::string url_encode(std::string_view s);

// A password file: only the first line; refused unless it is a regular file of this user that
// neither group nor others may read or write.
host::expected<std::string> read_password_file(const std::string &path);

// POST <url>/api/v1/query with query=<promql>&time=<at_s> as a form.
host::expected<std::vector<series>> instant_query(const prometheus_config &c, const std::string &promql,
                                                  double at_s);

} // namespace zel::job_report

#endif
