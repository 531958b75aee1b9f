// The guarded buffer under the checker's isolation: a write far outside it ends the child.
#include "guarded_buffer.hpp"
#include "isolation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string_view>

#include <unistd.h>

namespace {

using namespace zel::plugin_check;
using namespace std::chrono_literals;

// Far outside a guarded buffer is no longer the buffer's business: the write faults at once.
TEST(plugin_check_isolation, a_write_far_outside_a_guarded_buffer_faults) {
    isolation_settings settings;
    settings.first_wait = 5000ms;
    child_status st = run_isolated(
        [](int) {
            guarded_buffer b(16, 0);
            long page = sysconf(_SC_PAGESIZE);
            b.data()[16 + 2 * page] = 1;
            return 0;
        },
        [](std::string_view) { return std::chrono::milliseconds(5000ms); }, settings);
    ASSERT_TRUE(st.signalled) << st.describe();
    EXPECT_EQ(st.signal, SIGSEGV);
}

} // namespace
