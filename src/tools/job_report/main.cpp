/*
 * Hands the command line to job_report_main and makes its result the exit status.
 */
#include "cli.hpp"

int main(int argc, char **argv) {
    return zel::job_report::job_report_main(argc, argv);
}
