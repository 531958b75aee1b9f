/*
 * Turns values, plugin messages and durations into short text for the results. The other functions
 * build on format, whose output is bounded by detail_size, and plugin messages pass through
 * printable so that control characters cannot disturb the output.
 */
#include "text.hpp"

#include "protocol.hpp"

#include <cstdarg>
#include <cstdio>

namespace zel::plugin_check {

std::string format(const char *fmt, ...) {
    char text[detail_size];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to detail_size - 1 characters and still ends in a null.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

std::string printable(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t i = 0;
    // The limit is tested before a byte is added, so an escape may overrun it by three characters:
    // two newlines with a limit of 1 give "\x0a...". Bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 readable.
    for (; i < text.size() && out.size() < max_chars; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            out += format("\\x%02x", c);
        else
            out += static_cast<char>(c);
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string failure_text(int code, std::string_view message) {
    return format("returned %d (", code) +
           (message.empty() ? std::string("no message") : printable(message, 300)) + ")";
}

std::string duration_text(double seconds) {
    // The unit follows the size: 0.0025 s is printed as "2.5 ms".
    if (seconds >= 1)
        return format("%.2f s", seconds);
    if (seconds >= 1e-3)
        return format("%.1f ms", seconds * 1e3);
    return format("%.0f us", seconds * 1e6);
}

} // namespace zel::plugin_check
