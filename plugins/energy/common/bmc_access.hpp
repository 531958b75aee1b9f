// What the plugins that reach a BMC over the network share: the password read from a file of
// the user's own into a page that core dumps leave out, and the host setting with %n for the
// node's name. Include from the plugin's one source.

#ifndef PLUGINS_ENERGY_COMMON_BMC_ACCESS_HPP
#define PLUGINS_ENERGY_COMMON_BMC_ACCESS_HPP

#include "plugin_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One page of its own for a secret: left out of core dumps, wiped before it is given back.
class secret_page {
  public:
    secret_page() = default;
    secret_page(const secret_page &) = delete;
    secret_page &operator=(const secret_page &) = delete;
    // The page itself changes hands: pointers into it stay good.
    secret_page(secret_page &&o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    secret_page &operator=(secret_page &&o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            size_ = o.size_;
            o.data_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ~secret_page() { release(); }

    // 0 or an errno.
    int allocate() noexcept {
        release();
        long page = sysconf(_SC_PAGESIZE);
        size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return errno;
        if (madvise(p, size, MADV_DONTDUMP) != 0) {
            int err = errno;
            munmap(p, size);
            return err;
        }
        data_ = static_cast<char *>(p);
        size_ = size;
        return 0;
    }

    void release() noexcept {
        if (data_ == nullptr)
            return;
        explicit_bzero(data_, size_);
        munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    char *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
};

// A password kept in a secret_page: password points into it once read, else at "".
struct bmc_password {
    secret_page secret;
    const char *password = "";
    bool from_file = false;
};

inline const char *file_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return " but a FIFO";
    if (S_ISDIR(mode))
        return " but a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return " but a device";
    if (S_ISSOCK(mode))
        return " but a socket";
    return "";
}

// The password from the file the setting names: a regular file of this process's user that only
// its owner may read. Opened without blocking and without following a link, so that a FIFO or a
// device cannot hold energy_init up, then judged by what was opened. plugin and setting name the
// plugin and its setting in the messages; max_password is the longest password taken.
template <size_t Size>
state_t read_password_file(message_buffer<Size> &fail_init, const char *plugin, const char *setting,
                           const char *path, size_t max_password, bmc_password &out) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        return fail_init("%s: the password file %s (%s) is a symbolic link: refused; name the file itself",
                         plugin, path, setting);
    if (fd < 0)
        return fail_init("%s: cannot open the password file %s (%s): %s", plugin, path, setting,
                         std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail_init("%s: the password file %s (%s) is not a regular file%s", plugin, path, setting,
                         file_kind(st.st_mode));
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        return fail_init(
            "%s: the password file %s (%s) belongs to uid %u, not to this process's user (uid %u): "
            "refused; the file must be the user's own",
            plugin, path, setting, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        close(fd);
        return fail_init("%s: the password file %s (%s) may be read by its %s (mode %04o): refused; make it "
                         "readable by its owner alone (chmod 600 %s)",
                         plugin, path, setting, (st.st_mode & S_IROTH) != 0 ? "group and others" : "group",
                         static_cast<unsigned>(st.st_mode & 07777), path);
    }
    if (int err = out.secret.allocate(); err != 0) {
        close(fd);
        return fail_init("%s: cannot set a page aside for the password: %s", plugin, std::strerror(err));
    }
    // One byte more than a password and its CR LF: a longer file is refused, not cut.
    char *buf = out.secret.data();
    size_t want = max_password + 3;
    if (want > out.secret.size())
        want = out.secret.size();
    ssize_t n = pread(fd, buf, want, 0);
    int err = errno;
    close(fd);
    if (n < 0) {
        out.secret.release();
        return fail_init("%s: cannot read the password file %s: %s", plugin, path, std::strerror(err));
    }
    size_t len = static_cast<size_t>(n);
    if (len > 0 && buf[len - 1] == '\n')
        --len;
    if (len > 0 && buf[len - 1] == '\r')
        --len;
    if (len > max_password || std::memchr(buf, '\0', len) != nullptr ||
        std::memchr(buf, '\n', len) != nullptr) {
        out.secret.release();
        return fail_init("%s: the password file %s holds more than one password of at most %zu bytes", plugin,
                         path, max_password);
    }
    // The line end and anything after the password go; the page stays otherwise zero.
    explicit_bzero(buf + len, want - len);
    out.password = buf;
    out.from_file = true;
    return ST_SUCCESS;
}

// The node's name for %n: Slurm's name for it where slurmd runs us, else the host name.
inline bool node_name(char *name, size_t size) {
    const char *slurm = std::getenv("SLURMD_NODENAME");
    if (slurm != nullptr && slurm[0] != '\0') {
        std::snprintf(name, size, "%s", slurm);
        return true;
    }
    if (gethostname(name, size) != 0)
        return false;
    name[size - 1] = '\0';
    return true;
}

// The setting's text with %n and %% replaced, into host (at most max_host characters and a NUL).
template <size_t Size>
state_t expand_host(message_buffer<Size> &fail_init, const char *plugin, const char *setting,
                    const char *text, char *host, size_t max_host) {
    char node[256] = {};
    size_t len = 0;
    auto put = [&](const char *p, size_t n) {
        if (len + n > max_host)
            return false;
        std::memcpy(host + len, p, n);
        len += n;
        return true;
    };
    for (const char *p = text; *p != '\0'; ++p) {
        bool fits = true;
        if (*p != '%') {
            fits = put(p, 1);
        } else if (p[1] == '%') {
            fits = put(p++, 1);
        } else if (p[1] == 'n') {
            ++p;
            if (node[0] == '\0' && !node_name(node, sizeof node))
                return fail_init("%s: %s=\"%s\": the node's name for %%n is unknown (no SLURMD_NODENAME, and "
                                 "gethostname failed: %s)",
                                 plugin, setting, text, std::strerror(errno));
            fits = put(node, std::strlen(node));
        } else if (p[1] == '\0') {
            return fail_init("%s: %s=\"%s\" has a lone %% at its end (%%%% is a %%)", plugin, setting, text);
        } else {
            return fail_init("%s: %s=\"%s\": %%%.1s is not known (%%n is the node's name, %%%% a %%)", plugin,
                             setting, text, p + 1);
        }
        if (!fits)
            return fail_init("%s: %s is longer than %zu characters", plugin, setting, max_host);
    }
    host[len] = '\0';
    return ST_SUCCESS;
}

} // namespace

#endif
