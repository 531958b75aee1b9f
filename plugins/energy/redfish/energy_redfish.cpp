// energy_redfish: the node's energy from its BMC over Redfish (HTTPS, through libcurl).
//
// energy_init reads the service root, opens a session, and picks the source in the chassis that
// ENERGY_REDFISH_CHASSIS names (default: the first that has power or energy), best first: a
// Sensor whose ReadingType is EnergyJoules, EnergykWh or EnergyWh, a counter; else
// EnvironmentMetrics.EnergyJoules (or EnergykWh), a counter too; else the power, polled and
// integrated by the trapezoid rule (power_integrator.hpp): EnvironmentMetrics.PowerWatts (from the
// Sensor its DataSourceUri names, where it names one), else the older Power resource's
// PowerControl[0].PowerConsumedWatts (else its PowerMetrics.AverageConsumedWatts, an average over
// IntervalInMin). The periodic monitor polls the source every ENERGY_REDFISH_PERIOD_MS on its own
// thread; energy_dc_read hands out the energy without I/O.
//
// A counter's steps are added as the BMC counted them, and the energy is carried on from the
// reading's own time at the counter's last rate, so that a sample between two readings is neither
// early nor late; a counter that goes back, or rises by more than the most power allows over its
// time, is reset: nothing is added and it is counted on from its new value. A reading whose
// ReadingTime did not move is not new; one stuck for three update periods and a second fails the
// reads with why until it moves again. Without a ReadingTime that agrees with our clock, a
// counter is timed by the polls that see it move, and its rate taken over the last few steps.
//
// Environment:
//   ENERGY_REDFISH_URL            https://HOST[:PORT] of the BMC; %n stands for the node's name
//                                 (SLURMD_NODENAME, else the host name), %% for %
//   ENERGY_REDFISH_USER           its user name (default: none, no login)
//   ENERGY_REDFISH_PASSWORD_FILE  a file holding the password (at most 128 bytes, one trailing
//                                 newline ignored): a regular file of this process's user that its
//                                 group and others may not read; a FIFO, a device or a link is refused
//   ENERGY_REDFISH_CHASSIS        the Id of the chassis to read
//   ENERGY_REDFISH_CA_FILE        the site's CA, or the BMC's own certificate, in PEM: the
//                                 certificate is always verified, against this or the system's CAs
//   ENERGY_REDFISH_PERIOD_MS      the poll period, 100 to 3600000 ms (default 1000)
//   ENERGY_REDFISH_MAX_W          the most the node draws (max_power_w), 0 to 1000000 W (default
//                                 the sum of the power supplies' PowerCapacityWatts; else unknown)
// The password and the session's token are never taken from the environment or a command line
// and never written out: they live in a page of their own that core dumps leave out, wiped before
// it is given back. Basic authentication only where the service has no SessionService. The
// session is renewed once on a 401 and deleted at energy_dispose.
//
// Every answer is bounded: 1 MiB, 5 s, 64 levels of JSON. A failure names the request, the HTTP
// status and the service's own @Message.ExtendedInfo text.
//
// Sample, 8-byte unsigned words (32 bytes): the energy in millijoules since energy_init, the
// monotonic clock in milliseconds at the read, the last power in milliwatts, and the reading's
// age in milliseconds. Unit: millijoules. energy_to_str writes at most 512 bytes.
//
// energy_datasize, energy_accumulated, energy_to_str and energy_data_is_null receive no context:
// they use the instance that energy_init set up, one per process. The host must have started the
// periodic monitor (monitor_init) before energy_init.

#include <metrics/energy/energy_plugin.h>

#include "../common/bmc_access.hpp"
#include "../common/plugin_adapter.hpp"
#include "../common/plugin_support.hpp"
#include "../common/power_integrator.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

constexpr size_t message_size = 2048;
constexpr size_t sample_words = 4;
constexpr uint mj_per_j = 1000;
constexpr int default_period_ms = 1000;
constexpr int min_period_ms = 100;
constexpr int max_period_ms = 3600000;
constexpr long request_timeout_ms = 5000;
constexpr long connect_timeout_ms = 2000;
constexpr size_t max_response = 1024 * 1024;
constexpr int max_json_depth = 64;
constexpr size_t max_members = 128;
constexpr size_t max_password = 128;
constexpr size_t max_user = 64;
constexpr size_t max_host = 255;
constexpr size_t max_token = 1024;
constexpr size_t max_id = 64;
constexpr double max_power_setting_w = 1e6;
constexpr size_t to_str_size = 512;
// A BMC's clock is sane when its ReadingTime lies at most this far ahead of ours, and no further
// behind than a minute or three of its update periods: a clock beyond is unset or elsewhere, and
// its time stamps give no age.
constexpr double bmc_ahead_s = 2;
constexpr double bmc_behind_s = 60;
// Update periods without a new ReadingTime before the reading is stuck.
constexpr double stuck_periods = 3;
// A counter without ReadingTime that has not moved for this long reads no power.
constexpr double untimed_idle_s = 10;
// energy_init waits for a counter's second reading, so that the first sample carries its power on.
constexpr long first_rate_wait_ms = 5000;

// Where the secret page keeps what it holds: the token, the authentication header, a login body.
constexpr size_t token_at = 0;
constexpr size_t header_at = token_at + max_token + 1;
constexpr size_t header_size = max_token + 64;
constexpr size_t body_at = header_at + header_size;

enum class source_kind {
    none,
    energy_sensor,
    environment_energy,
    power_sensor,
    environment_power,
    power_control
};

struct settings_t {
    char host[max_host + 1] = {};
    char user[max_user + 1] = {};
    bmc_password pw;
    char chassis[max_id + 1] = {};
    char ca_file[PATH_MAX] = {};
    int period_ms = default_period_ms;
    double max_power_w = -1; // ENERGY_REDFISH_MAX_W, -1 when unset
};

// One reading of the source, as the poll found it.
struct reading_t {
    double value = NAN;        // joules for a counter (the unit applied), watts for power
    double reading_time = NAN; // seconds of the epoch, NAN when not given
    long sensing_ms = -1;
    double accuracy_pct = 0;
};

struct context_t {
    settings_t settings;
    CURL *curl = nullptr;
    std::string body; // the last answer
    bool too_big = false;
    char curl_error[CURL_ERROR_SIZE] = {};
    char base[max_host + 16] = {};
    // The token, its header and the login body, in a page core dumps leave out.
    secret_page secrets;
    bool logged_in = false;
    bool logging_in = false; // the token is taken from the login's answer alone
    bool sessions = false;   // the service has a SessionService
    std::string sessions_path;
    std::string session_path; // this session's, from Location
    std::string location;     // the Location of the last answer
    // The source.
    source_kind kind = source_kind::none;
    std::string source_path;
    double unit_j = 1; // joules per unit of a counter's reading
    char chassis_id[max_id + 1] = {};
    char what[max_id + 48] = {}; // "sensor ID", or the resource and its property
    long window_ms = 0;
    // The poller's own.
    bool have = false;
    double last_value = 0;
    double last_time = NAN; // the last new reading's ReadingTime
    ulong t_reading_ns = 0; // its time on our monotonic clock
    ulong t_new_ns = 0;     // the poll that saw it
    double rate_w = 0;      // a counter's last rate, or the last power
    double counted_j = 0;   // a counter's steps taken since energy_init
    double published_j = 0; // what was handed to the integrator
    // A counter without ReadingTime: the polls that first saw it move, and the energy counted
    // then. Its rate comes from the oldest to the newest, as each end is late by up to a poll.
    static constexpr size_t seen_size = 8;
    ulong seen_ns[seen_size] = {};
    double seen_j[seen_size] = {};
    size_t seen = 0;
    step_bound bound;
    power_integrator power;
    monitor_poll poll;
    char bmc[max_host + max_user + 32] = {};
    char poll_text[message_size] = {};
    // For energy_source_info and energy_to_str on any thread.
    std::atomic<ulong> reading_ns{0};
    std::atomic<bool> timed{false}; // the reading's age comes from its ReadingTime
    std::atomic<long> sensing_ms{-1};
    std::atomic<double> accuracy_pct{0};
    std::atomic<ulong> resets{0};
};

message_buffer<message_size> fail("energy_redfish");
message_buffer<message_size> fail_init("energy_redfish");

__attribute__((format(printf, 2, 3))) bool poll_failed(context_t &c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(c.poll_text, sizeof c.poll_text, fmt, ap);
    va_end(ap);
    return false;
}

// ---- JSON, read without a throw: every access checks the type first.

const json *member(const json *j, const char *key) {
    if (j == nullptr || !j->is_object())
        return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

bool number(const json *j, double *v) {
    if (j == nullptr || !j->is_number())
        return false;
    *v = j->get<double>();
    return std::isfinite(*v);
}

const char *text(const json *j) {
    return j != nullptr && j->is_string() ? j->get_ref<const std::string &>().c_str() : nullptr;
}

// A link of the service: a path on the same host, never another address.
const char *link(const json *j) {
    const char *p = text(member(j, "@odata.id"));
    if (p == nullptr || p[0] != '/' || p[1] == '/')
        return nullptr;
    for (const char *q = p; *q != '\0'; ++q)
        if (static_cast<unsigned char>(*q) <= ' ' || *q == '#' || *q == '\\')
            return nullptr;
    return p;
}

// Nesting of a JSON text, strings aside: the bound is checked before the parser sees it.
bool depth_within(const std::string &t, int most) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char ch = t[i];
        if (in_string) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '{' || ch == '[') {
            if (++depth > most)
                return false;
        } else if (ch == '}' || ch == ']') {
            --depth;
        }
    }
    return true;
}

// The service's own words on a failure: the messages of @Message.ExtendedInfo, else error.message.
std::string service_message(const std::string &body) {
    if (body.empty() || !depth_within(body, max_json_depth))
        return "";
    json j = json::parse(body, nullptr, false);
    const json *error = member(&j, "error");
    std::string out;
    const json *info = member(error, "@Message.ExtendedInfo");
    if (info != nullptr && info->is_array())
        for (const json &m : *info)
            if (const char *t = text(member(&m, "Message")); t != nullptr)
                out += (out.empty() ? "" : "; ") + std::string(t);
    if (out.empty())
        if (const char *t = text(member(error, "message")); t != nullptr)
            out = t;
    if (out.size() > 600)
        out.resize(600);
    return out;
}

// ISO 8601 duration, as SensingInterval gives it (PnDTnHnMnS, fractions of seconds): ms, or -1.
long duration_ms(const char *t) {
    if (t == nullptr || *t != 'P')
        return -1;
    double total = 0;
    bool in_time = false, any = false;
    for (const char *p = t + 1; *p != '\0';) {
        if (*p == 'T') {
            in_time = true;
            ++p;
            continue;
        }
        char *end = nullptr;
        double v = std::strtod(p, &end);
        if (end == p || !(v >= 0) || *end == '\0')
            return -1;
        double unit = 0;
        switch (*end) {
        case 'D':
            unit = in_time ? 0 : 86400;
            break;
        case 'H':
            unit = in_time ? 3600 : 0;
            break;
        case 'M':
            unit = in_time ? 60 : 0;
            break;
        case 'S':
            unit = in_time ? 1 : 0;
            break;
        default:
            break;
        }
        if (unit == 0)
            return -1;
        total += v * unit;
        any = true;
        p = end + 1;
    }
    if (!any || total > 1e7)
        return -1;
    return std::lround(total * 1000);
}

// Exactly n decimal digits at p, then the character after (0 for none); p left past them.
bool fixed_digits(const char *&p, int n, char after, int *value) {
    int v = 0;
    for (int k = 0; k < n; ++k, ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    if (after != 0 && *p++ != after)
        return false;
    *value = v;
    return true;
}

// A date-time as ReadingTime gives it (YYYY-MM-DDTHH:MM:SS[.f](Z|+HH:MM|-HH:MM)): seconds of
// the epoch, or NAN.
double date_time_s(const char *t) {
    if (t == nullptr)
        return NAN;
    tm when{};
    const char *p = t;
    if (!fixed_digits(p, 4, '-', &when.tm_year) || !fixed_digits(p, 2, '-', &when.tm_mon) ||
        !fixed_digits(p, 2, 'T', &when.tm_mday) || !fixed_digits(p, 2, ':', &when.tm_hour) ||
        !fixed_digits(p, 2, ':', &when.tm_min) || !fixed_digits(p, 2, 0, &when.tm_sec))
        return NAN;
    double fraction = 0;
    if (*p == '.') {
        char *end = nullptr;
        fraction = std::strtod(p, &end);
        p = end;
    }
    long offset_s = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        long sign = *p++ == '+' ? 1 : -1;
        int hh = 0, mm = 0;
        if (!fixed_digits(p, 2, ':', &hh) || !fixed_digits(p, 2, 0, &mm))
            return NAN;
        offset_s = sign * (hh * 3600L + mm * 60L);
    } else {
        return NAN;
    }
    if (*p != '\0' || when.tm_mon < 1 || when.tm_mon > 12 || when.tm_mday < 1 || when.tm_mday > 31)
        return NAN;
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    time_t secs = timegm(&when);
    if (secs == static_cast<time_t>(-1))
        return NAN;
    return static_cast<double>(secs - offset_s) + fraction;
}

double wall_clock_s() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// ---- HTTPS.

size_t take_body(char *data, size_t size, size_t n, void *arg) {
    auto &c = *static_cast<context_t *>(arg);
    size_t len = size * n;
    if (c.body.size() + len > max_response) {
        c.too_big = true;
        return 0;
    }
    c.body.append(data, len);
    return len;
}

// The header's value when the line is "name: value", trimmed; false otherwise.
bool header_value(const char *line, size_t len, const char *name, const char **value, size_t *value_len) {
    size_t name_len = std::strlen(name);
    if (len <= name_len || strncasecmp(line, name, name_len) != 0 || line[name_len] != ':')
        return false;
    const char *v = line + name_len + 1;
    const char *end = line + len;
    while (v < end && (*v == ' ' || *v == '\t'))
        ++v;
    while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' '))
        --end;
    *value = v;
    *value_len = static_cast<size_t>(end - v);
    return true;
}

size_t take_header(char *data, size_t size, size_t n, void *arg) {
    auto &c = *static_cast<context_t *>(arg);
    size_t len = size * n;
    const char *v = nullptr;
    size_t vlen = 0;
    if (c.logging_in && header_value(data, len, "X-Auth-Token", &v, &vlen)) {
        char *token = c.secrets.data() + token_at;
        explicit_bzero(token, max_token + 1);
        // A token too long to keep is none: the login then fails saying so.
        if (vlen <= max_token)
            std::memcpy(token, v, vlen);
    } else if (header_value(data, len, "Location", &v, &vlen) && vlen < 1024) {
        c.location.assign(v, vlen);
    }
    return len;
}

// The answer's text, for the messages: the HTTP status and the service's words.
std::string status_text(long status, const std::string &body) {
    std::string words = service_message(body);
    char head[32];
    std::snprintf(head, sizeof head, "HTTP %ld", status);
    return words.empty() ? std::string(head) : std::string(head) + ": " + words;
}

const char *curl_failure_hint(const context_t &c, CURLcode rc) {
    switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
        return c.settings.ca_file[0] != '\0'
                   ? "; the BMC's certificate is not signed by the CA in ENERGY_REDFISH_CA_FILE: pin the "
                     "site's CA or the BMC's own certificate there"
                   : "; the BMC's certificate is not trusted: pin the site's CA or the BMC's own "
                     "certificate with ENERGY_REDFISH_CA_FILE=FILE (PEM); the certificate is always verified";
    case CURLE_SSL_CACERT_BADFILE:
        return c.settings.ca_file[0] != '\0'
                   ? "; check the file ENERGY_REDFISH_CA_FILE names (a PEM certificate)"
                   : "; the system has no CAs to verify the BMC's certificate against: pin the site's CA or "
                     "the BMC's own certificate with ENERGY_REDFISH_CA_FILE=FILE (PEM)";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
        return "; check ENERGY_REDFISH_URL";
    default:
        return "";
    }
}

// Frees a header list after wiping it: it may hold the token or the password.
void free_headers(curl_slist *list) {
    for (curl_slist *h = list; h != nullptr; h = h->next)
        explicit_bzero(h->data, std::strlen(h->data));
    curl_slist_free_all(list);
}

// One request. True with *status when an answer came; false with why in c.poll_text.
bool request(context_t &c, const char *method, const char *path, const char *post, size_t post_len, bool auth,
             long *status) {
    std::string url = std::string(c.base) + path;
    c.body.clear();
    c.too_big = false;
    c.location.clear();
    c.curl_error[0] = '\0';
    CURL *h = c.curl;
    curl_easy_reset(h);
    const char *auth_header = c.secrets.data() + header_at;
    const char *lines[] = {"Accept: application/json",
                           post != nullptr ? "Content-Type: application/json" : nullptr,
                           auth && auth_header[0] != '\0' ? auth_header : nullptr};
    curl_slist *headers = nullptr;
    for (const char *line : lines) {
        if (line == nullptr)
            continue;
        curl_slist *more = curl_slist_append(headers, line);
        if (more == nullptr) {
            free_headers(headers);
            return poll_failed(c, "energy_redfish: %s %s: %s", method, url.c_str(), Generr.alloc_error);
        }
        headers = more;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request_timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (c.settings.ca_file[0] != '\0')
        curl_easy_setopt(h, CURLOPT_CAINFO, c.settings.ca_file);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_response));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.curl_error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "energy_redfish");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (post != nullptr) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_len));
    } else if (std::strcmp(method, "GET") != 0) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    CURLcode rc = curl_easy_perform(h);
    free_headers(headers);
    // Nothing of the login body stays behind.
    explicit_bzero(c.secrets.data() + body_at, c.secrets.size() - body_at);
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && c.too_big))
        return poll_failed(c, "energy_redfish: %s %s: the answer is larger than %zu bytes (1 MiB): refused",
                           method, url.c_str(), max_response);
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return poll_failed(c, "energy_redfish: %s %s: no answer within %ld ms", method, url.c_str(),
                           request_timeout_ms);
    if (rc != CURLE_OK)
        return poll_failed(c, "energy_redfish: %s %s: %s%s", method, url.c_str(),
                           c.curl_error[0] != '\0' ? c.curl_error : curl_easy_strerror(rc),
                           curl_failure_hint(c, rc));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    return true;
}

// The authentication header for the token or for basic authentication, in the secret page.
void set_auth_header(context_t &c, const char *name, const char *value) {
    char *header = c.secrets.data() + header_at;
    explicit_bzero(header, header_size);
    std::snprintf(header, header_size, "%s%s", name, value);
}

void base64(const unsigned char *in, size_t n, char *out) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < n)
            v |= in[i + 2];
        out[o++] = digits[(v >> 18) & 63];
        out[o++] = digits[(v >> 12) & 63];
        out[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? digits[v & 63] : '=';
    }
    out[o] = '\0';
}

// Appends text as a JSON string's content: quotes, backslashes and control characters escaped.
size_t put_json_string(char *out, size_t at, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        auto ch = static_cast<unsigned char>(*p);
        if (ch == '"' || ch == '\\') {
            out[at++] = '\\';
            out[at++] = static_cast<char>(ch);
        } else if (ch < 0x20) {
            at += static_cast<size_t>(std::snprintf(out + at, 7, "\\u%04x", ch));
        } else {
            out[at++] = static_cast<char>(ch);
        }
    }
    return at;
}

const char *login_hint(const context_t &c) {
    return c.settings.pw.from_file
               ? "; check ENERGY_REDFISH_USER and the password in the file "
                 "ENERGY_REDFISH_PASSWORD_FILE names"
               : "; ENERGY_REDFISH_PASSWORD_FILE is not set, so no password was sent: set it "
                 "to a file holding the user's password";
}

// A new session: POST to the SessionService, its token kept for the requests that follow.
bool login(context_t &c) {
    const settings_t &s = c.settings;
    char *body = c.secrets.data() + body_at;
    size_t at = 0;
    const char head[] = "{\"UserName\": \"";
    std::memcpy(body, head, sizeof head - 1);
    at = put_json_string(body, sizeof head - 1, s.user);
    const char mid[] = "\", \"Password\": \"";
    std::memcpy(body + at, mid, sizeof mid - 1);
    at = put_json_string(body, at + sizeof mid - 1, s.pw.password);
    body[at++] = '"';
    body[at++] = '}';
    body[at] = '\0';
    char *token = c.secrets.data() + token_at;
    explicit_bzero(token, max_token + 1);
    set_auth_header(c, "", "");
    long status = 0;
    c.logging_in = true;
    bool answered = request(c, "POST", c.sessions_path.c_str(), body, at, false, &status);
    c.logging_in = false;
    if (!answered)
        return false;
    if (status != 200 && status != 201)
        return poll_failed(c, "energy_redfish: %s: the login of user %s was refused: %s%s", c.bmc, s.user,
                           status_text(status, c.body).c_str(),
                           status == 401 || status == 403 ? login_hint(c) : "");
    if (token[0] == '\0')
        return poll_failed(
            c,
            "energy_redfish: %s: the login of user %s gave no X-Auth-Token (or one longer than %zu "
            "bytes)",
            c.bmc, s.user, max_token);
    set_auth_header(c, "X-Auth-Token: ", token);
    // The session's own path, for its deletion: Location as a path or as a URL on this host.
    std::string where = c.location;
    if (where.compare(0, std::strlen(c.base), c.base) == 0)
        where.erase(0, std::strlen(c.base));
    c.session_path = !where.empty() && where[0] == '/' ? where : "";
    c.logged_in = true;
    return true;
}

void logout(context_t &c) {
    if (!c.logged_in || c.curl == nullptr)
        return;
    c.logged_in = false;
    long status = 0;
    if (!c.session_path.empty())
        request(c, "DELETE", c.session_path.c_str(), nullptr, 0, true, &status);
    explicit_bzero(c.secrets.data(), c.secrets.size());
}

// GET path as JSON into out. A 401 on a session renews it once. False with why in c.poll_text.
bool get_json(context_t &c, const char *path, json &out) {
    long status = 0;
    if (!request(c, "GET", path, nullptr, 0, true, &status))
        return false;
    if (status == 401 && c.sessions && c.logged_in) {
        c.logged_in = false;
        if (!login(c) || !request(c, "GET", path, nullptr, 0, true, &status))
            return false;
    }
    if (status != 200)
        return poll_failed(
            c, "energy_redfish: GET %s%s: %s%s", c.base, path, status_text(status, c.body).c_str(),
            status == 401 && !c.logged_in && c.settings.user[0] == '\0'
                ? "; the service wants a login: set ENERGY_REDFISH_USER and ENERGY_REDFISH_PASSWORD_FILE"
                : "");
    if (!depth_within(c.body, max_json_depth))
        return poll_failed(c, "energy_redfish: GET %s%s: the answer nests deeper than %d levels: refused",
                           c.base, path, max_json_depth);
    out = json::parse(c.body, nullptr, false);
    if (out.is_discarded() || !out.is_object())
        return poll_failed(c, "energy_redfish: GET %s%s: the answer is not a JSON object", c.base, path);
    return true;
}

// ---- The source.

// The members of a collection, at most max_members.
bool members(context_t &c, const char *path, std::vector<std::string> &out) {
    json j;
    if (!get_json(c, path, j))
        return false;
    const json *m = member(&j, "Members");
    if (m != nullptr && m->is_array())
        for (const json &e : *m)
            if (const char *p = link(&e); p != nullptr && out.size() < max_members)
                out.emplace_back(p);
    return true;
}

// The reading of the source in a polled document.
bool extract(const context_t &c, const json &j, reading_t &r) {
    const json *at = &j;
    const char *value_name = "Reading";
    switch (c.kind) {
    case source_kind::environment_energy:
        at = member(&j, c.unit_j == 1 ? "EnergyJoules" : "EnergykWh");
        break;
    case source_kind::environment_power:
        at = member(&j, "PowerWatts");
        break;
    case source_kind::power_control: {
        const json *pc = member(&j, "PowerControl");
        at = pc != nullptr && pc->is_array() && !pc->empty() ? &(*pc)[0] : nullptr;
        if (c.window_ms > 0) {
            at = member(at, "PowerMetrics");
            value_name = "AverageConsumedWatts";
        } else {
            value_name = "PowerConsumedWatts";
        }
        break;
    }
    default:
        break;
    }
    if (!number(member(at, value_name), &r.value) || r.value < 0)
        return false;
    r.value *=
        c.kind == source_kind::energy_sensor || c.kind == source_kind::environment_energy ? c.unit_j : 1;
    r.reading_time = date_time_s(text(member(at, "ReadingTime")));
    r.sensing_ms = duration_ms(text(member(at, "SensingInterval")));
    if (!number(member(at, "ReadingAccuracy"), &r.accuracy_pct))
        if (!number(member(at, "Accuracy"), &r.accuracy_pct))
            r.accuracy_pct = 0;
    return true;
}

double energy_unit_j(const char *type) {
    if (type == nullptr)
        return 0;
    if (std::strcmp(type, "EnergyJoules") == 0)
        return 1;
    if (std::strcmp(type, "EnergykWh") == 0)
        return 3.6e6;
    if (std::strcmp(type, "EnergyWh") == 0)
        return 3600;
    return 0;
}

__attribute__((format(printf, 4, 5))) void set_source(context_t &c, source_kind kind, const char *path,
                                                      const char *fmt, ...) {
    c.kind = kind;
    c.source_path = path;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(c.what, sizeof c.what, fmt, ap);
    va_end(ap);
}

// The best source of a chassis, into c; false when it has none (c.poll_text empty) or a request
// failed (with why).
bool find_source(context_t &c, const json &chassis) {
    c.poll_text[0] = '\0';
    if (const char *sensors = link(member(&chassis, "Sensors")); sensors != nullptr) {
        std::vector<std::string> list;
        if (!members(c, sensors, list))
            return false;
        for (const std::string &p : list) {
            json s;
            if (!get_json(c, p.c_str(), s))
                return false;
            double unit = energy_unit_j(text(member(&s, "ReadingType")));
            double reading = 0;
            if (unit > 0 && number(member(&s, "Reading"), &reading)) {
                const char *id = text(member(&s, "Id"));
                c.unit_j = unit;
                set_source(c, source_kind::energy_sensor, p.c_str(), "sensor %s",
                           id != nullptr ? id : p.c_str());
                return true;
            }
        }
    }
    std::string power_path;
    std::string power_what;
    if (const char *env = link(member(&chassis, "EnvironmentMetrics")); env != nullptr) {
        json e;
        if (!get_json(c, env, e))
            return false;
        double v = 0;
        for (const char *name : {"EnergyJoules", "EnergykWh"})
            if (number(member(member(&e, name), "Reading"), &v)) {
                c.unit_j = energy_unit_j(name);
                set_source(c, source_kind::environment_energy, env, "EnvironmentMetrics %s", name);
                return true;
            }
        const json *pw = member(&e, "PowerWatts");
        if (number(member(pw, "Reading"), &v)) {
            // The excerpt's own sensor, where it names one, for its ReadingTime.
            const char *uri = text(member(pw, "DataSourceUri"));
            if (uri != nullptr && uri[0] == '/' && uri[1] != '/' && std::strchr(uri, ' ') == nullptr) {
                json s;
                if (get_json(c, uri, s) && number(member(&s, "Reading"), &v)) {
                    const char *id = text(member(&s, "Id"));
                    set_source(c, source_kind::power_sensor, uri, "sensor %s", id != nullptr ? id : uri);
                    return true;
                }
            }
            set_source(c, source_kind::environment_power, env, "%s", "EnvironmentMetrics PowerWatts");
            return true;
        }
    }
    if (const char *power = link(member(&chassis, "Power")); power != nullptr) {
        json p;
        if (!get_json(c, power, p))
            return false;
        const json *pc = member(&p, "PowerControl");
        const json *first = pc != nullptr && pc->is_array() && !pc->empty() ? &(*pc)[0] : nullptr;
        double v = 0, minutes = 0;
        if (number(member(first, "PowerConsumedWatts"), &v)) {
            set_source(c, source_kind::power_control, power, "%s", "Power PowerConsumedWatts");
            return true;
        }
        const json *metrics = member(first, "PowerMetrics");
        if (number(member(metrics, "AverageConsumedWatts"), &v) &&
            number(member(metrics, "IntervalInMin"), &minutes) && minutes > 0) {
            c.window_ms = std::lround(minutes * 60000);
            set_source(c, source_kind::power_control, power, "%s", "Power AverageConsumedWatts");
            return true;
        }
    }
    return false;
}

// The sum of the power supplies' ratings in the chassis's Power resource; 0 when one is not rated.
double supplies_rating_w(context_t &c, const json &chassis) {
    const char *power = link(member(&chassis, "Power"));
    json p;
    if (power == nullptr || !get_json(c, power, p))
        return 0;
    const json *supplies = member(&p, "PowerSupplies");
    if (supplies == nullptr || !supplies->is_array() || supplies->empty())
        return 0;
    double sum = 0;
    for (const json &s : *supplies) {
        double w = 0;
        if (!number(member(&s, "PowerCapacityWatts"), &w) || w <= 0)
            return 0;
        sum += w;
    }
    return sum;
}

// The rate of a counter without a usable ReadingTime, from the polls that saw it move: kept
// from the last few, oldest first. 0 until two have.
double untimed_rate(context_t &c, ulong t_p) {
    if (c.seen == context_t::seen_size) {
        std::copy(c.seen_ns + 1, c.seen_ns + c.seen, c.seen_ns);
        std::copy(c.seen_j + 1, c.seen_j + c.seen, c.seen_j);
        --c.seen;
    }
    c.seen_ns[c.seen] = t_p;
    c.seen_j[c.seen] = c.counted_j;
    ++c.seen;
    if (c.seen < 2 || t_p <= c.seen_ns[0])
        return 0;
    return (c.counted_j - c.seen_j[0]) / (static_cast<double>(t_p - c.seen_ns[0]) / 1e9);
}

bool is_counter(const context_t &c) {
    return c.kind == source_kind::energy_sensor || c.kind == source_kind::environment_energy;
}

// A reading the integrator would not take, with its why.
bool refused(context_t &c) {
    char why[message_size / 2];
    c.power.failure_text(why, sizeof why);
    return poll_failed(c, "energy_redfish: %s: %s: %s", c.bmc, c.what, why);
}

// One poll of the source: a new reading is taken, an old one carried on. False with why.
bool poll_once(context_t &c) {
    json j;
    if (!get_json(c, c.source_path.c_str(), j))
        return false;
    reading_t r;
    if (!extract(c, j, r))
        return poll_failed(c, "energy_redfish: %s: %s gives no reading", c.bmc, c.what);
    ulong t_p = monotonic_ns();
    double now_s = wall_clock_s();
    c.sensing_ms.store(r.sensing_ms, std::memory_order_relaxed);
    c.accuracy_pct.store(r.accuracy_pct, std::memory_order_relaxed);
    const bool timed = !std::isnan(r.reading_time);
    double period_s =
        std::max(static_cast<double>(r.sensing_ms), static_cast<double>(c.settings.period_ms)) / 1000;
    double since_new_s = c.have ? static_cast<double>(t_p - c.t_new_ns) / 1e9 : 0;
    bool fresh = !c.have;
    if (c.have && timed)
        fresh = r.reading_time != c.last_time;
    else if (c.have && is_counter(c))
        // Without a time stamp a counter is new when it moves, or after a while unmoved (no power).
        fresh = r.value != c.last_value || since_new_s > std::max(stuck_periods * period_s, untimed_idle_s);
    else if (c.have)
        fresh = true;
    if (!fresh) {
        if (since_new_s > stuck_periods * period_s + 1)
            return poll_failed(
                c,
                "energy_redfish: %s: the reading of %s has not moved for %.1f s (its ReadingTime "
                "stays the same; its update period is %.1f s): the BMC's sensor is stuck",
                c.bmc, c.what, since_new_s, period_s);
    } else {
        // The reading's time on our clock, where the BMC's clock is sane; else the poll's.
        double lag_s = timed ? now_s - r.reading_time : NAN;
        bool sane =
            timed && lag_s >= -bmc_ahead_s && lag_s <= std::max(bmc_behind_s, stuck_periods * period_s);
        ulong lag_ns = sane && lag_s > 0 ? static_cast<ulong>(lag_s * 1e9) : 0;
        ulong t_r = t_p > lag_ns ? t_p - lag_ns : 0;
        t_r = std::max(t_r, c.t_reading_ns);
        if (is_counter(c) && c.have) {
            double step_j = r.value - c.last_value;
            double elapsed_s = sane && !std::isnan(c.last_time)
                                   ? r.reading_time - c.last_time
                                   : static_cast<double>(t_r - c.t_reading_ns) / 1e9;
            c.bound.period_s = r.sensing_ms > 0 ? static_cast<double>(r.sensing_ms) / 1000 : 0;
            if (!c.bound.allows(step_j, elapsed_s)) {
                c.resets.fetch_add(1, std::memory_order_relaxed);
                c.seen = 0;
            } else {
                c.counted_j += step_j;
                if (sane && elapsed_s > 0)
                    c.rate_w = step_j / elapsed_s;
            }
            if (!sane && step_j > 0) {
                c.rate_w = untimed_rate(c, t_p);
            } else if (!sane) {
                c.rate_w = 0;
                c.seen = 0;
            }
        } else if (!is_counter(c)) {
            c.rate_w = r.value;
        }
        c.have = true;
        c.last_value = r.value;
        c.last_time = r.reading_time;
        c.t_reading_ns = t_r;
        c.t_new_ns = t_p;
        c.reading_ns.store(t_r, std::memory_order_relaxed);
        c.timed.store(sane, std::memory_order_relaxed);
    }
    if (!is_counter(c))
        return c.power.reading(t_p, c.rate_w * 1e6) || refused(c);
    // The counted energy carried on from the reading's time to the poll's at the counter's rate;
    // what was handed out already is not taken back.
    double target_j = c.counted_j + c.rate_w * static_cast<double>(t_p - c.t_reading_ns) / 1e9;
    double add_j = std::max(0.0, target_j - c.published_j);
    c.published_j += add_j;
    return c.power.counted(t_p, add_j * 1e6, c.rate_w * 1e6) || refused(c);
}

// The monitor's call: one poll, or the failure the reads then give.
state_t poll_bmc(void *arg) {
    auto &c = *static_cast<context_t *>(arg);
    c.power.polling(monotonic_ns());
    if (!poll_once(c)) {
        c.power.failure("%s", c.poll_text);
        return ST_ERROR;
    }
    return ST_SUCCESS;
}

// ---- Settings.

state_t configure(settings_t &s) {
    if (const char *period = std::getenv("ENERGY_REDFISH_PERIOD_MS"); period != nullptr) {
        double v = 0;
        if (!parse_figure(period, max_period_ms, &v) || v < min_period_ms || v != std::floor(v))
            return fail_init(
                "energy_redfish: ENERGY_REDFISH_PERIOD_MS=\"%s\" is not a whole number of milliseconds "
                "from %d to %d",
                period, min_period_ms, max_period_ms);
        s.period_ms = static_cast<int>(v);
    }
    if (const char *w = std::getenv("ENERGY_REDFISH_MAX_W");
        w != nullptr && !parse_figure(w, max_power_setting_w, &s.max_power_w))
        return fail_init("energy_redfish: ENERGY_REDFISH_MAX_W=\"%s\" is not a power in watts from 0 to %.0f",
                         w, max_power_setting_w);
    const char *url = std::getenv("ENERGY_REDFISH_URL");
    if (url == nullptr || url[0] == '\0')
        return fail_init(
            "energy_redfish: ENERGY_REDFISH_URL is not set: set it to the BMC's https://HOST[:PORT] "
            "(%%n stands for the node's name)");
    if (strncasecmp(url, "https://", 8) != 0)
        return fail_init(
            "energy_redfish: ENERGY_REDFISH_URL=\"%s\" is not an https:// address: Redfish is read "
            "over HTTPS only",
            url);
    if (state_t st =
            expand_host(fail_init, "energy_redfish", "ENERGY_REDFISH_URL", url + 8, s.host, max_host);
        st != ST_SUCCESS)
        return st;
    size_t len = std::strlen(s.host);
    if (len > 0 && s.host[len - 1] == '/')
        s.host[--len] = '\0';
    if (len == 0 || std::strpbrk(s.host, "/@?# \t\\") != nullptr)
        return fail_init(
            "energy_redfish: ENERGY_REDFISH_URL=\"%s\" is not https://HOST[:PORT] (no path, user or "
            "query)",
            url);
    if (const char *user = std::getenv("ENERGY_REDFISH_USER"); user != nullptr) {
        if (std::strlen(user) > max_user)
            return fail_init("energy_redfish: ENERGY_REDFISH_USER is longer than %zu characters", max_user);
        std::snprintf(s.user, sizeof s.user, "%s", user);
    }
    if (const char *ch = std::getenv("ENERGY_REDFISH_CHASSIS"); ch != nullptr) {
        if (std::strlen(ch) > max_id)
            return fail_init("energy_redfish: ENERGY_REDFISH_CHASSIS is longer than %zu characters", max_id);
        std::snprintf(s.chassis, sizeof s.chassis, "%s", ch);
    }
    if (const char *ca = std::getenv("ENERGY_REDFISH_CA_FILE"); ca != nullptr && ca[0] != '\0') {
        if (std::strlen(ca) >= sizeof s.ca_file)
            return fail_init("energy_redfish: ENERGY_REDFISH_CA_FILE is longer than %zu characters",
                             sizeof s.ca_file - 1);
        if (access(ca, R_OK) != 0)
            return fail_init("energy_redfish: cannot read the CA file %s (ENERGY_REDFISH_CA_FILE): %s", ca,
                             std::strerror(errno));
        std::snprintf(s.ca_file, sizeof s.ca_file, "%s", ca);
    }
    if (const char *file = std::getenv("ENERGY_REDFISH_PASSWORD_FILE"); file != nullptr && file[0] != '\0')
        return read_password_file(fail_init, "energy_redfish", "ENERGY_REDFISH_PASSWORD_FILE", file,
                                  max_password, s.pw);
    return ST_SUCCESS;
}

// The service root, the login, the chassis and its source. False with why in c.poll_text.
bool discover(context_t &c) {
    json root;
    if (!get_json(c, "/redfish/v1/", root))
        return false;
    const json *links = member(&root, "Links");
    c.sessions = member(&root, "SessionService") != nullptr;
    const char *sessions = link(member(links, "Sessions"));
    c.sessions_path = sessions != nullptr ? sessions : "/redfish/v1/SessionService/Sessions";
    const settings_t &s = c.settings;
    if (s.user[0] != '\0' && c.sessions) {
        if (!login(c))
            return false;
    } else if (s.user[0] != '\0') {
        // No sessions: basic authentication, the credentials in the secret page.
        char *pair = c.secrets.data() + body_at;
        std::snprintf(pair, max_user + max_password + 2, "%s:%s", s.user, s.pw.password);
        char *encoded = pair + max_user + max_password + 2;
        base64(reinterpret_cast<const unsigned char *>(pair), std::strlen(pair), encoded);
        set_auth_header(c, "Authorization: Basic ", encoded);
        explicit_bzero(pair, c.secrets.size() - body_at);
    }
    const char *chassis = link(member(&root, "Chassis"));
    if (chassis == nullptr)
        return poll_failed(c, "energy_redfish: %s: the service root names no Chassis collection", c.bmc);
    std::vector<std::string> list;
    if (!members(c, chassis, list))
        return false;
    for (const std::string &p : list) {
        json ch;
        if (!get_json(c, p.c_str(), ch))
            return false;
        const char *id = text(member(&ch, "Id"));
        if (s.chassis[0] != '\0' && (id == nullptr || std::strcmp(id, s.chassis) != 0))
            continue;
        bool found = find_source(c, ch);
        if (!found && c.poll_text[0] != '\0')
            return false;
        if (!found && s.chassis[0] != '\0')
            return poll_failed(
                c,
                "energy_redfish: %s: chassis %s (ENERGY_REDFISH_CHASSIS) has no energy sensor, "
                "EnvironmentMetrics or Power resource with a reading",
                c.bmc, s.chassis);
        if (!found)
            continue;
        std::snprintf(c.chassis_id, sizeof c.chassis_id, "%s", id != nullptr ? id : p.c_str());
        if (c.settings.max_power_w < 0)
            c.settings.max_power_w = supplies_rating_w(c, ch);
        return true;
    }
    if (s.chassis[0] != '\0')
        return poll_failed(c, "energy_redfish: %s: no chassis has the Id %s (ENERGY_REDFISH_CHASSIS)", c.bmc,
                           s.chassis);
    return poll_failed(
        c,
        "energy_redfish: %s: no chassis of the %zu has an energy sensor, EnvironmentMetrics or a "
        "Power resource with a reading",
        c.bmc, list.size());
}

state_t start(context_t &c, settings_t &settings) {
    c.settings = std::move(settings);
    const settings_t &s = c.settings;
    std::snprintf(c.base, sizeof c.base, "https://%s", s.host);
    if (s.user[0] != '\0')
        std::snprintf(c.bmc, sizeof c.bmc, "BMC %s (Redfish, user %s)", s.host, s.user);
    else
        std::snprintf(c.bmc, sizeof c.bmc, "BMC %s (Redfish)", s.host);
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return fail_init("energy_redfish: libcurl does not start: %s", curl_easy_strerror(global));
    // The options below that restrict the protocols came with 7.85.
    if (const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW); v->version_num < 0x075500)
        return fail_init("energy_redfish: libcurl %s is older than 7.85, which this plugin needs",
                         v->version);
    if (int err = c.secrets.allocate(); err != 0)
        return fail_init("energy_redfish: cannot set a page aside for the session's token: %s",
                         std::strerror(err));
    c.curl = curl_easy_init();
    if (c.curl == nullptr)
        return fail_init.no_memory();
    if (!discover(c))
        return fail_init("%s", c.poll_text);
    c.power.set_max_power(c.settings.max_power_w > 0 ? c.settings.max_power_w : 0);
    c.bound.max_power_w = c.settings.max_power_w > 0 ? c.settings.max_power_w : 0;
    if (!poll_once(c))
        return fail_init("%s", c.poll_text);
    // A counter's power is known from its second reading (its third without ReadingTime): waited
    // for, within a bound.
    if (is_counter(c)) {
        long sensing = c.sensing_ms.load(std::memory_order_relaxed);
        long wait_ms = std::min(sensing > 0 ? 2 * sensing + 1000 : 3000L, first_rate_wait_ms);
        long step_ms = std::clamp(sensing / 4, 50L, 500L);
        ulong until = monotonic_ns() + static_cast<ulong>(wait_ms) * 1000000UL;
        while (c.rate_w == 0 && monotonic_ns() < until) {
            usleep(static_cast<useconds_t>(step_ms * 1000));
            if (!poll_once(c))
                return fail_init("%s", c.poll_text);
        }
    }
    const char *why = nullptr;
    if (!start_polling(c.power, c.poll, poll_bmc, &c, s.period_ms, request_timeout_ms, &why))
        return fail_init("energy_redfish: %s", why);
    return ST_SUCCESS;
}

void release(context_t &c) {
    c.poll.stop();
    logout(c);
    if (c.curl != nullptr)
        curl_easy_cleanup(c.curl);
    c.curl = nullptr;
    c.secrets.release();
    c.settings.pw.secret.release();
}

class redfish_plugin : public context_t {
  public:
    static constexpr const char *name = "energy_redfish";
    static constexpr uint unit = mj_per_j;
    static constexpr bool one_instance = true;
    static auto &fail() noexcept { return ::fail; }
    static auto &fail_init() noexcept { return ::fail_init; }

    using settings = settings_t;
    static state_t read_settings(settings &s) { return configure(s); }
    state_t start(settings &s) { return ::start(*this, s); }
    void stop() { release(*this); }

    size_t sample_size() const { return sample_words * sizeof(ulong); }

    // The age from the reading's own time, as energy_source_info gives it.
    state_t read(edata_t emj, ulong *tms) {
        return read_mj_sample(power, ::fail, name, bmc, reading_ns.load(std::memory_order_relaxed), emj, tms);
    }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) {
        return accumulated_growing(::fail, name, "mJ", e, init, end);
    }

    state_t to_str(char *str, size_t room, edata_t e) const {
        ulong mw = word(e, 2);
        ulong age = word(e, 3);
        ulong n = resets.load(std::memory_order_relaxed);
        char tail[96] = "";
        if (n > 0)
            std::snprintf(tail, sizeof tail, "; %lu counter reset%s seen, nothing added for %s", n,
                          n == 1 ? "" : "s", n == 1 ? "it" : "them");
        // In two parts: the names, then the figures after as much of them as fits.
        size_t cap = std::min(room, to_str_size);
        int head = std::snprintf(str, cap, "%s, chassis %s %s", bmc, chassis_id, what);
        size_t at = head > 0 ? std::min(static_cast<size_t>(head), cap - 1) : 0;
        std::snprintf(str + at, cap - at, ": %lu mJ; last %s %lu.%03lu W, %lu.%03lu s old%s", word(e, 0),
                      is_counter(*this) ? "rate" : "reading", mw / 1000, mw % 1000, age / 1000, age % 1000,
                      tail);
        return ST_SUCCESS;
    }

    static bool is_null(edata_t e) { return never_read(e); }

    void source(energy_source_info_t &full) const {
        full.scope = ENERGY_SCOPE_NODE_AC;
        full.method = is_counter(*this) ? ENERGY_METHOD_COUNTER : ENERGY_METHOD_INTEGRATED;
        full.resolution_uj = 1e6 / mj_per_j;
        long sensing = sensing_ms.load(std::memory_order_relaxed);
        full.source_period_us =
            static_cast<uint64_t>(sensing > 0 ? sensing : context_t::settings.period_ms) * 1000;
        full.window_us = static_cast<uint64_t>(window_ms) * 1000;
        full.age_ms = age_ms(monotonic_ns());
        full.max_power_w = context_t::settings.max_power_w > 0 ? context_t::settings.max_power_w : 0;
        full.accuracy_pct = accuracy_pct.load(std::memory_order_relaxed);
        append_origin(full, "redfish %s chassis %s %s", context_t::settings.host, chassis_id, what);
    }

  private:
    // Of the reading behind the figures: from its ReadingTime where the BMC's clock is sane,
    // else from the poll that took it.
    long age_ms(ulong now) const {
        ulong t = reading_ns.load(std::memory_order_relaxed);
        if (t == 0)
            return -1;
        return now > t ? static_cast<long>((now - t) / 1000000) : 0;
    }
};

} // namespace

ENERGY_PLUGIN_ADAPTER(redfish_plugin)
