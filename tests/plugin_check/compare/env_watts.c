/* A whole-node DC meter drawing COMPARE_WATTS watts (250 when unset): one plugin at two settings. */
static int env_watts(void);

#define SOUND_WATTS env_watts()
#define DESCRIBED_SCOPE ENERGY_SCOPE_NODE_DC
#include "described.c"

static int env_watts(void) {
    const char *w = getenv("COMPARE_WATTS");
    return w != NULL ? atoi(w) : 250;
}
