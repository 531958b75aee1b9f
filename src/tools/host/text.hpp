#ifndef TOOLS_HOST_TEXT_HPP
#define TOOLS_HOST_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::host {

// The bytes of one detail line, its NUL included: what format gives at most.
constexpr std::size_t detail_line_size = 1000;

// printf into a string of at most one detail line.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A plugin's text for a detail line: C0 controls, DEL and bytes that are not UTF-8 escaped as
// \xNN, C1 controls (U+0080-U+009F) as \u00NN, other UTF-8 kept; at most max_chars bytes kept
// ("..." marks the cut, never inside a character).
std::string printable(std::string_view text, std::size_t max_chars);
// printable, never longer than max_bytes: cut after a whole character or escape, "..." marking
// the cut as long as it fits.
std::string printable_within(std::string_view text, std::size_t max_bytes);

// text with each byte that starts no well-formed UTF-8 character replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// "returned -1 (the message)" for an operation's failure code and its state_msg.
std::string failure_text(int code, std::string_view message);

// "1.50 s", "250.0 ms", "12 us".
std::string duration_text(double seconds);

} // namespace zel::host

#endif
