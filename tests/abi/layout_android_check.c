/*
 * The host records on 32-bit ARM Android, checked at compile time: every
 * field the stage touches sits at the byte offset and width the device's
 * host uses. Compiled for armv7a-linux-androideabi28, either by the NDK or,
 * off the device, by clang with no platform headers at all; then the
 * platform's 4-byte mutex is stood in for here.
 */
#ifdef PAVO_HOST_NO_PTHREAD_H
#include <stdint.h>
typedef struct {
    int32_t __private[1];
} pthread_mutex_t;
#endif

#include <stddef.h>

#include "layout_fields.h"
#include "pavo.h"

#if !defined(__ANDROID__) || !defined(__arm__) || defined(__aarch64__)
#error "built for 32-bit ARM Android only"
#endif

_Static_assert(sizeof(void *) == 4, "pointers are 4 bytes");
_Static_assert(sizeof(void (*)(void)) == 4, "function pointers are 4 bytes");
_Static_assert(sizeof(int) == 4, "int is 4 bytes");
_Static_assert(sizeof(pthread_mutex_t) == 4, "a mutex is 4 bytes");

#define ORLO_CHECK_AT(record, field, offset, width)                                                \
    _Static_assert(offsetof(record, field) == (offset), #record "." #field " at byte " #offset);   \
    _Static_assert(                                                                                \
        sizeof(((record *)0)->field) == (width), #record "." #field " is " #width " bytes");

/* Several fields are pointers to records: their width is the pointer's. */
ORLO_PAVO_ALL_FIELDS(ORLO_CHECK_AT) // NOLINT(bugprone-sizeof-expression)
