/*
 * Compares the signal mask and descriptors 0 to 2 with what was recorded, describes the
 * differences and undoes them. The descriptors' identities and spare copies are taken once, at
 * construction, while take() renews the mask alone. put_back() must therefore follow a take() on
 * the same thread.
 */
#include "stages/host_state.hpp"

#include <cstring>
#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

// Above the descriptors a plugin that closes "the low ones" reaches.
constexpr int saved_fd_min = 64;
constexpr std::array<const char *, 3> std_names = {"standard input", "standard output", "standard error"};

std::string signal_list(const sigset_t &now, const sigset_t &before, bool blocked) {
    std::string list;
    for (int sig = 1; sig < NSIG; ++sig) {
        // Keeps the signals that moved in the direction asked for. With SIGINT blocked before and
        // SIGTERM now, blocked gives SIGTERM and unblocked gives SIGINT.
        if ((sigismember(&now, sig) == 1) != blocked || (sigismember(&before, sig) == 1) == blocked)
            continue;
        // Real-time signals have no abbreviation: they are listed by number.
        const char *abbrev = sigabbrev_np(sig);
        list += (list.empty() ? "" : ", ") +
                (abbrev != nullptr ? "SIG" + std::string(abbrev) : std::to_string(sig));
    }
    return list;
}

} // namespace

host_state::host_state() noexcept {
    for (int fd = 0; fd < 3; ++fd) {
        std_[fd] = identity_of(fd);
        if (std_[fd].open)
            saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, saved_fd_min);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
}

host_state::~host_state() {
    for (int fd : saved_)
        if (fd >= 0)
            close(fd);
}

host_state::identity host_state::identity_of(int fd) noexcept {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {};
    // Device and inode identify the file behind the descriptor, so the same file opened again
    // counts as unchanged.
    return {true, st.st_dev, st.st_ino};
}

void host_state::take() noexcept {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
}

std::optional<std::string> host_state::put_back() {
    std::string changed;
    auto add = [&changed](const std::string &what) { changed += (changed.empty() ? "" : "; ") + what; };
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    std::string blocked = signal_list(now, mask_, true);
    std::string unblocked = signal_list(now, mask_, false);
    if (!blocked.empty())
        add("blocked " + blocked);
    if (!unblocked.empty())
        add("unblocked " + unblocked);
    if (!blocked.empty() || !unblocked.empty())
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        identity id = identity_of(fd);
        // The reference stays the one from construction: a descriptor that could not be put back
        // is reported again after the next operation.
        if (id == std_[fd])
            continue;
        add(std::string(id.open ? "replaced " : "closed ") + std_names[fd]);
        // Not put back where the plugin closed our copy too.
        if (saved_[fd] >= 0 && identity_of(saved_[fd]) == std_[fd])
            dup2(saved_[fd], fd);
    }
    if (changed.empty())
        return std::nullopt;
    return changed;
}

} // namespace zel::plugin_check
