/*
 * Shares one weak flag, initially 0, and declares three time objects without defining them.
 */
#ifndef COMMON_OUTPUT_TIMESTAMP_H
#define COMMON_OUTPUT_TIMESTAMP_H

#include <common/types/generic.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

ZEL_WEAK int time_enabled = 0;
extern struct tm *tm_log;
extern time_t time_log;
extern char s_log[64];

#ifdef __cplusplus
}
#endif
#endif
