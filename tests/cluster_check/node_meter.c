/* node_meter: a node meter that behaves as its Slurm node is told to, so that one machine plays a
 * cluster of different nodes. NODE_METER_PLAN lists "node=what" items, comma separated; what is a
 * power in watts, "fail" (energy_init fails, naming the node), "down" (energy_init fails with the
 * same words on every node), "slow" (energy_init takes 10 minutes: the check never ends on its
 * own) or "warn" (a sound meter whose energy_data_is_null calls every sample live). A node not
 * named, or no SLURMD_NODENAME, draws 100 W.
 * Sample: two 8-byte words, the energy in microjoules since energy_init and the monotonic clock in
 * steps of 10 us at which it was read (0 only in a null sample). */
#define _POSIX_C_SOURCE 200809L /* clock_gettime under -std=c11 */

#include <metrics/energy/energy_plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define STEP_US 10UL

struct meter {
    unsigned long power_mw;
    unsigned long start_step;
};

static struct meter the_meter;
static int says_live; /* energy_data_is_null answers 0 even for a null sample */
static char message[256];

static unsigned long now_step(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return ((unsigned long)t.tv_sec * 1000000UL + (unsigned long)t.tv_nsec / 1000UL) / STEP_US;
}

/* The plan's word for this node, copied into what; empty when none. */
static void plan_for(const char *node, char *what, size_t size) {
    const char *plan = getenv("NODE_METER_PLAN");
    size_t len = strlen(node);
    what[0] = '\0';
    while (plan != NULL && *plan != '\0') {
        const char *end = strchr(plan, ',');
        size_t item = end != NULL ? (size_t)(end - plan) : strlen(plan);
        if (item > len && strncmp(plan, node, len) == 0 && plan[len] == '=') {
            size_t n = item - len - 1 < size - 1 ? item - len - 1 : size - 1;
            memcpy(what, plan + len + 1, n);
            what[n] = '\0';
            return;
        }
        plan = end != NULL ? end + 1 : NULL;
    }
}

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    const char *node = getenv("SLURMD_NODENAME");
    char what[32];
    double watts = 100;
    plan_for(node != NULL ? node : "", what, sizeof what);
    if (strcmp(what, "fail") == 0) {
        snprintf(message, sizeof message, "node_meter: no meter answers on %s", node);
        state_msg = message;
        return ST_ERROR;
    }
    if (strcmp(what, "down") == 0) {
        snprintf(message, sizeof message, "node_meter: the meter does not answer");
        state_msg = message;
        return ST_ERROR;
    }
    if (strcmp(what, "slow") == 0) {
        struct timespec ten_minutes = {600, 0};
        nanosleep(&ten_minutes, NULL);
    }
    says_live = strcmp(what, "warn") == 0;
    if (what[0] != '\0' && !says_live && strcmp(what, "slow") != 0)
        watts = strtod(what, NULL);
    the_meter.power_mw = (unsigned long)(watts * 1000);
    the_meter.start_step = now_step();
    *c = &the_meter;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dispose(void **c) {
    *c = NULL;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_datasize(size_t *size) {
    *size = 2 * sizeof(unsigned long);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_units(uint *units) {
    *units = 1000000;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_frequency(ulong *us) {
    *us = STEP_US;
    return ST_SUCCESS;
}

static state_t read_uj(void *c, edata_t e) {
    const struct meter *m = c;
    unsigned long words[2];
    words[1] = now_step();
    /* uJ = mW * steps * 10 us / 1000 */
    words[0] = m->power_mw * (words[1] - m->start_step) / 100UL;
    memcpy(e, words, sizeof words);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_read(void *c, edata_t e) {
    return read_uj(c, e);
}

ENERGY_PLUGIN_EXPORT state_t energy_ac_read(void *c, edata_t e) {
    return read_uj(c, e);
}

ENERGY_PLUGIN_EXPORT state_t energy_dc_time_read(void *c, edata_t e, ulong *tms) {
    *tms = now_step() * STEP_US / 1000UL;
    return read_uj(c, e);
}

ENERGY_PLUGIN_EXPORT state_t energy_accumulated(ulong *e, edata_t first, edata_t second) {
    unsigned long a, b;
    memcpy(&a, first, sizeof a);
    memcpy(&b, second, sizeof b);
    *e = b >= a ? b - a : 0;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *text, edata_t e) {
    unsigned long uj;
    memcpy(&uj, e, sizeof uj);
    snprintf(text, 64, "node_meter: %lu uJ", uj);
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_power_limit(void *c, ulong limit, ulong target) {
    (void)c;
    (void)limit;
    (void)target;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT uint energy_data_is_null(edata_t e) {
    unsigned long words[2];
    memcpy(words, e, sizeof words);
    return !says_live && words[1] == 0;
}
