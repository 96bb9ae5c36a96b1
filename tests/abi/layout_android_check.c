/*
 * The host records and the stage's own public records on 32-bit ARM
 * Android, checked at compile time: every field the stage touches sits at
 * the byte offset and width the device's host uses, and every field of the
 * stage's records where an integrator's code on the device finds it.
 * Compiled for armv7a-linux-androideabi28, either by the NDK or, off the
 * device, by clang with no platform headers at all; then android/pthread.h
 * stands in for the platform's 4-byte mutex.
 */
#include <pthread.h>
#include <stddef.h>

#include "layout_fields.h"
#include "orlo_isp_template.h"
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
ORLO_STAGE_ALL_FIELDS(ORLO_CHECK_AT) // NOLINT(bugprone-sizeof-expression)

#define ORLO_CHECK_SIZE(record, size)                                                              \
    _Static_assert(sizeof(record) == (size), #record " is " #size " bytes");
ORLO_STAGE_RECORD_SIZES(ORLO_CHECK_SIZE)
