// Linking the ports to their peers, and pairing the source port with the sink
// port so that events can cross the module.

#include "port/port.h"
#include "util/atomic_field.h"
#include "util/counter.h"
#include "util/log.h"
#include "util/lookup.h"
#include "util/mutex_guard.h"

namespace {

// The sink port the source port pairs with, found afresh each time; null
// after a failure line written on behalf of `hook`. Runs under the module's
// lock.
pavo_port *pairing_sink(
    const char *hook, pavo_module *module, port_data *source_data, uint32_t identity)
{
    pavo_port *sink = nullptr;
    int32_t ret = template_util_get_port_from_module(module, &sink, PAVO_PORT_DIR_SINK, identity);
    if (!ret || sink == nullptr) {
        TEMPLATE_LOG_AS(hook, "failed: template_util_get_port_from_module ret %d port %p", ret,
            static_cast<void *>(sink));
        return nullptr;
    }

    pavo_port *paired = orlo::load_field(source_data->paired_port);
    if (paired != nullptr && paired != sink) {
        TEMPLATE_LOG_AS(hook, "failed: source port linked with different sink port");
        return nullptr;
    }

    if (sink->port_private == nullptr) {
        TEMPLATE_LOG_AS(hook, "failed: port_data %p", sink->port_private);
        return nullptr;
    }
    return sink;
}

// The record of the started session `session_id`, or null. A module without
// its record has none started. Runs under the module's lock.
session_param *started_session(pavo_module *module, uint32_t session_id)
{
    auto *priv = static_cast<template_priv *>(module->module_private);
    pavo_list *node = priv != nullptr ? orlo::find_session_node(priv, &session_id) : nullptr;
    // The search matches no node without data.
    return node != nullptr ? static_cast<session_param *>(node->data) : nullptr;
}

} // namespace

int32_t port_template_ext_link(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    if (port == nullptr || peer == nullptr) {
        TEMPLATE_LOG(
            "failed: port %p peer %p", static_cast<void *>(port), static_cast<void *>(peer));
        return 0;
    }
    pavo_module *module = port_template_module(port);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }

    orlo::MutexGuard guard(module->lock);

    // A port keeps one peer at a time; it takes the peer only with a link
    // that succeeds, so that a failed one leaves no neighbour behind.
    pavo_port *current = orlo::load_field(port->peer);
    if (current != nullptr && current != peer) {
        TEMPLATE_LOG("failed: port_template_ext_link");
        return 0;
    }

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", static_cast<void *>(data));
        TEMPLATE_LOG("failed: port_template_ext_link");
        return 0;
    }
    // A link the count cannot hold would be undone by one unlink too few.
    if (data->ref_count == INT32_MAX) {
        TEMPLATE_LOG("failed: ref_count %d", static_cast<int>(data->ref_count));
        TEMPLATE_LOG("failed: port_template_ext_link");
        return 0;
    }

    if (port->direction != PAVO_PORT_DIR_SOURCE) {
        orlo::store_field(port->peer, peer);
        orlo::count_up(data->ref_count);
        return 1;
    }

    pavo_port *sink = pairing_sink(__func__, module, data, identity);
    if (sink == nullptr) {
        TEMPLATE_LOG("failed: port_template_ext_link");
        return 0;
    }
    // The peer before the pairing: an event that crosses the module as soon
    // as it is paired finds the neighbour in place.
    orlo::store_field(port->peer, peer);
    orlo::store_field(data->paired_port, sink);
    orlo::store_field(static_cast<port_data *>(sink->port_private)->paired_port, port);
    orlo::count_up(data->ref_count);
    return 1;
}

void port_template_unlink(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    if (port == nullptr || peer == nullptr) {
        TEMPLATE_LOG(
            "failed: port %p peer %p", static_cast<void *>(port), static_cast<void *>(peer));
        return;
    }
    pavo_module *module = port_template_module(port);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return;
    }

    orlo::MutexGuard guard(module->lock);

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", static_cast<void *>(data));
        TEMPLATE_LOG("failed: port_template_unlink");
        return;
    }
    if (orlo::load_field(port->peer) != peer) {
        TEMPLATE_LOG("failed");
        TEMPLATE_LOG("failed: port_template_unlink");
        return;
    }

    // Only the unlink that leaves no link lets go: of the peer, of the
    // session once it holds no stream, and on the source of the pairing.
    if (orlo::count_down(data->ref_count) != 0)
        return;
    orlo::store_field(port->peer, static_cast<pavo_port *>(nullptr));
    if (data->is_reserved == 1)
        port_template_free_if_idle(data, started_session(module, data->session_id));
    if (port->direction != PAVO_PORT_DIR_SOURCE)
        return;

    pavo_port *sink = pairing_sink(__func__, module, data, identity);
    if (sink == nullptr) {
        TEMPLATE_LOG("failed: port_template_unlink");
        return;
    }
    orlo::store_field(data->paired_port, static_cast<pavo_port *>(nullptr));
    orlo::store_field(static_cast<port_data *>(sink->port_private)->paired_port,
        static_cast<pavo_port *>(nullptr));
}
