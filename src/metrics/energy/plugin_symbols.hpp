#ifndef METRICS_ENERGY_PLUGIN_SYMBOLS_HPP
#define METRICS_ENERGY_PLUGIN_SYMBOLS_HPP

#include <string>
#include <vector>

namespace zel::energy {

// Said after a failed open of the <dir> <file> form: the path tried is not <dir>/<file>.
constexpr const char *plugin_lookup_reminder = "plugins are looked up as <plugin dir>/energy/<plugin file>";

// The C++ declaration under which the shared object at path defines `name` in its dynamic
// symbol table (a mangled symbol that demangles to name(...)), or "" when it defines none or the
// file cannot be read. Explains a name the loader did not find: it lacks extern "C".
std::string cxx_linkage_export(const std::string &path, const std::string &name);

// "it exports energy_init(void**) with C++ linkage: declare it extern \"C\"", or "" when the
// object defines no C++ function of that name.
std::string cxx_linkage_hint(const std::string &path, const std::string &name);

// The names among `names` that the object reaches through its dynamic symbol table: an undefined
// reference, or a relocation against the name (a call through the PLT, an address taken). Such a
// reference binds to the first definition in the process, the program's own before the plugin's,
// unless the object was linked with -Bsymbolic-functions. Empty when none, or the file cannot be read.
std::vector<std::string> dynamic_references(const std::string &path, const std::vector<std::string> &names);

} // namespace zel::energy

#endif
