/*
 * Control of the stage's heap allocations in the test build of the stage,
 * which is linked with --wrap=calloc and --wrap=free so that its allocations,
 * and no one else's, come through here; and with --wrap=pthread_mutex_init
 * and --wrap=pthread_mutex_destroy, so that the mutexes it keeps in its
 * blocks are followed. Thread-safe.
 */
#ifndef ORLO_STANDIN_ALLOC_TEST_H
#define ORLO_STANDIN_ALLOC_TEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the allocation after `skip` further ones fail; with `persistent`
 * every later one too. */
void alloc_test_fail(uint32_t skip, int persistent);
/* Disarms the failure and zeroes the counters (not the live count). */
void alloc_test_reset(void);
/* Allocations asked for since the last reset, failed ones included. */
uint32_t alloc_test_calls(void);
/* Injected failures that have fired since the last reset. */
uint32_t alloc_test_failures(void);
/* Blocks the stage holds now. */
int32_t alloc_test_live(void);
/* Frees a block the stage allocated and left to its caller, as the stage's
 * own free would. */
void alloc_test_free(void *block);

/* The fault sweep's failure, armed apart from the one above and left alone by
 * alloc_test_reset; the same calls, counts and notification as
 * pavo_test_sweep_fail and its companions in pavo_test.h. */
void alloc_test_sweep_fail(uint32_t skip, int persistent);
void alloc_test_sweep_reset(void);
uint32_t alloc_test_sweep_calls(void);
uint32_t alloc_test_sweep_failures(void);
void alloc_test_sweep_on_failure(void (*notify)(void *user), void *user);

/* Mutexes the stage destroyed while they were held, since the process
 * started. */
uint32_t alloc_test_destroyed_locked(void);
/* The stage's allocations of no bytes (a block it then overruns), since the
 * process started. */
uint32_t alloc_test_zero_sized(void);
/* The stage's mutexes misused, since the process started: destroyed after
 * their block was freed, destroyed in a block without having been
 * initialised, or left undestroyed in a block that was freed. */
uint32_t alloc_test_mutex_misuses(void);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_STANDIN_ALLOC_TEST_H */
