#ifndef TOOLS_HOST_ISOLATION_HPP
#define TOOLS_HOST_ISOLATION_HPP

// The one way our programs run untrusted code: in a child process that reports through a
// channel only it can speak on, watched against a deadline, and killed and reaped on every path
// together with every process it started.
//
// The channel is a SOCK_SEQPACKET socket pair whose parent end has SO_PASSCRED: the kernel names
// the sender of each message, so a process the plugin started (or a daemonised copy of the
// child) is recognised and ignored whatever it writes, and a message arrives whole or not at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zel::host {

// How the child lost its result channel: found before a write, which then did not happen.
enum class channel_loss : std::uint8_t {
    none,
    closed,   // the descriptor was closed
    replaced, // the descriptor names another file now
};

struct child_status {
    bool timed_out = false; // the deadline passed: the child was killed
    bool exited = false;    // exit_code holds its status
    int exit_code = 0;
    bool signalled = false; // signal holds the one that ended it
    int signal = 0;
    bool not_started = false; // no child ran: start_call failed with start_errno
    const char *start_call = "";
    int start_errno = 0;
    channel_loss lost = channel_loss::none;
    int interrupted = 0;                // this program got that signal; the child was killed
    std::size_t foreign_messages = 0;   // messages from other processes, ignored
    pid_t foreign_pid = 0;              // the first of their senders
    std::size_t descendants_killed = 0; // processes the worker left running, killed by the keeper
    pid_t left_running = 0;             // one of them that outlived the child (a daemonised copy, say)
    const char *host_name = "the host"; // who ran it, as isolation_settings named it

    // "killed by signal SIGSEGV (Segmentation fault)", "exit status 3", "killed at the deadline".
    std::string describe() const;
};

// What a child wrote on one of its standard streams: the first `bound` bytes kept, the last few
// KiB at hand to explain an unexpected exit (a sanitizer's summary, a plugin's message), and the
// rest only counted, so that a plugin that writes without end costs no memory.
class captured_output {
  public:
    static constexpr std::size_t default_bound = 1024 * 1024;
    explicit captured_output(std::size_t bound = default_bound) : bound_(bound) {}

    void append(std::string_view bytes);
    std::uint64_t size() const noexcept { return total_; }   // every byte written
    std::string_view kept() const noexcept { return head_; } // the first of them, at most the bound
    // The last line written from offset `from` on (where an operation began), empty if none.
    std::string last_line(std::uint64_t from = 0) const;
    void clear();

  private:
    static constexpr std::size_t tail_size = 4096;
    std::size_t bound_;
    std::uint64_t total_ = 0;
    std::string head_;
    std::string tail_; // the last tail_size bytes, once past the bound
};

// Runs in the child with the result channel's descriptor; its return value is the exit status.
using child_body = std::function<int(int result_fd)>;
// Receives each message of the worker's own process; returns how long it may stay silent
// from now on before it is killed.
using child_reader = std::function<std::chrono::milliseconds(std::string_view message)>;
// Receives each message of any other process (which is then ignored).
using foreign_reader = std::function<void(pid_t sender, std::string_view message)>;

struct isolation_settings {
    std::chrono::milliseconds first_wait{10000}; // silence allowed before the first message
    // The child's stdin is /dev/null; its stdout and stderr go into these (null: left as they are).
    captured_output *out = nullptr;
    captured_output *err = nullptr;
    foreign_reader foreign;
    // How describe() names the program that runs the child ("killed when <host_name> got SIGTERM").
    const char *host_name = "the host";
};

// Forks a keeper (our code only, in a process group of its own, a child subreaper, gone with
// this process), which forks the worker that runs body: the fatal and termination signals at
// their default action (a sanitizer's handler would turn a crash into an exit status), no
// descriptor but 0-2 and the result channel (on a high number), body's return value its exit
// status. Whatever the worker starts stays below the keeper, whatever group or session it makes
// and whether or not its parent ends (daemon()): when the worker ends, or this process tells the
// keeper to stop (at the deadline, or when this program is told to end, see catch_termination),
// the keeper kills and reaps all of it and ends. This process reads until the keeper ends;
// once the worker has ended, what is queued is read within a short bound whatever its
// descendants still write. The status is the worker's.
child_status run_isolated(const child_body &body, const child_reader &reader,
                          const isolation_settings &settings);

// In the child: sends one message to the parent. The descriptor is first checked to be the
// channel still; if the plugin closed or replaced it, that is left where the parent reads it and
// the child ends at once: nothing is ever written into a file of the plugin's.
void send_to_parent(int fd, const void *data, std::size_t size);

// In the child, before an operation: waits (briefly) until the parent has read what was written
// on standard output and error so far, so that when it reads the next message its captures hold
// exactly what came before.
void settle_output();
// In the child, after a message that output must follow: waits (briefly) until the parent has
// read every message sent on fd, so that what is written next is not read before it.
void settle_message(int fd);

// From now on SIGTERM, SIGINT and SIGHUP only make run_isolated kill its child (and what it
// started) and return; the caller then ends with end_by_signal. Idempotent.
void catch_termination();
// The signal caught, 0 if none.
int termination_signal() noexcept;
// Ends the process as that signal's default action would (its usual exit status).
[[noreturn]] void end_by_signal(int sig);

} // namespace zel::host

#endif
