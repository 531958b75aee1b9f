/* Compiles only while C code has the short debug(...) macro. */
#include <common/output/debug.h>

void c_debug_says(int n);

void c_debug_says(int n) {
    debug("n is %d", n);
}
