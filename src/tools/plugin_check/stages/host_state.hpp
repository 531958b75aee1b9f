#ifndef TOOLS_PLUGIN_CHECK_STAGES_HOST_STATE_HPP
#define TOOLS_PLUGIN_CHECK_STAGES_HOST_STATE_HPP

// What a plugin's operation may break for the process that loads it: the calling thread's signal
// mask and standard input, output and error. Taken before each operation, compared after, and put
// back, so that the next check runs as a host would after it.

#include <array>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/types.h>

namespace zel::plugin_check {

class host_state {
  public:
    host_state() noexcept;
    ~host_state();
    host_state(const host_state &) = delete;
    host_state &operator=(const host_state &) = delete;

    // Before an operation.
    void take() noexcept;
    // After it: what it changed ("blocked SIGALRM, SIGTERM; closed standard output"), put back;
    // nothing when it changed nothing.
    std::optional<std::string> put_back();

  private:
    struct identity {
        bool open = false;
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const identity &) const = default;
    };
    static identity identity_of(int fd) noexcept;

    sigset_t mask_{};
    std::array<identity, 3> std_{};
    std::array<int, 3> saved_{{-1, -1, -1}}; // copies of 0-2, out of a plugin's usual reach
};

} // namespace zel::plugin_check

#endif
