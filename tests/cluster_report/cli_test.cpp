// The program as an administrator runs it: options, files, standard input, exit statuses.
#include "report_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cluster_report_test;

namespace {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with args, feeding it input; waits for it to end.
run_result run_report(const std::vector<std::string> &args, const std::string &input = "") {
    run_result r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(ENT_CLUSTER_REPORT));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ENT_CLUSTER_REPORT, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Input and output flow together: a large output must not block the input.
    size_t written = 0;
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    int open_outputs = 2;
    char buf[65536];
    while (open_outputs > 0 || in[1] >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR)) != 0) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A file in a fresh folder, removed with it.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/cluster_report_test.XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }

  private:
    std::string path_;
};

} // namespace

TEST(cluster_report_cli, help_and_version) {
    auto help = run_report({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: energy_cluster_report [OPTION]... [FILE]...", 0), 0U);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    EXPECT_TRUE(help.err.empty());
    auto version = run_report({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("energy_cluster_report (energy_node_test) ", 0), 0U);
}

TEST(cluster_report_cli, usage_errors) {
    struct case_t {
        std::vector<std::string> args;
        const char *err;
    };
    const case_t cases[] = {
        {{"--bogus"}, "energy_cluster_report: --bogus: unknown option\n"},
        {{"-x"}, "energy_cluster_report: -x: unknown option\n"},
        {{"--expect"}, "energy_cluster_report: --expect: needs a value\n"},
        {{"--expect", "n[1-"}, "energy_cluster_report: --expect: \"n[1-\": unclosed '['\n"},
        {{"--expect", ","}, "energy_cluster_report: --expect: \",\" names no node\n"},
        {{"--mad", "0"}, "energy_cluster_report: --mad: \"0\" is not a positive number\n"},
        {{"--mad=x"}, "energy_cluster_report: --mad: \"x\" is not a positive number\n"},
        {{"--json", "--csv"}, "energy_cluster_report: --csv: --json and --csv exclude each other\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_report(c.args, result_line("n1", "pass", 100) + "\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0U) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(cluster_report_cli, exit_status_follows_the_expected_nodes) {
    const std::string input = result_line("n1", "pass", 100) + "\n" + result_line("n2", "pass", 101) + "\n";
    EXPECT_EQ(run_report({"--expect", "n[1-2]"}, input).status, 0);
    auto missing = run_report({"-e", "n1", "-e", "n[2-3]"}, input);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("n3: sent no result"), std::string::npos) << missing.out;
    auto empty = run_report({});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no result in the input and no node expected"), std::string::npos);
}

TEST(cluster_report_cli, files_and_standard_input_in_any_order) {
    temp_dir dir;
    std::string a = dir.file("a.jsonl", result_line("n2", "pass", 100) + "\nnot json\n");
    std::string b = dir.file("b.jsonl", result_line("n1", "pass", 100));
    std::string reasons = dir.file("reasons", "n[4-5]\tNot responding (state down*)\nbad line\n");
    auto r = run_report({"--csv", "--reasons", reasons, b, "-", a, dir.file("none", "") + ".absent"},
                        result_line("n3", "pass", 100) + "\n");
    EXPECT_EQ(r.status, 1);
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            out.push_back(l.substr(0, l.find(',', l.find(',') + 1)));
        return out;
    }();
    EXPECT_EQ(lines, (std::vector<std::string>{"node,verdict", "n1,pass", "n2,pass", "n3,pass", "n4,missing",
                                               "n5,missing"}));
    EXPECT_NE(r.out.find(",Not responding (state down*)"), std::string::npos);
    EXPECT_NE(r.err.find(a + ":2: not JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reasons + ":2: not \"NODELIST<tab>REASON\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(".absent: cannot open: No such file or directory"), std::string::npos) << r.err;
}

TEST(cluster_report_cli, json_on_one_line_and_no_colour_into_a_pipe) {
    auto r = run_report({"--json"}, result_line("n1", "pass", 100) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["nodes"][0]["node"], "n1");
    auto table = run_report({}, result_line("n1", "pass", 100) + "\n");
    EXPECT_EQ(table.out.find('\033'), std::string::npos);
}

// The merge of a large input through the real program: every node, and the bad lines named.
TEST(cluster_report_cli, many_nodes_through_standard_input) {
    std::string input;
    for (int i = 1; i <= 5000; ++i) {
        input += result_line("n" + std::to_string(i), "pass", 300 + i % 5) + "\n";
        if (i == 2500)
            input += "{\"node\":\"n9999\",\"verdict\":\"pass\",\"checks\":[\n";
    }
    auto r = run_report({"--csv", "--expect", "n[1-5000]"}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5001);
    EXPECT_EQ(r.err,
              "energy_cluster_report: stdin:2501: node n9999: truncated JSON (column 44: syntax error while "
              "parsing value - unexpected end of input; expected '[', '{', or a literal)\n");
}
