#ifndef TESTS_MONITOR_MONITOR_SUPPORT_HPP
#define TESTS_MONITOR_MONITOR_SUPPORT_HPP

#include <common/system/monitor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace monitor_test {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Runs body in a child process. The monitor's table and thread are process-wide and never reset;
// the parent never touches them, so every child starts from the state of a fresh process, also
// when the whole binary runs in one process. A child that outlives the limit is killed and the
// case fails: a deadlock ends the test instead of hanging it.
inline void in_fresh_process(const std::function<void()> &body, std::chrono::seconds limit = 60s) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1) << "fork failed";
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        // exit, not _exit: the sanitizers report and set the status from the exit handlers.
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    const auto deadline = steady::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && steady::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the case did not end within " << limit.count() << " s";
    }
    ASSERT_EQ(done, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case failed in its own process (wait status " << status << "), see its output above";
}

// Fills a handed-out record the way a subscriber does.
inline void fill(suscription_t *s, suscall_f main_call, void *main_arg, int relax_ms, int burst_ms,
                 suscall_f init_call = nullptr, void *init_arg = nullptr) {
    s->call_main = main_call;
    s->memm_main = main_arg;
    s->call_init = init_call;
    s->memm_init = init_arg;
    s->time_relax = relax_ms;
    s->time_burst = burst_ms;
}

// Polls pred until it holds or the time is up; returns whether it held.
inline bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    while (!pred()) {
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A started service, stopped at the end of the scope so no callback outlives the case's data.
class running_service {
  public:
    running_service() { started_ = monitor_init() == ST_SUCCESS; }
    ~running_service() {
        if (started_)
            monitor_dispose();
    }
    running_service(const running_service &) = delete;
    running_service &operator=(const running_service &) = delete;
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

} // namespace monitor_test

#endif
