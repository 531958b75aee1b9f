#ifndef TESTS_DCMI_BMC_SIMULATOR_HPP
#define TESTS_DCMI_BMC_SIMULATOR_HPP

// OpenIPMI's ipmi_sim as the BMC of a test: in a temporary folder of its own, on 127.0.0.1 at a
// port chosen free at run time, with our module answering DCMI Get Power Reading from a watts
// file. The admin password is made up at start and lives only in memory and in the simulator's
// configuration (mode 0600). Ready once it answers a power reading; stopped by its PID.

#include <freeipmi/freeipmi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dcmi_test {

// Writes a file of the given mode, created anew (the mode is not left to the umask).
inline bool write_private(const std::string &path, const std::string &content, mode_t mode = 0600) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    return ok;
}

// 16 letters and digits from the kernel's random source.
inline std::string make_password() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, raw, sizeof raw);
        (void)got;
        close(fd);
    }
    std::string pw;
    for (unsigned char r : raw)
        pw += alphabet[r % (sizeof alphabet - 1)];
    return pw;
}

// A UDP port on 127.0.0.1 that was free a moment ago; 0 on failure.
inline int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class bmc_simulator {
  public:
    static constexpr const char *user = "admin";

    bmc_simulator() = default;
    bmc_simulator(const bmc_simulator &) = delete;
    bmc_simulator &operator=(const bmc_simulator &) = delete;
    ~bmc_simulator() {
        stop();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // Starts the simulator at the given power; "" in why when ready, else what went wrong.
    std::string start(const std::string &watts = "250") {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/ent_bmc.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return "mkdtemp: " + std::string(std::strerror(errno));
        dir_ = pattern;
        password_ = make_password();
        set_watts(watts);
        std::filesystem::create_directories(dir_ + "/state");
        if (!write_private(dir_ + "/sim.cmd",
                           "mc_setbmc 0x20\n"
                           "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02 persist_sdr\n"
                           "mc_enable 0x20\n"))
            return "cannot write the command file";
        std::string why;
        // The port was free when chosen; another process may take it before the simulator does.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = free_udp_port();
            if (port_ == 0)
                return "no free UDP port on 127.0.0.1";
            if (!write_private(dir_ + "/lan.conf", config()))
                return "cannot write the configuration";
            why = spawn();
            if (why.empty())
                why = wait_ready();
            if (why.empty())
                return why;
            stop();
        }
        return why + " (log: " + log() + ")";
    }

    // Stops it by PID, also when it was paused; waits for it.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        kill(pid_, SIGCONT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    // It stops answering.
    void pause() const { kill(pid_, SIGSTOP); }

    // Starts it again on the same port, as a BMC that rebooted: every session is gone. "" when
    // it answers again, else why not.
    std::string restart() {
        stop();
        std::string why = spawn();
        if (why.empty())
            why = wait_ready();
        return why;
    }

    // What the module answers from the next request on (see sim_dcmi.c).
    void set_watts(const std::string &text) const { write_private(dir_ + "/watts", text + "\n", 0644); }

    // A password file of the given mode holding the password, or another text.
    std::string password_file(mode_t mode = 0600, const std::string &content = "") const {
        std::string path = dir_ + "/password";
        write_private(path, (content.empty() ? password_ : content) + "\n", mode);
        return path;
    }

    // "running", or how it ended (left for stop() to reap).
    std::string state() const {
        siginfo_t info{};
        if (pid_ <= 0 || waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return "not started";
        if (info.si_pid == 0)
            return "running";
        if (info.si_code == CLD_EXITED)
            return "exited with status " + std::to_string(info.si_status);
        return "ended by signal " + std::to_string(info.si_status);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string &password() const { return password_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    std::string log() const {
        std::string text;
        for (const char *f : {"/sim.out", "/sim.err"}) {
            FILE *in = std::fopen((dir_ + f).c_str(), "r");
            if (in == nullptr)
                continue;
            char buf[512];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
                text.append(buf, n);
            std::fclose(in);
        }
        return text;
    }

    // One power reading through FreeIPMI: the watts, or -1 with the reason in *why.
    long ask_power(std::string *why, unsigned timeout_ms = 1000) const {
        ipmi_ctx_t ctx = ipmi_ctx_create();
        if (ctx == nullptr) {
            *why = "ipmi_ctx_create failed";
            return -1;
        }
        long watts = -1;
        std::string h = host();
        if (ipmi_ctx_open_outofband_2_0(ctx, h.c_str(), user, password_.c_str(), nullptr, 0,
                                        IPMI_PRIVILEGE_LEVEL_ADMIN, 3, timeout_ms, timeout_ms / 4,
                                        IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE,
                                        IPMI_FLAGS_DEFAULT) < 0) {
            *why = ipmi_ctx_errormsg(ctx);
        } else {
            fiid_obj_t rs = fiid_obj_create(tmpl_cmd_dcmi_get_power_reading_rs);
            uint64_t current = 0;
            if (rs != nullptr &&
                ipmi_cmd_dcmi_get_power_reading(ctx, IPMI_DCMI_POWER_READING_MODE_SYSTEM_POWER_STATISTICS, 0,
                                                rs) >= 0 &&
                fiid_obj_get(rs, "current_power", &current) >= 0)
                watts = static_cast<long>(current);
            else
                *why = ipmi_ctx_errormsg(ctx);
            if (rs != nullptr)
                fiid_obj_destroy(rs);
            ipmi_ctx_close(ctx);
        }
        ipmi_ctx_destroy(ctx);
        return watts;
    }

  private:
    std::string config() const {
        return "name \"ent_bmc\"\n"
               "set_working_mc 0x20\n"
               "  startlan 1\n"
               "    addr 127.0.0.1 " +
               std::to_string(port_) +
               "\n"
               "    priv_limit admin\n"
               "    allowed_auths_callback none md2 md5 straight\n"
               "    allowed_auths_user none md2 md5 straight\n"
               "    allowed_auths_operator none md2 md5 straight\n"
               "    allowed_auths_admin none md2 md5 straight\n"
               "    guid a123456789abcdefa123456789abcdef\n"
               "  endlan\n"
               "  user 2 true \"" +
               user + "\" \"" + password_ +
               "\" admin 10 none md2 md5 straight\n"
               "loadlib \"" ENT_SIM_DCMI_MODULE "\" \"" +
               dir_ + "/watts\"\n";
    }

    std::string spawn() {
        std::string conf = dir_ + "/lan.conf", cmd = dir_ + "/sim.cmd", state = dir_ + "/state";
        std::string out = dir_ + "/sim.out", err = dir_ + "/sim.err";
        pid_ = fork();
        if (pid_ < 0)
            return "fork: " + std::string(std::strerror(errno));
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(126);
            execl(ENT_IPMI_SIM, "ipmi_sim", "-c", conf.c_str(), "-f", cmd.c_str(), "-s", state.c_str(), "-n",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return "";
    }

    // Asks for a power reading until one comes, the simulator exits or 30 s pass.
    std::string wait_ready() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string why;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "ipmi_sim exited with status " + std::to_string(WEXITSTATUS(status));
            }
            if (ask_power(&why, 500) >= 0)
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "ipmi_sim gives no power reading within 30 s: " + why;
    }

    std::string dir_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace dcmi_test

#endif
