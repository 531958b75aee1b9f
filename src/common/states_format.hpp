#ifndef COMMON_STATES_FORMAT_HPP
#define COMMON_STATES_FORMAT_HPP

namespace zel {

// Formats a failure text into state_buffer, bounded by xsnsize(4096) (a longer text keeps its
// first 4095 characters), and points state_msg at it.
void state_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace zel

#endif
