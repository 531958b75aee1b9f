/*
 * Shares four weak settings; both channels start at standard error, the level at 0.
 */
#ifndef COMMON_OUTPUT_VERBOSE_H
#define COMMON_OUTPUT_VERBOSE_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

ZEL_WEAK int verb_channel = 2;
ZEL_WEAK int verb_enabled = 1;
ZEL_WEAK int verb_level = 0;
ZEL_WEAK int warn_channel = 2;

#ifdef __cplusplus
}
#endif
#endif
