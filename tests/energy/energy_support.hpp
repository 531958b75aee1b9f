#ifndef TESTS_ENERGY_ENERGY_SUPPORT_HPP
#define TESTS_ENERGY_ENERGY_SUPPORT_HPP

// Configuration records naming fixture plugins, and the energy node API's debug lines as the
// tests expect them.

#include <common/types/configuration/cluster_conf.h>

#include <ent_support.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace ent_energy_test {

using namespace ent_test_support;

inline const std::string fixture_dir = ENT_FIXTURE_PLUGIN_DIR;

// A zeroed record (too large for the stack of every helper) naming dir_plug and obj_ener.
inline std::unique_ptr<cluster_conf_t> conf_for(const std::string &dir, const std::string &obj) {
    auto conf = std::make_unique<cluster_conf_t>();
    std::memset(conf.get(), 0, sizeof *conf);
    EXPECT_LT(dir.size(), sizeof conf->install.dir_plug);
    EXPECT_LT(obj.size(), sizeof conf->install.obj_ener);
    std::strncpy(conf->install.dir_plug, dir.c_str(), sizeof conf->install.dir_plug - 1);
    std::strncpy(conf->install.obj_ener, obj.c_str(), sizeof conf->install.obj_ener - 1);
    return conf;
}

inline std::unique_ptr<cluster_conf_t> conf_for_fixture(const std::string &name) {
    return conf_for(fixture_dir, name + ".so");
}

// Opens a fixture before the API does, so that the test can set it up; the API's own open then
// finds the same object.
template <typename T> T *preload(const std::string &name, const char *symbol) {
    void *handle = dlopen(fixture_path(name).c_str(), RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle ? reinterpret_cast<T *>(dlsym(handle, symbol)) : nullptr;
}

// What the dynamic loader says when the API fails to open path.
inline std::string loader_text(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    EXPECT_EQ(handle, nullptr) << path << " opened";
    const char *text = dlerror();
    return text ? text : "";
}

// The statements of the energy node API that write a debug line.
enum class stmt {
    load_loading,
    load_open_failed,
    init_already_loaded,
    init_init_failed,
    init_using,
    init_loading,
    init_open_failed,
    initialization_init_failed,
};

inline const char *function_of(stmt s) {
    switch (s) {
    case stmt::load_loading:
    case stmt::load_open_failed:
        return "energy_load";
    case stmt::initialization_init_failed:
        return "energy_initialization";
    default:
        return "energy_init";
    }
}

struct want_line {
    stmt statement;
    std::string message;
};

// Checks captured writes against the expected debug lines, each exactly three writes: the prefix
// "energy_node.cpp:<function>:<line>: ", the message and "\n". Line numbers are not known to the
// test: it checks that each is positive and that a statement always prints the same number.
class line_book {
  public:
    void expect(const std::vector<std::string> &writes, const std::vector<want_line> &want) {
        static const std::regex prefix("energy_node\\.cpp:([A-Za-z_]+):([0-9]+): ");
        ASSERT_EQ(writes.size(), 3 * want.size()) << dump(writes);
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "debug line " << i << ": " << want[i].message);
            const std::string &head = writes[3 * i];
            std::smatch m;
            ASSERT_TRUE(std::regex_match(head, m, prefix)) << "prefix '" << head << "'";
            EXPECT_EQ(m[1].str(), function_of(want[i].statement));
            EXPECT_EQ(writes[3 * i + 1], want[i].message);
            EXPECT_EQ(writes[3 * i + 2], "\n");
            const int line = std::stoi(m[2].str());
            EXPECT_GT(line, 0);
            auto [it, fresh] = lines_.emplace(want[i].statement, line);
            if (!fresh) {
                EXPECT_EQ(it->second, line) << "one statement, two line numbers";
            }
        }
    }

  private:
    static std::string dump(const std::vector<std::string> &writes) {
        std::string out = "writes:";
        for (const auto &w : writes)
            out += "\n  [" + w + "]";
        return out;
    }

    std::map<stmt, int> lines_;
};

} // namespace ent_energy_test

#endif
