// Bad inputs given to the built executable: each ends in a clear error or in the ordinary
// behaviour, never in a crash, a hang or a sanitizer report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

const fs::path fixtures = fs::path(ENT_FIXTURE_PLUGIN_DIR) / "energy";

struct result {
    bool exited;
    int status; // exit status, or the signal
    std::string out, err;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the driver; a run that outlives the bound is killed and reported as a hang.
result run_driver(const fs::path &work, const std::vector<std::string> &args) {
    const fs::path out = work / "stdout", err = work / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{ENT_DRIVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, ENT_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return {false, -1, "", "spawn failed"};
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return {false, SIGKILL, slurp(out), "hang: killed after 120 s\n" + slurp(err)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool exited = WIFEXITED(wstatus);
    return {exited, exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus), slurp(out), slurp(err)};
}

struct row {
    const char *name;
    // Lays out <dir>/energy/ and returns the two arguments.
    std::function<std::vector<std::string>(const fs::path &dir)> setup;
    int status;
    std::vector<std::string> err_has;
};

void put(const fs::path &dir, const std::string &name, const std::string &content) {
    fs::create_directories(dir / "energy");
    std::ofstream(dir / "energy" / name, std::ios::binary) << content;
}

void copy_fixture(const fs::path &dir, const std::string &fixture, const std::string &as) {
    fs::create_directories(dir / "energy");
    fs::copy_file(fixtures / fixture, dir / "energy" / as, fs::copy_options::overwrite_existing);
}

std::vector<row> bad_inputs() {
    return {
        {"plugin path is a directory",
         [](const fs::path &d) {
             fs::create_directories(d / "energy" / "dir.so");
             return std::vector<std::string>{d, "dir.so"};
         },
         1,
         {"symplug_open() returned -1 (", "cannot load ",
          "dir.so: cannot read file data: Is a directory (plugins are looked up as"}},
        {"empty file",
         [](const fs::path &d) {
             put(d, "empty.so", "");
             return std::vector<std::string>{d, "empty.so"};
         },
         1,
         {"empty.so: file too short (plugins are looked up as <plugin dir>/energy/<plugin file>)\n"}},
        {"text file named .so",
         [](const fs::path &d) {
             put(d, "text.so",
                 std::string(16, '#') +
                     " this text file is long enough to be read as an ELF header, and is none\n");
             return std::vector<std::string>{d, "text.so"};
         },
         1,
         {"text.so: invalid ELF header (plugins are looked up as"}},
        {"undefined symbol refused under RTLD_NOW",
         [](const fs::path &d) {
             copy_fixture(d, "bad_undefined_symbol.so", "undefined.so");
             return std::vector<std::string>{d, "undefined.so"};
         },
         1,
         {"undefined.so: undefined symbol: ent_function_nobody_defines (plugins are looked up as"}},
        {"none of the twelve names",
         [](const fs::path &d) {
             copy_fixture(d, "bad_no_operation.so", "none.so");
             return std::vector<std::string>{d, "none.so"};
         },
         1,
         {"gives no sample size: it does not export energy_datasize; energy_init failed (-1: The symbol "
          "energy_init was not found in "}},
        {"every operation fails",
         [](const fs::path &d) {
             copy_fixture(d, "bad_all_fail.so", "fail.so");
             return std::vector<std::string>{d, "fail.so"};
         },
         1,
         {"fail.so gives no sample size: energy_datasize failed (-103: all_fail: datasize failed); "
          "energy_init "
          "failed (-101: all_fail: init failed)\n"}},
        {"datasize reports 0",
         [](const fs::path &d) {
             copy_fixture(d, "meter_size_zero.so", "zero.so");
             return std::vector<std::string>{d, "zero.so"};
         },
         1,
         {"zero.so gives no sample size: energy_datasize reported 0 bytes\n"}},
        {"datasize reports SIZE_MAX",
         [](const fs::path &d) {
             copy_fixture(d, "meter_size_max.so", "max.so");
             return std::vector<std::string>{d, "max.so"};
         },
         1,
         {"cannot allocate two samples of 18446744073709551615 bytes"}},
        {"file name holding %s%n",
         [](const fs::path &d) {
             return std::vector<std::string>{d, "%s%n"};
         },
         1,
         {"Using zel.conf energy plugin %s%n\n", "/energy/%s%n'\n", "cannot load ",
          "/energy/%s%n: cannot open shared object file"}},
        {"non-ASCII path",
         [](const fs::path &d) {
             copy_fixture(d / "pl\xc3\xbcgins-\xe6\x97\xa5", "meter_size_zero.so", "z\xc3\xa9ro.so");
             return std::vector<std::string>{d / "pl\xc3\xbcgins-\xe6\x97\xa5", "z\xc3\xa9ro.so"};
         },
         1,
         {"/pl\xc3\xbcgins-\xe6\x97\xa5/energy/z\xc3\xa9ro.so gives no sample size: energy_datasize reported "
          "0 bytes"}},
        {"directory without a trailing slash",
         [](const fs::path &d) {
             copy_fixture(d, "meter_size_zero.so", "zero.so");
             return std::vector<std::string>{d.string(), "zero.so"};
         },
         1,
         {"loading shared object '"
          "/",
          "/energy/zero.so'\n"}},
        {"directory with a trailing slash",
         [](const fs::path &d) {
             copy_fixture(d, "meter_size_zero.so", "zero.so");
             return std::vector<std::string>{d.string() + "/", "zero.so"};
         },
         1,
         {"//energy/zero.so'\n", "zero.so gives no sample size"}},
    };
}

class badinput : public testing::TestWithParam<size_t> {};

TEST_P(badinput, ends_in_a_clear_error) {
    const row r = bad_inputs()[GetParam()];
    SCOPED_TRACE(r.name);
    fs::path work = fs::temp_directory_path() / ("ent_badinput_" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::string> args = r.setup(work / "plugins");
    result res = run_driver(work, args);
    EXPECT_TRUE(res.exited) << "killed by signal " << res.status << "\n" << res.err;
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const auto &s : r.err_has)
        EXPECT_THAT(res.err, HasSubstr(s));
    EXPECT_THAT(res.err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(res.err, Not(HasSubstr("runtime error")));
    EXPECT_THAT(res.out, Not(HasSubstr("Total energy")));
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(table, badinput, testing::Range<size_t>(0, bad_inputs().size()),
                         [](const testing::TestParamInfo<size_t> &param_info) {
                             std::string n = bad_inputs()[param_info.param].name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

} // namespace
