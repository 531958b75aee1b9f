// Prints N distinct TCP ports of 127.0.0.1 that are free now, one per line: all are bound at
// once, so none repeats, then released for the daemons of a test. Usage: free_ports N
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    constexpr long max_ports = 64;
    char *end = nullptr;
    long n = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || n < 1 || n > max_ports) {
        std::fprintf(stderr, "usage: free_ports N (1 to %ld)\n", max_ports);
        return 2;
    }
    std::vector<int> fds;
    std::vector<unsigned> ports;
    for (long i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            std::perror("free_ports");
            return 1;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds)
        close(fd);
    for (unsigned p : ports)
        std::printf("%u\n", p);
    return 0;
}
