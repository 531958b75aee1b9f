/*
 * Hands the command line to cluster_report_main and returns its status.
 */
#include "cli.hpp"

int main(int argc, char **argv) {
    return zel::cluster::cluster_report_main(argc, argv);
}
