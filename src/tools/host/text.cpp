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

// What printable shows of the character or byte at text[i], and how many bytes of text it takes.
std::size_t printable_at(std::string_view text, std::size_t i, std::string &shown) {
    char32_t cp = 0;
    std::size_t n = utf8_at(text, i, cp);
    // C0 and DEL, and bytes that are no UTF-8 (a lone 0x9b is CSI to an 8-bit terminal).
    if (n == 0 || cp < 0x20 || cp == 0x7f)
        shown = format("\\x%02x", static_cast<unsigned char>(text[i]));
    // C1 controls, which a terminal obeys as it does ESC sequences.
    else if (cp >= 0x80 && cp <= 0x9f)
        shown = format("\\u%04x", static_cast<unsigned>(cp));
    else
        shown.assign(text.substr(i, n));
    return n == 0 ? 1 : n;
}

} // namespace

std::string printable(std::string_view text, std::size_t max_chars) {
    std::string out, shown;
    std::size_t i = 0;
    while (i < text.size() && out.size() < max_chars) {
        i += printable_at(text, i, shown);
        out += shown;
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string printable_within(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view cut_mark = "...";
    std::string out, shown;
    std::size_t i = 0;
    std::size_t marked = 0; // out's length where "..." still fits after it
    while (i < text.size()) {
        i += printable_at(text, i, shown);
        if (out.size() + shown.size() > max_bytes) {
            out.resize(marked);
            if (marked + cut_mark.size() <= max_bytes)
                out += cut_mark;
            return out;
        }
        out += shown;
        if (out.size() + cut_mark.size() <= max_bytes)
            marked = out.size();
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_at(text, i, cp);
        if (n == 0) {
            out += "\xef\xbf\xbd"; // U+FFFD
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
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
