#include "result_file.hpp"

#include "fd_closer.hpp"
#include "text.hpp"

#include <host/fd_io.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

// ".", "." before the name and ".XXXXXX" after it.
constexpr std::size_t temp_name_extra = 8;

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Whether the node name can be a part of a file name, or why not.
status check_name_part(std::string_view node) {
    if (node.empty())
        return failure{"it is empty"};
    if (node == "." || node == "..")
        return failure{"it names a folder"};
    for (char c : node) {
        if (c == '/')
            return failure{"it holds a '/'"};
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return failure{"it holds a control character"};
    }
    return {};
}

// The longest name a file of the folder may have.
std::size_t name_max_of(const std::string &folder) {
    long n = pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

std::string base_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Hidden, so that a reader of the folder that skips dot files never sees a partial result; the
// name cut so that the temporary one is no longer than the folder allows of the final one.
std::string temp_pattern(const std::string &folder, const std::string &base) {
    std::size_t room = name_max_of(folder);
    std::size_t kept = room > temp_name_extra ? std::min(base.size(), room - temp_name_extra) : 0;
    return folder + "/." + base.substr(0, kept) + ".XXXXXX";
}

} // namespace

status check_output_pattern(std::string_view pattern) {
    if (pattern.empty())
        return failure{"the path is empty"};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 < pattern.size() && (pattern[i + 1] == 'n' || pattern[i + 1] == '%')) {
            ++i;
            continue;
        }
        std::string seq = i + 1 < pattern.size() ? std::string(pattern.substr(i, 2)) : std::string("%");
        return failure{"\"" + printable(seq, 10) + "\" in \"" + printable(pattern, 300) +
                       "\": only %n (the node name) and %% (a '%') are replaced"};
    }
    return {};
}

expected<std::string> expand_output_path(std::string_view pattern, std::string_view node) {
    if (status usable = check_output_pattern(pattern); !usable)
        return failure{usable.why()};
    std::string path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            path += pattern[i];
            continue;
        }
        ++i;
        if (pattern[i] == '%') {
            path += '%';
            continue;
        }
        if (status safe = check_name_part(node); !safe)
            return failure{"the node name \"" + printable(node, 300) + "\" cannot be put into a file name (" +
                           safe.why() + ")"};
        path += node;
    }
    return path;
}

status check_output_folder(const std::string &path) {
    std::string folder = folder_of(path);
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0)
        return failure{"its folder " + folder + ": " + errno_text(errno)};
    if (!S_ISDIR(st.st_mode))
        return failure{"its folder " + folder + " is not a folder"};
    // The temporary file is made there, then renamed.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return failure{"its folder " + folder + ": " + errno_text(errno)};
    return {};
}

status check_output_file(const std::string &path) {
    if (status folder = check_output_folder(path); !folder)
        return folder;
    if (path.back() == '/')
        return failure{"the path names a folder, not a file"};
    std::string folder = folder_of(path);
    std::string base = base_of(path);
    if (std::size_t most = name_max_of(folder); base.size() > most)
        return failure{format("its name is %zu bytes long, at most %zu are accepted in %s", base.size(), most,
                              folder.c_str())};
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return failure{"it is a folder"};
    // What the write will do first, so that a file system that refuses it says so now.
    std::string temp = temp_pattern(folder, base);
    fd_closer file(mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0)
        return failure{"cannot create a temporary file in " + folder + ": " + errno_text(errno)};
    unlink(temp.c_str());
    return {};
}

status write_atomically(const std::string &path, std::string_view text) {
    if (path.empty() || path.back() == '/')
        return failure{"the path names a folder, not a file"};
    std::string folder = folder_of(path);
    std::string temp = temp_pattern(folder, base_of(path));
    fd_closer file(mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0)
        return failure{"cannot create a temporary file in " + folder + ": " + errno_text(errno)};
    auto give_up = [&temp](std::string why) {
        unlink(temp.c_str());
        return failure{std::move(why)};
    };
    // mkostemp makes it 0600; a result is as readable as any file this process creates.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.get(), 0666 & ~mask) != 0)
        return give_up("cannot set the mode of " + temp + ": " + errno_text(errno));
    if (int e = host::write_all(file.get(), text.data(), text.size()); e != 0)
        return give_up("cannot write " + temp + ": " + errno_text(e));
    // On disk before the name moves, so that a crash leaves the old file or the whole new one.
    if (fsync(file.get()) != 0)
        return give_up("cannot write " + temp + " to disk: " + errno_text(errno));
    if (file.release_and_close() != 0)
        return give_up("cannot write " + temp + ": " + errno_text(errno));
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return give_up("cannot rename " + temp + " to it: " + errno_text(errno));
    // The rename itself on disk; it has happened either way, so a failure here is not reported.
    fd_closer dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        fsync(dir.get());
    return {};
}

} // namespace zel::plugin_check
