#ifndef METRICS_ENERGY_ENERGY_SOURCE_H
#define METRICS_ENERGY_ENERGY_SOURCE_H

/* What a plugin's figures are: where they come from, how they are made and how fresh they are.
 * A plugin may say so by exporting energy_source_info (declared in <metrics/energy/energy_plugin.h>);
 * tools look the name up with dlsym and never require it. It is not one of the twelve operations of
 * energy_op, and a plugin without it works everywhere.
 *
 * The record is versioned by its size: the caller zeroes it, sets size to the bytes it knows and
 * passes it; the plugin writes only the fields that lie wholly within size, and leaves the rest.
 * Fields only ever get appended. */

#include <stddef.h>
#include <stdint.h>

#include <common/states.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ENERGY_SOURCE_INFO_SYMBOL "energy_source_info"

/* scope: what the figure covers. */
#define ENERGY_SCOPE_UNKNOWN   0u
#define ENERGY_SCOPE_NODE_AC   1u /* the whole node at the wall: power-supply losses included */
#define ENERGY_SCOPE_NODE_DC   2u /* the whole node after its power supplies */
#define ENERGY_SCOPE_COMPONENT 3u /* one kind of component: components holds one bit */
#define ENERGY_SCOPE_PARTIAL   4u /* a sum of some components, not the whole node */

/* components: a bit set of what a component or partial figure adds up. */
#define ENERGY_COMPONENT_CPU_PACKAGE 0x1u
#define ENERGY_COMPONENT_DRAM        0x2u
#define ENERGY_COMPONENT_GPU         0x4u
#define ENERGY_COMPONENT_OTHER       0x8u

/* method: how the energy is had. */
#define ENERGY_METHOD_UNKNOWN    0u
#define ENERGY_METHOD_COUNTER    1u /* a hardware energy counter */
#define ENERGY_METHOD_INTEGRATED 2u /* power readings integrated over time */
#define ENERGY_METHOD_MODEL      3u /* estimated from other figures (utilisation, ...): not measured */
#define ENERGY_METHOD_SYNTHETIC  4u /* made up, for tests: not measured */

/* flags */
#define ENERGY_SOURCE_INACTIVE 0x1u /* the source says it is not measuring now */

#define ENERGY_SOURCE_ORIGIN_SIZE 128

typedef struct energy_source_info_s {
    uint32_t size;       /* set by the caller: sizeof(energy_source_info_t) as it was built */
    uint32_t scope;      /* ENERGY_SCOPE_* */
    uint32_t components; /* ENERGY_COMPONENT_* bits, 0 when unknown or the whole node */
    uint32_t method;     /* ENERGY_METHOD_* */
    uint32_t flags;      /* ENERGY_SOURCE_* */
    uint32_t reserved;   /* 0 */
    uint64_t source_period_us; /* how often the source itself updates; 0 when unknown */
    uint64_t window_us;        /* the span a power reading averages over; 0 when unknown or none */
    int64_t age_ms;            /* age of the reading behind the latest sample; -1 when unknown */
    double resolution_uj;      /* energy of one step of the source, in µJ; 0 when unknown */
    /* NUL-terminated: which device or address the figure is read from ("bmc 10.1.2.3:623",
     * "in-band BMC", "/sys/class/powercap/intel-rapl:0"), so that two nodes reading one source can
     * be told apart; empty when unknown. */
    char origin[ENERGY_SOURCE_ORIGIN_SIZE];
    /* The most power the source can draw, in W (a package's largest power constraint, a GPU's
     * power limit, the power supplies' rating, a setting); 0 when unknown. A step of energy that
     * implies more over its time is a reset or a fault, never energy. */
    double max_power_w;
    /* The source's stated accuracy: a share of the reading, in percent, and a fixed part, in W
     * (a sensor rated "±2 % ± 5 W" gives 2 and 5); 0 when not stated. Tools add both to the other
     * parts of a figure's uncertainty. */
    double accuracy_pct;
    double accuracy_w;
} energy_source_info_t;

/* The signature of energy_source_info: c is the context energy_init stored. ST_SUCCESS, or a
 * failure code with state_msg. */
typedef state_t (*energy_source_info_fn)(void *c, energy_source_info_t *info);

#ifdef __cplusplus
}
#endif
#endif
