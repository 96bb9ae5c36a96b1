// The stage's two ports and their hooks. Internal to the library but for
// port_template_create and port_template_delete_ports.
//
// Thread model: creation and deletion run while no hook of the module runs.
// The five hooks may run on any host thread at once: reservation and linking
// hold the module's lock throughout, the event hook only around its session
// lookup, and no lock is held while an event is sent on.
#pragma once

#include <stddef.h>

#include "orlo_isp_template.h"
#include "pavo.h"

// Creation and teardown.
int32_t port_template_create_port(pavo_module *module, int32_t direction);
// False when the host would not give the port up: the port, its port_data
// released, is left to the host, which still lists it.
bool port_template_delete_port(pavo_port *port, pavo_module *module);
// The node of the list's element `index` (from 0), passing over nodes
// without data; null when the list holds no more. For the teardown walks,
// which pass over the elements whose removal the host refused.
pavo_list *port_template_find_element(pavo_list *list, size_t index);

// The module a port belongs to, or null when its parent list names none.
// Internal linkage, as for the lookups of util/lookup.h: each hook inlines
// it, and the library gets no symbol of it.
static inline pavo_module *port_template_module(const pavo_port *port)
{
    return port->parent != nullptr ? static_cast<pavo_module *>(port->parent->data) : nullptr;
}

// The five hooks, and the list predicate and visitor handed to the host's
// list services: all called through C function pointers.
extern "C" {

int32_t port_template_event(pavo_port *port, pavo_event *event);
int32_t port_template_ext_link(uint32_t identity, pavo_port *port, pavo_port *peer);
void port_template_unlink(uint32_t identity, pavo_port *port, pavo_port *peer);
int32_t port_template_check_caps_reserve(
    pavo_port *port, void *peer_caps, pavo_stream_info *stream_info);
int32_t port_template_check_caps_unreserve(pavo_port *port, uint32_t identity);

int32_t port_template_return_first(void *data, void *key);
int32_t port_template_update_streaming_mode(void *data1, void *data2);
int32_t port_template_free_idle_port(void *data1, void *data2);

} // extern "C"

// The event hook's steps.
int32_t port_template_process_downstream_event(
    pavo_module *module, pavo_port *port, session_param *session, pavo_event *event);
int32_t port_template_process_upstream_event(
    pavo_module *module, pavo_port *port, session_param *session, pavo_event *event);
int32_t port_template_process_downstream_ctrl_event(
    pavo_port *port, session_param *session, pavo_event *event);
int32_t port_template_process_downstream_module_event(pavo_port *port, pavo_event *event);
int32_t port_template_handle_streamon(pavo_port *port, session_param *session, pavo_event *event);
int32_t port_template_handle_streamoff(pavo_port *port, session_param *session, pavo_event *event);

// The freeing rule. A port bound to a session stays bound while the session
// is started and either holds a stream or the port has a link; once neither
// holds, it is free again (is_reserved and session_id 0). Links stay the
// host's to undo. `session` is the bound session's record, null once it is
// stopped. Each hook that may take the last stream, the last link or the
// session applies it, under the module's lock.
void port_template_free_if_idle(port_data *data, session_param *session);
// The rule for every port of the module bound to `session_id`.
void port_template_free_idle_ports(
    pavo_module *module, uint32_t session_id, session_param *session);

// Sends an event on through the port's pairing.
int32_t port_template_forward_event(pavo_port *port, pavo_event *event);
