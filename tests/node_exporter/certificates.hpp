#ifndef TESTS_NODE_EXPORTER_CERTIFICATES_HPP
#define TESTS_NODE_EXPORTER_CERTIFICATES_HPP

// Certificates made at test time by openssl, in the test's folder: a CA, a server certificate
// for 127.0.0.1 and a client certificate it signed, and a key of no certificate. Keys 0600.

#include "exporter_support.hpp"

#include <crypt.h>

namespace exporter_test {

// Runs argv to its end, its output in dir/log; its exit status, -1 if it could not run.
inline int run_program(const std::vector<std::string> &argv, const fs::path &dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = (dir / "log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct certificates {
    fs::path ca_cert, ca_key, server_cert, server_key, client_cert, client_key, stray_key;
    std::string why; // empty when all were made
};

// ca.crt, server.crt/key (IP 127.0.0.1), client.crt/key, stray.key in dir.
inline certificates make_certificates(const fs::path &dir) {
    certificates c{dir / "ca.crt",     dir / "ca.key",     dir / "server.crt", dir / "server.key",
                   dir / "client.crt", dir / "client.key", dir / "stray.key",  ""};
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) {
        c.why = "openssl is not installed (scripts/install-deps.sh installs it)";
        return c;
    }
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), openssl);
        if (c.why.empty() && run_program(argv, dir) != 0)
            c.why = "openssl failed: " + read_file(dir / "log");
    };
    auto with_key = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin() + 1, ec.begin(), ec.end());
        run(argv);
    };
    with_key({"req", "-x509", "-keyout", c.ca_key.string(), "-out", c.ca_cert.string(), "-subj",
              "/CN=test CA", "-days", "2"});
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(dir / "client.ext") << "extendedKeyUsage=clientAuth\n";
    for (const char *who : {"server", "client"}) {
        const std::string base = (dir / who).string();
        with_key(
            {"req", "-keyout", base + ".key", "-out", base + ".csr", "-subj", std::string("/CN=") + who});
        run({"x509", "-req", "-in", base + ".csr", "-CA", c.ca_cert.string(), "-CAkey", c.ca_key.string(),
             "-CAcreateserial", "-out", base + ".crt", "-days", "2", "-extfile", base + ".ext"});
    }
    run({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", c.stray_key.string()});
    for (const fs::path &key : {c.ca_key, c.server_key, c.client_key, c.stray_key}) {
        std::error_code ec_chmod;
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, ec_chmod);
    }
    return c;
}

// A bcrypt hash of password at cost 4 (the least), made by libxcrypt with the prefix ("$2b$").
inline std::string bcrypt_hash(const std::string &password, const char *prefix = "$2b$") {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    crypt_data data{};
    const char *out = crypt_rn(password.c_str(), salt, &data, sizeof data);
    return out == nullptr ? "" : out;
}

} // namespace exporter_test

#endif
