/*
 * Loops over write, pwrite and read until the whole size is done, since one call may move fewer
 * bytes than asked; a call interrupted by a signal is simply repeated.
 */
#include "fd_io.hpp"

#include <cerrno>

#include <unistd.h>

namespace zel::host {

int write_all(int fd, const void *data, std::size_t size) noexcept {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno; it is reported as ENOSPC rather than retried
        // forever.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int pwrite_all(int fd, const void *data, std::size_t size, off_t offset) noexcept {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        p += n;
        // pwrite leaves the descriptor's own offset alone, so the position is advanced here
        // together with p.
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int read_up_to(int fd, void *data, std::size_t size, std::size_t *got) noexcept {
    auto *p = static_cast<char *>(data);
    *got = 0;
    while (*got < size) {
        ssize_t n = read(fd, p + *got, size - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // The end of the file is a success: the caller sees it as *got less than size.
        if (n == 0)
            break;
        *got += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace zel::host
