// The child-process helper: results through the pipe, crashes named by their signal, hangs cut at
// the deadline, and no wait on a process that outlives the child.
#include "guarded_buffer.hpp"
#include "isolation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include <poll.h>
#include <unistd.h>

using testing::HasSubstr;

namespace {

using namespace zel::plugin_check;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

volatile std::uintptr_t bad_address = 8;

struct collected {
    std::string data;
    child_reader reader(std::chrono::milliseconds silence = 5000ms) {
        return [this, silence](std::string_view chunk) {
            data.append(chunk);
            return silence;
        };
    }
};

isolation_settings waiting(std::chrono::milliseconds first) {
    isolation_settings s;
    s.first_wait = first;
    return s;
}

void put(int fd, const std::string &text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(99);
}

TEST(plugin_check_isolation, results_and_exit_status) {
    collected got;
    child_status st = run_isolated(
        [](int fd) {
            put(fd, "one ");
            put(fd, "two");
            return 7;
        },
        got.reader(), waiting(5000ms));
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.exit_code, 7);
    EXPECT_EQ(got.data, "one two");
    EXPECT_EQ(st.describe(), "exit status 7");
}

TEST(plugin_check_isolation, a_crash_is_named_by_its_signal) {
    collected got;
    child_status st = run_isolated(
        [](int fd) {
            put(fd, "before");
            *reinterpret_cast<volatile int *>(bad_address) = 1;
            return 0;
        },
        got.reader(), waiting(5000ms));
    ASSERT_TRUE(st.signalled) << st.describe();
    EXPECT_EQ(st.signal, SIGSEGV);
    EXPECT_EQ(st.describe(), "killed by signal SIGSEGV (Segmentation fault)");
    // Written before the crash: still read.
    EXPECT_EQ(got.data, "before");
}

TEST(plugin_check_isolation, a_silent_child_is_killed_at_the_deadline) {
    collected got;
    auto start = clock_type::now();
    child_status st = run_isolated(
        [](int) {
            for (;;)
                pause();
            return 0;
        },
        got.reader(), waiting(300ms));
    double took = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_TRUE(st.timed_out);
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 10.0);
}

// Each piece the child writes moves the deadline: a child that keeps talking is not cut.
TEST(plugin_check_isolation, the_reader_sets_the_next_deadline) {
    collected got;
    child_status st = run_isolated(
        [](int fd) {
            for (int i = 0; i < 4; ++i) {
                usleep(150000);
                put(fd, "x");
            }
            return 0;
        },
        got.reader(2000ms), waiting(2000ms));
    EXPECT_FALSE(st.timed_out);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(got.data, "xxxx");
}

// A process the child started keeps the pipe open: the child's end is still seen at once, and
// the process goes with it.
TEST(plugin_check_isolation, a_process_the_child_started_goes_with_it) {
    int alive[2];
    ASSERT_EQ(pipe(alive), 0);
    collected got;
    auto start = clock_type::now();
    child_status st = run_isolated(
        [](int) {
            if (fork() == 0) {
                // Holds the result pipe and the write end of `alive` until killed.
                sleep(30);
                _exit(0);
            }
            return 5;
        },
        got.reader(20000ms), waiting(20000ms));
    double took = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.exit_code, 5);
    EXPECT_LT(took, 10.0);
    close(alive[1]);
    // End of file once the last holder of the write end is gone.
    pollfd p{alive[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the grandchild still runs";
    char c;
    EXPECT_EQ(read(alive[0], &c, 1), 0);
    close(alive[0]);
}

// Far outside a guarded buffer is no longer the buffer's business: the write faults at once.
TEST(plugin_check_isolation, a_write_far_outside_a_guarded_buffer_faults) {
    collected got;
    child_status st = run_isolated(
        [](int) {
            guarded_buffer b(16, 0);
            long page = sysconf(_SC_PAGESIZE);
            b.data()[16 + 2 * page] = 1;
            return 0;
        },
        got.reader(), waiting(5000ms));
    ASSERT_TRUE(st.signalled) << st.describe();
    EXPECT_EQ(st.signal, SIGSEGV);
}

TEST(plugin_check_isolation, output_is_captured_apart) {
    captured_output out;
    ASSERT_GE(out.fd(), 0);
    isolation_settings s = waiting(5000ms);
    s.output_fd = out.fd();
    collected got;
    child_status st = run_isolated(
        [](int) {
            std::fputs("first line\n", stdout);
            std::fflush(stdout);
            std::fputs("SUMMARY: the last one\n", stderr);
            return 1;
        },
        got.reader(), s);
    EXPECT_EQ(st.exit_code, 1);
    EXPECT_EQ(out.last_line(), "SUMMARY: the last one");
    // From where an operation began: only what it wrote.
    EXPECT_EQ(out.last_line(11), "SUMMARY: the last one");
    EXPECT_EQ(out.last_line(1000), "");
    out.clear();
    EXPECT_EQ(out.last_line(), "");
}

} // namespace
