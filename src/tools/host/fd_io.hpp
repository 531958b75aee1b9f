#ifndef TOOLS_HOST_FD_IO_HPP
#define TOOLS_HOST_FD_IO_HPP

// Whole writes and reads on a descriptor, taken up again after a signal. Each gives the errno of
// its failure, 0 when done.

#include <cstddef>

#include <sys/types.h>

namespace zel::host {

// All of size bytes, at the descriptor's offset; ENOSPC when it takes no more.
int write_all(int fd, const void *data, std::size_t size) noexcept;
// All of size bytes at offset.
int pwrite_all(int fd, const void *data, std::size_t size, off_t offset) noexcept;
// Up to size bytes, until the end of the file; *got how many were read, also on a failure.
int read_up_to(int fd, void *data, std::size_t size, std::size_t *got) noexcept;

} // namespace zel::host

#endif
