// Each plugin we ship, seen from outside as the API sees it: its dynamic symbol table holds its
// operations and nothing more, the same set whatever writes its C entry points.

#include <child_process.hpp>
#include <metrics/energy/energy_operations.hpp>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Every defined dynamic symbol of a shared object, as "<nm type> <name>".
std::set<std::string> exports_of(const std::string &object) {
    std::set<std::string> out;
    const auto r = ent_test_support::run_program({"nm", "-D", "--defined-only", object},
                                                 ent_test_support::child_options().captured());
    EXPECT_TRUE(r.succeeded()) << "nm " << object << ": " << r.describe() << "\n" << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (!(in >> addr >> type >> name))
            continue;
        // Weak instances of the C++ library's templates (std::min<unsigned long>, ...): a build
        // that does not inline emits them with the library's default visibility. They are no
        // interface of the plugin, and any copy serves.
        bool library_instance =
            type == "W" && (name.rfind("_ZSt", 0) == 0 || name.rfind("_ZNSt", 0) == 0 ||
                            name.rfind("_ZNKSt", 0) == 0 || name.rfind("_ZN9__gnu_cxx", 0) == 0);
        // The same for the library's unique objects and the statics inside its templates
        // (std::piecewise_construct, std::to_string's table of digits), which the JSON library's
        // templates reach: unique objects from gcc, weak ones from clang.
        bool library_static =
            (type == "u" || type == "V") && (name.rfind("_ZZNSt", 0) == 0 || name.rfind("_ZSt", 0) == 0);
        if (!library_instance && !library_static)
            out.insert(type + " " + name);
    }
    return out;
}

// The operations every plugin of ours exports, and the header default they all carry.
const std::set<std::string> common_exports = {
    "V Generr",         "T energy_init",         "T energy_dispose",     "T energy_datasize",
    "T energy_dc_read", "T energy_dc_time_read", "T energy_units",       "T energy_accumulated",
    "T energy_to_str",  "T energy_data_is_null", "T energy_source_info",
};

struct shipped {
    const char *file;
    bool built;
    std::set<std::string> beyond_common;
};

const shipped plugins[] = {
    {"energy_dummy.so", true, {"T energy_ac_read", "T energy_power_limit"}},
    {"energy_cpu_model.so", true, {}},
    {"energy_hwmon.so", true, {}},
    {"energy_powercap.so",
     true,
     {"T energy_power_limit", "T energy_power_limit_save", "T energy_power_limit_restore"}},
    {"energy_dcmi.so", ENT_HAVE_DCMI != 0, {}},
    {"energy_redfish.so", ENT_HAVE_REDFISH != 0, {}},
    {"energy_nvml.so", true, {}},
    {"energy_rocm.so", ENT_HAVE_ROCM != 0, {}},
};

} // namespace

TEST(plugin_exports, each_plugin_exports_its_operations_and_nothing_else) {
    for (const auto &p : plugins) {
        SCOPED_TRACE(p.file);
        if (!p.built)
            continue;
        std::set<std::string> expected = common_exports;
        expected.insert(p.beyond_common.begin(), p.beyond_common.end());
        const auto got = exports_of(std::string(ENT_PLUGIN_DIR) + "/energy/" + p.file);
        for (const auto &name : expected)
            EXPECT_TRUE(got.count(name)) << name << " is not exported";
        for (const auto &name : got)
            EXPECT_TRUE(expected.count(name)) << name << " is exported";
    }
}

// The tables decide what a plugin may export: each name one of their operations or optional
// exports (or the header default), and each operation a caller needs exported by every plugin.
TEST(plugin_exports, each_export_is_in_the_tables_and_every_required_operation_is_exported) {
    std::set<std::string> known = {"V Generr"};
    for (const auto &op : zel::energy::operations)
        known.insert("T " + std::string(op.symbol));
    for (std::string_view name : zel::energy::optional_export_names)
        known.insert("T " + std::string(name));
    for (const auto &p : plugins) {
        SCOPED_TRACE(p.file);
        if (!p.built)
            continue;
        const auto got = exports_of(std::string(ENT_PLUGIN_DIR) + "/energy/" + p.file);
        for (const auto &name : got)
            EXPECT_TRUE(known.count(name)) << name << " is in neither table";
        for (const auto &op : zel::energy::operations) {
            if (op.required) {
                EXPECT_TRUE(got.count("T " + std::string(op.symbol))) << op.symbol << " is not exported";
            }
        }
    }
}
