#ifndef COMMON_TYPES_CONFIGURATION_SECTIONS_H
#define COMMON_TYPES_CONFIGURATION_SECTIONS_H

#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sections of the cluster configuration that this program does not read. Each holds one
 * member: an empty struct has size 0 in C and 1 in C++, which would move every later member
 * of cluster_conf_t between a C plugin and the executable. */
typedef struct zeld_conf {
    uint reserved;
} zeld_conf_t;

typedef struct zelgm_conf {
    uint reserved;
} zelgm_conf_t;

typedef struct policy_conf {
    uint reserved;
} policy_conf_t;

typedef struct node_conf {
    uint reserved;
} node_conf_t;

typedef struct db_conf {
    uint reserved;
} db_conf_t;

typedef struct zeldb_conf {
    uint reserved;
} zeldb_conf_t;

typedef struct tag {
    uint reserved;
} tag_t;

typedef struct energy_tag {
    uint reserved;
} energy_tag_t;

typedef struct node_island {
    uint reserved;
} node_island_t;

typedef struct zellib_conf {
    uint reserved;
} zellib_conf_t;

#ifdef __cplusplus
}
#endif
#endif
