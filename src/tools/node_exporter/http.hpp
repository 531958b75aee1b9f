#ifndef TOOLS_NODE_EXPORTER_HTTP_HPP
#define TOOLS_NODE_EXPORTER_HTTP_HPP

// The exporter's HTTP side: its listening sockets and the daemons that serve /metrics from them,
// bounded so that slow or greedy clients cannot starve a scrape. What it serves comes from a
// callback; it knows nothing of where the figures come from.

#include "exporter.hpp"
#include "metrics.hpp"
#include "web_config.hpp"

#include <host/failure.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace zel::node_exporter {

// Requests are small GETs: anything above this (headers included) is refused.
constexpr std::size_t max_request_bytes = 16 * 1024;
// Room for many clients at once (each holds at most max_request_bytes), and few a client: one
// address filling its share still leaves the rest to a scraper elsewhere.
constexpr unsigned max_connections = 256;
constexpr unsigned max_connections_per_address = 8;
// A connection idle this long is closed.
constexpr unsigned connection_timeout_s = 10;
// A request not answered this long after its connection opened or its previous answer is cut,
// however its bytes trickle in: longer than the idle timeout, so that a keep-alive connection's
// next request, come just before the idle cut, still has the time to be answered.
constexpr unsigned request_deadline_s = 15;

// The metrics in a format, rendered at each scrape.
using metrics_source = std::function<std::string(format)>;

// The listening sockets, each until a daemon takes it (its place then -1).
struct listener_set {
    std::vector<int> fds;
    std::vector<std::string> bound; // the address each listens on, "[::]:9792"

    host::status open(const std::vector<listen_address> &addresses);
    void close_all() const;
};

// Cuts the connections whose request outlived request_deadline_s, on a thread of its own that
// sleeps until the next deadline (for ever while none is open).
class request_deadlines {
  public:
    request_deadlines();
    ~request_deadlines();
    request_deadlines(const request_deadlines &) = delete;
    request_deadlines &operator=(const request_deadlines &) = delete;

    void opened(const MHD_Connection *c, int fd);
    void answered(const MHD_Connection *c);
    void closed(const MHD_Connection *c);

  private:
    struct open_connection {
        int fd;
        std::chrono::steady_clock::time_point deadline;
    };
    void watch();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const MHD_Connection *, open_connection> open_;
    bool stopping_ = false;
    std::thread thread_;
};

class http_server {
  public:
    // With a web config, the daemons speak TLS and ask for its credentials.
    explicit http_server(metrics_source metrics, web_config web = {})
        : metrics_(std::move(metrics)), web_(std::move(web)) {}
    ~http_server() { stop(); }
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // A daemon on each listener, up to the first that cannot start; 1 then, 0 when all serve.
    int start_daemons(listener_set &listeners);
    void stop();

    const metrics_source &metrics() const noexcept { return metrics_; }
    const web_config &web() const noexcept { return web_; }

  private:
    metrics_source metrics_;
    web_config web_; // the daemons read its PEM texts for as long as they run
    std::unique_ptr<request_deadlines> deadlines_;
    std::vector<MHD_Daemon *> daemons_;
};

} // namespace zel::node_exporter

#endif
