#ifndef TOOLS_PLUGIN_CHECK_RESULT_FILE_HPP
#define TOOLS_PLUGIN_CHECK_RESULT_FILE_HPP

// The --output file: its path from the pattern and the node name, and a write that leaves either
// the earlier file or the whole new one, never a part, for a reader of the folder.

#include <optional>
#include <string>
#include <string_view>

namespace zel::plugin_check {

// Why the pattern cannot be used (only %n and %% are replaced), or nothing.
std::optional<std::string> output_pattern_error(std::string_view pattern);

struct output_path {
    std::string path;  // the pattern with %n and %% replaced
    std::string error; // non-empty: no path, and why
};

// %n: the node name, which must be usable as a file name (no '/', not "." or "..", no control
// character), %%: a '%'.
output_path expand_output_path(std::string_view pattern, std::string_view node);

// Why a file cannot be written at path: its folder is missing or not writable. Nothing otherwise;
// the write itself may still fail.
std::optional<std::string> output_folder_error(const std::string &path);

// Writes text into a new file in the folder of path, syncs it and renames it onto path. The reason
// when any step fails; the temporary file is then removed.
std::optional<std::string> write_atomically(const std::string &path, std::string_view text);

} // namespace zel::plugin_check

#endif
