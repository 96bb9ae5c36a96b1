/*
 * Control of the stage's heap allocations in the test build of the stage,
 * which is linked with --wrap=calloc and --wrap=free so that its allocations,
 * and no one else's, come through here; and with --wrap for
 * pthread_mutex_destroy, pthread_mutex_lock and pthread_mutex_unlock, so that
 * a mutex it destroys while held or after freeing its block is seen, and a
 * test can watch the stage take and give back its mutexes. Thread-safe.
 */
#ifndef ORLO_STANDIN_ALLOC_TEST_H
#define ORLO_STANDIN_ALLOC_TEST_H

#include <pthread.h>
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
/* Mutexes the stage destroyed that lay in none of its blocks still
 * allocated (a record freed before its mutex), since the process started. */
uint32_t alloc_test_destroyed_freed(void);

/* Called on the stage's thread just after it takes a mutex (`locked` 1) and
 * just before it gives one back (0). Null switches it off. */
typedef void (*alloc_test_mutex_watch)(pthread_mutex_t *mutex, int locked, void *user);
void alloc_test_watch_mutexes(alloc_test_mutex_watch watch, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_STANDIN_ALLOC_TEST_H */
