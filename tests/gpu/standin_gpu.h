/* What the stand-in vendor libraries of the GPU tests share: GPUs whose behaviour the test sets
 * in the environment before the library starts, on a clock the test may move on.
 *   STANDIN_GPU_WATTS       each GPU's power, comma separated ("150,150": two GPUs); empty: none
 *   STANDIN_GPU_NO_COUNTER  the GPUs without an energy counter, comma separated indices, or "all"
 *   STANDIN_GPU_RESET       "i:s": GPU i's counter starts again from 0 at second s (a driver reload)
 *   STANDIN_GPU_LOST        "i:from:to": GPU i does not answer from second from to second to
 *   STANDIN_GPU_FROZEN      "i": GPU i's counter never moves; "i:s": not until second s
 *   STANDIN_GPU_INIT_FAILS  the code the library's init returns
 *   STANDIN_GPU_LIMIT       each GPU's power limit in watts, comma separated; without: none
 *   STANDIN_GPU_RAW         "i:v,v,...": GPU i's counter gives these raw values (the library's unit)
 *                           in turn, one per call, the last one from then on
 *   STANDIN_GPU_POWER_RAW   "i:v": GPU i's power in the library's unit, whatever it is
 *   STANDIN_GPU_RESOLUTION  the counter's resolution in uJ (ROCm SMI), as strtod reads it ("inf")
 *   STANDIN_GPU_HANG        "i:from:to": GPU i's counter call does not return from second from
 *                           until second to
 *   STANDIN_GPU_COUNT       the number of GPUs the library shows (the last one of the watts
 *                           repeated), at most STANDIN_MAX_GPUS of them real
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

#define STANDIN_MAX_GPUS 64
#define STANDIN_MAX_RAW 16

struct standin_gpu {
    double watts;
    int counter;
    int frozen;
    double frozen_to_s; /* < 0: for ever */
    double reset_s;     /* < 0: never */
    double lost_from_s, lost_to_s;
    double hang_from_s, hang_to_s;
    double limit_w; /* 0: none */
    uint64_t raw[STANDIN_MAX_RAW];
    unsigned raws, raw_calls;
    int power_raw_set;
    uint64_t power_raw;
};

static struct standin_gpu standin_gpus[STANDIN_MAX_GPUS];
static unsigned standin_count;
static unsigned long standin_shown; /* what the count call says */
static double standin_resolution_uj = 15.3;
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
        g->hang_from_s = g->hang_to_s = -1;
        g->limit_w = 0;
        g->raws = g->raw_calls = 0;
        g->power_raw_set = 0;
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    standin_shown = standin_count;
    const char *shown = getenv("STANDIN_GPU_COUNT");
    if (shown != NULL && standin_count > 0) {
        standin_shown = strtoul(shown, NULL, 10);
        while (standin_count < standin_shown && standin_count < STANDIN_MAX_GPUS) {
            standin_gpus[standin_count] = standin_gpus[standin_count - 1];
            ++standin_count;
        }
    }
    const char *lim = getenv("STANDIN_GPU_LIMIT");
    for (unsigned k = 0; lim != NULL && *lim != '\0' && k < standin_count; ++k) {
        char *end = NULL;
        standin_gpus[k].limit_w = strtod(lim, &end);
        lim = *end == ',' ? end + 1 : end;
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
    const char *raw = getenv("STANDIN_GPU_RAW");
    if (raw != NULL && sscanf(raw, "%u:", &i) == 1 && i < standin_count) {
        struct standin_gpu *g = &standin_gpus[i];
        for (const char *p = strchr(raw, ':') + 1; *p != '\0' && g->raws < STANDIN_MAX_RAW;) {
            char *end = NULL;
            g->raw[g->raws++] = strtoull(p, &end, 10);
            p = *end == ',' ? end + 1 : end;
        }
    }
    const char *praw = getenv("STANDIN_GPU_POWER_RAW");
    unsigned long long pv = 0;
    if (praw != NULL && sscanf(praw, "%u:%llu", &i, &pv) == 2 && i < standin_count) {
        standin_gpus[i].power_raw_set = 1;
        standin_gpus[i].power_raw = pv;
    }
    const char *res = getenv("STANDIN_GPU_RESOLUTION");
    if (res != NULL)
        standin_resolution_uj = strtod(res, NULL);
    const char *h = getenv("STANDIN_GPU_HANG");
    if (h != NULL && sscanf(h, "%u:%lf:%lf", &i, &a, &b) == 3 && i < standin_count) {
        standin_gpus[i].hang_from_s = a;
        standin_gpus[i].hang_to_s = b;
    }
    standin_start_ns = standin_mono_ns();
    standin_ready = 1;
    return 0;
}

static int standin_lost(unsigned i) {
    double t = standin_now_s();
    return t >= standin_gpus[i].lost_from_s && t < standin_gpus[i].lost_to_s;
}

/* A call on GPU i that hangs returns once the stand-in's clock has passed the end of it. */
static void standin_maybe_hang(unsigned i) {
    const struct standin_gpu *g = &standin_gpus[i];
    if (standin_now_s() < g->hang_from_s)
        return;
    while (standin_now_s() < g->hang_to_s) {
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, NULL);
    }
}

/* GPU i's counter from its list, where it has one: 1 and *raw set. */
static int standin_listed_raw(unsigned i, uint64_t *raw) {
    struct standin_gpu *g = &standin_gpus[i];
    if (g->raws == 0)
        return 0;
    unsigned k = __atomic_fetch_add(&g->raw_calls, 1u, __ATOMIC_RELAXED);
    *raw = g->raw[k < g->raws ? k : g->raws - 1];
    return 1;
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
