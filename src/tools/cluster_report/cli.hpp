#ifndef TOOLS_CLUSTER_REPORT_CLI_HPP
#define TOOLS_CLUSTER_REPORT_CLI_HPP

namespace zel::cluster {

// The whole program: options, input, report. Returns the exit status (0 every expected node
// passed, 1 otherwise, 2 a usage error).
int cluster_report_main(int argc, char **argv);

} // namespace zel::cluster

#endif
