/*
 * Provides one weak shared integer, log_bypass, which starts at 0.
 */
#ifndef COMMON_OUTPUT_LOG_H
#define COMMON_OUTPUT_LOG_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

ZEL_WEAK int log_bypass = 0;

#ifdef __cplusplus
}
#endif
#endif
