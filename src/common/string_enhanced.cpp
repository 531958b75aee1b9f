/*
 * Defines two zero-filled global buffers of 4096 bytes with C linkage.
 */
#include <common/string_enhanced.h>

extern "C" {
char tprintf_ibuf[4096] = {};
char tprintf_obuf[4096] = {};
}
