/*
 * Extends the load check's outcome with hints drawn from the plugin file itself. Without an export
 * mask it can only add a path reminder to a failed load. Otherwise it sorts the operations into
 * missing and hosted names, has an isolated child search the file for both, and turns the tagged
 * lines sent back into warnings or failures.
 */
#include "load_hints.hpp"

#include "isolation.hpp"

#include <host/fd_io.hpp>
#include <metrics/energy/plugin_symbols.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace zel::plugin_check {

namespace {

// The first character of each line from the child, telling the parent which kind of hint follows.
constexpr char cxx_line = 'c';
constexpr char reference_line = 'r';

// Raises the verdict but never lowers it: a warning added to a failed check leaves it failed, with
// both texts joined by "; ".
void add(check_outcome &c, verdict at_least, const std::string &text) {
    c.detail += (c.detail.empty() ? "" : "; ") + text;
    if (c.v < at_least)
        c.v = at_least;
    c.reported = true;
}

} // namespace

void explain_load(outcome &o, const options &opt) {
    check_outcome &load = o.checks[static_cast<std::size_t>(check_id::load)];
    const auto &mask = o.figure(figure_id::exports);
    if (!mask) {
        // The loader refused the file (not a crash in its constructors): the path tried is not
        // the two arguments joined.
        if (load.v == verdict::fail && opt.plugin_in_dir && load.detail.rfind("cannot load ", 0) == 0)
            load.detail += std::string(" (") + zel::energy::plugin_lookup_reminder + ")";
        return;
    }
    // Bit i of the mask stands for operation i, and a clear bit means missing. A name can land in
    // both lists, as the two tests are independent.
    std::vector<std::string> missing, hosted;
    for (std::size_t i = 0; i < plugin_op_count; ++i) {
        std::string name(op_name(static_cast<op_id>(i)));
        if (((static_cast<unsigned>(*mask) >> i) & 1U) == 0)
            missing.push_back(name);
        // Only a name this program defines takes a call away from the plugin.
        if (dlsym(RTLD_DEFAULT, name.c_str()) != nullptr)
            hosted.push_back(name);
    }
    std::string found;
    isolation_settings settings;
    settings.host_name = host_name;
    // Rounded up so that a fraction of a millisecond is not lost: 0.2505 s gives 251 ms.
    settings.first_wait =
        std::chrono::milliseconds(static_cast<long long>(std::ceil(opt.op_timeout_s * 1000)));
    const std::string &path = opt.plugin;
    // The result is not looked at. Chunks need not end at line ends, so the parent only gathers
    // them here and splits them afterwards.
    run_isolated(
        [&](int fd) {
            std::string lines;
            for (const std::string &name : missing)
                if (std::string hint = zel::energy::cxx_linkage_hint(path, name); !hint.empty())
                    lines += cxx_line + hint + "\n";
            for (const std::string &name : zel::energy::dynamic_references(path, hosted))
                lines += reference_line + name + "\n";
            host::write_all(fd, lines.data(), lines.size());
            return 0;
        },
        [&](std::string_view chunk) {
            found.append(chunk);
            return settings.first_wait;
        },
        settings);
    // A reader that crashed or hung on the file leaves nothing to add: the hints are extras.
    std::size_t start = 0;
    // Only text up to a newline counts, so a last line cut short is dropped.
    for (std::size_t nl; (nl = found.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = found.substr(start, nl - start);
        // A tag alone carries no hint.
        if (line.size() < 2)
            continue;
        std::string text = line.substr(1);
        if (line[0] == cxx_line)
            add(load, verdict::warn, text);
        else if (line[0] == reference_line) {
            std::string why = "it calls ";
            why += text;
            why += " through the exported name, so the call goes to ";
            why += text;
            why += " of the program that loads it: link the plugin with -Wl,-Bsymbolic-functions or call an "
                   "internal function";
            add(load, verdict::fail, why);
        }
    }
}

} // namespace zel::plugin_check
