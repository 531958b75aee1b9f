#ifndef TOOLS_NODE_EXPORTER_TEXTFILE_HPP
#define TOOLS_NODE_EXPORTER_TEXTFILE_HPP

// The textfile for node_exporter's textfile collector, replaced whole at each write.

#include <host/failure.hpp>

#include <string>

namespace zel::node_exporter {

// A failure unless path names a *.prom file (all the collector reads) in a folder that exists.
host::status check_textfile(const std::string &path);

// Writes content into a new file of its own beside path, then renames it over path: a reader sees
// the old or the new whole, and no link planted in the folder is ever written through.
host::status write_textfile(const std::string &path, const std::string &content);

} // namespace zel::node_exporter

#endif
