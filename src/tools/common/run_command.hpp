#ifndef TOOLS_COMMON_RUN_COMMAND_HPP
#define TOOLS_COMMON_RUN_COMMAND_HPP

// A program run for its output (scontrol, sacct): from the PATH, with an argument vector and no
// shell, bounded in time and in what is kept of its output.

#include <host/failure.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace zel::tools {

// What is kept of a command's standard output; the rest is read and dropped.
constexpr std::size_t run_command_kept_output = 65536;

// Runs argv[0] from the PATH without a shell; its standard output (up to kept_output bytes), or
// why it failed (with what it wrote on standard error). Ended after bound_s seconds.
host::expected<std::string> run_command(const std::vector<std::string> &argv, double bound_s,
                                        std::size_t kept_output = run_command_kept_output);

} // namespace zel::tools

#endif
