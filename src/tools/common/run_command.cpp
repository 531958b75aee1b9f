/*
 * Forks a child that runs the command with its standard output and error on two pipes, and polls
 * both until each has ended or the deadline passes. Reading them together matters: a child blocked
 * on one full pipe would never finish the other. The child is then reaped, and its wait status
 * decides between the collected output and a failure that quotes its standard error.
 */
#include "run_command.hpp"

#include <host/text.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel::tools {

namespace {

using host::expected;
using host::failure;

constexpr std::size_t shown_error = 300;

// For messages only: an argument with a space is put in quotes, so {"a", "b c"} gives a "b c";
// nothing else is escaped.
std::string command_text(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &a : argv)
        s += (s.empty() ? "" : " ") + (a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
    return s;
}

// The child's side: the pipes on 1 and 2, nothing on 0, the signals as a new program expects.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    // A blocked signal stays blocked across exec, so the caller's mask is cleared here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, STDIN_FILENO);
    // The copies made by dup2 lose close-on-exec, so 1 and 2 outlive the exec while the original
    // pipe ends close with it.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    const char *why = std::strerror(errno);
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    // Reached only when the exec failed; the parent reads 127 as "cannot run". _exit leaves the
    // stdio buffers copied from the parent unflushed.
    _exit(127);
}

} // namespace

expected<std::string> run_command(const std::vector<std::string> &argv, double bound_s,
                                  std::size_t kept_output) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return failure{std::string("cannot make a pipe: ") + std::strerror(e)};
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, out_pipe[1], err_pipe[1]);
    // Saved at once, since the closes below may overwrite errno.
    int fork_errno = errno;
    // While the parent held a write end, its reads would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return failure{std::string("cannot start a process: ") + std::strerror(fork_errno)};
    }
    std::string out, err;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *kept[2] = {&out, &err};
    // One deadline for the whole run: output that keeps coming does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_s);
    bool timed_out = false;
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative descriptor and gives it no events, so a finished pipe keeps
            // its slot.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            // Past the limit the bytes are still read but dropped, so the child does not block on
            // a full pipe.
            if (kept[i]->size() < kept_output)
                kept[i]->append(buf, static_cast<std::size_t>(got));
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // Killed before the wait, which has no time limit of its own.
    if (timed_out)
        kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const std::string cmd = command_text(argv);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
        err.pop_back();
    std::string said = err.empty() ? std::string() : ": " + host::printable(err, shown_error);
    // Tested first: the SIGKILL sent above would otherwise be reported as a plain death by signal.
    if (timed_out)
        return failure{cmd + " did not end within " + host::duration_text(bound_s) + "; it was killed"};
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127)
        return failure{"cannot run " + argv[0] + said};
    if (WIFSIGNALED(wstatus))
        return failure{cmd + " was killed by signal " + std::to_string(WTERMSIG(wstatus)) + said};
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        return failure{cmd + " exited with status " + std::to_string(WEXITSTATUS(wstatus)) + said};
    return out;
}

} // namespace zel::tools
