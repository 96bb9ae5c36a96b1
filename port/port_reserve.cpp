// Capability reservation: binding a port to a session and recording the
// stream in the session's list, and releasing it again.

#include "port/port.h"
#include "util/log.h"
#include "util/lookup.h"
#include "util/mutex_guard.h"

namespace {

// The session whose ports port_template_free_idle_port looks at.
struct BoundSession {
    uint32_t session_id;
    session_param *session; // null once stopped
};

} // namespace

int32_t port_template_check_caps_reserve(
    pavo_port *port, void * /*peer_caps*/, pavo_stream_info *stream_info)
{
    if (port == nullptr || stream_info == nullptr) {
        TEMPLATE_LOG("failed: port %p stream_info %p", static_cast<void *>(port),
            static_cast<void *>(stream_info));
        return 0;
    }
    pavo_module *module = port_template_module(port);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }

    orlo::MutexGuard guard(module->lock);

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", static_cast<void *>(data));
        return 0;
    }

    // A bound port quietly refuses other sessions' streams.
    uint32_t session_id = PAVO_IDENTITY_SESSION(stream_info->identity);
    if (data->is_reserved == 1 && data->session_id != session_id)
        return 0;

    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template %p", static_cast<void *>(priv));
        return 0;
    }

    session_param *session = nullptr;
    int32_t ret = template_util_get_session_param(priv, session_id, &session);
    if (!ret || session == nullptr) {
        TEMPLATE_LOG("failed: template_get_session_param %d %p", ret, static_cast<void *>(session));
        return 0;
    }

    if (!template_util_append_stream_info(session, stream_info)) {
        TEMPLATE_LOG("failed: template_util_append_stream_info");
        return 0;
    }

    data->is_reserved = 1;
    data->session_id = session_id;
    return 1;
}

int32_t port_template_check_caps_unreserve(pavo_port *port, uint32_t identity)
{
    if (port == nullptr) {
        TEMPLATE_LOG("failed: port %p", static_cast<void *>(port));
        return 0;
    }
    pavo_module *module = port_template_module(port);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }

    orlo::MutexGuard guard(module->lock);

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", static_cast<void *>(data));
        return 0;
    }
    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));
        return 0;
    }

    session_param *session = nullptr;
    int32_t ret = template_util_get_session_param(priv, PAVO_IDENTITY_SESSION(identity), &session);
    if (!ret || session == nullptr) {
        TEMPLATE_LOG("failed: template_get_session_param %d %p", ret, static_cast<void *>(session));
        return 0;
    }

    if (!template_util_remove_stream_info(session, identity))
        TEMPLATE_LOG("failed: template_util_remove_stream_info");

    // Links are counted by linking alone; the stream that went may have been
    // the session's last, which lets go of its ports without a link.
    port_template_free_idle_ports(module, session->session_id, session);
    return 1;
}

void port_template_free_if_idle(port_data *data, session_param *session)
{
    if (session != nullptr && (data->ref_count != 0 || orlo::holds_streams(session)))
        return;
    data->is_reserved = 0;
    data->session_id = 0;
}

void port_template_free_idle_ports(pavo_module *module, uint32_t session_id, session_param *session)
{
    BoundSession bound = {session_id, session};
    pavo_list_traverse(module->port_list_a, port_template_free_idle_port, &bound);
    pavo_list_traverse(module->port_list_b, port_template_free_idle_port, &bound);
}

int32_t port_template_free_idle_port(void *data1, void *data2)
{
    auto *port = static_cast<pavo_port *>(data1);
    port_data *data = port != nullptr ? static_cast<port_data *>(port->port_private) : nullptr;
    const auto *bound = static_cast<const BoundSession *>(data2);
    if (data != nullptr && data->is_reserved == 1 && data->session_id == bound->session_id)
        port_template_free_if_idle(data, bound->session);
    return 1;
}
