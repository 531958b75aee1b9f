#ifndef TESTS_PLUGIN_CHECK_ADMIN_ADMIN_SUPPORT_HPP
#define TESTS_PLUGIN_CHECK_ADMIN_ADMIN_SUPPORT_HPP

// Reading back what the checker left: the lines of a text, the names in a folder.

#include "checker_support.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace plugin_check_test {

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sorted, dot files included: a temporary file left behind shows.
inline std::vector<std::string> files_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace plugin_check_test

#endif
