/*
 * Checks a request against physical memory by division, so count * bytes cannot overflow; when the
 * system reports no size, every request passes.
 */
#include <common/utils/memory.hpp>

#include <unistd.h>

namespace zel {

bool fits_in_memory(std::size_t count, std::size_t bytes) noexcept {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return true;
    std::size_t total = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
    return count == 0 || bytes <= total / count;
}

} // namespace zel
