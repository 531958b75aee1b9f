#ifndef TOOLS_PLUGIN_CHECK_PLUGIN_CHECK_HPP
#define TOOLS_PLUGIN_CHECK_PLUGIN_CHECK_HPP

#include "options.hpp"
#include "report.hpp"

namespace zel::plugin_check {

constexpr int exit_pass = 0;
constexpr int exit_fail = 1;
constexpr int exit_usage = 2;
constexpr int exit_output = 3; // --output's file cannot be written
constexpr int exit_slurm = 4;  // --slurm-drain could not tell Slurm

// Checks the plugin in as many child processes as its crashes and hangs take; never loads it here.
// progress: a one-line progress indicator on stderr during the sampling.
outcome check_plugin(const options &opt, bool progress);

// The whole program.
int run(int argc, char *argv[]);

} // namespace zel::plugin_check

#endif
