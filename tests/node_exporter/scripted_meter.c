/* A meter the test drives through a file (EXPORTER_METER_FILE): the file holds the counter in
 * microjoules, or "fail" (the read fails), "crash" (the read aborts the process) or "hang" (the
 * read never returns). The counter
 * going back makes energy_accumulated refuse, as a plugin's reset looks. Each energy_init appends
 * the monotonic clock in seconds to EXPORTER_METER_STARTS, when set, so a test can time restarts.
 * EXPORTER_METER_ORIGIN, when set, is the origin it describes, cut as snprintf cuts it.
 * EXPORTER_METER_INIT=fail makes energy_init fail; EXPORTER_METER_MAX_WATTS is the max_power_w
 * energy_source_info gives (0 when unset). */
#define _POSIX_C_SOURCE 200809L

#include <metrics/energy/energy_plugin.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char failure[128];

static const char *meter_file(void) {
    const char *f = getenv("EXPORTER_METER_FILE");
    return f != NULL ? f : "";
}

static void note_start(void) {
    const char *path = getenv("EXPORTER_METER_STARTS");
    if (path == NULL || path[0] == '\0')
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int len = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
    /* One write with O_APPEND: a line is never torn, whichever child writes it. */
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)len);
    (void)written;
    close(fd);
}

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    static int context;
    note_start();
    const char *init = getenv("EXPORTER_METER_INIT");
    if (init != NULL && strcmp(init, "fail") == 0) {
        snprintf(failure, sizeof failure, "scripted_meter: told to fail energy_init");
        state_msg = failure;
        return ST_ERROR;
    }
    *c = &context;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    *c = NULL;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    *size = sizeof(ulong);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    *units = 1000000;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t emj) {
    (void)c;
    char text[64] = "";
    FILE *f = fopen(meter_file(), "r");
    if (f != NULL) {
        size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        fclose(f);
    }
    if (strncmp(text, "crash", 5) == 0)
        abort();
    if (strncmp(text, "hang", 4) == 0)
        for (;;)
            pause();
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, 10);
    if (f == NULL || end == text) {
        snprintf(failure, sizeof failure, "scripted_meter: no counter in %s", meter_file());
        state_msg = failure;
        return ST_ERROR;
    }
    memcpy(emj, &v, sizeof v);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t init, edata_t end) {
    ulong a = 0, b = 0;
    memcpy(&a, init, sizeof a);
    memcpy(&b, end, sizeof b);
    if (b < a) {
        snprintf(failure, sizeof failure, "scripted_meter: the counter went back");
        state_msg = failure;
        return ST_ERROR;
    }
    *e = b - a;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_source_info(void *c, energy_source_info_t *info) {
    (void)c;
    energy_source_info_t full;
    memset(&full, 0, sizeof full);
    full.scope = ENERGY_SCOPE_COMPONENT;
    full.components = ENERGY_COMPONENT_CPU_PACKAGE;
    full.method = ENERGY_METHOD_COUNTER;
    full.age_ms = -1;
    /* The test moves the counter by whole joules at once: as a counter that updates once a
     * second, so that two reads a moment apart do not make a step look like kilowatts. */
    full.source_period_us = 1000000;
    const char *watts = getenv("EXPORTER_METER_MAX_WATTS");
    full.max_power_w = watts != NULL ? strtod(watts, NULL) : 0;
    const char *origin = getenv("EXPORTER_METER_ORIGIN");
    if (origin != NULL)
        snprintf(full.origin, sizeof full.origin, "%s", origin);
    else
        snprintf(full.origin, sizeof full.origin, "file \"%s\"", "meter");
    size_t n = info->size < sizeof full ? info->size : sizeof full;
    full.size = info->size;
    memcpy(info, &full, n);
    return ST_SUCCESS;
}
