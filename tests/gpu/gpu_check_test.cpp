// energy_plugin_check passes the GPU plugins on their stand-ins, describes them as GPU sources,
// and finds them consistent with energy_dummy.so set to the same power.
#include "../plugin_check/checker_support.hpp"
#include "gpu_support.hpp"

#include <gmock/gmock.h>

using testing::HasSubstr;

namespace gpu_test {
namespace {

// Parameterised by plugin, so one test body covers each entry of kinds() with that entry's own
// file and environment names.
class gpu_check : public testing::TestWithParam<gpu_kind> {};

TEST_P(gpu_check, checker_passes_and_compares_with_the_dummy_at_the_same_power) {
    struct case_t {
        const char *what;
        const char *no_counter;
        const char *method;
    };
    // The method word must appear in the source check's detail, so a plugin that reaches the right
    // power by the other path still fails.
    const case_t cases[] = {
        {"energy counters", "", "counter"},
        {"power integrated", "all", "integrated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two GPUs at 150 W sum to the dummy's 300 W. The checker gets both settings in one
        // environment, which standin_env completes with the library path and a 100 ms period.
        auto env = standin_env(GetParam(), {"STANDIN_GPU_WATTS=150,150",
                                            std::string("STANDIN_GPU_NO_COUNTER=") + c.no_counter,
                                            "ENERGY_DUMMY_WATTS=300"});
        auto r = plugin_check_test::run_checker({"--json", "--seconds", "3", "--compare",
                                                 plugin_check_test::shipped("energy_dummy.so"),
                                                 plugin_check_test::shipped(GetParam().file)},
                                                env);
        // A failed ASSERT returns from the whole test, so the second case is then not run.
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // With exceptions off, malformed output gives a discarded value, which the is_object
        // assertion reports along with the text.
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << r.out << r.err;
        EXPECT_EQ(report.value("verdict", ""), "pass") << r.out;
        auto checks = plugin_check_test::checks_of(report);
        for (const auto &[name, seen] : checks)
            EXPECT_NE(seen.verdict, "fail") << name << ": " << seen.detail;
        EXPECT_THAT(checks["source"].detail, HasSubstr("GPU"));
        EXPECT_THAT(checks["source"].detail, HasSubstr(c.method));
        EXPECT_EQ(report["unit"], 1000);
        // The tolerance is 2 percent: 294 to 306 W passes.
        EXPECT_NEAR(report["avg_power_w"].get<double>(), 300, 6);
        // A counter's millijoule, or an integration's lag: an error bar below the power.
        ASSERT_TRUE(report["uncertainty_w"].is_number()) << r.out;
        EXPECT_GT(report["uncertainty_w"].get<double>(), 0);
        EXPECT_LT(report["uncertainty_w"].get<double>(), report["avg_power_w"].get<double>());
        ASSERT_TRUE(report["compare"].is_array());
        // One --compare gives one entry, and this must hold before element 0 is read.
        ASSERT_EQ(report["compare"].size(), 1u) << r.out;
        EXPECT_EQ(report["compare"][0].value("verdict", ""), "pass") << report["compare"][0].dump();
    }
}

// nvml is always instantiated, rocm only when ENT_HAVE_ROCM is nonzero.
INSTANTIATE_TEST_SUITE_P(plugins, gpu_check, testing::ValuesIn(kinds()), kind_name);

} // namespace
} // namespace gpu_test
