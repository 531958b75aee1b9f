/*
 * Gives the program two shared, writable records of small integer codes, 1 to 3 in TPSelect and 1
 * to 2 in TPGroup.
 */
#ifndef COMMON_HARDWARE_TOPOLOGY_H
#define COMMON_HARDWARE_TOPOLOGY_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tp_select_s {
    int core;
    int l3;
    int socket;
} tp_select_t;

typedef struct tp_group_s {
    int value;
    int merge;
} tp_group_t;

ZEL_WEAK struct tp_select_s TPSelect = {1, 2, 3};
ZEL_WEAK struct tp_group_s TPGroup = {1, 2};

#ifdef __cplusplus
}
#endif
#endif
