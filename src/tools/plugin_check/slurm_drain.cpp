#include "slurm_drain.hpp"

#include "judge.hpp"
#include "text.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

constexpr double scontrol_bound_s = 60;
// scontrol's answer for one node is a few hundred bytes; the rest is not kept.
constexpr std::size_t kept_output = 65536;
constexpr std::size_t shown_error = 300;

// The word after "key=" up to the next space, in one line of scontrol's.
std::string_view field_of(std::string_view line, std::string_view key) {
    for (std::size_t at = 0; (at = line.find(key, at)) != std::string_view::npos; at += key.size()) {
        if (at != 0 && line[at - 1] != ' ')
            continue;
        std::string_view rest = line.substr(at + key.size());
        return rest.substr(0, rest.find(' '));
    }
    return {};
}

bool has_flag(const std::string &state, std::string_view flag) {
    std::string_view s = state;
    while (!s.empty()) {
        std::size_t plus = s.find('+');
        if (s.substr(0, plus) == flag)
            return true;
        s = plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1);
    }
    return false;
}

std::string command_text(const std::vector<std::string> &argv) {
    std::string s;
    for (const std::string &a : argv)
        s += (s.empty() ? "" : " ") + (a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
    return s;
}

// The child's side: the pipes on 1 and 2, nothing on 0, the signals as a new program expects.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, int out_fd, int err_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    const char *why = std::strerror(errno);
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    _exit(127);
}

} // namespace

bool node_state::drained() const { return has_flag(state, "DRAIN"); }
bool node_state::down() const { return has_flag(state, "DOWN"); }

slurm_node this_slurm_node(const std::string &given) {
    if (!given.empty())
        return {given, "--slurm-node"};
    const char *slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && slurm[0] != '\0')
        return {slurm, "SLURMD_NODENAME"};
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return {"", "the short host name"};
    std::string name = host;
    // Slurm's node names are short names: n1, not n1.cluster.example.
    return {name.substr(0, name.find('.')), "the short host name"};
}

expected<node_state> parse_node_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    if (field_of(line, "NodeName=").empty())
        return failure{"no NodeName= in \"" + printable(line, shown_error) + "\""};
    node_state s;
    s.state = field_of(line, "State=");
    if (s.state.empty())
        return failure{"no State= in \"" + printable(line, shown_error) + "\""};
    std::size_t at = line.find(" Reason=");
    if (at == std::string_view::npos)
        return s;
    std::string_view reason = line.substr(at + 8);
    // Slurm adds " [user@time]"; fields may follow it.
    for (std::size_t b = 0; (b = reason.find(" [", b)) != std::string_view::npos; ++b) {
        std::size_t close = reason.find(']', b);
        if (close == std::string_view::npos)
            break;
        std::string_view inside = reason.substr(b + 2, close - b - 2);
        if (inside.find('@') != std::string_view::npos && inside.find(' ') == std::string_view::npos &&
            (close + 1 == reason.size() || reason[close + 1] == ' ')) {
            reason = reason.substr(0, b);
            break;
        }
    }
    s.reason = reason == "(null)" ? std::string() : std::string(reason);
    return s;
}

std::string drain_reason(const outcome &o) {
    std::string names;
    for (std::size_t i = 0; i < check_count; ++i)
        if (o.checks[i].v == verdict::fail)
            names += (names.empty() ? "" : ", ") + std::string(check_name(static_cast<check_id>(i)));
    for (const compare_row &r : o.compare)
        if (r.result.v == verdict::fail)
            names += (names.empty() ? "" : ", ") + ("compare with " + std::filesystem::path(r.plugin).filename().string());
    return host::printable_within(std::string(drain_prefix) + " " + names, drain_reason_max);
}

slurm_plan plan_slurm_step(bool failed, const std::string &reason, const node_state &now) {
    bool ours = now.reason.starts_with(drain_prefix);
    if (!failed) {
        if (now.drained() && ours)
            return {slurm_step::resume, {}};
        return {slurm_step::none, {}};
    }
    if (!now.reason.empty() && !ours)
        return {slurm_step::none, "left as it is: " + now.state + " for another reason (\"" +
                                      printable(now.reason, shown_error) + "\")"};
    if (now.drained() && now.reason == reason)
        return {slurm_step::none, {}};
    return {slurm_step::drain, {}};
}

expected<std::string> run_command(const std::vector<std::string> &argv, double bound_s) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return failure{std::string("cannot make a pipe: ") + std::strerror(errno)};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return failure{std::string("cannot make a pipe: ") + std::strerror(e)};
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, out_pipe[1], err_pipe[1]);
    int fork_errno = errno;
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return failure{std::string("cannot start a process: ") + std::strerror(fork_errno)};
    }
    std::string out, err;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *kept[2] = {&out, &err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_s);
    bool timed_out = false;
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            if (kept[i]->size() < kept_output)
                kept[i]->append(buf, static_cast<std::size_t>(got));
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (timed_out)
        kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    const std::string cmd = command_text(argv);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' '))
        err.pop_back();
    std::string said = err.empty() ? std::string() : ": " + printable(err, shown_error);
    if (timed_out)
        return failure{cmd + " did not end within " + duration_text(bound_s) + "; it was killed"};
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127)
        return failure{"cannot run " + argv[0] + said};
    if (WIFSIGNALED(wstatus))
        return failure{cmd + " was killed by signal " + std::to_string(WTERMSIG(wstatus)) + said};
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        return failure{cmd + " exited with status " + std::to_string(WEXITSTATUS(wstatus)) + said};
    return out;
}

expected<std::string> tell_slurm(const outcome &o, const slurm_node &node) {
    const std::string who = "Slurm node " + node.name + " (" + node.from + ")";
    if (node.name.empty())
        return failure{"no Slurm node name: set SLURMD_NODENAME or give --slurm-node"};
    expected<std::string> shown =
        run_command({"scontrol", "show", "node", "--oneliner", node.name}, scontrol_bound_s);
    if (!shown)
        return failure{"cannot read " + who + ": " + shown.why()};
    expected<node_state> now = parse_node_line(*shown);
    if (!now)
        return failure{"cannot read " + who + ": " + now.why()};
    const std::string reason = drain_reason(o);
    slurm_plan plan = plan_slurm_step(o.failed(), reason, *now);
    switch (plan.step) {
    case slurm_step::none:
        return plan.why.empty() ? std::string() : who + ": " + plan.why;
    case slurm_step::drain:
        if (expected<std::string> r = run_command({"scontrol", "update", "NodeName=" + node.name,
                                                   "State=DRAIN", "Reason=" + reason},
                                                  scontrol_bound_s);
            !r)
            return failure{"cannot drain " + who + ": " + r.why()};
        return who + ": drained: " + reason;
    case slurm_step::resume:
        if (expected<std::string> r =
                run_command({"scontrol", "update", "NodeName=" + node.name, "State=RESUME"}, scontrol_bound_s);
            !r)
            return failure{"cannot resume " + who + ": " + r.why()};
        return who + ": resumed (drained before with \"" + printable(now->reason, shown_error) + "\")";
    }
    return std::string();
}

} // namespace zel::plugin_check
