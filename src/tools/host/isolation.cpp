#include <host/isolation.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ENT_SANITIZED 1
#endif
#endif
#ifdef ENT_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace zel::host {

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest poll without news: the child's end is also seen where no pidfd can be had.
constexpr milliseconds poll_slice{100};
// Once the child has ended, what it queued is read within this, whatever its descendants write.
constexpr milliseconds drain_bound{500};
// Killing a tree waits this long at most for its processes to die (one stuck in the kernel).
constexpr milliseconds sweep_bound{2000};
constexpr useconds_t sweep_step_us = 2000;
// How long a child waits for the parent to read its output before an operation: past it (a
// process that writes without pause), the operation's share of the output is approximate.
constexpr milliseconds settle_bound{20};
constexpr useconds_t settle_step_us = 50;
// A loaded machine may leave the parent unscheduled for a while; the wait ends as soon as it reads.
constexpr milliseconds message_settle_bound{200};
// The result channel sits at the first free descriptor from here: above the ones a plugin
// that "closes what it inherited" usually closes (0..10, 3..255).
constexpr int channel_fd_floor = 1000;
// Reads of one pipe in a row: a process that writes without pause cannot hold the loop.
constexpr int pipe_reads_in_a_row = 16;
constexpr int messages_in_a_row = 64;
constexpr std::size_t message_buffer_size = 65536;

class fd_guard {
  public:
    explicit fd_guard(int fd = -1) noexcept : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// ---- processes, from /proc (no /proc/PID/task/TID/children on every kernel) ----

struct process_entry {
    pid_t pid;
    pid_t ppid;
    char state; // 'Z': ended, waiting to be reaped
};

std::vector<process_entry> processes() {
    std::vector<process_entry> out;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // The name may hold spaces and parentheses: the fields follow the last ')'.
        char *close_paren = std::strrchr(buf, ')');
        // ") S 1234 ...": the state, then the parent.
        if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' ||
            close_paren[3] != ' ')
            continue;
        char state = close_paren[2];
        char *ppid_end = nullptr;
        long ppid = std::strtol(close_paren + 4, &ppid_end, 10);
        if (ppid_end == close_paren + 4)
            continue;
        out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state});
    }
    closedir(d);
    return out;
}

bool gone(char state) {
    return state == 'Z' || state == 'X';
}

// Kills every process below root, whatever group or session it made for itself, until none is
// left running. Root itself is stopped by the caller, so that it neither forks nor reaps
// meanwhile: the killed ones stay its zombies. The number of processes killed.
std::size_t kill_tree_below(pid_t root) {
    std::set<pid_t> hit;
    const auto until = clock_type::now() + sweep_bound;
    for (;;) {
        std::multimap<pid_t, const process_entry *> by_parent;
        std::vector<process_entry> all = processes();
        for (const process_entry &p : all)
            by_parent.emplace(p.ppid, &p);
        std::vector<pid_t> live;
        std::vector<pid_t> todo{root};
        while (!todo.empty()) {
            pid_t parent = todo.back();
            todo.pop_back();
            auto [from, to] = by_parent.equal_range(parent);
            for (auto it = from; it != to; ++it) {
                todo.push_back(it->second->pid);
                if (!gone(it->second->state))
                    live.push_back(it->second->pid);
            }
        }
        if (live.empty())
            break;
        for (pid_t p : live) {
            kill(p, SIGKILL);
            hit.insert(p);
        }
        if (clock_type::now() >= until)
            break;
        usleep(sweep_step_us);
    }
    return hit.size();
}

// Kills and reaps every child of this process, and so, as this process is a subreaper,
// everything below them, as they end and their children come to it. The ones it killed.
std::set<pid_t> kill_and_reap_children() {
    std::set<pid_t> hit;
    const pid_t self = getpid();
    const auto until = clock_type::now() + sweep_bound;
    for (;;) {
        std::vector<pid_t> mine;
        for (const process_entry &p : processes())
            if (p.ppid == self) {
                mine.push_back(p.pid);
                if (!gone(p.state) && kill(p.pid, SIGKILL) == 0)
                    hit.insert(p.pid);
            }
        if (mine.empty())
            break;
        bool reaped = false;
        for (pid_t p : mine) {
            int status = 0;
            reaped = waitpid(p, &status, WNOHANG) == p || reaped;
        }
        if (clock_type::now() >= until)
            break;
        if (!reaped)
            usleep(sweep_step_us);
    }
    return hit;
}

// ---- termination signals ----

std::atomic<int> caught_signal{0};
int wake_fds[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void on_termination(int sig) {
    int none = 0;
    caught_signal.compare_exchange_strong(none, sig);
    int saved = errno;
    if (wake_fds[1] >= 0) [[maybe_unused]]
        ssize_t n = write(wake_fds[1], "t", 1);
    errno = saved;
}

constexpr std::array<int, 3> termination_signals = {SIGTERM, SIGINT, SIGHUP};

// ---- the child's side of the channel ----

// In a page shared by the parent, the keeper and the worker: what the parent must learn whatever
// the plugin did to the descriptors (a plugin that closes every one cannot take it away).
struct loss_note {
    std::atomic<pid_t> worker{0}; // the process that runs the plugin: the channel's only speaker
    std::atomic<int> worker_status_set{0};
    int worker_status = 0; // its wait status, once set
    channel_loss lost = channel_loss::none;
    int fd = -1;
    int fork_errno = 0;     // the keeper could not start the worker: why
    std::size_t killed = 0; // processes it left running, killed by the keeper
    pid_t left_running = 0; // one of them
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "shared between processes");

struct channel_identity {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    loss_note *note = nullptr;
};
channel_identity own_channel;

constexpr int channel_lost_exit = 124;

[[noreturn]] void report_loss(channel_loss how, int fd) {
    if (own_channel.note != nullptr) {
        own_channel.note->lost = how;
        own_channel.note->fd = fd;
    }
    _exit(channel_lost_exit);
}

// Closes every descriptor from 3 on but those in keep (ascending).
void close_all_but(std::initializer_list<int> keep) {
    unsigned from = 3;
    for (int k : keep) {
        if (k < 3)
            continue;
        if (static_cast<unsigned>(k) > from &&
            syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0U) != 0)
            for (unsigned fd = from; fd < static_cast<unsigned>(k); ++fd)
                close(static_cast<int>(fd));
        from = static_cast<unsigned>(k) + 1;
    }
    if (syscall(SYS_close_range, from, ~0U, 0U) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = from; fd < max; ++fd)
            close(static_cast<int>(fd));
    }
}

// The lowest free descriptor from channel_fd_floor on (or below it, under a small limit), with
// close-on-exec: a program the plugin runs does not get it.
int high_copy(int fd, int floor) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(floor) >= r.rlim_cur)
        floor = static_cast<int>(r.rlim_cur) - 4;
    int high = floor > 2 ? fcntl(fd, F_DUPFD_CLOEXEC, floor) : -1;
    return high >= 0 ? high : fd;
}

struct child_fds {
    int channel;
    int out_w; // -1: standard output left as it is
    int err_w;
};

[[noreturn]] void worker_main(const child_body &body, const child_fds &fds, loss_note *note) {
    // Gone with the keeper, also when it went before the request was made.
    pid_t keeper = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper || keeper == 1)
        _exit(126);
    note->worker.store(getpid());
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE, SIGTERM, SIGINT,
                    SIGHUP, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int report_fd = -1;
#ifdef ENT_SANITIZED
    // A sanitizer's report stays on the real standard error, where a test run sees it.
    if (fds.err_w >= 0) {
        report_fd = high_copy(2, channel_fd_floor - 1);
        if (report_fd >= 0)
            __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(report_fd)));
    }
#endif
    int channel = high_copy(fds.channel, channel_fd_floor);
    if (fds.out_w >= 0)
        dup2(fds.out_w, 1);
    if (fds.err_w >= 0)
        dup2(fds.err_w, 2);
    if (report_fd >= 0 && report_fd < channel)
        close_all_but({report_fd, channel});
    else if (report_fd >= 0)
        close_all_but({channel, report_fd});
    else
        close_all_but({channel});
    struct stat st {};
    if (fstat(channel, &st) == 0) {
        own_channel.dev = st.st_dev;
        own_channel.ino = st.st_ino;
    }
    own_channel.fd = channel;
    own_channel.note = note;
    int code = 0;
    try {
        code = body(channel);
    } catch (...) {
        code = 125;
    }
    _exit(code);
}

std::atomic<int> keeper_stop{0};
extern "C" void on_keeper_stop(int) {
    keeper_stop.store(1);
}

// Stops the worker (so that it neither forks nor reaps) and kills everything below it, then it.
void kill_worker_tree(pid_t worker) {
    kill(worker, SIGSTOP);
    kill_tree_below(worker);
    kill(worker, SIGKILL);
}

// The child the parent sees: our code only. A subreaper, so that whatever the worker starts stays
// below it, whatever group or session it makes and whether or not its parent ends; when the
// worker ends, or the parent sends SIGTERM, it kills all that and reaps it, and ends.
[[noreturn]] void keeper_main(const child_body &body, pid_t parent, const child_fds &fds, loss_note *note) {
    // Its own group, so that a kill of the group reaches what it starts; gone with the parent,
    // also when the parent went before the request was made.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(126);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction stop {};
    stop.sa_handler = on_keeper_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGHUP, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    // SIGTERM and SIGCHLD blocked from here: taken by sigtimedwait, none lost.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    sigprocmask(SIG_SETMASK, &waited, nullptr);
    if (keeper_stop.load() != 0)
        _exit(0);
    pid_t worker = fork();
    if (worker < 0) {
        note->fork_errno = errno;
        _exit(127);
    }
    if (worker == 0)
        worker_main(body, fds, note);
    note->worker.store(worker);
    // Only the worker holds the channel and the pipes: their end is its tree's.
    close_all_but({});
    bool stopping = false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r == worker) {
            note->worker_status = status;
            note->worker_status_set.store(1);
            break;
        }
        if (r > 0)
            continue; // one the worker left, ended by itself
        // Every event here is a signal it waits for (a child's end, SIGTERM): the slice is only a
        // fallback, long enough that an idle keeper costs nothing.
        timespec slice{60, 0};
        int sig = sigtimedwait(&waited, nullptr, &slice);
        if (sig == SIGTERM || keeper_stop.load() != 0) {
            stopping = true;
            kill_worker_tree(worker);
        }
        if (r < 0 && errno == ECHILD)
            break;
    }
    std::set<pid_t> left = kill_and_reap_children();
    note->killed = left.size();
    note->left_running = left.empty() ? 0 : *left.begin();
    _exit(stopping ? 1 : 0);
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

child_status not_started(const char *call) {
    child_status s;
    s.not_started = true;
    s.start_call = call;
    s.start_errno = errno;
    return s;
}

// One of the child's standard streams, read into its capture.
struct output_pipe {
    int fd = -1;
    captured_output *into = nullptr;
    bool open = false;

    // Reads what is there, a bounded number of times; true if anything was read.
    bool read_some(char *buf, std::size_t size) {
        bool any = false;
        for (int i = 0; open && i < pipe_reads_in_a_row; ++i) {
            ssize_t n = read(fd, buf, size);
            if (n > 0) {
                into->append(std::string_view(buf, static_cast<std::size_t>(n)));
                any = true;
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                open = false;
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        return any;
    }
};

// The shared loss note, unmapped on every path.
class shared_note {
  public:
    shared_note() noexcept {
        void *p = mmap(nullptr, sizeof(loss_note), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        note_ = p == MAP_FAILED ? nullptr : new (p) loss_note;
    }
    ~shared_note() {
        if (note_ != nullptr)
            munmap(note_, sizeof(loss_note));
    }
    shared_note(const shared_note &) = delete;
    shared_note &operator=(const shared_note &) = delete;
    loss_note *get() const noexcept { return note_; }

  private:
    loss_note *note_;
};

// What is set up before the fork: the channel, which carries the sender's credentials on every
// message, and a pipe for each stream captured.
struct child_plumbing {
    fd_guard channel;
    fd_guard child_end;
    std::array<output_pipe, 2> pipes{};
    std::array<fd_guard, 2> read_ends, write_ends;

    // The call that failed, errno still its own; nullptr when all is open.
    const char *open(const isolation_settings &settings) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return "socketpair";
        channel.reset(sv[0]);
        child_end.reset(sv[1]);
        int on = 1;
        if (setsockopt(channel.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
            return "setsockopt SO_PASSCRED";
        const std::array<captured_output *, 2> captures = {settings.out, settings.err};
        for (std::size_t i = 0; i < captures.size(); ++i) {
            if (captures[i] == nullptr)
                continue;
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0)
                return "pipe2";
            read_ends[i].reset(p[0]);
            write_ends[i].reset(p[1]);
            fcntl(p[0], F_SETFL, O_NONBLOCK);
            pipes[i] = {p[0], captures[i], true};
        }
        return nullptr;
    }
};

// The sender's pid from a message's credentials (0 if none came); descriptors passed along are
// closed, never kept.
pid_t sender_of(msghdr &m) {
    pid_t sender = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                close(fd);
            }
        }
    }
    return sender;
}

// The parent's side while the child runs: the worker's messages, the captured output, the
// deadline that the reader moves, and the child's end.
class child_watch {
  public:
    child_watch(pid_t pid, int channel, int pidfd, std::array<output_pipe, 2> &pipes, const loss_note &note,
                const child_reader &reader, const isolation_settings &settings)
        : pid_(pid), channel_(channel), pidfd_(pidfd), pipes_(pipes), note_(note), reader_(reader),
          settings_(settings), buf_(message_buffer_size), deadline_(clock_type::now() + settings.first_wait) {
    }

    // Until the child has ended and what it queued is read, or the deadline or a termination
    // signal cuts it short; true when cut.
    bool run() {
        bool ended = false;
        clock_type::time_point drain_until{};
        for (;;) {
            if (int sig = termination_signal()) {
                seen_.interrupted = sig;
                return true;
            }
            auto now = clock_type::now();
            if (!ended && now >= deadline_) {
                seen_.timed_out = true;
                return true;
            }
            if (ended && now >= drain_until)
                return false;
            std::size_t first_data = 0;
            std::vector<pollfd> fds = poll_set(ended, first_data);
            int wait_ms = 0;
            if (!ended) {
                auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now);
                // With a pidfd, poll sees the end itself: no wake-up without news.
                wait_ms = static_cast<int>((pidfd_ >= 0 ? left : std::min(left, poll_slice)).count()) + 1;
            }
            int ready = poll(fds.data(), fds.size(), wait_ms);
            bool any = false;
            if (ready >= 0) {
                // Tried whatever poll saw: a message sent before output that poll did see is read first.
                any = read_messages() || any;
                // Every peer gone, nothing queued.
                if (!any && (fds[first_data].revents & (POLLHUP | POLLERR)) != 0)
                    channel_open_ = false;
                for (std::size_t i = 0; i < pipes_.size(); ++i)
                    if (fds[first_data + 1 + i].revents != 0)
                        any = pipes_[i].read_some(buf_.data(), buf_.size()) || any;
            }
            if (!ended && child_ended()) {
                ended = true;
                drain_until = clock_type::now() + drain_bound;
                continue;
            }
            if (ended && !any)
                return false;
        }
    }

    // What the watch saw: a deadline passed, a signal, foreign messages.
    const child_status &seen() const { return seen_; }

  private:
    std::vector<pollfd> poll_set(bool ended, std::size_t &first_data) const {
        std::vector<pollfd> fds;
        if (wake_fds[0] >= 0)
            fds.push_back({wake_fds[0], POLLIN, 0});
        first_data = fds.size();
        fds.push_back({channel_open_ ? channel_ : -1, POLLIN, 0});
        for (const output_pipe &p : pipes_)
            fds.push_back({p.open ? p.fd : -1, POLLIN, 0});
        if (!ended && pidfd_ >= 0)
            fds.push_back({pidfd_, POLLIN, 0});
        return fds;
    }

    // Reads the messages there are; true if any.
    bool read_messages() {
        bool any = false;
        for (int i = 0; channel_open_ && i < messages_in_a_row; ++i) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
            iovec io{buf_.data(), buf_.size()};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(channel_, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    channel_open_ = false;
                break;
            }
            pid_t sender = sender_of(m);
            // An empty message is not the end: the end is the peers' hang-up, seen by poll.
            if (n == 0 && sender == 0) {
                channel_open_ = false;
                break;
            }
            any = true;
            take(sender, std::string_view(buf_.data(), static_cast<std::size_t>(n)), m.msg_flags);
        }
        return any;
    }

    void take(pid_t sender, std::string_view message, int flags) {
        if (sender == 0 || sender != note_.worker.load() || (flags & MSG_TRUNC) != 0) {
            ++seen_.foreign_messages;
            if (seen_.foreign_pid == 0)
                seen_.foreign_pid = sender;
            if (settings_.foreign)
                settings_.foreign(sender, message);
            return;
        }
        // Messages before output: what the captures hold when the reader sees a message is what
        // was written before it (settle_output), and no more.
        deadline_ = clock_type::now() + reader_(message);
    }

    // The keeper ends once the worker has ended and what it left is killed.
    bool child_ended() const {
        siginfo_t info{};
        int r;
        do {
            info = {};
            r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        return r < 0 || info.si_pid == pid_;
    }

    pid_t pid_;
    int channel_;
    int pidfd_;
    std::array<output_pipe, 2> &pipes_;
    const loss_note &note_;
    const child_reader &reader_;
    const isolation_settings &settings_;
    child_status seen_;
    std::vector<char> buf_;
    bool channel_open_ = true;
    clock_type::time_point deadline_;
};

// Reaps the keeper; its wait status. A cut child is told to stop first: the keeper kills the
// worker's tree and ends; if it does not (the plugin stopped or killed it), what can still be
// reached below it is killed from here.
int reap_keeper(pid_t pid, bool cut) {
    int wstatus = 0;
    if (cut) {
        kill(pid, SIGTERM);
        const auto until = clock_type::now() + 2 * sweep_bound;
        pid_t r;
        while ((r = waitpid(pid, &wstatus, WNOHANG)) == 0 && clock_type::now() < until)
            usleep(sweep_step_us);
        if (r != pid) {
            kill(pid, SIGSTOP);
            kill_tree_below(pid);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        if (r == pid)
            pid = -1;
    }
    while (pid > 0 && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return wstatus;
}

child_status final_status(const loss_note &n, int wstatus, const child_status &seen, bool cut) {
    // The worker's own status where the keeper saw it; the keeper's otherwise (killed, say).
    child_status s = status_of(n.worker_status_set.load() != 0 ? n.worker_status : wstatus);
    s.timed_out = seen.timed_out;
    s.interrupted = seen.interrupted;
    s.foreign_messages = seen.foreign_messages;
    s.foreign_pid = seen.foreign_pid;
    s.descendants_killed = n.killed;
    s.left_running = n.left_running;
    if (!cut && s.exited && s.exit_code == channel_lost_exit)
        s.lost = n.lost;
    if (n.fork_errno != 0) {
        s.not_started = true;
        s.start_call = "fork";
        s.start_errno = n.fork_errno;
    }
    return s;
}

} // namespace

void captured_output::append(std::string_view bytes) {
    total_ += bytes.size();
    if (head_.size() < bound_)
        head_.append(bytes.substr(0, bound_ - head_.size()));
    if (bytes.size() >= tail_size) {
        tail_.assign(bytes.substr(bytes.size() - tail_size));
    } else {
        tail_.append(bytes);
        if (tail_.size() > tail_size)
            tail_.erase(0, tail_.size() - tail_size);
    }
}

std::string captured_output::last_line(std::uint64_t from) const {
    if (total_ <= from)
        return {};
    std::uint64_t tail_start = total_ - tail_.size();
    std::string_view text(tail_);
    if (from > tail_start)
        text.remove_prefix(static_cast<std::size_t>(from - tail_start));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::size_t nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

void captured_output::clear() {
    total_ = 0;
    head_.clear();
    tail_.clear();
}

std::string child_status::describe() const {
    if (not_started)
        return std::string(start_call) + " failed: " + std::strerror(start_errno);
    if (interrupted != 0) {
        const char *abbrev = sigabbrev_np(interrupted);
        return "killed when " + std::string(host_name) + " got " +
               (abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(interrupted));
    }
    if (timed_out)
        return "killed at the deadline";
    if (lost == channel_loss::closed)
        return "ended: " + std::string(host_name) + "'s result channel was closed";
    if (lost == channel_loss::replaced)
        return "ended: " + std::string(host_name) + "'s result channel was replaced by another file";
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

void settle_output() {
    const auto until = clock_type::now() + settle_bound;
    for (;;) {
        int queued_out = 0, queued_err = 0;
        // A descriptor that is no pipe any more (closed, a file of the plugin's) has nothing queued.
        if (ioctl(1, FIONREAD, &queued_out) != 0)
            queued_out = 0;
        if (ioctl(2, FIONREAD, &queued_err) != 0)
            queued_err = 0;
        if ((queued_out == 0 && queued_err == 0) || clock_type::now() >= until)
            return;
        usleep(settle_step_us);
    }
}

void settle_message(int fd) {
    const auto until = clock_type::now() + message_settle_bound;
    for (;;) {
        // A message stays charged to its sender until the parent has read it.
        int unread = 0;
        if (ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0 || clock_type::now() >= until)
            return;
        usleep(settle_step_us);
    }
}

void send_to_parent(int fd, const void *data, std::size_t size) {
    if (own_channel.fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0)
            report_loss(channel_loss::closed, fd);
        if (st.st_dev != own_channel.dev || st.st_ino != own_channel.ino)
            report_loss(channel_loss::replaced, fd);
    }
    for (;;) {
        // send(2), not write(2): it writes into nothing but a socket.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && own_channel.fd >= 0 && (errno == EBADF || errno == ENOTSOCK))
            report_loss(errno == EBADF ? channel_loss::closed : channel_loss::replaced, fd);
        // Otherwise the parent is gone: it kills this process with it.
        return;
    }
}

child_status run_isolated(const child_body &body, const child_reader &reader,
                          const isolation_settings &settings) {
    child_plumbing plumbing;
    if (const char *call = plumbing.open(settings))
        return not_started(call);
    shared_note note;
    if (note.get() == nullptr)
        return not_started("mmap");

    // Nothing buffered is written twice, once by the child.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return not_started("fork");
    if (pid == 0)
        keeper_main(body, parent,
                    {plumbing.child_end.get(), plumbing.write_ends[0].get(), plumbing.write_ends[1].get()},
                    note.get());
    // The parent's copies would keep the channel and the pipes open after the child ends.
    plumbing.child_end.reset();
    for (fd_guard &w : plumbing.write_ends)
        w.reset();
    // Also set from here: the kill of the group must not depend on the child's timing.
    setpgid(pid, pid);
#ifdef SYS_pidfd_open
    fd_guard pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    fd_guard pidfd;
#endif

    child_watch watch(pid, plumbing.channel.get(), pidfd.get(), plumbing.pipes, *note.get(), reader,
                      settings);
    bool cut = watch.run();
    int wstatus = reap_keeper(pid, cut);
    child_status st = final_status(*note.get(), wstatus, watch.seen(), cut);
    st.host_name = settings.host_name;
    return st;
}

void catch_termination() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_fds[0] = wake_fds[1] = -1;
        struct sigaction sa {};
        sa.sa_handler = on_termination;
        sigemptyset(&sa.sa_mask);
        for (int sig : termination_signals)
            sigaddset(&sa.sa_mask, sig);
        // No SA_RESTART: a wait in progress returns, and the loop sees the signal.
        sa.sa_flags = 0;
        for (int sig : termination_signals)
            sigaction(sig, &sa, nullptr);
    });
}

int termination_signal() noexcept {
    return caught_signal.load();
}

void end_by_signal(int sig) {
    std::fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

} // namespace zel::host
