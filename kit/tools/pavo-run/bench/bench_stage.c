/* A stage for pavo-run's benchmark whose every hook and every look-up of its
 * inspector takes the same time however many sessions stand, so that what
 * the benchmark measures is pavo-run's own cost. Sessions live in a table by
 * id (the 16 bits an identity gives a session) and in a list in start order,
 * which the inspector walks; each module has its own, so a row may hold many.
 * Built with BENCH_INSPECTOR it is the stage's inspector instead. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "pavo.h"
#include "pavo_run_records.h"

enum { BENCH_SESSIONS = 1 << 16 };

typedef struct bench_session {
    int32_t started;
    uint32_t streams;
    uint32_t prev; /* in start order; BENCH_NONE at either end */
    uint32_t next;
} bench_session;

#define BENCH_NONE UINT32_MAX

typedef struct bench_records {
    bench_session sessions[BENCH_SESSIONS];
    uint32_t first;
    uint32_t last;
    uint32_t count;
    pavo_port *ports[2];
} bench_records;

#if defined(BENCH_INSPECTOR)
/* Every port record read, and every session record the list has written,
 * for a test to see that a step reads neither every stage of a row nor
 * every session of a stage. */
uint64_t pavo_run_bench_ports_read;
uint64_t pavo_run_bench_listed;

static int32_t bench_port(const pavo_port *port, pavo_run_port_record *record)
{
    (void)port;
    ++pavo_run_bench_ports_read;
    record->is_reserved = 0;
    record->session_id = 0;
    record->ref_count = 0;
    record->paired = NULL;
    return 1;
}

static void bench_fill(const bench_session *session, uint32_t id, pavo_run_session_record *record)
{
    record->session_id = id;
    record->state = 0;
    record->stream_on_count = 0;
    record->streaming_mode_mask = 0;
    record->streams = session->streams;
}

static uint32_t bench_list(
    const pavo_module *module, pavo_run_session_record *records, uint32_t capacity)
{
    const bench_records *stage = (const bench_records *)module->module_private;
    uint32_t written = 0;
    for (uint32_t id = stage->first; id != BENCH_NONE && written < capacity;
         id = stage->sessions[id].next)
        bench_fill(&stage->sessions[id], id, &records[written++]);
    pavo_run_bench_listed += written;
    return stage->count;
}

int32_t pavo_run_inspect_session(
    const pavo_module *module, uint32_t session_id, pavo_run_session_record *record)
{
    const bench_records *stage = (const bench_records *)module->module_private;
    if (session_id >= BENCH_SESSIONS || !stage->sessions[session_id].started)
        return 0;
    bench_fill(&stage->sessions[session_id], session_id, record);
    return 1;
}

static const pavo_run_inspector inspector = {PAVO_RUN_INSPECTOR_VERSION, bench_port, bench_list};

const pavo_run_inspector *pavo_run_inspect(void)
{
    return &inspector;
}
#else
typedef struct bench_entry_table {
    pavo_module *(*init)(const char *name);
    void (*deinit)(pavo_module *module);
} bench_entry_table;

static bench_session *session_of(pavo_module *module, uint32_t id)
{
    bench_records *records = (bench_records *)module->module_private;
    return id < BENCH_SESSIONS ? &records->sessions[id] : NULL;
}

static int32_t bench_start(pavo_module *module, uint32_t id)
{
    bench_records *records = (bench_records *)module->module_private;
    bench_session *session = session_of(module, id);
    if (session == NULL || session->started)
        return 0;
    session->started = 1;
    session->streams = 0;
    session->prev = records->last;
    session->next = BENCH_NONE;
    if (records->last != BENCH_NONE)
        records->sessions[records->last].next = id;
    else
        records->first = id;
    records->last = id;
    ++records->count;
    return 1;
}

static int32_t bench_stop(pavo_module *module, uint32_t id)
{
    bench_records *records = (bench_records *)module->module_private;
    bench_session *session = session_of(module, id);
    if (session == NULL || !session->started)
        return 0;
    if (session->prev != BENCH_NONE)
        records->sessions[session->prev].next = session->next;
    else
        records->first = session->next;
    if (session->next != BENCH_NONE)
        records->sessions[session->next].prev = session->prev;
    else
        records->last = session->prev;
    session->started = 0;
    --records->count;
    return 1;
}

/* The port's module, which the host records as its parent. */
static bench_session *port_session(pavo_port *port, uint32_t identity)
{
    pavo_module *module = (pavo_module *)port->port_private;
    return module != NULL ? session_of(module, identity >> 16) : NULL;
}

static int32_t bench_reserve(pavo_port *port, void *caps, pavo_stream_info *info)
{
    (void)caps;
    bench_session *session = port_session(port, info->identity);
    if (session == NULL || !session->started)
        return 0;
    ++session->streams;
    return 1;
}

static int32_t bench_unreserve(pavo_port *port, uint32_t identity)
{
    bench_session *session = port_session(port, identity);
    if (session == NULL || !session->started || session->streams == 0)
        return 0;
    --session->streams;
    return 1;
}

static void bench_deinit(pavo_module *module)
{
    bench_records *records = (bench_records *)module->module_private;
    for (int i = 0; i < 2; ++i) {
        if (records->ports[i] == NULL)
            continue;
        pavo_module_remove_port(module, records->ports[i]);
        pavo_port_destroy(records->ports[i]);
    }
    pavo_module_destroy(module);
    free(records);
}

static pavo_module *bench_init(const char *name)
{
    static const char *const names[2] = {"bench_sink", "bench_src"};
    static const int32_t directions[2] = {PAVO_PORT_DIR_SINK, PAVO_PORT_DIR_SOURCE};
    bench_records *records = (bench_records *)calloc(1, sizeof(*records));
    if (records == NULL)
        return NULL;
    records->first = BENCH_NONE;
    records->last = BENCH_NONE;
    pavo_module *module = pavo_module_create(name);
    if (module == NULL) {
        free(records);
        return NULL;
    }
    module->module_private = records;
    module->start_session = bench_start;
    module->stop_session = bench_stop;
    for (int i = 0; i < 2; ++i) {
        pavo_port *port = pavo_port_create(names[i]);
        if (port == NULL || !pavo_module_add_port(module, port)) {
            if (port != NULL)
                pavo_port_destroy(port);
            bench_deinit(module);
            return NULL;
        }
        records->ports[i] = port;
        port->direction = directions[i];
        port->port_private = module;
        port->check_caps_reserve = bench_reserve;
        port->check_caps_unreserve = bench_unreserve;
    }
    return module;
}

static const bench_entry_table table = {bench_init, bench_deinit};

const bench_entry_table *module_open(void)
{
    return &table;
}
#endif
