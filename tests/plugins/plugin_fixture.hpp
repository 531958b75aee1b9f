#ifndef TESTS_PLUGINS_PLUGIN_FIXTURE_HPP
#define TESTS_PLUGINS_PLUGIN_FIXTURE_HPP

#include <metrics/energy/energy_node.h>

#include <ent_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
