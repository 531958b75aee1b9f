#ifndef TESTS_COMMON_SUPPORT_CHILD_PROCESS_HPP
#define TESTS_COMMON_SUPPORT_CHILD_PROCESS_HPP

// The one way the tests run something in a process of its own: a function in a forked child, or
// an executable. Each child has a deadline, after which it is killed and the test fails saying so;
// its standard output and error are captured when asked; it is reaped on every path.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace ent_test_support {

using namespace std::chrono_literals;

// child_options().captured().within(30s)
struct child_options {
    // Below CTest's own timeout, so that a hang is reported here, with what the child wrote.
    std::chrono::milliseconds deadline = 120s;
    // Standard output and error into the result instead of the test's own.
    bool capture = false;
    // Standard output and error both on one pseudo-terminal, read into out; captures.
    bool terminal = false;
    // Called with each line of standard output as it arrives (newline included); captures.
    std::function<void(const std::string &line)> on_line;
    // NAME=value entries added to the child's environment, or replacing what it has.
    std::vector<std::string> env;
    // What a program reads on its standard input (written while its output is read); /dev/null
    // unless given.
    bool feed = false;
    std::string input;

    child_options &within(std::chrono::milliseconds d) {
        deadline = d;
        return *this;
    }
    child_options &captured() {
        capture = true;
        return *this;
    }
    child_options &on_terminal() {
        terminal = true;
        return *this;
    }
    child_options &each_line(std::function<void(const std::string &line)> f) {
        on_line = std::move(f);
        return *this;
    }
    child_options &with_env(std::vector<std::string> set) {
        env = std::move(set);
        return *this;
    }
    child_options &with_input(std::string text) {
        feed = true;
        input = std::move(text);
        return *this;
    }
    bool captures() const { return capture || terminal || on_line; }
};

struct child_result {
    bool started = false;
    bool timed_out = false;
    bool exited = false;
    int status = -1; // the exit status, when exited
    int signal = 0;  // the signal that ended it, otherwise
    std::string out, err;
    std::string report; // what a forked function handed back with report_to_parent

    bool succeeded() const { return exited && status == 0; }
    // The exit status, or 128 plus the signal, as a shell shows it.
    int shell_status() const { return exited ? status : 128 + signal; }
    std::string describe() const {
        if (!started)
            return "not started";
        if (timed_out)
            return "killed at its deadline";
        if (exited)
            return "exit status " + std::to_string(status);
        if (signal == 0)
            return "lost: not reaped here";
        return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
};

namespace detail {

// The write end of the report pipe, in a forked child only.
inline int report_fd = -1;

// The two ends of what the child writes into and the parent reads: a pipe, or a pseudo-terminal
// (master to read, slave to write). Both ends close on exec.
class channel {
  public:
    channel() : channel(false) {}
    explicit channel(bool terminal) {
        if (terminal) {
            if (openpty(&fds_[0], &fds_[1], nullptr, nullptr, nullptr) != 0) {
                fds_[0] = fds_[1] = -1;
                return;
            }
            for (int fd : fds_)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
        } else if (pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~channel() {
        close_read();
        close_write();
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

  private:
    static void close_fd(int &fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// A channel the parent drains into a string while it waits.
struct drained {
    channel pipe;
    std::string *into;
    std::function<void(const std::string &)> on_line;
    size_t line_start = 0;
    bool open = true;

    // Reads what is there; the pipe counts as closed at its end or on an error.
    ssize_t read_some() {
        char buf[4096];
        const ssize_t n = read(pipe.read_end(), buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<size_t>(n));
            for (size_t nl; on_line && (nl = into->find('\n', line_start)) != std::string::npos;) {
                on_line(into->substr(line_start, nl + 1 - line_start));
                line_start = nl + 1;
            }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) { // a terminal's end reads as EIO
            open = false;
        }
        return n;
    }
};

// Writes a program's standard input as the pipe takes it, so that a large output cannot block it.
struct feeder {
    channel pipe;
    std::string_view data;
    size_t done = 0;

    bool open() const { return pipe.write_end() >= 0; }
    void write_some() {
        // SIGPIPE blocked, and taken back if the write raised it: a child that stops reading ends
        // its input, not the test.
        sigset_t pipe_only, saved;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
        const ssize_t n = write(pipe.write_end(), data.data() + done, data.size() - done);
        const int error = errno;
        if (n < 0 && error == EPIPE) {
            const timespec none{};
            sigtimedwait(&pipe_only, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (n > 0)
            done += static_cast<size_t>(n);
        if ((n < 0 && error != EINTR && error != EAGAIN) || done == data.size())
            pipe.close_write();
    }
};

// True once the child has ended. A child that some other wait took is a failure, and its status
// reads as neither an exit nor a signal.
inline bool reap(pid_t pid, int flags, int *wstatus) {
    for (;;) {
        const pid_t got = waitpid(pid, wstatus, flags);
        if (got == pid)
            return true;
        if (got == 0)
            return false;
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
            *wstatus = 0x7f;
            return true;
        }
    }
}

// Drains the pipes until the child has ended, killing it at the deadline. A grandchild that keeps
// a pipe open does not hold the wait: once the child is gone, what is left in the pipes is read
// without waiting for their end.
inline void wait_for_child(pid_t pid, std::vector<drained *> pipes, std::chrono::milliseconds deadline_in,
                           child_result &result, feeder *in = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + deadline_in;
    int wstatus = 0;
    bool ended = false;
    while (!ended) {
        std::vector<pollfd> fds;
        std::vector<drained *> polled;
        for (drained *d : pipes)
            if (d->open) {
                fds.push_back({d->pipe.read_end(), POLLIN, 0});
                polled.push_back(d);
            }
        const bool feeding = in != nullptr && in->open();
        if (feeding)
            fds.push_back({in->pipe.write_end(), POLLOUT, 0});
        // A short tick: the child's end is learnt from waitpid, not from the pipes.
        if (poll(fds.data(), fds.size(), 20) > 0) {
            for (size_t i = 0; i < polled.size(); ++i)
                if (fds[i].revents != 0)
                    polled[i]->read_some();
            if (feeding && fds.back().revents != 0)
                in->write_some();
        }
        ended = reap(pid, WNOHANG, &wstatus);
        if (!ended && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            reap(pid, 0, &wstatus);
            result.timed_out = true;
            ended = true;
        }
    }
    if (in != nullptr)
        in->pipe.close_write();
    for (drained *d : pipes) {
        fcntl(d->pipe.read_end(), F_SETFL, O_NONBLOCK);
        while (d->open && d->read_some() > 0) {
        }
    }
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (result.timed_out)
        ADD_FAILURE() << "the child process did not end within " << deadline_in.count()
                      << " ms and was killed; what it wrote:\n"
                      << result.out << result.err;
}

struct output_pipes {
    drained out, err, report;

    output_pipes(child_result &r, const child_options &opt)
        : out{channel(opt.terminal), &r.out, opt.on_line}, err{channel(), &r.err, {}}, report{channel(),
                                                                                              &r.report,
                                                                                              {}} {}

    bool ok(const child_options &opt) const {
        return report.pipe.ok() && (!opt.captures() || (out.pipe.ok() && err.pipe.ok()));
    }
    // The descriptors the child's standard output and error go to; -1 to leave them.
    int out_fd(const child_options &opt) const { return opt.captures() ? out.pipe.write_end() : -1; }
    int err_fd(const child_options &opt) const {
        if (!opt.captures())
            return -1;
        return opt.terminal ? out.pipe.write_end() : err.pipe.write_end();
    }
    std::vector<drained *> to_drain(const child_options &opt) {
        if (opt.captures())
            return {&out, &err, &report};
        return {&report};
    }
    void close_write_ends() {
        for (drained *d : {&out, &err, &report})
            d->pipe.close_write();
    }
};

// The test's environment with each NAME=value of set added or replacing its NAME.
inline std::vector<std::string> environment_with(const std::vector<std::string> &set) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto &s : set)
            replaced = replaced || s.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

inline std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace detail

// In a child made by run_forked: hands text back to the parent, into the result's report.
inline void report_to_parent(std::string_view text) {
    for (size_t done = 0; done < text.size() && detail::report_fd >= 0;) {
        const ssize_t n = write(detail::report_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

// Runs body in a forked child, which exits with body's result through exit(), so that the
// sanitizers' exit checks run in it too.
inline child_result run_forked(const std::function<int()> &body, const child_options &opt = {}) {
    child_result result;
    detail::output_pipes pipes(result, opt);
    if (!pipes.ok(opt)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        if (opt.captures()) {
            dup2(pipes.out_fd(opt), STDOUT_FILENO);
            dup2(pipes.err_fd(opt), STDERR_FILENO);
        }
        for (const auto &entry : opt.env) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1, 1);
        }
        detail::report_fd = pipes.report.pipe.write_end();
        const int status = body();
        std::fflush(nullptr);
        std::exit(status);
    }
    result.started = true;
    pipes.close_write_ends();
    detail::wait_for_child(pid, pipes.to_drain(opt), opt.deadline, result);
    return result;
}

// Runs an executable (looked up in PATH when argv[0] has no slash), its standard input from
// /dev/null or the options' input.
inline child_result run_program(const std::vector<std::string> &argv, const child_options &opt = {}) {
    child_result result;
    if (argv.empty()) {
        ADD_FAILURE() << "no program to run";
        return result;
    }
    detail::output_pipes pipes(result, opt);
    if (!pipes.ok(opt)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    detail::feeder in{detail::channel(), opt.input};
    if (opt.feed && !in.pipe.ok()) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (opt.feed) {
        fcntl(in.pipe.write_end(), F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&actions, in.pipe.read_end(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (opt.captures()) {
        posix_spawn_file_actions_adddup2(&actions, pipes.out_fd(opt), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipes.err_fd(opt), STDERR_FILENO);
    }
    std::vector<std::string> args = argv;
    std::vector<std::string> env = detail::environment_with(opt.env);
    std::vector<char *> cargv = detail::pointers(args);
    std::vector<char *> cenv = detail::pointers(env);
    std::fflush(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
        return result;
    }
    result.started = true;
    pipes.close_write_ends();
    in.pipe.close_read();
    if (in.data.empty())
        in.pipe.close_write();
    detail::wait_for_child(pid, pipes.to_drain(opt), opt.deadline, result, opt.feed ? &in : nullptr);
    return result;
}

// Runs a scenario of the current test in a forked child: process-wide state (a loaded plugin, the
// monitor's table and thread) never comes undone, so each scenario starts from a fresh process,
// also when the whole binary runs in one. The child prints its own failures; the parent fails
// when the child reports one, ends by a signal or outlives the deadline.
inline void run_isolated(const std::function<void()> &scenario, std::chrono::milliseconds deadline = 120s) {
    const child_result r = run_forked(
        [&scenario] {
            const testing::TestResult &own = *testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = own.total_part_count(); // the parent's failures so far are not the child's
            scenario();
            for (int i = before; i < own.total_part_count(); ++i)
                if (own.GetTestPartResult(i).failed())
                    return 1;
            return 0;
        },
        child_options().within(deadline));
    if (r.started && !r.timed_out) {
        EXPECT_TRUE(r.succeeded()) << "the scenario failed in its own process (" << r.describe()
                                   << "), see its output above";
    }
}

} // namespace ent_test_support

#endif
