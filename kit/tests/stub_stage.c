/* Stage libraries for pavo-run's tests: ones that break the entry protocol,
 * one way each, so that the tests can show what pavo-run says about each;
 * ones whose table or init lie outside the library; two that mishandle a
 * host failure, for the fault sweep to find (one leaks, one crashes); one
 * whose private records are its own (STUB_FOREIGN); and a
 * plain one with two ports and sessions (STUB_PORTS), with an inspector
 * (STUB_INSPECTOR) and one that is none (STUB_BAD_INSPECTOR). */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "pavo.h"
#include "pavo_run_records.h"

typedef struct stub_entry_table {
    pavo_module *(*init)(const char *name);
    void (*deinit)(pavo_module *module);
} stub_entry_table;

/* An address no loaded object holds. */
#define STUB_NOWHERE ((uintptr_t)0x1000)

/* What STUB_PORTS keeps behind module_private and the inspector reads. */
typedef struct stub_record {
    uint32_t sessions;
    uint32_t last_session;
} stub_record;

#if defined(STUB_INSPECTOR)
static int32_t stub_port_record(const pavo_port *port, pavo_run_port_record *record)
{
    (void)port;
    record->is_reserved = 0;
    record->session_id = 0;
    record->ref_count = 0;
    record->paired = NULL;
    return 1;
}
static uint32_t stub_sessions(
    const pavo_module *module, pavo_run_session_record *records, uint32_t capacity)
{
    const stub_record *stub = (const stub_record *)module->module_private;
    if (stub->sessions > 0 && capacity > 0) {
        records[0].session_id = stub->last_session;
        records[0].state = 0;
        records[0].stream_on_count = 0;
        records[0].streaming_mode_mask = 0;
        records[0].streams = 0;
    }
    return stub->sessions;
}
static const pavo_run_inspector stub_inspector
    = {PAVO_RUN_INSPECTOR_VERSION, stub_port_record, stub_sessions};
const pavo_run_inspector *pavo_run_inspect(void)
{
    return &stub_inspector;
}
#elif defined(STUB_BAD_INSPECTOR)
static const pavo_run_inspector stub_inspector = {0, NULL, NULL};
const pavo_run_inspector *pavo_run_inspect(void)
{
    return &stub_inspector;
}
#elif defined(STUB_NO_TABLE)
const stub_entry_table *module_open(void)
{
    return NULL;
}
#elif defined(STUB_TABLE_OUTSIDE)
const stub_entry_table *module_open(void)
{
    return (const stub_entry_table *)STUB_NOWHERE;
}
#elif defined(STUB_INIT_OUTSIDE)
/* The C library's abort as init: a host that calls it dies. */
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
static const stub_entry_table stub_table
    = {(pavo_module * (*)(const char *))(void (*)(void))abort, stub_deinit};
const stub_entry_table *module_open(void)
{
    return &stub_table;
}
#elif defined(STUB_FOREIGN)
/* A stage of its own making: a module and two ports whose private records
 * are its own (a session list that is no list), and no inspector. */
static uintptr_t stub_priv[1] = {STUB_NOWHERE};
static int32_t stub_port_private[1] = {7};
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    module->module_private = stub_priv;
    for (int32_t direction = 0; direction < 2; ++direction) {
        pavo_port *port = pavo_port_create(direction ? "foreign_src" : "foreign_sink");
        if (port == NULL)
            continue;
        port->direction = direction ? PAVO_PORT_DIR_SOURCE : PAVO_PORT_DIR_SINK;
        port->port_private = stub_port_private;
        if (!pavo_module_add_port(module, port))
            pavo_port_destroy(port);
    }
    return module;
}
static void stub_deinit(pavo_module *module)
{
    while (module->port_list_a != NULL || module->port_list_b != NULL) {
        pavo_list *list = module->port_list_a != NULL ? module->port_list_a : module->port_list_b;
        pavo_port *port = (pavo_port *)list->data;
        if (!pavo_module_remove_port(module, port))
            break;
        pavo_port_destroy(port);
    }
    pavo_module_destroy(module);
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
const stub_entry_table *module_open(void)
{
    return &stub_table;
}
#elif defined(STUB_PORTS)
static stub_record stub;
static pavo_port *stub_ports[2];
static int32_t stub_start(pavo_module *module, uint32_t session_id)
{
    (void)module;
    ++stub.sessions;
    stub.last_session = session_id;
    return 1;
}
static int32_t stub_stop(pavo_module *module, uint32_t session_id)
{
    (void)module;
    (void)session_id;
    stub.sessions = stub.sessions > 0 ? stub.sessions - 1 : 0;
    return 1;
}
static void stub_deinit(pavo_module *module)
{
    for (int i = 0; i < 2; ++i) {
        pavo_module_remove_port(module, stub_ports[i]);
        pavo_port_destroy(stub_ports[i]);
        stub_ports[i] = NULL;
    }
    pavo_module_destroy(module);
}
static pavo_module *stub_init(const char *name)
{
    static const char *const names[2] = {"stub_sink", "stub_src"};
    static const int32_t directions[2] = {PAVO_PORT_DIR_SINK, PAVO_PORT_DIR_SOURCE};
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    stub.sessions = 0;
    module->module_private = &stub;
    module->start_session = stub_start;
    module->stop_session = stub_stop;
    for (int i = 0; i < 2; ++i) {
        stub_ports[i] = pavo_port_create(names[i]);
        if (stub_ports[i] == NULL)
            return NULL;
        stub_ports[i]->direction = directions[i];
        if (!pavo_module_add_port(module, stub_ports[i]))
            return NULL;
    }
    return module;
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
const stub_entry_table *module_open(void)
{
    return &stub_table;
}
#else
#if defined(STUB_LEAKY) || defined(STUB_CRASHY)
static pavo_port *stub_port;
static void stub_deinit(pavo_module *module)
{
    pavo_port_destroy(stub_port);
    stub_port = NULL;
    pavo_module_destroy(module);
}
#else
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
#endif
#if defined(STUB_INIT_REFUSES)
static pavo_module *stub_init(const char *name)
{
    (void)name;
    return NULL;
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
#elif defined(STUB_LEAKY)
/* A refused port leaves the module made and says nothing; deinit would
 * have destroyed both. */
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    stub_port = pavo_port_create("stub");
    if (stub_port == NULL)
        return NULL;
    return module;
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
#elif defined(STUB_CRASHY)
/* A refused port is taken for a made one. */
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    stub_port = pavo_port_create("stub");
    if (stub_port == NULL)
        raise(SIGSEGV);
    return module;
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
#else
static const stub_entry_table stub_table = {NULL, stub_deinit};
#endif
const stub_entry_table *module_open(void)
{
    return &stub_table;
}
#endif
