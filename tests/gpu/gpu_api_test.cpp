// The GPU plugins through the API on stand-in vendor libraries, with the real periodic monitor.
#include "../plugins/plugin_fixture.hpp"
#include "gpu_support.hpp"

#include <common/system/monitor.h>

#include <chrono>
#include <thread>

using plugins_test::message;
using plugins_test::words;
using testing::HasSubstr;
using testing::Not;

namespace gpu_test {
namespace {

constexpr size_t head_words = 5;
constexpr size_t device_words = 3;
constexpr ulong flag_went_back = 1;
constexpr ulong flag_frozen = 2;
constexpr ulong flag_jumped = 4;

class gpu_api : public plugins_test::plugin_fixture, public testing::WithParamInterface<gpu_kind> {
  protected:
    void SetUp() override {
        plugin_fixture::SetUp();
        ASSERT_EQ(monitor_init(), ST_SUCCESS);
    }

    // Loads the plugin with these settings over the stand-in's.
    void start(std::vector<std::string> env) {
        apply_env(GetParam(), standin_env(GetParam(), std::move(env)));
        load(GetParam().file);
    }

    void advance_s(double s) { ASSERT_TRUE(advance(GetParam(), static_cast<ulong>(s * 1000))); }

    static ulong gpu_word(const std::vector<unsigned char> &s, size_t gpu, size_t w) {
        return words(s)[head_words + device_words * gpu + w];
    }

    state_t read_into(std::vector<unsigned char> &sample) {
        sample.assign(datasize(), 0);
        return energy_dc_read(&eh_, sample.data());
    }
};

// Energy between two samples in joules against what the GPUs drew: the counters on the
// stand-in's clock (real time plus what the test added), the integrated ones on real time.
TEST_P(gpu_api, sums_every_gpu_at_its_watts) {
    struct case_t {
        const char *watts;
        const char *no_counter;
        std::vector<double> w;
        std::vector<bool> counter;
        uint method;
    };
    const case_t cases[] = {
        {"150,150", "", {150, 150}, {true, true}, ENERGY_METHOD_COUNTER},
        {"150,150", "all", {150, 150}, {false, false}, ENERGY_METHOD_INTEGRATED},
        {"100,250,40", "1", {100, 250, 40}, {true, false, true}, ENERGY_METHOD_INTEGRATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.watts) + " without counter: " + c.no_counter);
        start({std::string("STANDIN_GPU_WATTS=") + c.watts, std::string("STANDIN_GPU_NO_COUNTER=") + c.no_counter});
        ASSERT_EQ(init(), ST_SUCCESS) << message();
        EXPECT_EQ(units(), 1000u);
        const size_t n = c.w.size();
        ASSERT_EQ(datasize(), (head_words + device_words * n) * sizeof(ulong));
        auto s0 = read();
        EXPECT_EQ(words(s0)[4], n);
        advance_s(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        auto s1 = read();
        double real_s = static_cast<double>(words(s1)[1] - words(s0)[1]) / 1000.0;
        double want_j = 0;
        for (size_t i = 0; i < n; ++i) {
            double seconds = c.counter[i] ? 10 + real_s : real_s;
            double got_j = static_cast<double>(gpu_word(s1, i, 0) - gpu_word(s0, i, 0)) / 1000.0;
            EXPECT_NEAR(got_j, c.w[i] * seconds, c.w[i] * seconds * 0.02 + 1) << "GPU " << i;
            EXPECT_EQ(gpu_word(s1, i, 1), static_cast<ulong>(c.w[i] * 1000)) << "GPU " << i;
            want_j += c.w[i] * seconds;
        }
        EXPECT_NEAR(static_cast<double>(accumulated(s0, s1)) / 1000.0, want_j, want_j * 0.02 + 1);
        double sum_w = 0;
        for (double w : c.w)
            sum_w += w;
        EXPECT_EQ(words(s1)[2], static_cast<ulong>(sum_w * 1000));
        EXPECT_EQ(words(s1)[3], 0u);

        energy_source_info_t info = source();
        EXPECT_EQ(info.scope, ENERGY_SCOPE_COMPONENT);
        EXPECT_EQ(info.components, ENERGY_COMPONENT_GPU);
        EXPECT_EQ(info.method, c.method);
        EXPECT_EQ(info.window_us, c.method == ENERGY_METHOD_INTEGRATED ? 1000000u : 0u);
        EXPECT_EQ(info.source_period_us, c.method == ENERGY_METHOD_INTEGRATED ? 100000u : 0u);
        EXPECT_THAT(std::string(info.origin), HasSubstr("GPU " + std::to_string(n - 1)));

        std::string text = to_str(s1);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(text);
            std::string gpu = "GPU " + std::to_string(i) + " ";
            EXPECT_THAT(text, HasSubstr(gpu));
            EXPECT_THAT(text, HasSubstr(std::to_string(gpu_word(s1, i, 0)) + " mJ, " +
                                        std::to_string(static_cast<int>(c.w[i])) + ".000 W (" +
                                        (c.counter[i] ? "energy counter" : "power, integrated") + ")"));
        }
        EXPECT_THAT(text, HasSubstr(GetParam().gpu_name));
        EXPECT_THAT(text, Not(HasSubstr("went back")));
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// A driver reload restarts GPU 1's counter at second 5: that step adds nothing for it, the
// sample says so, and the next steps count on from the new value.
TEST_P(gpu_api, counter_that_goes_back_adds_nothing_and_counts_on) {
    start({"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_RESET=1:5"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    advance_s(3);
    auto s1 = read();
    advance_s(3);
    auto s2 = read();
    advance_s(3);
    auto s3 = read();
    EXPECT_EQ(words(s2)[3] & flag_went_back, flag_went_back);
    EXPECT_EQ(gpu_word(s2, 1, 2) & flag_went_back, flag_went_back);
    EXPECT_EQ(gpu_word(s2, 0, 2), 0u);
    EXPECT_EQ(gpu_word(s2, 1, 0), gpu_word(s1, 1, 0));
    EXPECT_NEAR(static_cast<double>(gpu_word(s2, 0, 0) - gpu_word(s1, 0, 0)), 450000, 9000);
    EXPECT_EQ(words(s3)[3], 0u);
    EXPECT_NEAR(static_cast<double>(gpu_word(s3, 1, 0) - gpu_word(s2, 1, 0)), 450000, 9000);
    EXPECT_NEAR(static_cast<double>(accumulated(s2, s3)), 900000, 18000);
    std::string text = to_str(s2);
    EXPECT_THAT(text, HasSubstr("GPU 1 "));
    EXPECT_THAT(text, HasSubstr("went back (driver reloaded): counted on from its new value"));
    EXPECT_THAT(to_str(s3), Not(HasSubstr("went back")));
}

// GPU 1 stops answering from second 5 to second 10: reads fail with its index and the library's
// text, and come back with the energy it drew meanwhile.
TEST_P(gpu_api, lost_gpu_fails_with_its_index_and_the_library_text_and_comes_back) {
    start({"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_LOST=1:5:10"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s0 = read();
    advance_s(6);
    std::vector<unsigned char> lost;
    EXPECT_NE(read_into(lost), ST_SUCCESS);
    EXPECT_THAT(message(), HasSubstr("GPU 1 "));
    EXPECT_THAT(message(), HasSubstr(GetParam().lost_text));
    advance_s(6);
    auto s1 = read();
    EXPECT_NEAR(static_cast<double>(gpu_word(s1, 1, 0) - gpu_word(s0, 1, 0)), 1800000, 36000);
    EXPECT_NEAR(static_cast<double>(accumulated(s0, s1)), 3600000, 72000);
}

// Without a counter the lost GPU's polls fail; reads say so until its power comes again.
TEST_P(gpu_api, lost_gpu_without_counter_comes_back_on_the_monitor) {
    start({"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_NO_COUNTER=all", "STANDIN_GPU_LOST=1:5:10"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    advance_s(6);
    std::vector<unsigned char> lost;
    state_t s = ST_SUCCESS;
    // The monitor's next poll, within a generous bound for a loaded machine.
    for (int i = 0; i < 100 && (s = read_into(lost)) == ST_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(s, ST_SUCCESS);
    EXPECT_THAT(message(), HasSubstr("GPU 1 "));
    EXPECT_THAT(message(), HasSubstr(GetParam().lost_text));
    advance_s(6);
    for (int i = 0; i < 100 && (s = read_into(lost)) != ST_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s, ST_SUCCESS) << message();
}

TEST_P(gpu_api, devices_setting_picks_the_gpus_it_lists) {
    struct case_t {
        std::string list;
        std::vector<unsigned> want; // empty: refused
        const char *why;
    };
    std::vector<case_t> cases = {
        {"1", {1}, ""},
        {"2, 0", {0, 2}, ""},
        {"3", {}, "names \"3\", which is no GPU here: 3 GPUs"},
        {"1,1", {}, "names GPU 1 twice"},
        {",", {}, "names no GPU"},
        {"first", {}, "names \"first\", which is no GPU here"},
    };
    if (GetParam().uuids)
        cases.push_back({"GPU-5afe0000-0000-4000-8000-000000000002", {2}, ""});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        start({"STANDIN_GPU_WATTS=100,200,300", std::string(GetParam().devices_env) + "=" + c.list});
        state_t s = init();
        if (c.want.empty()) {
            EXPECT_NE(s, ST_SUCCESS);
            EXPECT_THAT(message(), HasSubstr(GetParam().devices_env));
            EXPECT_THAT(message(), HasSubstr(c.why));
            continue;
        }
        ASSERT_EQ(s, ST_SUCCESS) << message();
        auto s0 = read();
        ASSERT_EQ(words(s0)[4], c.want.size());
        ulong mw = 0;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(gpu_word(s0, i, 1), (c.want[i] + 1) * 100000u);
            mw += (c.want[i] + 1) * 100000u;
        }
        EXPECT_EQ(words(s0)[2], mw);
        std::string text = to_str(s0);
        for (unsigned i : c.want)
            EXPECT_THAT(text, HasSubstr("GPU " + std::to_string(i) + " "));
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// energy_init fails with the reason, and the operations that need it say why.
TEST_P(gpu_api, init_failures_carry_the_reason) {
    struct case_t {
        const char *what;
        std::vector<std::string> env;
        std::vector<std::string> texts;
    };
    const std::string lib = GetParam().library_env;
    const std::vector<case_t> cases = {
        {"no such library", {lib + "=/nonexistent/libvendor.so.1"},
         {"cannot open /nonexistent/libvendor.so.1 (" + lib + ")", "No such file or directory"}},
        {"not the vendor's library", {lib + "=libm.so.6"}, {"libm.so.6 (" + lib + "): the library has no "}},
        {"no GPU", {"STANDIN_GPU_WATTS="}, {"finds no GPU"}},
        {"init fails", {"STANDIN_GPU_WATTS=100", "STANDIN_GPU_INIT_FAILS=8"}, {" 8)"}},
        {"period out of range", {"STANDIN_GPU_WATTS=100", std::string(GetParam().period_env) + "=50"},
         {GetParam().period_env, "from 100 to 3600000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start(c.env);
        EXPECT_NE(init(), ST_SUCCESS);
        std::string why = message();
        for (const auto &t : c.texts)
            EXPECT_THAT(why, HasSubstr(t));
        size_t size = 0;
        EXPECT_NE(energy_datasize(&eh_, &size), ST_SUCCESS);
        EXPECT_THAT(message(), HasSubstr("not initialised"));
        EXPECT_THAT(message(), HasSubstr(c.texts.back()));
    }
}

// The vendor's own code texts: the driver not loaded (NVML 9), an init error (ROCm 8).
TEST_P(gpu_api, init_failure_gives_the_library_text_for_its_code) {
    bool nvml = std::string(GetParam().name) == "nvml";
    start({"STANDIN_GPU_WATTS=100", nvml ? "STANDIN_GPU_INIT_FAILS=9" : "STANDIN_GPU_INIT_FAILS=8"});
    testing::internal::CaptureStderr();
    EXPECT_NE(init(), ST_SUCCESS);
    std::string err = testing::internal::GetCapturedStderr();
    if (nvml) {
        EXPECT_THAT(message(), HasSubstr("nvmlInit_v2: Driver Not Loaded (code 9)"));
    } else {
        EXPECT_THAT(message(), HasSubstr("rsmi_init: RSMI_STATUS_INIT_ERROR"));
        // What the library printed is in the reason, not on our standard error.
        EXPECT_THAT(message(), HasSubstr("the library said: Stand-in failed to open its devices."));
        EXPECT_THAT(err, Not(HasSubstr("Stand-in failed")));
    }
}

// GPU 0's counter stands still until the stand-in's second 1000: told once it has stood 5 s,
// and no longer once it moves again.
TEST_P(gpu_api, frozen_counter_is_told_in_the_sample) {
    start({"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_FROZEN=0:1000"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s0 = read();
    EXPECT_EQ(words(s0)[3], 0u);
    // The counter must stand still past 5 s of real time, while the GPU draws 150 W.
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    auto s1 = read();
    EXPECT_EQ(words(s1)[3] & flag_frozen, flag_frozen);
    EXPECT_EQ(gpu_word(s1, 0, 2) & flag_frozen, flag_frozen);
    EXPECT_EQ(gpu_word(s1, 1, 2), 0u);
    EXPECT_THAT(to_str(s1), HasSubstr("GPU 0 " + std::string(GetParam().gpu_name) +
                                      ""));
    EXPECT_THAT(to_str(s1), HasSubstr("its counter has stood still for over 5 s while it draws power"));

    advance_s(1000);
    auto s2 = read();
    EXPECT_GT(gpu_word(s2, 0, 0), gpu_word(s1, 0, 0)) << "the counter did not move again";
    EXPECT_EQ(words(s2)[3], 0u);
    EXPECT_EQ(gpu_word(s2, 0, 2), 0u);
    EXPECT_THAT(to_str(s2), Not(HasSubstr("stood still")));
}

// The counters stand at 1500 J when the first instance goes: the second counts from its own init.
TEST_P(gpu_api, second_init_after_dispose_starts_afresh) {
    start({"STANDIN_GPU_WATTS=150"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    ehandler_t second{};
    EXPECT_NE(energy_initialization(&second), ST_SUCCESS);
    EXPECT_THAT(message(), HasSubstr("already initialised"));
    advance_s(10);
    EXPECT_GE(words(read())[0], 1500000u);
    ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s = read();
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_EQ(words(s)[4], 1u);
    EXPECT_LE(static_cast<double>(words(s)[0]), 150 * elapsed_s * 1000 + 1);
}

// Counter values, resolutions and powers that no GPU gives: each step of a counter adds what its
// raw values say where they are plausible and nothing where they are a reset (the pair refused,
// the text saying so), and init refuses the figures it cannot take, with why.
TEST_P(gpu_api, implausible_values_add_nothing_and_fail_with_why) {
    constexpr ulong top = ~0UL;
    constexpr ulong half = 1UL << 63;
    constexpr double refused = -1;
    struct step_t {
        ulong flags;  // of the sample
        double units; // the energy between it and the one before in the counter's units, or refused
    };
    struct case_t {
        const char *what;
        std::vector<std::string> env;
        bool rocm_only;
        const char *init_fails; // or null
        std::vector<step_t> steps;
        double max_power_w; // of the source
    };
    // The first value for init and the read the steps start from.
    auto raws = [](std::vector<ulong> v) {
        std::string s = "STANDIN_GPU_RAW=0:" + std::to_string(v[0]);
        for (ulong raw : v)
            s += "," + std::to_string(raw);
        return s;
    };
    const std::string bound = std::string(GetParam().max_watts_env) + "=";
    const bool nvml = std::string(GetParam().name) == "nvml";
    const std::vector<case_t> cases = {
        {"a jump of 2^63 once, under a 300 W limit",
         {"STANDIN_GPU_LIMIT=300", raws({1000, 101000, 101000 + half, 201000 + half})},
         false,
         nullptr,
         {{0, 100000}, {flag_jumped, refused}, {0, 100000}},
         300},
        {"the same jump where the library gives no limit: the setting's bound",
         {bound + "500", raws({1000, 101000, 101000 + half, 201000 + half})},
         false,
         nullptr,
         {{0, 100000}, {flag_jumped, refused}, {0, 100000}},
         500},
        {"a wrap past 2^64 that the limit explains",
         {"STANDIN_GPU_LIMIT=300", raws({top - 150000, top - 50000, 50000})},
         false,
         nullptr,
         {{0, 100000}, {0, 100001}},
         300},
        {"a drop that no wrap explains",
         {"STANDIN_GPU_LIMIT=300", raws({500000, 600000, 1000, 2000})},
         false,
         nullptr,
         {{0, 100000}, {flag_went_back, refused}, {0, 1000}},
         300},
        {"a counter alternating at 2^64 - 1 and 0, without a bound",
         {raws({top, 0, top, 0})},
         false,
         nullptr,
         {{flag_went_back, refused}, {0, static_cast<double>(top)}, {flag_went_back, refused}},
         0},
        {"the same under a 300 W limit: 1 unit on each wrap, each rise a reset",
         {"STANDIN_GPU_LIMIT=300", raws({top, 0, top, 0})},
         false,
         nullptr,
         {{0, 1}, {flag_jumped, refused}, {0, 1}},
         300},
        {"a limit no GPU has",
         {"STANDIN_GPU_LIMIT=1e6"},
         false,
         "a power limit of 1e+06 W, which no GPU has",
         {},
         0},
        {"a power no GPU draws",
         {"STANDIN_GPU_NO_COUNTER=all",
          std::string("STANDIN_GPU_POWER_RAW=0:") + (nvml ? "4294967295" : "18446744073709551615")},
         false,
         "more than any GPU draws",
         {},
         0},
        {"a resolution of +inf",
         {"STANDIN_GPU_RESOLUTION=inf"},
         true,
         "resolution of inf uJ, which is no plausible step",
         {},
         0},
        {"a resolution of 3e38 uJ", {"STANDIN_GPU_RESOLUTION=3e38"}, true, "resolution of 3e+38 uJ", {}, 0},
    };
    // The counter's unit: a millijoule, or ROCm SMI's step.
    const double unit_mj = nvml ? 1.0 : static_cast<double>(15.3f) / 1000.0;
    for (const auto &c : cases) {
        if (c.rocm_only && nvml)
            continue;
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = c.env;
        env.push_back("STANDIN_GPU_WATTS=150");
        start(env);
        state_t s = init();
        if (c.init_fails != nullptr) {
            EXPECT_NE(s, ST_SUCCESS);
            EXPECT_THAT(message(), HasSubstr("GPU 0 "));
            EXPECT_THAT(message(), HasSubstr(c.init_fails));
            continue;
        }
        ASSERT_EQ(s, ST_SUCCESS) << message();
        EXPECT_DOUBLE_EQ(source().max_power_w, c.max_power_w);
        auto before = read();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            auto after = read();
            EXPECT_EQ(words(after)[3], c.steps[i].flags);
            ulong e = 0;
            state_t acc = energy_accumulated(&eh_, &e, before.data(), after.data());
            std::string text = to_str(after);
            if (c.steps[i].units == refused) {
                EXPECT_NE(acc, ST_SUCCESS);
                EXPECT_THAT(message(), HasSubstr("counter reset"));
                EXPECT_THAT(text, HasSubstr(c.steps[i].flags == flag_jumped ? "jumped further than"
                                                                            : "went back (driver reloaded)"));
                EXPECT_THAT(text, HasSubstr("counted on from its new value, a reset that added nothing"));
            } else {
                ASSERT_EQ(acc, ST_SUCCESS) << message();
                double want = c.steps[i].units * unit_mj;
                EXPECT_NEAR(static_cast<double>(e), want, want * 1e-9 + 1);
                EXPECT_THAT(text, Not(HasSubstr("reset")));
            }
            before = after;
        }
        ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
    }
}

// A GPU count of 2^32 - 1: the plugin reads the first 64 and says so once, at init.
TEST_P(gpu_api, count_beyond_what_is_read_is_said_once) {
    start({"STANDIN_GPU_WATTS=150", "STANDIN_GPU_COUNT=4294967295"});
    testing::internal::CaptureStderr();
    state_t s = init();
    std::vector<unsigned char> sample;
    EXPECT_EQ(read_into(sample), ST_SUCCESS) << message();
    EXPECT_EQ(read_into(sample), ST_SUCCESS) << message();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s, ST_SUCCESS) << message();
    EXPECT_EQ(words(sample)[4], 64u);
    EXPECT_EQ(err, std::string(GetParam().file, std::strlen(GetParam().file) - 3) +
                       ": the library shows 4294967295 GPUs; only the first 64 are read\n");
}

// GPU 1's counter call hangs from the stand-in's second 5 to its second 10, with a 200 ms bound: the read
// that meets it fails within the bound, the next ones fail at once while the call is stuck, and
// the reads succeed again once it returns. Real time: generous bounds for a loaded machine.
TEST_P(gpu_api, hung_call_fails_the_read_within_the_bound_and_the_reads_come_back) {
    start({"STANDIN_GPU_WATTS=150,150", "STANDIN_GPU_HANG=1:5:10",
           std::string(GetParam().timeout_env) + "=200"});
    ASSERT_EQ(init(), ST_SUCCESS) << message();
    auto s0 = read();
    advance_s(6);
    std::vector<unsigned char> sample;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(read_into(sample), ST_SUCCESS);
    double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_THAT(message(), HasSubstr("GPU 1 "));
    EXPECT_THAT(message(), HasSubstr(" did not answer within 200 ms"));
    EXPECT_GE(waited_s, 0.19);
    EXPECT_LT(waited_s, 20.0);
    EXPECT_NE(read_into(sample), ST_SUCCESS);
    EXPECT_THAT(message(), HasSubstr("on GPU 1 has not returned for "));
    EXPECT_THAT(message(), HasSubstr("the library does not answer"));
    advance_s(6);
    state_t s = ST_SUCCESS;
    for (int i = 0; i < 200 && (s = read_into(sample)) != ST_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(s, ST_SUCCESS) << message();
    // Both GPUs' counters counted over the hang: 12 s of the stand-in's clock and more.
    EXPECT_GE(static_cast<double>(accumulated(s0, sample)), 2 * 150 * 12 * 1000 * 0.98);
    ASSERT_EQ(energy_dispose(&eh_), ST_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(plugins, gpu_api, testing::ValuesIn(kinds()), kind_name);

#if ENT_HAVE_ROCM
// The real ROCm SMI from Debian on a machine without an AMD GPU: a clean failure with its reason,
// its own standard-error line kept out of ours.
class gpu_rocm_real : public plugins_test::plugin_fixture {};

TEST_F(gpu_rocm_real, init_fails_cleanly_with_the_library_reason) {
    ASSERT_EQ(monitor_init(), ST_SUCCESS);
    apply_env(kinds().back(), {});
    load("energy_rocm.so");
    testing::internal::CaptureStderr();
    state_t s = init();
    std::string err = testing::internal::GetCapturedStderr();
    if (s == ST_SUCCESS)
        GTEST_SKIP() << "ROCm SMI started here: this machine has an AMD GPU";
    std::string why = message();
    if (why.find("cannot open shared object file") != std::string::npos)
        GTEST_SKIP() << "Debian's librocm-smi64-1 is not installed: " << why;
    EXPECT_THAT(why, HasSubstr("energy_rocm: rsmi_init: "));
    EXPECT_THAT(why, HasSubstr("RSMI_STATUS_INIT_ERROR"));
    EXPECT_THAT(why, HasSubstr("the library said: "));
    EXPECT_THAT(why, HasSubstr("/sys/class/drm"));
    EXPECT_THAT(err, Not(HasSubstr("drm")));
}
#endif

} // namespace
} // namespace gpu_test
