/*
 * Hands the arguments to run and returns its result as exit status.
 */
#include "plugin_check.hpp"

int main(int argc, char *argv[]) {
    return zel::plugin_check::run(argc, argv);
}
