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

/* The inspector library's export. */
const pavo_run_inspector *pavo_run_inspect(void);

/*
 * Fields of the stage's own, beyond the records above: for each session and
 * each port, a name and an integer, which pavo-run shows beside its own in
 * its step lines and tables, and which a script expects as
 * `expect session S NAME V` and `expect port P NAME V`. Optional: an
 * inspector without them does not export pavo_run_inspect_fields.
 *
 * A name is a word of letters, digits and '_' that starts with a letter, at
 * most PAVO_RUN_FIELD_NAME_MAX characters, given once, and none of pavo-run's
 * own: count, state, mask, streams, absent for a session; ref_count, peer,
 * paired, bound for a port. pavo-run refuses the inspector otherwise.
 */
enum { PAVO_RUN_FIELDS_VERSION = 1, PAVO_RUN_FIELDS_MAX = 8, PAVO_RUN_FIELD_NAME_MAX = 24 };

/* Static; every function borrows what it is given. */
typedef struct pavo_run_fields {
    uint32_t version; /* PAVO_RUN_FIELDS_VERSION */
    uint32_t session_count; /* at most PAVO_RUN_FIELDS_MAX */
    const char *const *session_names; /* session_count names */
    /* Writes session_count values for each of the module's first `capacity`
     * sessions, in the order sessions() gives them: values[i * session_count
     * + k] is field k of session i. Returns how many sessions the module
     * holds. Null when session_count is 0. */
    uint32_t (*session_values)(const pavo_module *module, int64_t *values, uint32_t capacity);
    uint32_t port_count; /* at most PAVO_RUN_FIELDS_MAX */
    const char *const *port_names; /* port_count names */
    /* Writes the port's port_count values and returns 1; 0 for a port
     * without the stage's record. Null when port_count is 0. */
    int32_t (*port_values)(const pavo_port *port, int64_t *values);
} pavo_run_fields;

/* The inspector library's second export, for a stage with fields of its own. */
const pavo_run_fields *pavo_run_inspect_fields(void);

/* Optional, for a stage that may hold many sessions: fills *record for the
 * module's session `session_id` and returns 1, or returns 0 when it holds
 * none of that id. With it, pavo-run reads after each step only the sessions
 * the step named (and their count), not every session. */
int32_t pavo_run_inspect_session(
    const pavo_module *module, uint32_t session_id, pavo_run_session_record *record);

#ifdef __cplusplus
}
#endif

#endif /* PAVO_RUN_RECORDS_H */
