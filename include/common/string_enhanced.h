/*
 * Declares two shared 4096-byte character buffers without defining them here.
 */
#ifndef COMMON_STRING_ENHANCED_H
#define COMMON_STRING_ENHANCED_H

#ifdef __cplusplus
extern "C" {
#endif

extern char tprintf_ibuf[4096];
extern char tprintf_obuf[4096];

#ifdef __cplusplus
}
#endif
#endif
