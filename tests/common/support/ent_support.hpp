#ifndef TESTS_COMMON_SUPPORT_ENT_SUPPORT_HPP
#define TESTS_COMMON_SUPPORT_ENT_SUPPORT_HPP

// Helpers shared by the suites: a fresh process per scenario (child_process.hpp), captured debug
// lines, and the paths and symbols of the fixture plugins.

#include "child_process.hpp"

#include <common/output/debug.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ent_test_support {

// One end of a SOCK_SEQPACKET pair: every write() on it arrives as a message of its own, so the
// reader sees how many writes a debug line took.
class message_sink {
  public:
    message_sink() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~message_sink() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    message_sink(const message_sink &) = delete;
    message_sink &operator=(const message_sink &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int write_end() const { return fds_[0]; }

    // Every message written so far, in order; drains the socket.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int fds_[2] = {-1, -1};
};

// Points debug_channel at a message sink for its lifetime.
class debug_capture : public message_sink {
  public:
    debug_capture() : saved_(debug_channel) { debug_channel = write_end(); }
    ~debug_capture() { debug_channel = saved_; }

  private:
    int saved_;
};

// A directory of its own under the temporary directory, named prefix.XXXXXX and removed with
// everything in it; path() is empty when it could not be made.
class temp_dir {
  public:
    explicit temp_dir(const std::string &prefix = "ent") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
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

inline std::string fixture_path(const std::string &name) {
    return std::string(ENT_FIXTURE_PLUGIN_DIR) + "/energy/" + name + ".so";
}

// A symbol (object or function) of a fixture plugin the scenario has already loaded; null if the
// plugin is not loaded or lacks it.
template <typename T> T *loaded_fixture_symbol(const std::string &name, const char *symbol) {
    void *handle = dlopen(fixture_path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void *sym = dlsym(handle, symbol);
    dlclose(handle); // drops only the reference RTLD_NOLOAD took
    return reinterpret_cast<T *>(sym);
}

inline bool fixture_loaded(const std::string &name) {
    void *handle = dlopen(fixture_path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace ent_test_support

#endif
