/*
 * liborlo_isp_template.so: a pass-through ISP stage for the pavo camera
 * pipeline framework.
 *
 * The host loads the library, calls module_open() and creates the stage
 * through the entry table's init with the name "template_40". From then on it
 * drives the stage only through the hooks that init installs in the module
 * object and its two ports ("template_sink", "template_src"). module_open
 * and the functions declared after it are the library's exports, for
 * integrators and tests; the records declared here are the stage's private
 * ones, which those functions take and the host's records point to.
 *
 * Results are 32-bit truth values: 1 for success, 0 for failure. While the
 * log is enabled, a failure writes a "failed: ..." line to the host's debug
 * log, but for two: a stream added to its session twice writes "stream info
 * ide %x already present in list", and a reservation that a port bound to
 * another session refuses writes nothing.
 *
 * The host may call the hooks from any of its threads, and owes the stage
 * three things it does not check:
 * - it does not stop a session while any event of that session is being
 *   handled, including from inside a send the stage is making to a
 *   neighbour: the event hook keeps using the session's record after it has
 *   released the module object's lock;
 * - it calls deinit only when no hook of the module runs any more, and
 *   nothing of the module after it;
 * - it sends a session's stream off only once the stream on it matches has
 *   reached the stage's neighbour (or returned): the stage counts each
 *   before it sends it on, and one sent earlier may be counted first, as a
 *   stream off with no stream on.
 *
 * The header names the host's records but does not define them: an
 * integrator includes the host framework's own header for their fields.
 */
#ifndef ORLO_ISP_TEMPLATE_H
#define ORLO_ISP_TEMPLATE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version; CMakeLists.txt's project version and Android.bp's
 * orlo_isp_template_version are the same, as CI checks. */
#define ORLO_ISP_TEMPLATE_VERSION_MAJOR 1
#define ORLO_ISP_TEMPLATE_VERSION_MINOR 0
#define ORLO_ISP_TEMPLATE_VERSION_PATCH 0

/* The host's records, defined by the host framework's header. */
struct pavo_module;
struct pavo_port;
struct pavo_list;
struct pavo_stream_info;

/* The name init accepts, exactly. */
#define TEMPLATE_MODULE_NAME "template_40"

/* Port names the stage gives its ports. */
#define TEMPLATE_SINK_PORT_NAME "template_sink"
#define TEMPLATE_SOURCE_PORT_NAME "template_src"

/* Value cfg_node.next_size receives when a successor is linked behind it. */
enum { TEMPLATE_CFG_NEXT_SIZE = 20 };

/* session_param.state while at least one stream of the session is on. */
enum {
    TEMPLATE_SESSION_STATE_IDLE = 0,
    TEMPLATE_SESSION_STATE_STREAMING = 2,
};

/* What module_open() hands the host; static, never changed. */
typedef struct template_entry_table {
    struct pavo_module *(*init)(const char *name);
    void (*deinit)(struct pavo_module *module);
} template_entry_table;

/*
 * The module's private record, behind pavo_module.module_private. Owned by
 * the module object's init/deinit. l_session_params is guarded by the module
 * object's lock.
 */
typedef struct template_priv {
    struct pavo_list *l_session_params; /* of session_param, in start order */
} template_priv;

/*
 * A port's private record, behind pavo_port.port_private; released with the
 * port. is_reserved, session_id and ref_count are guarded by the module's
 * lock. paired_port is written under that lock with atomic stores and read
 * without it by event forwarding, with an atomic load. A port is bound to
 * the session of its first stream, and free again once it has no link left
 * and that session holds no stream, or once the session stops.
 */
typedef struct port_data {
    int32_t is_reserved; /* 1 while bound to session_id */
    uint32_t session_id; /* the bound session; 0 while free */
    int32_t ref_count; /* links made minus links undone; never below 0 */
    struct pavo_port *paired_port; /* the module's other port once the source is linked */
} port_data;

/*
 * One started session. Owned by the session registry: created on session
 * start, freed on session stop (or at deinit for a session never stopped;
 * a record whose list node the host keeps is left to the host, listed).
 * mutex guards l_stream_info and the three counters; a thread holding both
 * takes the module's lock first.
 */
typedef struct session_param {
    int32_t state; /* TEMPLATE_SESSION_STATE_* */
    uint32_t session_id; /* registry key, whole 32 bits */
    int32_t stream_on_count; /* stream ons not yet matched by stream offs; never below 0 */
    uint32_t streaming_mode_mask; /* bit n for streaming mode n */
    pthread_mutex_t mutex;
    struct pavo_list *l_stream_info; /* of pavo_stream_info, borrowed from the host */
} session_param;

/*
 * A node of a configuration chain. The chain's user owns its nodes; the
 * chain writes only next and next_size.
 */
typedef struct cfg_node {
    uint32_t leading[3];
    struct cfg_node *next;
    uint32_t next_size;
} cfg_node;

/* The entry point: the address of the static entry table {init, deinit}. */
const template_entry_table *module_open(void);

/*
 * Port creation and teardown, for a module that init made, and only while no
 * hook of that module runs (init and deinit call them themselves).
 *
 * port_template_create creates the sink and then the source port and returns
 * the host's non-zero result of adding the source port (pavo_module_add_port),
 * not necessarily 1; 0 on failure, after deleting every port of the module
 * as port_template_delete_ports does, not only those it made.
 * port_template_delete_ports deletes every port of the module, port_list_b
 * first. A port whose removal the host refuses keeps its place in the host's
 * list and is the host's: it loses its port_data only, and the walk passes
 * over it to the ports behind it.
 */
int32_t port_template_create(struct pavo_module *module);
void port_template_delete_ports(struct pavo_module *module);

/*
 * Session registry; the caller holds the module object's lock around each
 * call. A record that create or get hands out stays valid until that
 * session's record is removed (by remove, the session's stop or deinit); the
 * caller that uses it after releasing the lock must keep the session from
 * being stopped meanwhile.
 */
int32_t template_util_create_session_param(
    template_priv *priv, uint32_t session_id, session_param **session);
int32_t template_util_get_session_param(
    template_priv *priv, uint32_t session_id, session_param **session);
int32_t template_util_remove_session_param(template_priv *priv, uint32_t session_id);

/*
 * Stream information registry; each call takes the session's mutex, so the
 * caller must not hold it. Append borrows the caller's description: it must
 * stay valid, its identity unchanged, until its removal from the list (by
 * remove, or with the session's record). Get hands out that same pointer.
 * Remove fails, and the entry stays, when the host keeps its list node.
 */
int32_t template_util_append_stream_info(
    session_param *session, struct pavo_stream_info *stream_info);
int32_t template_util_remove_stream_info(session_param *session, uint32_t identity);
int32_t template_util_get_stream_info(
    session_param *session, uint32_t identity, struct pavo_stream_info **stream_info);

/* The module's port of a direction (PAVO_PORT_DIR_*); takes no lock. */
int32_t template_util_get_port_from_module(
    struct pavo_module *module, struct pavo_port **port, int32_t direction, uint32_t identity);
/* Appends node (and whatever follows it) to the chain at *head; refuses a
 * null head address, a chain that loops already and an append that would
 * make the chain loop. */
int32_t template_util_append_cfg(cfg_node **head, cfg_node *node);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_ISP_TEMPLATE_H */
