#ifndef TOOLS_PLUGIN_CHECK_FD_CLOSER_HPP
#define TOOLS_PLUGIN_CHECK_FD_CLOSER_HPP

// A descriptor closed when it goes out of scope, unless it was handed on.

#include <unistd.h>

namespace zel::plugin_check {

class fd_closer {
  public:
    explicit fd_closer(int fd) noexcept : fd_(fd) {}
    ~fd_closer() {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_closer(const fd_closer &) = delete;
    fd_closer &operator=(const fd_closer &) = delete;
    int get() const noexcept { return fd_; }
    // Kept open: the caller owns it now.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // close(2)'s own result: a write error of some file systems shows only there.
    int release_and_close() noexcept { return close(release()); }

  private:
    int fd_;
};

} // namespace zel::plugin_check

#endif
