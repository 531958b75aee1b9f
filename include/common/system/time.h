#ifndef COMMON_SYSTEM_TIME_H
#define COMMON_SYSTEM_TIME_H

#include <common/types/generic.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct timespec timestamp_t;
typedef struct timespec timestamp;

/* Time units: nanoseconds per unit. */
#define TIME_NSECS 1ULL
#define TIME_USECS 1000ULL
#define TIME_MSECS 1000000ULL
#define TIME_SECS 1000000000ULL

/* The default clock: the coarse monotonic one, the cheapest to read. */
void timestamp_get(timestamp *ts);
void timestamp_getfast(timestamp *ts);    /* CLOCK_MONOTONIC_COARSE */
void timestamp_getprecise(timestamp *ts); /* CLOCK_MONOTONIC */
void timestamp_getreal(timestamp *ts);    /* CLOCK_REALTIME_COARSE */

/* The stamp as a count of units (modulo 2^64, truncated). */
ullong timestamp_convert(timestamp *ts, ullong time_unit);
/* The default clock now, in units. */
ullong timestamp_getconvert(ullong time_unit);
/* Time from ts1 to ts2 (the later first) in units: the difference of the two stamps each
 * truncated to units, modulo 2^64, so an earlier ts2 wraps. */
ullong timestamp_diff(timestamp *ts2, timestamp *ts1, ullong time_unit);
/* Time from ts1 to now on the default clock, in units. */
ullong timestamp_diffnow(timestamp *ts1, ullong time_unit);
/* Writes into *ts the normalised stamp for *tr units. */
void timestamp_revert(timestamp *ts, ullong *tr, ullong time_unit);

/* "Secs %ld nsec %ld\n" on standard output. */
void print_timestamp(timestamp *ts);
/* "Secs %ld nsec %ld" into txt, at most size bytes including the NUL; nothing when size is 0. */
void timestamp_to_str(timestamp *ts, char *txt, uint size);

#ifdef __cplusplus
}
#endif
#endif
