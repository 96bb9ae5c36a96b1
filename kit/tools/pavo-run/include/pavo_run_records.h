/*
 * What pavo-run shows of a stage beyond what the host sees: its sessions and
 * its ports' own records. A stage supplies it as a small library of its own,
 * built from the stage's header in the stage's tree and placed beside the
 * stage's library: for libNAME.so, libNAME.inspect.so (pavo_kit_add_inspector
 * builds it). pavo-run loads it with the stage and calls it between steps,
 * while no hook of the stage runs; it takes no lock. Without one, pavo-run
 * shows the host's view alone and says so.
 */
#ifndef PAVO_RUN_RECORDS_H
#define PAVO_RUN_RECORDS_H

#include <stdint.h>

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PAVO_RUN_INSPECTOR_VERSION = 1 };

/* A port's record as the stage keeps it. */
typedef struct pavo_run_port_record {
    int32_t is_reserved; /* 1 while bound to session_id */
    uint32_t session_id;
    int32_t ref_count;
    const pavo_port *paired; /* the stage's other port once paired, or null */
} pavo_run_port_record;

/* One started session. */
typedef struct pavo_run_session_record {
    uint32_t session_id;
    int32_t state;
    int32_t stream_on_count;
    uint32_t streaming_mode_mask;
    uint32_t streams; /* streams the session holds */
} pavo_run_session_record;

/* Static; every function borrows what it is given. */
typedef struct pavo_run_inspector {
    uint32_t version; /* PAVO_RUN_INSPECTOR_VERSION */
    /* Fills *record and returns 1; 0 for a port without the stage's record. */
    int32_t (*port)(const pavo_port *port, pavo_run_port_record *record);
    /* Writes the module's first `capacity` sessions, in start order, to
     * `records` and returns how many the module holds. */
    uint32_t (*sessions)(
        const pavo_module *module, pavo_run_session_record *records, uint32_t capacity);
} pavo_run_inspector;

/* The inspector library's one export. */
const pavo_run_inspector *pavo_run_inspect(void);

#ifdef __cplusplus
}
#endif

#endif /* PAVO_RUN_RECORDS_H */
