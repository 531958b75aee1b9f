/*
 * Hands the arguments to run and exits with its result.
 */
#include "exporter.hpp"

int main(int argc, char *argv[]) {
    return zel::node_exporter::run(argc, argv);
}
