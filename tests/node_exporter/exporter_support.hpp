#ifndef TESTS_NODE_EXPORTER_EXPORTER_SUPPORT_HPP
#define TESTS_NODE_EXPORTER_EXPORTER_SUPPORT_HPP

// What the exporter's tests share: a temporary folder, daemons started in it and stopped by
// their PID, a plain HTTP client on loopback, and a wait with a generous bound.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace exporter_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class temp_dir {
  public:
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "energy_exporter_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path &p, const std::string &text) {
    // Beside it, then renamed: a read of the meter never sees half a number.
    fs::path tmp = p.string() + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, p);
}

// Polls until pred holds or the bound passes; a loaded 2-core machine gets its time.
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds bound = 60s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

// A program running in the background, its output in files of the folder, stopped by its PID.
class daemon_process {
  public:
    daemon_process(const std::vector<std::string> &argv, const fs::path &dir, const std::string &name,
                   const std::vector<std::string> &env = {})
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> envs;
        for (char **e = environ; *e != nullptr; ++e)
            envs.emplace_back(*e);
        for (const std::string &e : env)
            envs.push_back(e);
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : envs)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~daemon_process() { stop(); }
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return read_file(err_); }
    std::string out() const { return read_file(out_); }
    bool running() {
        if (pid_ <= 0 || exited_)
            return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = st;
            return false;
        }
        return true;
    }
    void signal(int sig) {
        if (pid_ > 0 && !exited_)
            kill(pid_, sig);
    }
    // SIGTERM, then the bound, then SIGKILL; the wait status, none when it had to be killed.
    std::optional<int> stop(std::chrono::milliseconds bound = 30s) {
        if (pid_ <= 0)
            return std::nullopt;
        if (!exited_) {
            kill(pid_, SIGTERM);
            if (!wait_until([&] { return !running(); }, bound)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                exited_ = true;
                killed_ = true;
            }
        }
        return killed_ ? std::nullopt : std::optional<int>(status_);
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false, killed_ = false;
    int status_ = 0;
};

// A loopback TCP port free now, for a daemon that must be told its port. Drawn below the kernel's
// ephemeral range: a port the kernel picks is one it may hand another test's connect() as its own
// end before the daemon binds it.
inline unsigned free_port() {
    unsigned low = 32768, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const unsigned first = 10000, last = low > first + 1000 ? low - 1 : 65535;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned port = pick(random);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

struct http_reply {
    bool connected = false;
    int status = 0; // 0: no status line came back
    std::string headers, body;
};

// Sends raw bytes to 127.0.0.1:port and reads until the server closes (bounded). The sending
// side stays open: a server may take a half-closed connection for one the client gave up.
inline http_reply http_raw(unsigned port, const std::string &request, std::chrono::milliseconds bound = 20s) {
    http_reply r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    r.connected = true;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse before it has read all
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    auto until = std::chrono::steady_clock::now() + bound;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12)
        r.status = std::atoi(all.c_str() + 9);
    r.headers = all.substr(0, end);
    r.body = end == std::string::npos ? std::string() : all.substr(end + 4);
    return r;
}

inline http_reply http_get(unsigned port, const std::string &target, const std::string &extra_headers = "") {
    return http_raw(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
}

// The value of the first sample whose line starts with prefix: a name, or a name and its first
// labels ("name{plugin=\"x\""); none if absent.
inline std::optional<double> sample_value(const std::string &text, const std::string &prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() &&
            std::string_view(prefix.find('{') == std::string::npos ? " {" : ",}").find(line[prefix.size()]) !=
                std::string_view::npos)
            return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    return std::nullopt;
}

// "energy_node_exporter: serving http://127.0.0.1:PORT/metrics" on its standard error (https://
// with a web config's TLS).
inline unsigned exporter_port(daemon_process &p, const std::string &scheme = "http") {
    unsigned port = 0;
    wait_until([&] {
        std::smatch m;
        std::string e = p.err();
        if (std::regex_search(e, m, std::regex("serving " + scheme + "://127\\.0\\.0\\.1:([0-9]+)/metrics")))
            port = static_cast<unsigned>(std::stoul(m[1]));
        return port != 0 || !p.running();
    });
    return port;
}

// The absolute path of a program on PATH or in /usr/bin and /usr/sbin, empty if none.
inline std::string find_program(const std::string &name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/bin:/usr/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return (fs::path(dir) / name).string();
    return "";
}

} // namespace exporter_test

#endif
