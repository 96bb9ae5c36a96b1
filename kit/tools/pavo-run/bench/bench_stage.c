/* A stage for pavo-run's benchmark whose every hook and every look-up of its
 * inspector takes the same time however many sessions stand, so that what
 * the benchmark measures is pavo-run's own cost. Sessions live in a table by
 * id (the 16 bits an identity gives a session) and in a list in start order,
 * which the inspector walks. One module at a time. Built with
 * BENCH_INSPECTOR it is the stage's inspector instead. */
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
} bench_records;

#if defined(BENCH_INSPECTOR)
static int32_t bench_port(const pavo_port *port, pavo_run_port_record *record)
{
    (void)port;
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

/* Every session record the list has written, for a test to see that a
 * step does not read every session. */
uint64_t pavo_run_bench_listed;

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

static bench_records *records;
static pavo_port *ports[2];

static bench_session *session_of(uint32_t id)
{
    return id < BENCH_SESSIONS ? &records->sessions[id] : NULL;
}

static int32_t bench_start(pavo_module *module, uint32_t id)
{
    (void)module;
    bench_session *session = session_of(id);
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
    (void)module;
    bench_session *session = session_of(id);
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

static int32_t bench_reserve(pavo_port *port, void *caps, pavo_stream_info *info)
{
    (void)port;
    (void)caps;
    bench_session *session = session_of(info->identity >> 16);
    if (session == NULL || !session->started)
        return 0;
    ++session->streams;
    return 1;
}

static int32_t bench_unreserve(pavo_port *port, uint32_t identity)
{
    (void)port;
    bench_session *session = session_of(identity >> 16);
    if (session == NULL || !session->started || session->streams == 0)
        return 0;
    --session->streams;
    return 1;
}

static void bench_deinit(pavo_module *module)
{
    for (int i = 0; i < 2; ++i) {
        if (ports[i] == NULL)
            continue;
        pavo_module_remove_port(module, ports[i]);
        pavo_port_destroy(ports[i]);
        ports[i] = NULL;
    }
    pavo_module_destroy(module);
    free(records);
    records = NULL;
}

static pavo_module *bench_init(const char *name)
{
    static const char *const names[2] = {"bench_sink", "bench_src"};
    static const int32_t directions[2] = {PAVO_PORT_DIR_SINK, PAVO_PORT_DIR_SOURCE};
    if (records != NULL)
        return NULL;
    records = (bench_records *)calloc(1, sizeof(*records));
    if (records == NULL)
        return NULL;
    records->first = BENCH_NONE;
    records->last = BENCH_NONE;
    pavo_module *module = pavo_module_create(name);
    if (module == NULL) {
        free(records);
        records = NULL;
        return NULL;
    }
    module->module_private = records;
    module->start_session = bench_start;
    module->stop_session = bench_stop;
    for (int i = 0; i < 2; ++i) {
        ports[i] = pavo_port_create(names[i]);
        if (ports[i] == NULL || !pavo_module_add_port(module, ports[i])) {
            bench_deinit(module);
            return NULL;
        }
        ports[i]->direction = directions[i];
        ports[i]->check_caps_reserve = bench_reserve;
        ports[i]->check_caps_unreserve = bench_unreserve;
    }
    return module;
}

static const bench_entry_table table = {bench_init, bench_deinit};

const bench_entry_table *module_open(void)
{
    return &table;
}
#endif
