/*
 * Test control of the stand-in host framework. Tests, tools and benchmarks
 * use it; the stage never does.
 *
 * Thread-safe: failure injection and the counters may be used from any thread.
 */
#ifndef ORLO_STANDIN_PAVO_TEST_H
#define ORLO_STANDIN_PAVO_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host services that can fail. */
typedef enum pavo_test_service {
    PAVO_TEST_MODULE_CREATE,
    PAVO_TEST_PORT_CREATE,
    PAVO_TEST_MODULE_ADD_PORT,
    PAVO_TEST_MODULE_REMOVE_PORT,
    PAVO_TEST_LIST_APPEND,
    PAVO_TEST_SEND_EVENT_TO_PEER,
    PAVO_TEST_SERVICE_COUNT
} pavo_test_service;

/* Makes the call of `service` that comes after `skip` further calls fail;
 * with `persistent` every call after it fails too. */
void pavo_test_fail(pavo_test_service service, uint32_t skip, int persistent);
/* Makes the pavo_list_remove that comes after `skip` further ones keep its
 * node and hand the list back as it was, as a host may; with `persistent`
 * every later removal keeps its node too. No failure service: nothing
 * reports it. */
void pavo_test_keep_list_node(uint32_t skip, int persistent);
/* Disarms every injected failure and kept node and zeroes the call counters. */
void pavo_test_reset(void);
/* Calls of `service` since the last reset, failed ones included. */
uint32_t pavo_test_calls(pavo_test_service service);
/* Injected failures that have fired since the last reset, over all services. */
uint32_t pavo_test_failures(void);
const char *pavo_test_service_name(pavo_test_service service);

/* The fault sweep's failures: armed apart from those above and left alone by
 * pavo_test_reset, they count only the calls the stages make, that is those
 * returning into a loaded object named here by any address in its code or
 * data (up to 8 libraries; naming one twice changes nothing). A null address
 * forgets them all. 0 when the address is in no loaded object or there is no
 * room. Call it from one thread, before the calls it is to count. */
int pavo_test_sweep_scope(const void *stage_address);
/* Makes the stage's call of `service` after `skip` further ones fail; with
 * `persistent` every later one too. */
void pavo_test_sweep_fail(pavo_test_service service, uint32_t skip, int persistent);
/* Disarms the sweep's failures and zeroes its counters. */
void pavo_test_sweep_reset(void);
/* The stage's calls of `service` since the last sweep reset, failed ones
 * included, and the failures the sweep injected into them. */
uint32_t pavo_test_sweep_calls(pavo_test_service service);
uint32_t pavo_test_sweep_failures(pavo_test_service service);
/* Called after each failure the sweep injects, on the failing call's thread,
 * before the service returns. Null switches it off. */
typedef void (*pavo_test_notify)(void *user);
void pavo_test_sweep_on_failure(pavo_test_notify notify, void *user);

/* While set, each delivery of pavo_port_send_event_to_peer goes through
 * `deliver` (on the sending thread), which must call `to`'s event_func and
 * return its result: for a host that follows the events (pavo-run --trace).
 * Null delivers directly. Set it while no event travels. */
typedef int32_t (*pavo_test_deliver)(pavo_port *from, pavo_port *to, pavo_event *event, void *user);
void pavo_test_delivery_tap(pavo_test_deliver deliver, void *user);

/* The modules the stage created (in the sweep's scope) that still stand:
 * copies at most `max` of them and returns how many there are. */
size_t pavo_test_stage_modules(pavo_module **modules, size_t max);
/* 1 while `port` is a port the stand-in made and has not destroyed. */
int pavo_test_port_alive(const pavo_port *port);
/* Destroyed ports that were written to afterwards, since the process started:
 * checked as they leave the stand-in's quarantine of its last 16, and for
 * all of them by this call, which empties it. A port destroyed twice while
 * in the quarantine aborts the process. */
uint32_t pavo_test_dead_ports_written(void);
/* Modules destroyed while their lock was held, since the process started. */
uint32_t pavo_test_destroyed_locked(void);

/* Objects the stand-in holds now: modules, ports and list nodes. */
int32_t pavo_test_live_modules(void);
int32_t pavo_test_live_ports(void);
int32_t pavo_test_live_list_nodes(void);

/* The names the stand-in copied at creation. */
const char *pavo_test_module_name(const pavo_module *module);
const char *pavo_test_port_name(const pavo_port *port);

/* What the last pavo_module_add_type gave the module, and how often; for a
 * null module, the calls made with one since the last reset (ignored, as a
 * host ignores them). */
uint32_t pavo_test_module_type(const pavo_module *module, uint32_t *value);
uint32_t pavo_test_module_type_calls(const pavo_module *module);

/* Gives back a list's nodes that the host kept and no one holds any more. */
void pavo_test_free_list(pavo_list *list);

/* Number of nodes in a list. */
size_t pavo_test_list_length(const pavo_list *list);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_STANDIN_PAVO_TEST_H */
