#ifndef TESTS_PLUGIN_CHECK_CHECKER_SUPPORT_HPP
#define TESTS_PLUGIN_CHECK_CHECKER_SUPPORT_HPP

// Runs the built energy_plugin_check as a user would, and reads its JSON report.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plugin_check_test {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

inline std::string fixture(const std::string &name) {
    return std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/check_" + name + ".so";
}

inline std::string shipped(const std::string &file) {
    return std::string(ENT_PLUGIN_DIR) + "/energy/" + file;
}

struct run_result {
    bool exited = false;
    int status = -1; // exit status, or the signal
    bool hung = false;
    std::string out, err;
    double seconds = 0;
};

// A directory of its own, removed with everything in it.
class temp_dir {
  public:
    temp_dir() {
        std::string pattern = (fs::temp_directory_path() / "ent_check.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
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

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment with `set` (NAME=value) added or replaced.
inline std::vector<std::string> environment(const std::vector<std::string> &set) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &s : set)
            replaced = replaced || entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

inline std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Waits for pid; a run beyond the bound is killed and reported as hung.
inline void wait_bounded(pid_t pid, run_result &r, std::chrono::seconds bound) {
    auto start = clock_type::now();
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (clock_type::now() - start > bound) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            r.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
}

constexpr std::chrono::seconds run_bound{120};

// Starts the checker with these arguments, its files arranged by `actions`; -1 if it could not be.
inline pid_t spawn_checker(std::vector<std::string> args, const std::vector<std::string> &env_set,
                           const posix_spawn_file_actions_t *actions) {
    args.insert(args.begin(), ENT_CHECKER);
    auto env = environment(env_set);
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid;
    return posix_spawn(&pid, ENT_CHECKER, actions, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// The checker with these arguments, its output in files.
inline run_result run_checker(const std::vector<std::string> &args,
                              const std::vector<std::string> &env_set = {}) {
    temp_dir work;
    run_result r;
    if (work.path().empty())
        return r;
    const fs::path out = work.path() / "stdout", err = work.path() / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn_checker(args, env_set, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        return r;
    wait_bounded(pid, r, run_bound);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The checker with its standard output and error on a terminal; everything it printed there.
inline run_result run_on_terminal(const std::vector<std::string> &args,
                                  const std::vector<std::string> &env_set = {}) {
    run_result r;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = spawn_checker(args, env_set, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (pid < 0) {
        close(master);
        return r;
    }
    // Read as it comes, or the terminal's buffer fills; EIO once the last writer has gone.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.out.append(buf, static_cast<size_t>(n));
    });
    wait_bounded(pid, r, run_bound);
    reader.join();
    close(master);
    return r;
}

struct check_seen {
    std::string verdict, detail;
};

// The checks of a report by name; empty when the text is not one JSON object.
inline std::map<std::string, check_seen> checks_of(const nlohmann::json &report) {
    std::map<std::string, check_seen> out;
    if (!report.is_object() || !report.contains("checks") || !report["checks"].is_array())
        return out;
    for (const auto &c : report["checks"])
        out[c.value("name", "")] = {c.value("verdict", ""), c.value("detail", "")};
    return out;
}

const std::vector<std::string> all_checks = {
    "load",        "init",  "dispose",       "reinit",    "units", "datasize", "bounds",  "counter",
    "accumulated", "power", "update_period", "read_cost", "time",  "to_str",   "is_null", "power_limit"};

} // namespace plugin_check_test

#endif
