/* The sound plugin, whose energy_init fails when the process holds a file of the other sources'
 * records (a memfd named energy_plugin_check_compare): a plugin must not reach them. */
#define SOUND_OWN_INIT
#define SOUND_NO_SOURCE_INFO
#include "../fixtures/sound.h"

#include <dirent.h>

static int peeks_sees_records(void) {
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return 0;
    int seen = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        char target[256];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strstr(target, "energy_plugin_check_compare") != NULL)
            seen = 1;
    }
    closedir(d);
    return seen;
}

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    static int context;
    if (peeks_sees_records()) {
        state_msg = (char *)"peeks: this process holds the other sources' records";
        return ST_ERROR;
    }
    sound_start_ms = sound_clock_ms();
    *c = &context;
    return ST_SUCCESS;
}
