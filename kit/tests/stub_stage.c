/* Stage libraries for pavo-run's tests: ones that break the entry protocol,
 * one way each, so that the tests can show what pavo-run says about each;
 * ones whose table or init lie outside the library; two that mishandle a
 * host failure, for the fault sweep to find (one leaks, one crashes); one
 * whose private records are its own (STUB_FOREIGN); and a plain one with two
 * ports and sessions (STUB_PORTS), with an inspector (STUB_INSPECTOR, which
 * describes fields of the stage's own as well), one whose fields pavo-run
 * refuses (STUB_BAD_FIELDS), one that is none (STUB_BAD_INSPECTOR) and one
 * that counts more sessions than there can be (STUB_HUGE_INSPECTOR); garbage
 * where the entry protocol wants code or a table (STUB_DATA_ENTRY,
 * STUB_INIT_DATA, STUB_TABLE_PAST_END); and one that misbehaves in the hook
 * its environment names (STUB_HOSTILE). */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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
    uint32_t queries; /* query_mod calls, counted against the last session */
} stub_record;

#if defined(STUB_HUGE_INSPECTOR)
/* Reports more sessions than any stage could hold. */
static int32_t stub_port_record(const pavo_port *port, pavo_run_port_record *record)
{
    (void)port;
    (void)record;
    return 0;
}
static uint32_t stub_sessions(
    const pavo_module *module, pavo_run_session_record *records, uint32_t capacity)
{
    (void)module;
    (void)records;
    (void)capacity;
    return UINT32_MAX;
}
static const pavo_run_inspector stub_inspector
    = {PAVO_RUN_INSPECTOR_VERSION, stub_port_record, stub_sessions};
const pavo_run_inspector *pavo_run_inspect(void)
{
    return &stub_inspector;
}
#elif defined(STUB_INSPECTOR) || defined(STUB_BAD_FIELDS)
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
/* The fields of the stage's own: a session's queries, a port's direction. */
static uint32_t stub_session_values(const pavo_module *module, int64_t *values, uint32_t capacity)
{
    const stub_record *stub = (const stub_record *)module->module_private;
    if (stub->sessions > 0 && capacity > 0)
        values[0] = stub->queries;
    return stub->sessions;
}
static int32_t stub_port_values(const pavo_port *port, int64_t *values)
{
    values[0] = port->direction;
    return 1;
}
static const char *const stub_session_names[] = {"queries"};
#if defined(STUB_BAD_FIELDS)
static const char *const stub_port_names[] = {"peer"};
#else
static const char *const stub_port_names[] = {"direction"};
#endif
static const pavo_run_fields stub_fields = {.version = PAVO_RUN_FIELDS_VERSION,
    .session_count = 1,
    .session_names = stub_session_names,
    .session_values = stub_session_values,
    .port_count = 1,
    .port_names = stub_port_names,
    .port_values = stub_port_values};
const pavo_run_fields *pavo_run_inspect_fields(void)
{
    return &stub_fields;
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
#elif defined(STUB_DATA_ENTRY)
/* module_open is data: a host that calls it runs whatever the bytes are. */
const unsigned char module_open[16] = {0xff, 0xff, 0xff, 0xff};
#elif defined(STUB_INIT_DATA)
/* init points at the library's own data, read-only: where a linker maps
 * constants with the code, only the sections tell them apart. */
static const unsigned char stub_bytes[16] = {0xff, 0xff, 0xff, 0xff};
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
static stub_entry_table stub_table;
const stub_entry_table *module_open(void)
{
    stub_table.init = (pavo_module * (*)(const char *))(uintptr_t)stub_bytes;
    stub_table.deinit = stub_deinit;
    return &stub_table;
}
#elif defined(STUB_TABLE_PAST_END)
/* A table that begins in the library's last bytes and runs past them. */
extern char _end[];
const stub_entry_table *module_open(void)
{
    return (const stub_entry_table *)((uintptr_t)_end - 1);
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
#elif defined(STUB_HOSTILE)
/* A plain stage of two ports with every hook, which misbehaves in the one
 * that STUB_HOSTILE=ACTION:HOOK names (HOOK also constructor, destructor
 * or module_open): crash, abort, exit (exit(0)), fork (a child that outlives
 * the run, holding every descriptor), hang (SIGALRM ignored), recurse
 * (without end), print (a line on standard output). A hang writes its
 * process id to the file STUB_HOSTILE_READY once it begins; the processes a
 * test must end after it (a hang, a fork's child) are added to the file
 * STUB_HOSTILE_PIDS. */
/* Bounds on what must not outlive a test even when the host fails it. */
#define STUB_HANG_SECONDS 60
#define STUB_CHILD_SECONDS 600

static pavo_port *stub_ports[2];
static volatile unsigned long stub_never = (unsigned long)-1;

static unsigned long stub_recurse(unsigned long depth)
{
    volatile char pad[512];
    pad[0] = (char)depth;
    if (depth == stub_never)
        return (unsigned long)pad[0];
    return stub_recurse(depth + 1) + (unsigned long)pad[0];
}

/* Writes `pid` to the file the environment variable `name` names, if any. */
static void stub_note_pid(const char *name, pid_t pid, int append)
{
    const char *path = getenv(name);
    if (path == NULL)
        return;
    FILE *file = fopen(path, append ? "ae" : "we");
    if (file == NULL)
        return;
    fprintf(file, "%ld\n", (long)pid);
    fclose(file);
}

static void stub_act(const char *hook)
{
    static int forked;
    const char *spec = getenv("STUB_HOSTILE");
    const char *colon = spec != NULL ? strchr(spec, ':') : NULL;
    if (colon == NULL || strcmp(colon + 1, hook) != 0)
        return;
    size_t length = (size_t)(colon - spec);
    if (strncmp(spec, "crash", length) == 0) {
        *(volatile int *)STUB_NOWHERE = 1;
    } else if (strncmp(spec, "abort", length) == 0) {
        abort();
    } else if (strncmp(spec, "exit", length) == 0) {
        exit(0);
    } else if (strncmp(spec, "fork", length) == 0) {
        if (!forked) {
            pid_t child = fork();
            if (child == 0) {
                sleep(STUB_CHILD_SECONDS);
                _exit(0);
            }
            stub_note_pid("STUB_HOSTILE_PIDS", child, 1);
        }
        forked = 1;
    } else if (strncmp(spec, "hang", length) == 0) {
        signal(SIGALRM, SIG_IGN);
        stub_note_pid("STUB_HOSTILE_PIDS", getpid(), 1);
        stub_note_pid("STUB_HOSTILE_READY", getpid(), 0);
        time_t until = time(NULL) + STUB_HANG_SECONDS;
        while (time(NULL) < until)
            continue;
        _exit(99);
    } else if (strncmp(spec, "recurse", length) == 0) {
        stub_never = stub_recurse(0);
    } else if (strncmp(spec, "print", length) == 0) {
        printf("stub: %s says hello\n", hook);
    }
}

__attribute__((constructor)) static void stub_constructor(void)
{
    stub_act("constructor");
}
__attribute__((destructor)) static void stub_destructor(void)
{
    stub_act("destructor");
}
static int32_t stub_start(pavo_module *module, uint32_t session_id)
{
    (void)module;
    (void)session_id;
    stub_act("start_session");
    return 1;
}
static int32_t stub_stop(pavo_module *module, uint32_t session_id)
{
    (void)module;
    (void)session_id;
    stub_act("stop_session");
    return 1;
}
static void stub_set_mod(pavo_module *module, uint32_t type, uint32_t value)
{
    (void)module;
    (void)type;
    (void)value;
    stub_act("set_mod");
}
static int32_t stub_query_mod(pavo_module *module, void *query, uint32_t identity)
{
    (void)module;
    (void)query;
    (void)identity;
    stub_act("query_mod");
    return 1;
}
static int32_t stub_reserve(pavo_port *port, void *peer, pavo_stream_info *info)
{
    (void)port;
    (void)peer;
    (void)info;
    stub_act("reserve");
    return 1;
}
static int32_t stub_unreserve(pavo_port *port, uint32_t identity)
{
    (void)port;
    (void)identity;
    stub_act("unreserve");
    return 1;
}
static int32_t stub_link(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    (void)identity;
    (void)port;
    (void)peer;
    stub_act("link");
    return 1;
}
static void stub_unlink(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    (void)identity;
    (void)port;
    (void)peer;
    stub_act("unlink");
}
static int32_t stub_event(pavo_port *port, pavo_event *event)
{
    (void)port;
    (void)event;
    stub_act("event");
    return 1;
}
static void stub_deinit(pavo_module *module)
{
    stub_act("deinit");
    /* A port the host keeps stays; what the sweep then finds left is its verdict. */
    for (int i = 0; i < 2; ++i) {
        if (stub_ports[i] != NULL && pavo_module_remove_port(module, stub_ports[i]))
            pavo_port_destroy(stub_ports[i]);
        stub_ports[i] = NULL;
    }
    pavo_module_destroy(module);
}
static pavo_module *stub_init(const char *name)
{
    static const char *const names[2] = {"stub_sink", "stub_src"};
    static const int32_t directions[2] = {PAVO_PORT_DIR_SINK, PAVO_PORT_DIR_SOURCE};
    stub_act("init");
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    module->start_session = stub_start;
    module->stop_session = stub_stop;
    module->set_mod = stub_set_mod;
    module->query_mod = stub_query_mod;
    for (int i = 0; i < 2; ++i) {
        stub_ports[i] = pavo_port_create(names[i]);
        if (stub_ports[i] == NULL)
            return NULL;
        stub_ports[i]->direction = directions[i];
        stub_ports[i]->check_caps_reserve = stub_reserve;
        stub_ports[i]->check_caps_unreserve = stub_unreserve;
        stub_ports[i]->ext_link = stub_link;
        stub_ports[i]->un_link = stub_unlink;
        stub_ports[i]->event_func = stub_event;
        if (!pavo_module_add_port(module, stub_ports[i]))
            return NULL;
    }
    return module;
}
static const stub_entry_table stub_table = {stub_init, stub_deinit};
const stub_entry_table *module_open(void)
{
    stub_act("module_open");
    return &stub_table;
}
#elif defined(STUB_PORTS)
static stub_record stub;
static pavo_port *stub_ports[2];
static int32_t stub_query(pavo_module *module, void *query, uint32_t identity)
{
    (void)module;
    (void)query;
    (void)identity;
    ++stub.queries;
    return 1;
}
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
    stub.queries = 0;
    module->module_private = &stub;
    module->query_mod = stub_query;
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
