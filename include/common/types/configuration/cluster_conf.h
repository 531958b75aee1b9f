/*
 * Lays out the configuration record that energy_init takes. A C plugin and the executable may both
 * use it, so the order and widths of its members must match on both sides. The energy API builds
 * the plugin path from install, as dir_plug, "/energy/" and obj_ener.
 */
#ifndef COMMON_TYPES_CONFIGURATION_CLUSTER_CONF_H
#define COMMON_TYPES_CONFIGURATION_CLUSTER_CONF_H

#include <common/types/configuration/sections.h>
#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONF_PATH_SIZE 2048
#define CONF_OBJ_SIZE 1024

/* Installation paths. Each field holds a NUL-terminated string within its width. */
typedef struct conf_install {
    char dir_temp[CONF_PATH_SIZE];
    char dir_conf[CONF_PATH_SIZE];
    char dir_inst[CONF_PATH_SIZE];
    char dir_plug[CONF_PATH_SIZE]; /* plugin directory; energy plugins in its "energy" */
    char obj_ener[CONF_OBJ_SIZE];  /* energy plugin file name */
    char obj_power_model[CONF_OBJ_SIZE];
} conf_install_t;

typedef struct cluster_conf {
    char DB_pathname[256];
    char net_ext[64];
    uint verbose;
    uint cluster_num_nodes;
    zeld_conf_t zeld;
    zelgm_conf_t zelgm;
    uint num_policies;
    policy_conf_t *power_policies;
    uint default_policy;
    uint num_priv_users;
    char **priv_users;
    uint num_priv_groups;
    char **priv_groups;
    uint num_acc;
    char **priv_acc;
    uint min_time_perf_acc;
    uint num_nodes;
    node_conf_t *nodes;
    db_conf_t database;
    zeldb_conf_t db_manager;
    uint num_tags;
    tag_t *tags;
    uint num_etags;
    energy_tag_t *e_tags;
    uint num_islands;
    node_island_t *islands;
    zellib_conf_t zellib;
    /* Held by value, 4 x 2048 + 2 x 1024 = 10240 bytes, so changing a width above changes the size
       of the whole record. */
    conf_install_t install;
} cluster_conf_t;

#ifdef __cplusplus
}
#endif
#endif
