/*
 * Returns the given size unchanged, so callers' bounds stay as passed.
 */
#include <common/utils/string.h>

extern "C" size_t xsnsize(size_t size) {
    return size;
}
