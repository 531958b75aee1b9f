// The built executable, seen from outside as a plugin sees it: its dynamic symbol table.

#include <child_process.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// name -> nm's type letter, for every defined dynamic symbol of a program.
std::map<std::string, char> exports_of(const char *program) {
    std::map<std::string, char> out;
    const auto r = ent_test_support::run_program({"nm", "-D", "--defined-only", program},
                                                 ent_test_support::child_options().captured());
    EXPECT_TRUE(r.succeeded()) << "nm " << program << ": " << r.describe() << "\n" << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name && type.size() == 1)
            out[name] = type[0];
    }
    return out;
}

// The C ABI that a plugin sees, by kind.
struct expectation {
    const char *kinds; // acceptable nm type letters
    const char *what;
    std::initializer_list<const char *> names;
};
const expectation expected[] = {
    {"T",
     "function",
     {"energy_load",
      "energy_init",
      "energy_initialization",
      "energy_dispose",
      "energy_handler_clean",
      "energy_datasize",
      "energy_dc_read",
      "energy_dc_time_read",
      "energy_ac_read",
      "energy_units",
      "energy_accumulated",
      "energy_to_str",
      "energy_set_power_limit",
      "energy_data_is_null",
      "energy_frequency",
      "symplug_open",
      "symplug_open_flags",
      "symplug_join",
      "symplug_test",
      "suscription",
      "monitor_register",
      "monitor_burst",
      "monitor_relax",
      "monitor_is_bursting",
      "monitor_unregister",
      "monitor_init",
      "monitor_dispose",
      "timestamp_get",
      "timestamp_getfast",
      "timestamp_getprecise",
      "timestamp_getreal",
      "timestamp_convert",
      "timestamp_getconvert",
      "timestamp_diff",
      "timestamp_diffnow",
      "timestamp_revert",
      "print_timestamp",
      "timestamp_to_str",
      "xsnsize",
      "debug_line"}},
    // One definition each in its module.
    {"BDR",
     "global",
     {"state_msg", "state_buffer", "state_no", "intern_error_num", "tm_log", "time_log", "s_log",
      "tprintf_ibuf", "tprintf_obuf", "energy_ops", "energy_names", "energy_nops"}},
    // The defaults the headers carry: a plugin's own copy gives way to these.
    {"V",
     "weak header default",
     {"debug_channel", "error_channel", "error_enabled", "verb_channel", "verb_enabled", "verb_level",
      "warn_channel", "log_bypass", "time_enabled", "Generr", "TPSelect", "TPGroup"}},
};

} // namespace

// Both programs that load plugins give them the same host.
const char *const hosts[] = {ENT_DRIVER, ENT_PLUGIN_CHECK};

TEST(common_exports, every_name_is_exported_unmangled) {
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        const auto exports = exports_of(host);
        ASSERT_FALSE(exports.empty()) << "nm found no dynamic symbols in " << host;
        for (const auto &group : expected) {
            for (const char *name : group.names) {
                SCOPED_TRACE(testing::Message() << group.what << " " << name);
                auto it = exports.find(name);
                ASSERT_NE(it, exports.end()) << "not exported";
                EXPECT_NE(std::string(group.kinds).find(it->second), std::string::npos)
                    << "nm type " << it->second << ", expected one of " << group.kinds;
            }
        }
    }
}

// Nothing beyond the C ABI: no C++ internal, test seam or library template instantiation, which a
// plugin could bind to or overwrite.
TEST(common_exports, nothing_but_the_c_abi) {
    std::set<std::string> abi;
    for (const auto &group : expected)
        abi.insert(group.names.begin(), group.names.end());
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        const auto exports = exports_of(host);
        ASSERT_FALSE(exports.empty());
        for (const auto &[name, type] : exports) {
            // Copies of the C library's stdio streams that the program itself refers to.
            if (name.find('@') != std::string::npos)
                continue;
            EXPECT_TRUE(abi.count(name)) << name << " (nm type " << type << ") is exported";
        }
    }
}
