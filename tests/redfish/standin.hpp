#ifndef TESTS_REDFISH_STANDIN_HPP
#define TESTS_REDFISH_STANDIN_HPP

// Our stand-in Redfish BMC (standin_bmc.py, run by Debian's /usr/bin/python3) as the BMC of a
// test: in a temporary folder of its own, with a CA and a server certificate for 127.0.0.1 made by
// openssl there, and a second CA that signed nothing the stand-in serves. It binds a free port on
// 127.0.0.1 itself and writes it down; it is steered through its control file and stopped by its
// PID. The password is made up at start and lives in memory and in a 0600 file.

#include "../node_exporter/certificates.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace redfish_test {

namespace fs = std::filesystem;
using path = fs::path;

// 24 hexadecimal digits from the kernel's random source.
inline std::string make_password() {
    unsigned char raw[12] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(raw), sizeof raw);
    std::string pw;
    for (unsigned char r : raw) {
        static constexpr char hex[] = "0123456789abcdef";
        pw += hex[r >> 4];
        pw += hex[r & 15];
    }
    return pw;
}

class standin_bmc {
  public:
    static constexpr const char *user = "admin";

    ~standin_bmc() { stop(); }

    // "" once it listens; else why not, for GTEST_SKIP or a failure.
    std::string start(const nlohmann::json &control = nlohmann::json::object()) {
        if (access(ENT_PYTHON3, X_OK) != 0)
            return std::string("the stand-in BMC needs ") + ENT_PYTHON3 + " (Debian python3)";
        if (dir_.path().empty())
            return "no temporary folder";
        fs::create_directories(dir_.path() / "ca");
        fs::create_directories(dir_.path() / "other");
        certs_ = exporter_test::make_certificates(dir_.path() / "ca");
        if (!certs_.why.empty())
            return certs_.why;
        other_ = exporter_test::make_certificates(dir_.path() / "other");
        if (!other_.why.empty())
            return other_.why;
        password_ = make_password();
        password_file_ = password_file_with(password_, 0600, "password");
        set_control(control);
        proc_ = std::make_unique<exporter_test::daemon_process>(
            std::vector<std::string>{ENT_PYTHON3, ENT_REDFISH_STANDIN, "--dir", dir_.path().string(),
                                     "--cert", certs_.server_cert.string(), "--key",
                                     certs_.server_key.string(), "--user", user, "--password-file",
                                     password_file_},
            dir_.path(), "standin");
        const path port_file = dir_.path() / "port";
        if (!exporter_test::wait_until([&] { return fs::exists(port_file) || !proc_->running(); }))
            return "the stand-in BMC did not start listening";
        if (!fs::exists(port_file))
            return "the stand-in BMC stopped: " + proc_->err();
        port_ = std::stoul(exporter_test::read_file(port_file));
        return "";
    }

    void stop() {
        if (proc_)
            proc_->stop();
        proc_.reset();
    }

    // The stand-in's switches (standin_bmc.py lists them), read again at its next request.
    void set_control(const nlohmann::json &control) {
        exporter_test::write_file(dir_.path() / "control.json", control.dump());
    }

    nlohmann::json stats() const {
        return nlohmann::json::parse(exporter_test::read_file(dir_.path() / "stats.json"), nullptr, false);
    }
    int stat(const char *name) const {
        auto s = stats();
        return s.is_object() && s.contains(name) ? s[name].get<int>() : -1;
    }

    // A file of the given mode holding content, created anew in the folder.
    std::string password_file_with(const std::string &content, mode_t mode,
                                   const std::string &name = "other_password") const {
        const path p = dir_.path() / name;
        std::error_code ec;
        fs::remove(p, ec);
        exporter_test::write_file(p, content + "\n");
        chmod(p.c_str(), mode);
        return p.string();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "https://" + host(); }
    std::string ca_file() const { return certs_.ca_cert.string(); }
    std::string other_ca_file() const { return other_.ca_cert.string(); }
    const std::string &password() const { return password_; }
    const std::string &password_file() const { return password_file_; }
    const path &dir() const { return dir_.path(); }

    // The plugin's settings that reach the stand-in, polled every 200 ms.
    std::vector<std::string> settings() const {
        return {"ENERGY_REDFISH_URL=" + url(), std::string("ENERGY_REDFISH_USER=") + user,
                "ENERGY_REDFISH_PASSWORD_FILE=" + password_file_, "ENERGY_REDFISH_CA_FILE=" + ca_file(),
                "ENERGY_REDFISH_PERIOD_MS=200"};
    }

  private:
    exporter_test::temp_dir dir_;
    exporter_test::certificates certs_, other_;
    std::string password_, password_file_;
    std::unique_ptr<exporter_test::daemon_process> proc_;
    unsigned long port_ = 0;
};

} // namespace redfish_test

#endif
