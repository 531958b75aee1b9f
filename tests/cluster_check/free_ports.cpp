// Prints N distinct TCP ports of 127.0.0.1 that are free now, one per line. They are drawn below
// the kernel's ephemeral range, where no process is handed a port it did not ask for, and are all
// bound at once, so none repeats; then released for the daemons of a test. Usage: free_ports N
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long max_ports = 64;
constexpr unsigned lowest_port = 10000;
constexpr int max_tries = 1000;

// The first port of the ephemeral range; a common default when it cannot be read.
unsigned ephemeral_start() {
    unsigned low = 32768;
    unsigned high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low;
}

// A socket bound to 127.0.0.1:port, or -1 when the port is taken.
int bind_port(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    long n = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || n < 1 || n > max_ports) {
        std::fprintf(stderr, "usage: free_ports N (1 to %ld)\n", max_ports);
        return 2;
    }
    unsigned high = ephemeral_start();
    if (high <= lowest_port + static_cast<unsigned>(max_ports)) {
        std::fprintf(stderr, "free_ports: no room below the ephemeral ports (from %u)\n", high);
        return 1;
    }
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> port_of(lowest_port, high - 1);
    std::vector<int> fds;
    std::vector<unsigned> ports;
    for (int tries = 0; static_cast<long>(ports.size()) < n && tries < max_tries; ++tries) {
        unsigned port = port_of(pick);
        int fd = bind_port(port);
        if (fd < 0)
            continue;
        fds.push_back(fd);
        ports.push_back(port);
    }
    for (int fd : fds)
        close(fd);
    if (static_cast<long>(ports.size()) < n) {
        std::fprintf(stderr, "free_ports: found %zu free ports of %ld\n", ports.size(), n);
        return 1;
    }
    for (unsigned p : ports)
        std::printf("%u\n", p);
    return 0;
}
