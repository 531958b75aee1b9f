#ifndef COMMON_UTILS_MEMORY_HPP
#define COMMON_UTILS_MEMORY_HPP

#include <cstddef>

namespace zel {

// Whether `count` blocks of `bytes` could be had at all: no more than the machine's memory.
// Sizes a plugin reports are asked for only then; beyond it the allocation would fail late, or
// abort under a sanitizer's allocator, instead of being refused.
bool fits_in_memory(std::size_t count, std::size_t bytes) noexcept;

} // namespace zel

#endif
