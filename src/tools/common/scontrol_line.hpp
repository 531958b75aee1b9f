#ifndef TOOLS_COMMON_SCONTROL_LINE_HPP
#define TOOLS_COMMON_SCONTROL_LINE_HPP

// One line of scontrol's --oneliner output: Key=value fields separated by spaces.

#include <cstddef>
#include <string_view>

namespace zel::tools {

// The word after key (with its "=") up to the next space; empty when the line has no such field.
inline std::string_view field_of(std::string_view line, std::string_view key) {
    for (std::size_t at = 0; (at = line.find(key, at)) != std::string_view::npos; at += key.size()) {
        if (at != 0 && line[at - 1] != ' ')
            continue;
        std::string_view rest = line.substr(at + key.size());
        return rest.substr(0, rest.find(' '));
    }
    return {};
}

} // namespace zel::tools

#endif
