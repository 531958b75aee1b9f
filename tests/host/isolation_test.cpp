// The child-process helper: results through the channel from the child alone, crashes named by
// their signal, hangs cut at the deadline, output bounded, and no process of the child's left.
#include <host/isolation.hpp>

#include <child_process.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ENT_TEST_SANITIZED 1
#endif
#endif

using testing::HasSubstr;

namespace {

using namespace zel::host;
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

// Settings whose standard output and error go into out and err.
struct capturing {
    captured_output out, err;
    isolation_settings settings;
    explicit capturing(std::chrono::milliseconds first) {
        settings.first_wait = first;
        settings.out = &out;
        settings.err = &err;
    }
};

void put(int fd, const std::string &text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(99);
}

// The processes named in messages "pid N" (the helpers say who they are), from the child or not.
struct helpers_seen {
    std::vector<pid_t> pids;
    void note(std::string_view message) {
        if (message.substr(0, 4) == "pid ")
            pids.push_back(static_cast<pid_t>(std::atol(std::string(message.substr(4)).c_str())));
    }
    // This process is their subreaper: once reaped, none of them is there any more.
    bool all_gone() const {
        for (pid_t p : pids)
            if (kill(p, 0) == 0 || errno != ESRCH)
                return false;
        return !pids.empty();
    }
};

void say_who(int fd) {
    put(fd, "pid " + std::to_string(getpid()));
}

[[noreturn]] void sleep_forever() {
    for (;;)
        pause();
}

TEST(host_isolation, results_and_exit_status) {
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

TEST(host_isolation, a_crash_is_named_by_its_signal) {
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

TEST(host_isolation, a_silent_child_is_killed_at_the_deadline) {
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
TEST(host_isolation, the_reader_sets_the_next_deadline) {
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

// A process the child started keeps the channel open: the child's end is still seen at once, and
// the process goes with it.
TEST(host_isolation, a_process_the_child_started_goes_with_it) {
    helpers_seen helpers;
    isolation_settings s = waiting(20000ms);
    s.foreign = [&](pid_t, std::string_view message) { helpers.note(message); };
    collected got;
    auto start = clock_type::now();
    child_status st = run_isolated(
        [](int fd) {
            if (fork() == 0) {
                // Holds the channel until killed.
                say_who(fd);
                sleep(30);
                _exit(0);
            }
            usleep(200000);
            return 5;
        },
        got.reader(20000ms), s);
    double took = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.exit_code, 5);
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(helpers.all_gone()) << "the grandchild still runs";
}

TEST(host_isolation, standard_output_and_error_are_captured_apart) {
    capturing cap(5000ms);
    captured_output &out = cap.out, &err = cap.err;
    isolation_settings &s = cap.settings;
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
    EXPECT_EQ(out.kept(), "first line\n");
    EXPECT_EQ(out.last_line(), "first line");
    EXPECT_EQ(err.last_line(), "SUMMARY: the last one");
    // From where an operation began: only what it wrote.
    EXPECT_EQ(err.last_line(9), "the last one");
    EXPECT_EQ(err.last_line(1000), "");
    err.clear();
    EXPECT_EQ(err.last_line(), "");
    EXPECT_EQ(err.size(), 0U);
}

// The first bytes kept up to the bound, the rest counted; the last line still at hand.
TEST(host_isolation, captured_output_keeps_a_bounded_head_and_counts_the_rest) {
    struct case_t {
        std::size_t bound;
        std::vector<std::string> pieces;
        std::string kept, last;
        std::uint64_t size;
    };
    const std::string big(10000, 'x');
    const case_t cases[] = {
        {16, {"0123456789", "abcdefghij\n"}, "0123456789abcdef", "0123456789abcdefghij", 21},
        {4, {"ab\n", "cd\nlast"}, "ab\nc", "last", 10},
        {8, {big, "\nend\n"}, "xxxxxxxx", "end", 10005},
        {0, {"gone\n"}, "", "gone", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound << ", " << c.pieces.size() << " pieces");
        captured_output o(c.bound);
        for (const auto &p : c.pieces)
            o.append(p);
        EXPECT_EQ(o.kept(), c.kept);
        EXPECT_EQ(o.last_line(), c.last);
        EXPECT_EQ(o.size(), c.size);
    }
}

// 64 MiB to standard output cost the parent no more than the bound.
TEST(host_isolation, a_flood_on_standard_output_is_counted_not_kept) {
    constexpr std::size_t piece = 65536, pieces = 1024;
    capturing cap(60000ms);
    captured_output &out = cap.out, &err = cap.err;
    isolation_settings &s = cap.settings;
    collected got;
    child_status st = run_isolated(
        [](int fd) {
            std::string block(piece, 'y');
            for (std::size_t i = 0; i < pieces; ++i)
                if (write(1, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                    return 3;
            put(fd, "done");
            return 0;
        },
        got.reader(60000ms), s);
    EXPECT_TRUE(st.exited) << st.describe();
    EXPECT_EQ(st.exit_code, 0);
    EXPECT_EQ(got.data, "done");
    EXPECT_EQ(out.size(), std::uint64_t{piece} * pieces);
    EXPECT_EQ(out.kept().size(), captured_output::default_bound);
    EXPECT_EQ(err.size(), 0U);
}

// Processes of the child's tree other than the child speak on the channel: ignored, counted, and
// handed to the foreign reader with their sender.
TEST(host_isolation, only_the_childs_own_process_speaks_on_the_channel) {
    collected got;
    std::vector<pid_t> senders;
    std::string foreign_text;
    isolation_settings s = waiting(10000ms);
    s.foreign = [&](pid_t sender, std::string_view message) {
        senders.push_back(sender);
        foreign_text.append(message);
    };
    child_status st = run_isolated(
        [](int fd) {
            put(fd, "own ");
            pid_t helper = fork();
            if (helper == 0) {
                put(fd, "forged");
                _exit(0);
            }
            int status;
            waitpid(helper, &status, 0);
            // A thread of the child's process is the child's process.
            std::thread([fd] { put(fd, "thread"); }).join();
            return 0;
        },
        got.reader(), s);
    EXPECT_TRUE(st.exited) << st.describe();
    EXPECT_EQ(got.data, "own thread");
    EXPECT_EQ(foreign_text, "forged");
    EXPECT_EQ(st.foreign_messages, 1U);
    ASSERT_EQ(senders.size(), 1U);
    EXPECT_EQ(st.foreign_pid, senders[0]);
    EXPECT_GT(senders[0], 0);
}

// A helper that keeps writing a byte every 100 ms to every descriptor it inherited neither moves
// the deadline nor holds the wait once the child has ended.
TEST(host_isolation, a_chatty_helper_holds_neither_the_deadline_nor_the_end) {
    auto chatter = [](int fd) {
        if (fork() == 0) {
            for (;;) {
                for (int d : {1, 2, fd})
                    [[maybe_unused]] ssize_t n = write(d, "z", 1);
                usleep(100000);
            }
        }
    };
    struct case_t {
        const char *name;
        bool hangs;
    };
    for (const case_t c : {case_t{"the child ends", false}, case_t{"the child hangs", true}}) {
        SCOPED_TRACE(c.name);
        capturing cap(1000ms);
        captured_output &out = cap.out;
        isolation_settings &s = cap.settings;
        collected got;
        auto start = clock_type::now();
        child_status st = run_isolated(
            [&](int fd) {
                chatter(fd);
                put(fd, "started");
                if (c.hangs)
                    for (;;)
                        pause();
                usleep(300000);
                return 4;
            },
            got.reader(1000ms), s);
        double took = std::chrono::duration<double>(clock_type::now() - start).count();
        EXPECT_EQ(got.data, "started");
        EXPECT_EQ(st.timed_out, c.hangs) << st.describe();
        if (!c.hangs) {
            EXPECT_EQ(st.exit_code, 4);
        }
        EXPECT_GE(st.foreign_messages, 1U);
        EXPECT_GE(out.size(), 1U);
        EXPECT_LT(took, 20.0);
    }
}

// Helpers that leave the child's group or session, or whose parent ends (daemon's double fork),
// are killed and reaped on every path: after a return, at the deadline, on a crash.
TEST(host_isolation, every_process_the_child_started_goes_with_it) {
    enum how { returns, hangs, crashes };
    struct case_t {
        const char *name;
        pid_t (*leave)(); // how the helper leaves the child's group
        bool double_fork; // its parent ends at once, as daemon() does
        how end;
    };
    const case_t cases[] = {
        {"setsid helper, child returns", setsid, false, returns},
        {"own group, child hangs", +[] { return static_cast<pid_t>(setpgid(0, 0)); }, false, hangs},
        {"double fork, child crashes", setsid, true, crashes},
    };
    auto start = [](const case_t &c, int fd) {
        if (fork() != 0)
            return;
        if (c.double_fork && fork() != 0)
            _exit(0);
        c.leave();
        say_who(fd);
        sleep_forever();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        helpers_seen helpers;
        std::string own;
        isolation_settings s = waiting(5000ms);
        s.foreign = [&](pid_t, std::string_view message) { helpers.note(message); };
        child_status st = run_isolated(
            [&](int fd) {
                start(c, fd);
                // The helper has spoken before the child goes on.
                usleep(200000);
                put(fd, "up");
                if (c.end == hangs)
                    sleep_forever();
                if (c.end == crashes)
                    *reinterpret_cast<volatile int *>(bad_address) = 1;
                return 0;
            },
            [&](std::string_view message) {
                own.append(message);
                return 1000ms;
            },
            s);
        EXPECT_EQ(own, "up");
        EXPECT_EQ(st.timed_out, c.end == hangs) << st.describe();
        EXPECT_EQ(st.signalled, c.end != returns) << st.describe();
        ASSERT_EQ(helpers.pids.size(), 1U);
        EXPECT_TRUE(helpers.all_gone()) << "a helper still runs";
    }
}

// The channel on a high number, and nothing else of this process's past the standard three.
TEST(host_isolation, the_child_keeps_only_the_standard_descriptors_and_the_channel) {
    int extra = open("/dev/null", O_RDONLY); // a descriptor without close-on-exec, of the parent's
    ASSERT_GE(extra, 0);
    capturing cap(5000ms);
    isolation_settings &s = cap.settings;
    collected got;
    child_status st = run_isolated(
        [](int fd) {
            std::string list = std::to_string(fd) + ":";
            DIR *d = opendir("/proc/self/fd");
            int own = dirfd(d);
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
                    list += std::string(" ") + e->d_name;
            closedir(d);
            put(fd, list);
            return 0;
        },
        got.reader(), s);
    close(extra);
    EXPECT_TRUE(st.exited) << st.describe();
    std::istringstream in(got.data);
    int channel = -1;
    char colon = 0;
    in >> channel >> colon;
    std::set<int> fds;
    for (int fd; in >> fd;)
        fds.insert(fd);
    EXPECT_GT(channel, 255);
    std::set<int> want = {0, 1, 2, channel};
#ifdef ENT_TEST_SANITIZED
    // The sanitizer's own report descriptor, a copy of the real standard error.
    for (int fd : fds)
        if (fd > 2 && fd != channel && fd > 255)
            want.insert(fd);
#endif
    EXPECT_EQ(fds, want) << got.data;
}

// A closed or replaced channel is named as such, and nothing is written into the replacement.
TEST(host_isolation, a_lost_channel_is_reported_not_written_to) {
    std::string path = (std::filesystem::temp_directory_path() / "ent_isolation.XXXXXX").string();
    int file = mkstemp(path.data());
    ASSERT_GE(file, 0);
    unlink(path.c_str());
    struct case_t {
        const char *name;
        bool replace;
        channel_loss want;
    };
    for (const case_t c :
         {case_t{"closed", false, channel_loss::closed}, case_t{"replaced", true, channel_loss::replaced}}) {
        SCOPED_TRACE(c.name);
        collected got;
        child_status st = run_isolated(
            [&](int fd) {
                send_to_parent(fd, "before", 6);
                if (c.replace)
                    dup2(0, fd), dup2(file, fd);
                else
                    close(fd);
                send_to_parent(fd, "after", 5);
                return 0;
            },
            got.reader(), waiting(5000ms));
        EXPECT_EQ(st.lost, c.want) << st.describe();
        EXPECT_EQ(got.data, "before");
        EXPECT_THAT(st.describe(), HasSubstr("result channel"));
    }
    struct stat info {};
    ASSERT_EQ(fstat(file, &info), 0);
    EXPECT_EQ(info.st_size, 0) << "a record went into the file";
    close(file);
}

// Told to end, the parent kills the child and what it started, and says which signal it got.
TEST(host_isolation, a_termination_signal_ends_the_wait_and_the_tree) {
    // In a process of its own: the signal caught stays caught, and would end every later run.
    ent_test_support::run_isolated([] {
        catch_termination();
        helpers_seen helpers;
        isolation_settings s = waiting(20000ms);
        s.foreign = [&](pid_t, std::string_view message) { helpers.note(message); };
        collected got;
        child_status st = run_isolated(
            [&](int fd) {
                if (fork() == 0) {
                    setsid();
                    say_who(fd);
                    sleep_forever();
                }
                usleep(200000);
                put(fd, "up");
                sleep_forever();
                return 0;
            },
            [&](std::string_view message) {
                got.data.append(message);
                raise(SIGTERM);
                return 20000ms;
            },
            s);
        EXPECT_EQ(got.data, "up");
        EXPECT_EQ(termination_signal(), SIGTERM);
        EXPECT_EQ(st.interrupted, SIGTERM);
        EXPECT_THAT(st.describe(), HasSubstr("SIGTERM"));
        ASSERT_EQ(helpers.pids.size(), 1U);
        EXPECT_TRUE(helpers.all_gone()) << "a helper still runs";
    });
}

} // namespace
