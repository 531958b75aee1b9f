#ifndef TESTS_PLUGINS_PLUGIN_FIXTURE_HPP
#define TESTS_PLUGINS_PLUGIN_FIXTURE_HPP

#include <metrics/energy/energy_node.h>
#include <metrics/energy/energy_source.h>

#include <ent_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace plugins_test {

inline std::string message() {
    return state_msg != nullptr ? state_msg : "";
}

using ent_test_support::temp_dir;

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

// Average watts between two samples whose first words are the energy in mJ and the clock in ms.
inline double watts_between(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
    auto wa = words(a), wb = words(b);
    return static_cast<double>(wb[0] - wa[0]) / static_cast<double>(wb[1] - wa[1]);
}

// Runs f in a child that has given up root (to uid and gid 65534 when the test runs as root)
// and can still reach dir, and returns the text f returned. Root reads any file, so a missing
// read permission shows only this way. False when no such child can run here.
inline bool run_unprivileged(const std::string &dir, const std::function<std::string()> &f,
                             std::string *text) {
    constexpr int cannot = 77;
    const auto r = ent_test_support::run_forked([&] {
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return cannot;
        if (access(dir.c_str(), R_OK | X_OK) != 0)
            return cannot;
        ent_test_support::report_to_parent(f());
        return 0;
    });
    if (r.exited && r.status == cannot)
        return false;
    *text = r.succeeded() ? r.report : "the unprivileged child ended abnormally (" + r.describe() + ")";
    return true;
}

// Loads one of our shipped plugins through the API and disposes of its handler at the end.
// Every variable a plugin reads is cleared first, for runs of the whole binary in one process.
class plugin_fixture : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : {"ENERGY_DUMMY_WATTS", "ENERGY_DUMMY_MAX_W", "ENERGY_POWERCAP_ROOT",
                                 "ENERGY_POWERCAP_MAX_W", "ENERGY_CPU_MODEL_IDLE_W", "ENERGY_CPU_MODEL_MAX_W",
                                 "ENERGY_CPU_MODEL_STAT", "ENERGY_CPU_MODEL_CLOCK"})
            unsetenv(name);
    }
    void TearDown() override { energy_dispose(&eh_); }

    static void load(const char *file) {
        loaded_path() = std::string(ENT_PLUGIN_DIR) + "/energy/" + file;
        ASSERT_EQ(energy_load(loaded_path().data()), ST_SUCCESS) << message();
    }

    // The loaded plugin's energy_source_info, found as our tools find it: by name in the
    // plugin's own handle. Null when the plugin does not export it.
    static energy_source_info_fn source_info_function() {
        void *handle = dlopen(loaded_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr)
            return nullptr;
        auto *fn = reinterpret_cast<energy_source_info_fn>(dlsym(handle, ENERGY_SOURCE_INFO_SYMBOL));
        dlclose(handle);
        return fn;
    }

    // The record as a caller built with size bytes of it gets it, on a record first filled
    // with 0xa5 so that a field written past size shows.
    state_t source_info(energy_source_info_t *info, uint32_t size = sizeof(energy_source_info_t)) {
        std::memset(info, 0xa5, sizeof *info);
        info->size = size;
        energy_source_info_fn fn = source_info_function();
        EXPECT_NE(fn, nullptr) << "the plugin exports no " ENERGY_SOURCE_INFO_SYMBOL;
        return fn != nullptr ? fn(eh_.context, info) : ST_ERROR;
    }

    // The whole record, which must be given.
    energy_source_info_t source() {
        energy_source_info_t info{};
        EXPECT_EQ(source_info(&info), ST_SUCCESS) << message();
        return info;
    }

    state_t init() { return energy_initialization(&eh_); }

    // max_power_w of an instance set up with the variable set to setting (unset when null),
    // disposed of again; -1 when energy_init fails.
    double max_power_with(const char *variable, const char *setting) {
        if (setting != nullptr)
            setenv(variable, setting, 1);
        else
            unsetenv(variable);
        if (init() != ST_SUCCESS) {
            ADD_FAILURE() << message();
            return -1;
        }
        double w = source().max_power_w;
        EXPECT_EQ(energy_dispose(&eh_), ST_SUCCESS);
        return w;
    }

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

    // Reads until done(state, sample) holds or the time runs out; false on timeout.
    bool read_until(const std::function<bool(state_t, const std::vector<unsigned char> &)> &done,
                    std::chrono::seconds limit) {
        std::vector<unsigned char> sample(datasize());
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            state_t s = energy_dc_read(&eh_, sample.data());
            if (done(s, sample))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    uint units() {
        uint u = 0;
        EXPECT_EQ(energy_units(&eh_, &u), ST_SUCCESS) << message();
        return u;
    }

    ehandler_t eh_{};

  private:
    static std::string &loaded_path() {
        static std::string path;
        return path;
    }
};

} // namespace plugins_test

#endif
