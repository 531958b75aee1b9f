/*
 * Shares two weak error settings: descriptor 2, standard error, and enabled.
 */
#ifndef COMMON_OUTPUT_ERROR_H
#define COMMON_OUTPUT_ERROR_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

ZEL_WEAK int error_channel = 2;
ZEL_WEAK int error_enabled = 1;

#ifdef __cplusplus
}
#endif
#endif
