/*
 * The public header alone, followed by a vendor framework's own declarations
 * of the host's records and values, as an integrator's unit has them: the
 * header holds no second copy for them to meet, and needs nothing else to
 * compile. A compile-time check; nothing runs.
 */
#include "orlo_isp_template.h"

/* Deliberately not the host's layout: only the names must not clash. */
typedef struct pavo_module {
    int vendor_own;
} pavo_module;
typedef struct pavo_port {
    int vendor_own;
} pavo_port;
typedef struct pavo_list {
    void *data;
} pavo_list;
typedef struct pavo_stream_info {
    uint32_t identity;
} pavo_stream_info;
enum { PAVO_PORT_DIR_SOURCE = 1, PAVO_PORT_DIR_SINK = 2 };
#define PAVO_IDENTITY(session, stream) ((uint32_t)(session) << 16 | (uint32_t)(stream))

_Static_assert(ORLO_ISP_TEMPLATE_VERSION_MAJOR >= 1, "the header carries its version");

/* The exports take the records by the same names. */
int32_t (*const orlo_check_create)(pavo_module *) = port_template_create;
int32_t (*const orlo_check_get_port)(pavo_module *, pavo_port **, int32_t, uint32_t)
    = template_util_get_port_from_module;
int32_t (*const orlo_check_append)(session_param *, pavo_stream_info *)
    = template_util_append_stream_info;
