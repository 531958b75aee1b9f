#include <metrics/energy/driver.hpp>

#include <unistd.h>

namespace {

// An interrupted sleep is not resumed: the interval still counts as 5 s.
void sleep_seconds(unsigned seconds) {
    sleep(seconds);
}

} // namespace

int main(int argc, char *argv[]) {
    return zel::driver::run(argc, argv, sleep_seconds);
}
