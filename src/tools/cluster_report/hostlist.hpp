#ifndef TOOLS_CLUSTER_REPORT_HOSTLIST_HPP
#define TOOLS_CLUSTER_REPORT_HOSTLIST_HPP

// Slurm's host-list syntax: "n[001-128]", "a[1-3,7],b5", "r[1-2]-n[01-16]". Names are expanded by
// our own parser; nothing goes through a shell.

#include <host/failure.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel::cluster {

// More names than any cluster has: a typo such as n[1-999999999] is refused, not allocated.
constexpr size_t hostlist_max_names = size_t{1} << 20;

// Appends the names of list to names, in Slurm's order (the leftmost bracket varies slowest).
// Items are separated by commas or white space outside brackets; empty items are skipped.
// On a syntax error or an expansion beyond max_names, the reason, and names as it was.
host::status hostlist_expand(std::string_view list, std::vector<std::string> &names,
                             size_t max_names = hostlist_max_names);

// The shortest host list this module writes for names: runs of a trailing number folded into
// ranges ("n[1-3,5]"), zero padding kept, groups in natural order. Duplicates are folded.
std::string hostlist_compress(const std::vector<std::string> &names);

// Natural order of node names: digit runs compare by value ("n9" < "n10"), then by length
// ("n1" < "n01"), other characters byte by byte.
bool node_name_less(std::string_view a, std::string_view b);

// A key whose byte order is node_name_less's order: sorting many names by their keys compares
// bytes only.
std::string node_sort_key(std::string_view name);

} // namespace zel::cluster

#endif
