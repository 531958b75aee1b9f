#include "isolation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ENT_SANITIZED 1
#endif

namespace zel::plugin_check {

namespace {

using clock_type = std::chrono::steady_clock;

// Longest poll: a child that dies while a process of its own keeps the pipe open is still seen.
constexpr std::chrono::milliseconds poll_slice{100};
constexpr std::chrono::milliseconds reap_step{5};

class fd_guard {
  public:
    explicit fd_guard(int fd = -1) noexcept : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The child and its process group, killed and reaped on every path, also when the reader throws.
class child_guard {
  public:
    explicit child_guard(pid_t pid) noexcept : pid_(pid) {}
    ~child_guard() {
        if (pid_ > 0)
            finish();
    }
    child_guard(const child_guard &) = delete;
    child_guard &operator=(const child_guard &) = delete;

    // Whether the child has ended. It is left a zombie, so that no process takes its number, and
    // its group's, before finish() has killed the group.
    bool ended() noexcept {
        siginfo_t info{};
        int r;
        do {
            r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r < 0 || info.si_pid == pid_;
    }

    // Kills the group (the child, if still there, and whatever the plugin started) and reaps the
    // child; its wait status.
    int finish() noexcept {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
};

[[noreturn]] void child_main(const child_body &body, pid_t parent, int read_fd, int write_fd, int output_fd) {
    // Its own group, so that a kill at the deadline reaches what it starts; gone with the parent,
    // also when the parent went before the request was made.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(126);
    close(read_fd);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE})
        sigaction(sig, &dfl, nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    if (output_fd >= 0) {
#ifdef ENT_SANITIZED
        // A sanitizer's report stays on the real standard error, where a test run sees it.
        int report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (report_fd >= 0)
            __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(report_fd)));
#endif
        dup2(output_fd, 1);
        dup2(output_fd, 2);
    }
    int code = 0;
    try {
        code = body(write_fd);
    } catch (...) {
        code = 125;
    }
    _exit(code);
}

child_status status_of(int wstatus) {
    child_status s;
    if (WIFEXITED(wstatus)) {
        s.exited = true;
        s.exit_code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.signalled = true;
        s.signal = WTERMSIG(wstatus);
    }
    return s;
}

} // namespace

captured_output::captured_output() noexcept : fd_(memfd_create("energy_plugin_check", MFD_CLOEXEC)) {
    // Never the report's own standard output: without a file in memory the output is dropped.
    if (fd_ < 0)
        fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
}

captured_output::~captured_output() {
    if (fd_ >= 0)
        close(fd_);
}

std::string captured_output::last_line(long from) const {
    if (fd_ < 0)
        return {};
    off_t size = lseek(fd_, 0, SEEK_END);
    if (size <= from)
        return {};
    std::array<char, 4096> tail{};
    off_t start = std::max<off_t>(from, size - static_cast<off_t>(tail.size()));
    ssize_t n = pread(fd_, tail.data(), tail.size(), start);
    if (n <= 0)
        return {};
    std::string_view text(tail.data(), static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    size_t nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

void captured_output::clear() const {
    if (fd_ >= 0 && ftruncate(fd_, 0) == 0)
        lseek(fd_, 0, SEEK_SET);
}

std::string child_status::describe() const {
    if (not_started)
        return std::string(start_call) + " failed: " + std::strerror(start_errno);
    if (timed_out)
        return "killed at the deadline";
    if (signalled) {
        const char *abbrev = sigabbrev_np(signal);
        const char *text = strsignal(signal);
        std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
        return "killed by signal " + name + " (" + (text != nullptr ? text : "unknown signal") + ")";
    }
    if (exited)
        return "exit status " + std::to_string(exit_code);
    return "ended in an unknown way";
}

child_status run_isolated(const child_body &body, const child_reader &reader,
                          const isolation_settings &settings) {
    int fds[2];
    auto not_started = [](const char *call) {
        child_status s;
        s.not_started = true;
        s.start_call = call;
        s.start_errno = errno;
        return s;
    };
    if (pipe2(fds, O_CLOEXEC) != 0)
        return not_started("pipe2");
    fd_guard read_end(fds[0]);
    fd_guard write_end(fds[1]);
    // Nothing buffered is written twice, once by the child.
    std::fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return not_started("fork");
    if (pid == 0)
        child_main(body, parent, fds[0], fds[1], settings.output_fd);
    // The parent's copy would keep the pipe open after the child ends.
    write_end.reset();
    child_guard child(pid);
    // Also set from here: the deadline's kill of the group must not depend on the child's timing.
    setpgid(pid, pid);

    auto deadline = clock_type::now() + settings.first_wait;
    auto over = [&] { return clock_type::now() >= deadline; };
    std::array<char, 65536> buf;
    auto cut = [&child] {
        child_status s = status_of(child.finish());
        s.timed_out = true;
        return s;
    };
    bool ended = false;
    bool eof = false;
    while (!eof && !ended) {
        if (over())
            return cut();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        int wait_ms = static_cast<int>(std::min(left, poll_slice).count()) + 1;
        pollfd p{read_end.get(), POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            ssize_t n = read(read_end.get(), buf.data(), buf.size());
            if (n > 0)
                deadline = clock_type::now() + reader(std::string_view(buf.data(), static_cast<size_t>(n)));
            else if (n == 0 || errno != EINTR)
                eof = true;
            continue;
        }
        ended = child.ended();
    }
    if (ended) {
        // What it wrote before it ended is still in the pipe.
        fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(read_end.get(), buf.data(), buf.size())) > 0)
            reader(std::string_view(buf.data(), static_cast<size_t>(n)));
        return status_of(child.finish());
    }
    while (!child.ended()) {
        if (over())
            return cut();
        usleep(static_cast<useconds_t>(std::chrono::microseconds(reap_step).count()));
    }
    return status_of(child.finish());
}

} // namespace zel::plugin_check
