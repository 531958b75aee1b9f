/*
 * Opens the listening sockets, runs one libmicrohttpd daemon on each, and answers a scrape with
 * text the server's callback renders on the spot. A request passes the web config's checks first,
 * then those on method, body and path. The daemons report connections that open, finish a request
 * or close to one shared request_deadlines, whose own thread shuts down the sockets that overrun.
 * Sockets are opened into a listener_set and then handed to start_daemons, which marks the ones a
 * daemon took. Stopping ends the daemons before the deadlines object they call into.
 */
#include "http.hpp"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::node_exporter {

namespace {

constexpr std::string_view plain = "text/plain; charset=utf-8";

// Queues a complete response and returns the result on_request hands back to MHD; MHD_NO makes MHD
// drop the connection.
MHD_Result answer(MHD_Connection *c, unsigned code, const std::string &body, std::string_view type) {
    // MHD copies the bytes (MUST_COPY): its non-const pointer never writes them.
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    MHD_Result ok = MHD_queue_response(c, code, r);
    // Gives up our reference only: MHD keeps a queued response alive until it is sent.
    MHD_destroy_response(r);
    return ok;
}

// Whether the request announces a body: MHD calls us before reading one, with upload_size 0.
bool has_body(MHD_Connection *c) {
    // A chunked body comes without a Content-Length, so this header alone counts as a body.
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
        return true;
    const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Only zeros mean no body: "0" and "000" are spanned whole, while "10" spans 0 of its 2
    // characters and counts as one.
    return length != nullptr && std::strspn(length, "0") != std::strlen(length);
}

// Whether the client's certificate chains to the client CA; MHD asks for one when it has a trust
// list, and leaves the verdict to us.
bool client_verified(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr)
        return false;
    auto session = static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    // The handshake succeeds without a client certificate, so an absent one has to be caught here.
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
        return false;
    unsigned verdict = 0;
    // The return value tells whether the check could run, verdict holds the reasons for distrust
    // as bits; both must be 0.
    return gnutls_certificate_verify_peers2(session, &verdict) == GNUTLS_E_SUCCESS && verdict == 0;
}

// The answer to a request the web config refuses; nothing when it may go on.
std::optional<MHD_Result> refused(const web_config &web, MHD_Connection *c) {
    // Comes before the password: a client without a valid certificate gets 403 even with the right
    // credentials.
    if (web.tls && web.clients == client_auth::require_and_verify && !client_verified(c))
        return answer(c, MHD_HTTP_FORBIDDEN, "a client certificate from the client CA is needed\n", plain);
    if (web.users.empty())
        return std::nullopt;
    // MHD allocates both strings and we free them. Without a Basic header they are null, and go to
    // credentials_match like that.
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(c, &password);
    const bool match = credentials_match(web, user, password);
    if (password != nullptr) {
        // Not left behind in freed memory.
        explicit_bzero(password, std::strlen(password));
        MHD_free(password);
    }
    if (user != nullptr)
        MHD_free(user);
    if (match)
        return std::nullopt;
    const std::string_view body = "unauthorized\n";
    // The body is a literal that outlives the response, so MHD may keep the pointer instead of
    // copying.
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(plain).c_str());
    // Sends the 401 with a WWW-Authenticate header, program_name being the realm.
    MHD_Result ok = MHD_queue_basic_auth_fail_response(c, program_name, r);
    MHD_destroy_response(r);
    return ok;
}

// Called on a daemon's thread, cls being the http_server that started it. Credentials come first,
// so a refused client learns nothing about methods or paths. An answer is queued on the first call
// for a request, so no state is kept between calls and the last argument stays unused.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *, std::size_t *upload_size, void **) {
    const auto *server = static_cast<const http_server *>(cls);
    if (std::optional<MHD_Result> no = refused(server->web(), c))
        return *no;
    // HEAD takes the same way as GET; MHD leaves the body out when it sends the answer.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", plain);
    if (*upload_size != 0 || has_body(c))
        return answer(c, MHD_HTTP_BAD_REQUEST, "a GET takes no body\n", plain);
    if (std::strcmp(url, "/metrics") == 0) {
        const char *accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
        format f = negotiate(accept == nullptr ? "" : accept);
        // Renders on the calling daemon's thread: with several listeners the callback can run on
        // several threads at once, and has to allow for it.
        return answer(c, MHD_HTTP_OK, server->metrics()(f), content_type(f));
    }
    if (std::strcmp(url, "/") == 0)
        return answer(
            c, MHD_HTTP_OK,
            "<!DOCTYPE html>\n<html><head><title>energy_node_exporter</title></head><body>\n"
            "<h1>energy_node_exporter</h1>\n<p><a href=\"/metrics\">Metrics</a></p>\n</body></html>\n",
            "text/html; charset=utf-8");
    return answer(c, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n", plain);
}

// Keeps the deadlines in step with MHD's connections; cls is the request_deadlines shared by the
// daemons.
void on_connection(void *cls, MHD_Connection *c, void **, MHD_ConnectionNotificationCode toe) {
    auto *deadlines = static_cast<request_deadlines *>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
        deadlines->closed(c);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr)
        deadlines->opened(c, info->connect_fd);
}

// However the request ended, the connection gets a fresh deadline for its next one.
void on_completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
    static_cast<request_deadlines *>(cls)->answered(c);
}

struct listener {
    int fd = -1;
    std::string bound; // the address it listens on, "[::]:9792"
};

// A listening socket on the address.
host::expected<listener> open_listener(const listen_address &a) {
    addrinfo hints{};
    // With no host, a single IPv6 socket serves IPv4 clients too, once IPV6_V6ONLY is turned off
    // below. A named host may resolve to either family.
    hints.ai_family = a.host.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string port = std::to_string(a.port);
    int rc = getaddrinfo(a.host.empty() ? nullptr : a.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
        return host::failure{"cannot resolve " + a.host + ": " + gai_strerror(rc)};
    int fd = -1;
    int err = 0;
    // Stops at the first address that can be bound and listened on; err keeps the latest failure
    // for the message.
    for (addrinfo *p = res; p != nullptr && fd < 0; p = p->ai_next) {
        fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1, zero = 0;
        // Lets a restarted exporter bind while connections of the previous run linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (p->ai_family == AF_INET6 && a.host.empty())
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (bind(fd, p->ai_addr, p->ai_addrlen) != 0 || listen(fd, static_cast<int>(max_connections)) != 0) {
            // Saved before close, which may overwrite errno. The -1 sends the loop on to the next
            // address.
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0)
        return host::failure{"cannot listen on " + (a.host.empty() ? std::string("*") : a.host) + ":" + port +
                             ": " + std::strerror(err)};
    // Asks the kernel what was really bound: for port 0 this is the port it picked.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return listener{fd, (ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
                            serv};
}

} // namespace

// Stops at the first address that fails. Sockets opened before it stay in fds, so the caller still
// has to close them. fds and bound grow together, and start_daemons relies on equal indexes.
host::status listener_set::open(const std::vector<listen_address> &addresses) {
    for (const listen_address &a : addresses) {
        auto l = open_listener(a);
        if (!l)
            return host::failure{l.why()};
        fds.push_back(l->fd);
        bound.push_back(l->bound);
    }
    return {};
}

// Skips the places set to -1, whose sockets belong to a daemon. The numbers stay in fds
// afterwards, so call it once.
void listener_set::close_all() const {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// thread_ is the last member declared, so the mutex, the map and the flag exist before watch()
// starts to use them.
request_deadlines::request_deadlines() : thread_([this] { watch(); }) {}

request_deadlines::~request_deadlines() {
    {
        // Set under the mutex, so the watcher cannot check the flag, miss the notification and
        // then sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

void request_deadlines::opened(const MHD_Connection *c, int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_[c] =
            open_connection{fd, std::chrono::steady_clock::now() + std::chrono::seconds(request_deadline_s)};
    }
    // The watcher may be in its untimed wait, which only a notification ends.
    changed_.notify_one();
}

// For example, a connection opened at 0 s is due at 15 s; an answer at 12 s moves that to 27 s.
// The watcher still wakes at 15 s, finds nothing due and sleeps again. A connection already cut is
// not put back.
void request_deadlines::answered(const MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later, never earlier: the watcher's wait stays valid.
    if (auto it = open_.find(c); it != open_.end())
        it->second.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request_deadline_s);
}

// The mutex makes MHD wait for a pass of watch() to finish before it closes the descriptor, so
// shutdown cannot hit a reused number.
void request_deadlines::closed(const MHD_Connection *c) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(c);
}

// Each pass cuts what is due and finds the earliest deadline left. The mutex is released only
// while waiting, and a spurious wake merely runs another pass.
void request_deadlines::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (open_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second.deadline <= now) {
                // MHD sees the connection end and closes it on its own thread; it tells closed()
                // before it closes the descriptor, so this one is still the connection's.
                shutdown(it->second.fd, SHUT_RDWR);
                // Forgotten at once, so it is not cut twice; the later closed() then erases
                // nothing.
                it = open_.erase(it);
                continue;
            }
            next = std::min(next, it->second.deadline);
            ++it;
        }
        // Still max when this pass cut the last connection: the loop goes back to the untimed
        // wait.
        if (next != std::chrono::steady_clock::time_point::max())
            changed_.wait_until(lock, next);
    }
}

// On failure the daemons already started go on serving until stop(), and the remaining sockets
// keep their places in listeners.
int http_server::start_daemons(listener_set &listeners) {
    // Made before the first daemon, since the daemons receive its raw pointer.
    if (!deadlines_ && !listeners.fds.empty())
        deadlines_ = std::make_unique<request_deadlines>();
    // MHD takes the PEM texts as C strings and keeps the pointers.
    std::vector<MHD_OptionItem> tls;
    if (web_.tls) {
        tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(web_.cert_pem.c_str())});
        tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(web_.key_pem.c_str())});
        if (web_.clients == client_auth::require_and_verify)
            tls.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(web_.client_ca_pem.c_str())});
    }
    // The array needs an end mark of its own. Without TLS it is the only entry, so one call below
    // fits both cases.
    tls.push_back({MHD_OPTION_END, 0, nullptr});
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG | (web_.tls ? MHD_USE_TLS : 0);
    const char *scheme = web_.tls ? "https" : "http";
    for (std::size_t i = 0; i < listeners.fds.size(); ++i) {
        MHD_Daemon *d = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_LISTEN_SOCKET, listeners.fds[i],
            MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            max_connections_per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
            static_cast<std::size_t>(max_request_bytes), MHD_OPTION_CONNECTION_TIMEOUT, connection_timeout_s,
            MHD_OPTION_NOTIFY_CONNECTION, &on_connection, deadlines_.get(), MHD_OPTION_NOTIFY_COMPLETED,
            &on_completed, deadlines_.get(), MHD_OPTION_ARRAY, tls.data(), MHD_OPTION_END);
        if (d == nullptr) {
            std::fprintf(stderr, "%s: cannot serve on %s\n", program_name, listeners.bound[i].c_str());
            return 1;
        }
        daemons_.push_back(d);
        listeners.fds[i] = -1; // the daemon's now
        std::fprintf(stderr, "%s: serving %s://%s/metrics\n", program_name, scheme,
                     listeners.bound[i].c_str());
    }
    return 0;
}

// MHD_stop_daemon still reports the connections it closes to on_connection, so deadlines_ must
// outlive the loop. A second call, as from the destructor, finds nothing left to do.
void http_server::stop() {
    for (MHD_Daemon *d : daemons_)
        MHD_stop_daemon(d);
    daemons_.clear();
    deadlines_.reset();
}

} // namespace zel::node_exporter
