#ifndef TESTS_PLUGINS_PLUGIN_FIXTURE_HPP
#define TESTS_PLUGINS_PLUGIN_FIXTURE_HPP

#include <metrics/energy/energy_node.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plugins_test {

inline std::string message() {
    return state_msg != nullptr ? state_msg : "";
}

// A directory of its own under the temporary directory, removed with everything in it.
class temp_dir {
  public:
    explicit temp_dir(const std::string &base = std::filesystem::temp_directory_path().string()) {
        std::string pattern = base + "/ent_plugins.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Writes in place: the plugins keep their files open, so the inode must stay the same.
inline void write_file(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
    close(fd);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<ulong> words(const std::vector<unsigned char> &sample) {
    std::vector<ulong> w(sample.size() / sizeof(ulong));
    std::memcpy(w.data(), sample.data(), w.size() * sizeof(ulong));
    return w;
}

// Runs f in a child that has given up root (to uid and gid 65534 when the test runs as root)
// and can still reach dir, and returns the text f returned. Root reads any file, so a missing
// read permission shows only this way. False when no such child can run here.
inline bool run_unprivileged(const std::string &dir, const std::function<std::string()> &f,
                             std::string *text) {
    int out[2];
    if (pipe(out) != 0)
        return false;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(out[0]);
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(77);
        if (access(dir.c_str(), R_OK | X_OK) != 0)
            _exit(77);
        std::string result = f();
        ssize_t ignored = write(out[1], result.data(), result.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    text->clear();
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text->append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        *text = "the unprivileged child ended abnormally (status " + std::to_string(status) + ")";
    return true;
}

// Loads one of our shipped plugins through the API and disposes of its handler at the end.
// Every variable a plugin reads is cleared first, for runs of the whole binary in one process.
class plugin_fixture : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : {"ENERGY_DUMMY_WATTS", "ENERGY_POWERCAP_ROOT", "ENERGY_CPU_MODEL_IDLE_W",
                                 "ENERGY_CPU_MODEL_MAX_W", "ENERGY_CPU_MODEL_STAT", "ENERGY_CPU_MODEL_CLOCK"})
            unsetenv(name);
    }
    void TearDown() override { energy_dispose(&eh_); }

    static void load(const char *file) {
        std::string path = std::string(ENT_PLUGIN_DIR) + "/energy/" + file;
        ASSERT_EQ(energy_load(path.data()), ST_SUCCESS) << message();
    }

    state_t init() { return energy_initialization(&eh_); }

    size_t datasize() {
        size_t size = 0;
        EXPECT_EQ(energy_datasize(&eh_, &size), ST_SUCCESS) << message();
        return size;
    }

    // One DC reading, in a buffer of the reported size.
    std::vector<unsigned char> read() {
        std::vector<unsigned char> sample(datasize());
        EXPECT_EQ(energy_dc_read(&eh_, sample.data()), ST_SUCCESS) << message();
        return sample;
    }

    ulong accumulated(std::vector<unsigned char> &first, std::vector<unsigned char> &second) {
        ulong e = 0;
        EXPECT_EQ(energy_accumulated(nullptr, &e, first.data(), second.data()), ST_SUCCESS) << message();
        return e;
    }

    std::string to_str(std::vector<unsigned char> &sample) {
        char text[4096] = {};
        EXPECT_EQ(energy_to_str(&eh_, text, sample.data()), ST_SUCCESS) << message();
        return text;
    }

    uint units() {
        uint u = 0;
        EXPECT_EQ(energy_units(&eh_, &u), ST_SUCCESS) << message();
        return u;
    }

    ehandler_t eh_{};
};

} // namespace plugins_test

#endif
