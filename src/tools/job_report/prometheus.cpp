/*
 * Asks Prometheus's HTTP API one question and turns the answer into labelled series of samples.
 * instant_query posts the PromQL text as a form, collects the body through write_body up to a byte
 * limit, and hands it with the HTTP status to parse_query_answer, which checks the JSON's shape
 * step by step. regex_of and url_encode prepare text for a selector and for the form, and
 * read_password_file fetches the login's password from a private file. Errors come back as a
 * failure with a message for the user, and the first one found ends the work.
 */
#include "prometheus.hpp"

#include <host/fd_io.hpp>
#include <host/text.hpp>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::job_report {

namespace {

using host::expected;
using host::failure;
using json = nlohmann::json;

// Limit passed to host::printable for text from the server that is quoted in a message, so that a
// long HTML error page doesn't flood the terminal.
constexpr std::size_t shown_body = 300;
constexpr std::size_t max_password_bytes = 4096;

// Prometheus sends sample values as JSON strings. The whole string must be a number: "12" passes,
// "12x" and "" don't. strtod also takes "NaN" and "+Inf", so a sample's value need not be finite;
// node_energy filters those out.
std::optional<double> number_of(const json &v) {
    if (!v.is_string())
        return std::nullopt;
    const std::string &s = v.get_ref<const std::string &>();
    char *end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0')
        return std::nullopt;
    return d;
}

// [<time>, "<value>"]
std::optional<sample> sample_of(const json &pair) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number())
        return std::nullopt;
    std::optional<double> v = number_of(pair[1]);
    if (!v)
        return std::nullopt;
    return sample{pair[0].get<double>(), *v};
}

// What write_body gathers: data never grows beyond max, and too_big tells a refused chunk from
// other reasons for a broken transfer.
struct body_sink {
    std::string data;
    std::size_t max = 0;
    bool too_big = false;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than were offered makes it
// abort the transfer, so an answer over the limit stops early. With max 100 and 90 bytes held, a
// piece of 10 is stored, while one of 20 is dropped whole and sets too_big.
std::size_t write_body(char *ptr, std::size_t size, std::size_t n, void *user) {
    auto *sink = static_cast<body_sink *>(user);
    std::size_t bytes = size * n;
    if (sink->data.size() + bytes > sink->max) {
        sink->too_big = true;
        return 0;
    }
    sink->data.append(ptr, bytes);
    return bytes;
}

} // namespace

expected<std::vector<series>> parse_query_answer(std::string_view body, long http_status) {
    // The false turns off exceptions; a body that is not JSON gives a discarded value. That is the
    // usual case when a proxy or another server answers, hence the quoted start of the body in the
    // message.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        std::string said = host::printable(body, shown_body);
        return failure{"HTTP status " + std::to_string(http_status) + ", not Prometheus's JSON" +
                       (said.empty() ? std::string() : ": \"" + said + "\"")};
    }
    // A missing key or one that is not a string reads as empty, so an object without "status"
    // falls into the error branch below.
    auto text = [&](const char *key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Prometheus explains a refused query in JSON as well, so its own error text is used and the
    // HTTP status only added to it.
    if (text("status") != "success") {
        std::string type = text("errorType"), error = text("error");
        return failure{"Prometheus: " +
                       (error.empty() ? std::string("no reason given") : host::printable(error, shown_body)) +
                       (type.empty() ? std::string()
                                     : " (" + type + ", HTTP status " + std::to_string(http_status) + ")")};
    }
    auto data = j.find("data");
    if (data == j.end() || !data->is_object() || !data->contains("result") || !(*data)["result"].is_array())
        return failure{"Prometheus's answer holds no data.result"};
    std::string type = (*data).value("resultType", "");
    // A range selector gives a matrix, with many samples a series, and an instant selector a
    // vector, with one. Scalar and string results also hold an array but no series, so they must
    // be turned away before the loop.
    if (type != "matrix" && type != "vector")
        return failure{"Prometheus answered a " + host::printable(type, 40) + ", not a matrix or a vector"};
    std::vector<series> out;
    for (const json &r : (*data)["result"]) {
        series s;
        if (!r.is_object())
            return failure{"Prometheus's result holds something that is not a series"};
        if (auto m = r.find("metric"); m != r.end() && m->is_object())
            for (auto it = m->begin(); it != m->end(); ++it)
                if (it->is_string())
                    s.labels[it.key()] = it->get<std::string>();
        if (type == "matrix") {
            auto values = r.find("values");
            if (values == r.end() || !values->is_array())
                return failure{"a series of Prometheus's matrix holds no values"};
            // One malformed sample refuses the whole answer. Skipping it would leave a hole in the
            // series that nobody is told about.
            for (const json &p : *values) {
                std::optional<sample> x = sample_of(p);
                if (!x)
                    return failure{"a sample of Prometheus's answer is not [time, \"value\"]"};
                s.samples.push_back(*x);
            }
        } else {
            std::optional<sample> x = r.contains("value") ? sample_of(r["value"]) : std::nullopt;
            if (!x)
                return failure{"a sample of Prometheus's answer is not [time, \"value\"]"};
            s.samples.push_back(*x);
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Joins the names into one alternation that matches each literally: {"n1.a", "n2"} gives n1\.a|n2.
// Without the backslash the dot would also match "n1xa". A double-quoted PromQL string reads
// backslashes as escapes itself, so there they need escaping once more.
std::string regex_of(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) {
        if (!out.empty())
            out += '|';
        for (char c : n) {
            if (std::strchr(".+*?^$()[]{}|\\", c) != nullptr)
                out += '\\';
            out += c;
        }
    }
    return out;
}

// Percent-encodes all but letters, digits and _ - . ~, byte by byte. PromQL needs this in a form:
// a bare "+" would be read as a space and "&" would end the field. "{" is 0x7B and becomes %7B.
std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The char must be unsigned: a byte from 0x80 up could otherwise be negative, which isalnum
    // doesn't allow and which would index hex out of range.
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns the first line of the file. The file is opened once and then checked through its
// descriptor, so the owner and mode tested belong to the very file that is read, even if the path
// is replaced meanwhile. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
// link.
expected<std::string> read_password_file(const std::string &path) {
    const std::string named = "--password-file " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        return failure{named + ": " + std::strerror(errno)};
    // Closes the descriptor on every return below. It points at the local fd, so fd must be
    // declared before it and keep its value.
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return failure{named + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return failure{named + ": not a regular file"};
    if (st.st_uid != geteuid())
        return failure{named + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
    // Any permission bit for group or others is refused: 0600 & 077 is 0, while 0640 & 077 leaves
    // 040.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return failure{named + ": group or others may read or write it (mode " + std::string(mode) +
                       "); chmod go= it"};
    }
    // One byte more than allowed is asked for, so that a file of exactly 4096 bytes can be told
    // from a longer one without reading it all.
    std::string bytes(max_password_bytes + 1, '\0');
    std::size_t got = 0;
    if (int e = host::read_up_to(fd, bytes.data(), bytes.size(), &got); e != 0)
        return failure{named + ": " + std::strerror(e)};
    if (got > max_password_bytes)
        return failure{named + ": longer than 4 KiB"};
    bytes.resize(got);
    // Cuts at the first line break and then drops a carriage return, so "pw\r\nnote" gives "pw".
    // The empty check comes after, so it also catches a file whose first line is blank.
    if (std::size_t nl = bytes.find('\n'); nl != std::string::npos)
        bytes.resize(nl);
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    if (bytes.empty())
        return failure{named + ": empty"};
    return bytes;
}

// The query is evaluated at at_s. Raw samples of a span come from a range selector in promql
// itself, which is why an instant query can answer with a matrix.
expected<std::vector<series>> instant_query(const prometheus_config &c, const std::string &promql,
                                            double at_s) {
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return failure{"cannot start an HTTP client (curl_easy_init)"};
    // Trailing slashes go so that the path joined below doesn't start with two.
    std::string base = c.url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    char at[40];
    std::snprintf(at, sizeof at, "%.3f", at_s);
    const std::string url = base + "/api/v1/query";
    // A form, not the URL's query: a job of a thousand nodes makes a long selector.
    const std::string form = "query=" + url_encode(promql) + "&time=" + at;
    body_sink sink;
    sink.max = c.max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer and copies nothing, so form must live until curl_easy_perform
    // returns. Setting it also makes the request a POST.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer, not only the connection; 2.5 s becomes 2500. The casts to long
    // matter, as curl_easy_setopt is variadic and reads a long for numeric options.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout_s * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!c.ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.c_str());
    // The user name decides whether a login is sent; a password without one is ignored.
    if (!c.user.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    // Must come before the check of rc: the abort by write_body also makes rc an error, and
    // libcurl's message about a failed write would hide the real reason.
    if (sink.too_big)
        return failure{"Prometheus's answer is larger than --max-bytes " + std::to_string(c.max_bytes) +
                       "; a shorter span, fewer nodes or a larger bound"};
    if (rc != CURLE_OK)
        return failure{base + ": " + (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc))};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Handled before parsing, since a refused login is often answered by a proxy whose body is not
    // Prometheus's JSON. Other statuses go on to parse_query_answer, which judges by the body.
    if (status == 401 || status == 403)
        return failure{
            base + ": HTTP status " + std::to_string(status) +
            (c.user.empty() ? ": it asks for a login (--user, --password-file)" : ": the login was refused")};
    return parse_query_answer(sink.data, status);
}

} // namespace zel::job_report
