#ifndef METRICS_ENERGY_PLUGIN_SYMBOLS_HPP
#define METRICS_ENERGY_PLUGIN_SYMBOLS_HPP

#include <string>

namespace zel::energy {

// The C++ declaration under which the shared object at path defines `name` in its dynamic
// symbol table (a mangled symbol that demangles to name(...)), or "" when it defines none or the
// file cannot be read. Explains a name the loader did not find: it lacks extern "C".
std::string cxx_linkage_export(const std::string &path, const std::string &name);

} // namespace zel::energy

#endif
