// The built exporter against hostile neighbours: clients that trickle their requests, a GET
// with a body, a link planted where the textfile is written, a textfile it would never see read,
// an origin whose cut falls inside a character, and a record written past its size.
#include "exporter_support.hpp"

#include <gtest/gtest.h>

#include <metrics/energy/energy_source.h>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace exporter_test;

const std::string dummy_up = "energy_node_up{plugin=\"energy_dummy\"";

// The exporter sampling the dummy every 0.1 s on a free loopback port.
struct served_exporter {
    explicit served_exporter(const temp_dir &dir, std::vector<std::string> plugins = {ENT_DUMMY_PLUGIN},
                             std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {ENT_EXPORTER, "--listen", "127.0.0.1:0", "--interval", "0.1"};
        for (const std::string &p : plugins) {
            argv.push_back("--plugin");
            argv.push_back(p);
        }
        env.push_back("ENERGY_DUMMY_WATTS=100");
        process.emplace(argv, dir.path(), "exporter", env);
        port = exporter_port(*process);
    }
    std::optional<daemon_process> process;
    unsigned port = 0;
};

// Connections from a loopback address that send a request one byte every 5 s and never end it;
// which of them the server has closed is watched meanwhile.
class slow_clients {
  public:
    slow_clients(unsigned port, const std::vector<std::string> &from, std::size_t each) {
        for (const std::string &address : from)
            for (std::size_t i = 0; i < each; ++i)
                open_one(port, address);
        thread_ = std::thread([this] { trickle(); });
    }
    ~slow_clients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    slow_clients(const slow_clients &) = delete;
    slow_clients &operator=(const slow_clients &) = delete;

    std::size_t connected() const { return fds_.size(); }
    std::size_t open() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (bool c : closed_)
            n += c ? 0 : 1;
        return n;
    }

  private:
    void open_one(unsigned port, const std::string &address) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
            close(fd);
            return;
        }
        const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
            close(fd);
            return;
        }
        fds_.push_back(fd);
        closed_.push_back(false);
    }
    void trickle() {
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            bool send_now = std::chrono::steady_clock::now() >= next;
            if (send_now)
                next += 5s;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closed_[i])
                    continue;
                char buf[512];
                ssize_t n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (!ended && send_now)
                    ended = send(fds_[i], "a", 1, MSG_NOSIGNAL) < 0;
                closed_[i] = ended;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<int> fds_;
    std::vector<bool> closed_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A scrape from 127.0.0.1, tried again while the server turns it away; none if the bound passed.
std::optional<http_reply> scrape_within(unsigned port, std::chrono::milliseconds bound) {
    std::optional<http_reply> got;
    wait_until(
        [&] {
            http_reply r = http_raw(port, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
            if (r.status == 200)
                got = r;
            return got.has_value();
        },
        bound);
    return got;
}

// 64 slow connections from other addresses are held, and a scrape is served beside them at once:
// it does not wait for the deadline to cut them.
TEST(NodeExporterSlowClients, SixtyFourFromOtherAddressesLeaveRoomForAScrape) {
    temp_dir dir;
    served_exporter e(dir);
    ASSERT_NE(e.port, 0u) << e.process->err();
    ASSERT_TRUE(wait_until([&] { return sample_value(http_get(e.port, "/metrics").body, dummy_up) == 1.0; }));
    std::vector<std::string> from;
    for (int i = 2; i <= 9; ++i)
        from.push_back("127.0.0." + std::to_string(i));
    slow_clients slow(e.port, from, 8);
    ASSERT_EQ(slow.connected(), 64u);
    std::this_thread::sleep_for(1s); // the server takes them all in
    const std::size_t held = slow.open();
    std::optional<http_reply> r = scrape_within(e.port, 60s);
    ASSERT_TRUE(r) << e.process->err();
    EXPECT_TRUE(sample_value(r->body, dummy_up).has_value()) << r->body;
    EXPECT_GT(held, 0u) << "no slow connection was ever held";
    EXPECT_EQ(slow.open(), held) << "the scrape waited for the slow ones to be cut";
}

// 64 slow connections from the scraper's own address: those over its share are refused, the rest
// are cut at the whole-request deadline however they trickle, and the scrape is served then.
TEST(NodeExporterSlowClients, SixtyFourFromTheScrapersAddressAreCutAtTheDeadline) {
    temp_dir dir;
    served_exporter e(dir);
    ASSERT_NE(e.port, 0u) << e.process->err();
    ASSERT_TRUE(wait_until([&] { return sample_value(http_get(e.port, "/metrics").body, dummy_up) == 1.0; }));
    slow_clients slow(e.port, {"127.0.0.1"}, 64);
    ASSERT_EQ(slow.connected(), 64u);
    std::optional<http_reply> r = scrape_within(e.port, 90s);
    ASSERT_TRUE(r) << "a scrape was never served: " << slow.open() << " slow connections still open";
    EXPECT_TRUE(sample_value(r->body, dummy_up).has_value()) << r->body;
    EXPECT_TRUE(wait_until([&] { return slow.open() == 0; }, 90s))
        << slow.open() << " slow connections never cut";
}

TEST(NodeExporterRequests, AGetWithABodyIsRefused) {
    temp_dir dir;
    served_exporter e(dir);
    ASSERT_NE(e.port, 0u) << e.process->err();
    ASSERT_TRUE(wait_until([&] { return sample_value(http_get(e.port, "/metrics").body, dummy_up) == 1.0; }));
    struct body_case {
        const char *name;
        std::string request;
        int status;
        bool refused_in_body = true; // a HEAD's answer has none
    };
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const body_case cases[] = {
        {"a length", head + "Content-Length: 5\r\n\r\nhello", 400},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
        {"head with a length",
         "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", 400,
         false},
        {"a length of 0", head + "Content-Length: 0\r\n\r\n", 200},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        http_reply r = http_raw(e.port, c.request);
        EXPECT_EQ(r.status, c.status) << r.headers;
        if (c.status == 400 && c.refused_in_body)
            EXPECT_EQ(r.body, "a GET takes no body\n");
        else if (c.status == 400)
            EXPECT_EQ(r.body, "");
        else
            EXPECT_TRUE(sample_value(r.body, dummy_up).has_value()) << r.body;
    }
}

// The exporter writing a textfile every 2 s: time enough to plant something before its first write.
daemon_process textfile_exporter(const temp_dir &dir, const fs::path &prom) {
    return daemon_process({ENT_EXPORTER, "--textfile", prom.string(), "--interval", "2", ENT_DUMMY_PLUGIN},
                          dir.path(), "exporter", {"ENERGY_DUMMY_WATTS=50"});
}

bool has_energy(const fs::path &prom) {
    return sample_value(read_file(prom), "energy_node_energy_joules_total{plugin=\"energy_dummy\"")
        .has_value();
}

// The folder's owner links the temporary name a root exporter would use to a file of root's: the
// file is never written through the link.
TEST(NodeExporterTextfile, ALinkPlantedInTheFolderIsNeverWrittenThrough) {
    temp_dir dir;
    fs::path folder = dir.path() / "textfile";
    fs::create_directories(folder);
    fs::path secret = dir.path() / "secret";
    write_file(secret, "root's own\n");
    fs::path prom = folder / "energy.prom";
    daemon_process p = textfile_exporter(dir, prom);
    ASSERT_GT(p.pid(), 0);
    fs::path planted = folder / (".energy.prom.tmp" + std::to_string(p.pid()));
    fs::create_symlink(secret, planted);
    ASSERT_TRUE(wait_until([&] { return has_energy(prom); })) << p.err();
    EXPECT_EQ(read_file(secret), "root's own\n");
    EXPECT_FALSE(fs::is_symlink(prom)) << "the textfile is the planted link";
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(fs::read_symlink(planted), secret);
}

// A name as long as a name may be: the temporary one beside it is never longer.
TEST(NodeExporterTextfile, ANameOfTheLongestLengthIsWritten) {
    temp_dir dir;
    fs::path prom = dir.path() / (std::string(255 - 5, 'e') + ".prom");
    daemon_process p = textfile_exporter(dir, prom);
    EXPECT_TRUE(wait_until([&] { return has_energy(prom); })) << p.err();
    EXPECT_TRUE(p.running()) << p.err();
}

TEST(NodeExporterTextfile, WhatNodeExporterWouldNeverReadIsRefusedAtStart) {
    temp_dir dir;
    write_file(dir.path() / "plain_file", "");
    struct refusal_case {
        const char *name;
        fs::path textfile;
        const char *says;
    };
    const refusal_case cases[] = {
        {"a missing folder", dir.path() / "absent" / "energy.prom", "no folder"},
        {"a file for a folder", dir.path() / "plain_file" / "energy.prom", "is not a folder"},
        {"a name without .prom", dir.path() / "energy.txt", "node_exporter reads only files named *.prom"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        daemon_process p({ENT_EXPORTER, "--textfile", c.textfile.string(), ENT_DUMMY_PLUGIN}, dir.path(),
                         "bad");
        ASSERT_TRUE(wait_until([&] { return !p.running(); }, 30s)) << "still running";
        auto st = p.stop();
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << *st;
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_NE(p.err().find(c.textfile.string()), std::string::npos) << p.err();
    }
}

// Whether s is well-formed UTF-8: no stray or cut sequence, no overlong form, no surrogate.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xc2 && b <= 0xdf ? 2
                        : b >= 0xe0 && b <= 0xef ? 3
                        : b >= 0xf0 && b <= 0xf4 ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        auto second = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((b == 0xe0 && second < 0xa0) || (b == 0xed && second >= 0xa0) || (b == 0xf0 && second < 0x90) ||
            (b == 0xf4 && second >= 0x90))
            return false;
        i += n;
    }
    return true;
}

// Tabs, which are shown escaped, then euro signs: the origin's text passes 127 bytes within a
// character, as a plugin's 128 bytes and more do.
std::string long_origin() {
    std::string origin = "\t\t";
    for (int i = 0; i < 42; ++i)
        origin += "\xe2\x82\xac";
    return origin;
}

std::string origin_label(const std::string &metrics) {
    std::smatch m;
    std::regex_search(
        metrics, m,
        std::regex("energy_node_source_info\\{plugin=\"exporter_meter\"[^\n]*origin=\"([^\n]*)\"\\} 1"));
    return m.empty() ? std::string() : m[1].str();
}

// The meter in the folder, describing long_origin(); origin is its label once served.
struct long_origin_exporter : served_exporter {
    explicit long_origin_exporter(const temp_dir &dir)
        : served_exporter(dir, {ENT_METER_PLUGIN},
                          {"EXPORTER_METER_FILE=" + meter(dir), "EXPORTER_METER_ORIGIN=" + long_origin()}) {
        wait_until([&] {
            origin = port == 0 ? std::string() : origin_label(http_get(port, "/metrics").body);
            return !origin.empty() || !process->running();
        });
    }
    static std::string meter(const temp_dir &dir) {
        write_file(dir.path() / "meter", "1000000");
        return (dir.path() / "meter").string();
    }
    std::string origin;
};

TEST(NodeExporterLabels, AnOriginCutInsideACharacterIsServedAsUtf8) {
    temp_dir dir;
    long_origin_exporter e(dir);
    const std::string &origin = e.origin;
    ASSERT_FALSE(origin.empty()) << e.process->err();
    EXPECT_TRUE(is_utf8(origin)) << testing::PrintToString(origin);
    // The label unescaped (only its backslashes are, here): the origin as the plugin's record holds it.
    std::string text = std::regex_replace(origin, std::regex("\\\\\\\\"), "\\");
    EXPECT_LE(text.size(), std::size_t{ENERGY_SOURCE_ORIGIN_SIZE - 1});
    EXPECT_EQ(text.rfind("\\x09\\x09\xe2\x82\xac", 0), 0u) << text;
    EXPECT_TRUE(is_utf8(http_get(e.port, "/metrics").body));
}

// The real Prometheus takes the scrape: one label that is not UTF-8 marks the whole target down.
TEST(NodeExporterLabels, PrometheusKeepsTheTargetUpWithThatOrigin) {
    std::string prometheus = find_program("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh installs it)";
    temp_dir dir;
    long_origin_exporter e(dir);
    ASSERT_FALSE(e.origin.empty()) << e.process->err();
    unsigned prom_port = free_port();
    fs::path config = dir.path() / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                             "scrape_configs:\n  - job_name: energy\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << e.port << "']\n";
    daemon_process prom({prometheus, "--config.file=" + config.string(),
                         "--storage.tsdb.path=" + (dir.path() / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
                        dir.path(), "prometheus");
    std::string targets;
    ASSERT_TRUE(wait_until([&] {
        targets = http_get(prom_port, "/api/v1/targets").body;
        return targets.find("\"health\":\"up\"") != std::string::npos ||
               targets.find("\"health\":\"down\"") != std::string::npos || !prom.running();
    })) << prom.err();
    EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets;
    ASSERT_TRUE(prom.stop().has_value());
}

// A plugin built against a longer record writes past the one the exporter gives it: its source
// is served undescribed, its energy as ever, and its process is not started again and again.
TEST(NodeExporterSource, ARecordWrittenPastItsSizeIsRefused) {
    temp_dir dir;
    served_exporter e(dir, {ENT_SOURCE_PAST_PLUGIN});
    ASSERT_NE(e.port, 0u) << e.process->err();
    const std::string label = "{plugin=\"check_source_past\"";
    ASSERT_TRUE(wait_until([&] {
        return sample_value(http_get(e.port, "/metrics").body, "energy_node_up" + label) == 1.0;
    })) << e.process->err();
    std::string body = http_get(e.port, "/metrics").body;
    EXPECT_NE(body.find("energy_node_source_info" + label + ",scope=\"unknown\""), std::string::npos) << body;
    EXPECT_EQ(sample_value(body, "energy_node_plugin_restarts_total" + label), 0.0) << e.process->err();
}

} // namespace
