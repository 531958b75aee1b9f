/*
 * Prints usage for fewer than two arguments and always returns 0.
 */
#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc <= 2) {
        std::printf("usage:%s /zel_install_path/lib/plugins energy_plugin.so\n", argv[0]);
        return 0;
    }
    return 0;
}
