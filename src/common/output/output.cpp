// The header defaults of the channels, switches and topology selectors are weak definitions in
// their headers; including them here puts one instance of each into the executable.
#include <common/hardware/topology.h>
#include <common/output/debug.h>
#include <common/output/error.h>
#include <common/output/log.h>
#include <common/output/timestamp.h>
#include <common/output/verbose.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
struct tm *tm_log = nullptr;
time_t time_log = 0;
char s_log[64] = {};
}

extern "C" void debug_line(const char *file, const char *function, int line, const char *fmt, ...) {
    const char *slash = std::strrchr(file, '/');
    const char *base = slash ? slash + 1 : file;
    // Three writes straight to the descriptor: no stream buffer to lose on a crash.
    dprintf(debug_channel, "%s:%s:%d: ", base, function, line);
    va_list ap;
    va_start(ap, fmt);
    vdprintf(debug_channel, fmt, ap);
    va_end(ap);
    dprintf(debug_channel, "\n");
}
