#ifndef TOOLS_PLUGIN_CHECK_RESULT_FILE_HPP
#define TOOLS_PLUGIN_CHECK_RESULT_FILE_HPP

// The --output file: its path from the pattern and the node name, and a write that leaves either
// the earlier file or the whole new one, never a part, for a reader of the folder.

#include "failure.hpp"

#include <string>
#include <string_view>

namespace zel::plugin_check {

// Whether the pattern can be used, or why not (only %n and %% are replaced).
host::status check_output_pattern(std::string_view pattern);

// The pattern with %n replaced by the node name, which must be usable as a file name (no '/',
// not "." or "..", no control character), and %% by a '%'; or why there is no path.
host::expected<std::string> expand_output_path(std::string_view pattern, std::string_view node);

// Why a file cannot be written at path: its folder is missing or not writable. Success otherwise;
// the write itself may still fail.
host::status check_output_folder(const std::string &path);

// Why a result cannot be written at path, as far as can be told before the run: its folder
// (check_output_folder), a name too long or taken by a folder, a temporary file that cannot be
// made there. Success otherwise.
host::status check_output_file(const std::string &path);

// Writes text into a new file in the folder of path, syncs it and renames it onto path. The reason
// when any step fails; the temporary file is then removed.
host::status write_atomically(const std::string &path, std::string_view text);

} // namespace zel::plugin_check

#endif
