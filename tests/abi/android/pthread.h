/*
 * The one POSIX thread type the layout check needs, for 32-bit ARM Android
 * off the device, where no platform header is seen: bionic's mutex there is
 * one 32-bit word.
 */
#ifndef ORLO_TESTS_ABI_ANDROID_PTHREAD_H
#define ORLO_TESTS_ABI_ANDROID_PTHREAD_H

#include <stdint.h>

typedef struct {
    int32_t __private[1];
} pthread_mutex_t;

#endif /* ORLO_TESTS_ABI_ANDROID_PTHREAD_H */
