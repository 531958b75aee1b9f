#ifndef TESTS_PLUGIN_CHECK_ADMIN_ADMIN_SUPPORT_HPP
#define TESTS_PLUGIN_CHECK_ADMIN_ADMIN_SUPPORT_HPP

// Short runs of the checker, and reading back what it left: the lines of a text, the names in a
// folder.

#include "checker_support.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace plugin_check_test {

// Three samples over a second.
inline const std::vector<std::string> quick = {"--seconds", "1", "--interval", "0.5"};

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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
