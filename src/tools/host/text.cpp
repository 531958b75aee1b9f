#include <host/text.hpp>

#include <cstdarg>
#include <cstdio>

namespace zel::host {

std::string format(const char *fmt, ...) {
    char text[detail_line_size];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] and its code point; 0 if none starts
// there (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t utf8_at(std::string_view text, std::size_t i, char32_t &cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xc2 && b <= 0xdf ? 2
                    : b >= 0xe0 && b <= 0xef ? 3
                    : b >= 0xf0 && b <= 0xf4 ? 4
                                             : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

} // namespace

std::string printable(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size() && out.size() < max_chars) {
        char32_t cp = 0;
        std::size_t n = utf8_at(text, i, cp);
        // C0 and DEL, and bytes that are no UTF-8 (a lone 0x9b is CSI to an 8-bit terminal).
        if (n == 0 || cp < 0x20 || cp == 0x7f)
            out += format("\\x%02x", static_cast<unsigned char>(text[i]));
        // C1 controls, which a terminal obeys as it does ESC sequences.
        else if (cp >= 0x80 && cp <= 0x9f)
            out += format("\\u%04x", static_cast<unsigned>(cp));
        else
            out.append(text.substr(i, n));
        i += n == 0 ? 1 : n;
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
    if (seconds >= 1)
        return format("%.2f s", seconds);
    if (seconds >= 1e-3)
        return format("%.1f ms", seconds * 1e3);
    return format("%.0f us", seconds * 1e6);
}

} // namespace zel::host
