#ifndef TOOLS_PLUGIN_CHECK_ISOLATION_HPP
#define TOOLS_PLUGIN_CHECK_ISOLATION_HPP

// The one way this program runs untrusted code: in a child process that reports through a pipe,
// watched against a deadline, and killed and reaped on every path.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zel::plugin_check {

struct child_status {
    bool timed_out = false; // the deadline passed: the child was killed
    bool exited = false;    // exit_code holds its status
    int exit_code = 0;
    bool signalled = false; // signal holds the one that ended it
    int signal = 0;
    bool not_started = false; // no child ran: start_call failed with start_errno
    const char *start_call = "";
    int start_errno = 0;

    // "killed by signal SIGSEGV (Segmentation fault)", "exit status 3", "killed at the deadline".
    std::string describe() const;
};

// A file in memory for a child's standard output and error: kept out of the report, and its last
// line at hand to explain an unexpected exit (a sanitizer's summary, a plugin's message).
class captured_output {
  public:
    captured_output() noexcept;
    ~captured_output();
    captured_output(const captured_output &) = delete;
    captured_output &operator=(const captured_output &) = delete;

    int fd() const noexcept { return fd_; } // /dev/null when no file in memory could be made
    // The last line written from offset `from` on (where an operation began), empty if none.
    std::string last_line(long from = 0) const;
    void clear() const;

  private:
    int fd_;
};

// Runs in the child with the write end of the result pipe; its return value is the exit status.
using child_body = std::function<int(int result_fd)>;
// Receives what the child wrote, in the pieces read; returns how long the child may stay silent
// from now on before it is killed.
using child_reader = std::function<std::chrono::milliseconds(std::string_view chunk)>;

struct isolation_settings {
    std::chrono::milliseconds first_wait{10000}; // silence allowed before the first piece
    int output_fd = -1; // the child's stdin is /dev/null, stdout and stderr this file (-1: kept)
};

// Forks; the child, in a process group of its own, resets the fatal signals to their default
// action (a sanitizer's handler would turn a crash into an exit status), dies with the parent,
// runs body and _exits. The parent reads until the child closes the pipe and ends, or until a
// deadline passes and it kills the child. Either way what is left of the child's group (processes
// the plugin started) is killed, and the child is reaped before this returns.
child_status run_isolated(const child_body &body, const child_reader &reader,
                          const isolation_settings &settings);

} // namespace zel::plugin_check

#endif
