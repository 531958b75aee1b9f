/* What the stand-in vendor libraries of the GPU tests share: GPUs whose behaviour the test sets
 * in the environment before the library starts, on a clock the test may move on.
 *   STANDIN_GPU_WATTS       each GPU's power, comma separated ("150,150": two GPUs); empty: none
 *   STANDIN_GPU_NO_COUNTER  the GPUs without an energy counter, comma separated indices, or "all"
 *   STANDIN_GPU_RESET       "i:s": GPU i's counter starts again from 0 at second s (a driver reload)
 *   STANDIN_GPU_LOST        "i:from:to": GPU i does not answer from second from to second to
 *   STANDIN_GPU_FROZEN      "i": GPU i's counter never moves; "i:s": not until second s
 *   STANDIN_GPU_INIT_FAILS  the code the library's init returns
 * Seconds count from the library's init, on the monotonic clock plus what
 * standin_gpu_advance_ms has added. */
#ifndef TESTS_GPU_STANDIN_GPU_H
#define TESTS_GPU_STANDIN_GPU_H

#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define STANDIN_MAX_GPUS 16

struct standin_gpu {
    double watts;
    int counter;
    int frozen;
    double frozen_to_s; /* < 0: for ever */
    double reset_s;     /* < 0: never */
    double lost_from_s, lost_to_s;
};

static struct standin_gpu standin_gpus[STANDIN_MAX_GPUS];
static unsigned standin_count;
static int standin_ready;
static uint64_t standin_start_ns;
static uint64_t standin_added_ns; /* atomic builtins only */

static uint64_t standin_mono_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

__attribute__((visibility("default"))) void standin_gpu_advance_ms(unsigned long ms) {
    __atomic_fetch_add(&standin_added_ns, (uint64_t)ms * 1000000u, __ATOMIC_RELAXED);
}

/* Seconds since init, on the stand-in's clock. */
static double standin_now_s(void) {
    uint64_t t = standin_mono_ns() - standin_start_ns + __atomic_load_n(&standin_added_ns, __ATOMIC_RELAXED);
    return (double)t / 1e9;
}

static int standin_env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != NULL && v[0] != '\0' ? atoi(v) : fallback;
}

/* Sets the GPUs up; returns the init code STANDIN_GPU_INIT_FAILS names, else 0. */
static int standin_setup(void) {
    int code = standin_env_int("STANDIN_GPU_INIT_FAILS", 0);
    if (code != 0)
        return code;
    standin_count = 0;
    const char *w = getenv("STANDIN_GPU_WATTS");
    for (const char *p = w != NULL ? w : ""; *p != '\0' && standin_count < STANDIN_MAX_GPUS;) {
        char *end = NULL;
        struct standin_gpu *g = &standin_gpus[standin_count++];
        g->watts = strtod(p, &end);
        g->counter = 1;
        g->frozen = 0;
        g->frozen_to_s = -1;
        g->reset_s = -1;
        g->lost_from_s = g->lost_to_s = -1;
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    const char *nc = getenv("STANDIN_GPU_NO_COUNTER");
    if (nc != NULL && strcmp(nc, "all") == 0) {
        for (unsigned i = 0; i < standin_count; ++i)
            standin_gpus[i].counter = 0;
    } else if (nc != NULL) {
        for (const char *p = nc; *p != '\0';) {
            char *end = NULL;
            unsigned long i = strtoul(p, &end, 10);
            if (end == p)
                break;
            if (i < standin_count)
                standin_gpus[i].counter = 0;
            p = *end == ',' ? end + 1 : end;
        }
    }
    const char *r = getenv("STANDIN_GPU_RESET");
    unsigned i = 0;
    double a = 0, b = 0;
    if (r != NULL && sscanf(r, "%u:%lf", &i, &a) == 2 && i < standin_count)
        standin_gpus[i].reset_s = a;
    const char *l = getenv("STANDIN_GPU_LOST");
    if (l != NULL && sscanf(l, "%u:%lf:%lf", &i, &a, &b) == 3 && i < standin_count) {
        standin_gpus[i].lost_from_s = a;
        standin_gpus[i].lost_to_s = b;
    }
    const char *fz = getenv("STANDIN_GPU_FROZEN");
    if (fz != NULL && sscanf(fz, "%u", &i) == 1 && i < standin_count) {
        standin_gpus[i].frozen = 1;
        if (sscanf(fz, "%u:%lf", &i, &a) == 2)
            standin_gpus[i].frozen_to_s = a;
    }
    standin_start_ns = standin_mono_ns();
    standin_ready = 1;
    return 0;
}

static int standin_lost(unsigned i) {
    double t = standin_now_s();
    return t >= standin_gpus[i].lost_from_s && t < standin_gpus[i].lost_to_s;
}

/* GPU i's counter in microjoules: its watts times the seconds since init or its reset. */
static double standin_energy_uj(unsigned i) {
    const struct standin_gpu *g = &standin_gpus[i];
    double t = standin_now_s();
    /* Where it stood still, it counts on from. */
    if (g->frozen && (g->frozen_to_s < 0 || t < g->frozen_to_s))
        return 123456789.0;
    if (g->frozen)
        return 123456789.0 + g->watts * (t - g->frozen_to_s) * 1e6;
    if (g->reset_s >= 0 && t >= g->reset_s)
        t -= g->reset_s;
    else if (g->reset_s >= 0)
        t += 1000.0; /* before the reload the counter stood well above what it restarts from */
    return g->watts * t * 1e6;
}

#endif
