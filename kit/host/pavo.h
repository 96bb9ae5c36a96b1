/*
 * The host camera pipeline framework (liborlo2_pavo.so) as the stage uses it:
 * its records, the fixed values the stage writes or tests, and its services.
 *
 * The host owns every record declared here. The stage reads and writes only
 * the named fields; the host_reserved_* members stand for the host's own
 * fields and hold each named field at its byte offset on the 32-bit ARM
 * Android layout (pointers, int and pthread_mutex_t are 4 bytes there). Other
 * ABIs keep the order of the fields and their meaning, not the offsets.
 */
#ifndef ORLO_HOST_PAVO_H
#define ORLO_HOST_PAVO_H

#include <stdint.h>

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Port directions (pavo_port.direction). */
enum {
    PAVO_PORT_DIR_SOURCE = 1,
    PAVO_PORT_DIR_SINK = 2,
};

/* The only capability type the stage's ports carry (pavo_port.caps_type). */
enum { PAVO_PORT_CAPS_TYPE = 2 };

/* Event types (pavo_event.type). */
enum {
    PAVO_EVENT_TYPE_CTRL = 1,
    PAVO_EVENT_TYPE_MODULE = 2,
};

/* Event directions (pavo_event.direction); every value but downstream
 * counts as upstream for the event hook. */
enum {
    PAVO_EVENT_DIR_UPSTREAM = 0,
    PAVO_EVENT_DIR_DOWNSTREAM = 1,
};

/* Control types (pavo_event.sub_type of a control event). */
enum {
    PAVO_CTRL_STREAM_ON = 1,
    PAVO_CTRL_STREAM_OFF = 2,
};

typedef struct pavo_list pavo_list;
typedef struct pavo_module pavo_module;
typedef struct pavo_port pavo_port;
typedef struct pavo_event pavo_event;
typedef struct pavo_stream_info pavo_stream_info;

/* Predicate (element, key) and visitor (element, user) of the list services. */
typedef int32_t (*pavo_list_func)(void *data1, void *data2);

/* Module hooks. */
typedef void (*pavo_set_mod_fn)(pavo_module *module, uint32_t module_type, uint32_t value);
typedef int32_t (*pavo_query_mod_fn)(pavo_module *module, void *query, uint32_t identity);
typedef int32_t (*pavo_session_fn)(pavo_module *module, uint32_t session_id);

/* Port hooks. */
typedef int32_t (*pavo_event_fn)(pavo_port *port, pavo_event *event);
typedef int32_t (*pavo_ext_link_fn)(uint32_t identity, pavo_port *port, pavo_port *peer);
typedef void (*pavo_un_link_fn)(uint32_t identity, pavo_port *port, pavo_port *peer);
typedef int32_t (*pavo_caps_reserve_fn)(
    pavo_port *port, void *peer_caps, pavo_stream_info *stream_info);
typedef int32_t (*pavo_caps_unreserve_fn)(pavo_port *port, uint32_t identity);

/* One node of the host's singly linked list; a list is its first node, null
 * when empty. */
struct pavo_list {
    void *data; /* 0 */
    pavo_list *next; /* 4 */
};

struct pavo_module {
    void *host_reserved_0[6]; /* 0 */
    pthread_mutex_t lock; /* 24: ready from create until destroy */
    void *host_reserved_1; /* 28 */
    void *module_private; /* 32: the stage's own record */
    void *host_reserved_2; /* 36 */
    pavo_list *port_list_a; /* 40 */
    void *host_reserved_3; /* 44 */
    pavo_list *port_list_b; /* 48 */
    void *host_reserved_4[4]; /* 52 */
    pavo_set_mod_fn set_mod; /* 68 */
    pavo_query_mod_fn query_mod; /* 72 */
    void *host_reserved_5; /* 76 */
    pavo_session_fn start_session; /* 80 */
    pavo_session_fn stop_session; /* 84 */
};

struct pavo_port {
    pavo_list *parent; /* 0: first node's data is the module */
    void *host_reserved_0[7]; /* 4 */
    void *port_private; /* 32: the stage's own port record */
    int32_t caps_type; /* 36 */
    void *host_reserved_1[3]; /* 40 */
    int32_t direction; /* 52 */
    pavo_port *peer; /* 56: read and written atomically */
    void *host_reserved_2[41]; /* 60 */
    pavo_event_fn event_func; /* 224 */
    void *host_reserved_3[2]; /* 228 */
    pavo_ext_link_fn ext_link; /* 236 */
    void *host_reserved_4; /* 240 */
    pavo_un_link_fn un_link; /* 244 */
    void *host_reserved_5[2]; /* 248 */
    pavo_caps_reserve_fn check_caps_reserve; /* 256 */
    pavo_caps_unreserve_fn check_caps_unreserve; /* 260 */
};

/* Number of host payload words that follow sub_type. */
enum { PAVO_EVENT_PAYLOAD_WORDS = 12 };

struct pavo_event {
    uint32_t type; /* 0 */
    uint32_t identity; /* 4: session in the upper half, stream in the lower */
    uint32_t direction; /* 8 */
    uint32_t sub_type; /* 12: control type or module-event type */
    uint32_t host_payload[PAVO_EVENT_PAYLOAD_WORDS];
};

struct pavo_stream_info {
    uint32_t identity; /* 0 */
    uint32_t host_reserved_0[102]; /* 4 */
    uint32_t streaming_mode; /* 412 */
};

/* Session half and stream half of an identity. */
#define PAVO_IDENTITY_SESSION(identity) ((uint32_t)(identity) >> 16)
#define PAVO_IDENTITY_STREAM(identity) ((uint32_t)(identity)&0xffffu)
#define PAVO_IDENTITY(session, stream)                                                             \
    ((((uint32_t)(session)&0xffffu) << 16) | ((uint32_t)(stream)&0xffffu))

/* Size of the caller's buffer that pavo_port_create copies the name from. */
enum { PAVO_PORT_NAME_SIZE = 32 };

pavo_module *pavo_module_create(const char *name);
/* Destroys the ports the module still lists with it. */
void pavo_module_destroy(pavo_module *module);
int32_t pavo_module_add_type(pavo_module *module, uint32_t module_type, uint32_t value);
int32_t pavo_module_add_port(pavo_module *module, pavo_port *port);
/* 0 when the host keeps the port listed: it stays the host's. */
int32_t pavo_module_remove_port(pavo_module *module, pavo_port *port);

pavo_port *pavo_port_create(const char *name);
void pavo_port_destroy(pavo_port *port);
int32_t pavo_port_send_event_to_peer(pavo_port *port, pavo_event *event);

pavo_list *pavo_list_append(pavo_list *list, void *data, void *reserved_1, void *reserved_2);
pavo_list *pavo_list_remove(pavo_list *list, void *data);
pavo_list *pavo_list_find_custom(pavo_list *list, void *key, pavo_list_func predicate);
int32_t pavo_list_traverse(pavo_list *list, pavo_list_func visitor, void *user);

#ifdef __cplusplus
}
#endif

#endif /* ORLO_HOST_PAVO_H */
