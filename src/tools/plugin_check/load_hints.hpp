#ifndef TOOLS_PLUGIN_CHECK_LOAD_HINTS_HPP
#define TOOLS_PLUGIN_CHECK_LOAD_HINTS_HPP

// What the plugin's file tells beside what loading it showed, added to the load check: the
// <dir>/energy/<file> reminder after a failed open of that form, operations exported with C++
// linkage, and operations the plugin reaches through their exported names, which bind to this
// program's functions of the same names.

#include "options.hpp"
#include "report.hpp"

namespace zel::plugin_check {

// Reads the file in a child process, as its contents are the plugin author's.
void explain_load(outcome &o, const options &opt);

} // namespace zel::plugin_check

#endif
