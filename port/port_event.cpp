// The event hook: match an event to its session and stream, keep the
// stream-on bookkeeping and pass the event on, by reference and unchanged.
// From the top: the hook, its steps, the forwarding. The two lookups it calls
// are in util/lookup.h.

#include "port/port.h"
#include "util/atomic_field.h"
#include "util/counter.h"
#include "util/log.h"
#include "util/lookup.h"
#include "util/mutex_guard.h"

namespace {

constexpr uint32_t kStreamingModeBits = 32;

} // namespace

// Steps and forwarding inlined into the hook: at 1 session x 1 stream, the
// median time per event was 1.01-1.07x the benchmark's fair floor with this,
// 1.07-1.20x without, in four interleaved single-threaded runs of
// orlo-event-bench (bench/README.md, "The attribute kept").
[[gnu::flatten]] int32_t port_template_event(pavo_port *port, pavo_event *event)
{
    if (port == nullptr || event == nullptr) {
        TEMPLATE_LOG(
            "failed: port %p event %p", static_cast<void *>(port), static_cast<void *>(event));
        return 0;
    }
    if (port->direction != PAVO_PORT_DIR_SOURCE && port->direction != PAVO_PORT_DIR_SINK) {
        TEMPLATE_LOG("failed: invalid port direction %d", port->direction);
        return 0;
    }

    pavo_module *module = port_template_module(port);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }
    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));
        return 0;
    }

    // The module's lock covers the session lookup only; the host keeps the
    // session alive while its events are handled.
    session_param *session = nullptr;
    {
        orlo::MutexGuard guard(module->lock);
        int32_t ret
            = orlo::get_session_param(priv, PAVO_IDENTITY_SESSION(event->identity), &session);
        if (!ret || session == nullptr) {
            TEMPLATE_LOG(
                "failed: template_get_session_param %d %p", ret, static_cast<void *>(session));
            return 0;
        }
    }

    // Only tells that the stream is the session's; the description is not used.
    pavo_stream_info *stream_info = nullptr;
    int32_t ret = orlo::get_stream_info(session, event->identity, &stream_info);
    if (!ret || stream_info == nullptr) {
        TEMPLATE_LOG(
            "failed: template_util_get_stream_info %d %p", ret, static_cast<void *>(stream_info));
        return 0;
    }

    if (event->direction == PAVO_EVENT_DIR_DOWNSTREAM) {
        ret = port_template_process_downstream_event(module, port, session, event);
        if (!ret)
            TEMPLATE_LOG("failed: port_template_process_downstream_event");
        return ret;
    }
    ret = port_template_process_upstream_event(module, port, session, event);
    if (!ret)
        TEMPLATE_LOG("failed: port_template_process_upstream_event");
    return ret;
}

int32_t port_template_process_downstream_event(
    pavo_module *module, pavo_port *port, session_param *session, pavo_event *event)
{
    // Only the event hook runs this step, with the four it has found or
    // checked for null; the fuzzer calls it directly. GCOVR_EXCL_START
    if (module == nullptr || port == nullptr || session == nullptr || event == nullptr) {
        TEMPLATE_LOG("failed: %p %p %p %p", static_cast<void *>(module), static_cast<void *>(port),
            static_cast<void *>(session), static_cast<void *>(event));
        return 0;
    }
    // GCOVR_EXCL_STOP

    int32_t ret = 0;
    switch (event->type) {
    case PAVO_EVENT_TYPE_MODULE:
        ret = port_template_process_downstream_module_event(port, event);
        if (!ret)
            TEMPLATE_LOG("failed: port_template_process_downstream_module_event");
        return ret;
    case PAVO_EVENT_TYPE_CTRL:
        ret = port_template_process_downstream_ctrl_event(port, session, event);
        if (!ret)
            TEMPLATE_LOG("failed: port_template_process_downstream_ctrl_event");
        return ret;
    default:
        TEMPLATE_LOG("failed: invalid event type %d", static_cast<int>(event->type));
        return 0;
    }
}

int32_t port_template_process_upstream_event(
    pavo_module *module, pavo_port *port, session_param *session, pavo_event *event)
{
    // Only the event hook runs this step, with the four it has found or
    // checked for null; the fuzzer calls it directly. GCOVR_EXCL_START
    if (module == nullptr || port == nullptr || session == nullptr || event == nullptr) {
        TEMPLATE_LOG("failed: %p %p %p %p", static_cast<void *>(module), static_cast<void *>(port),
            static_cast<void *>(session), static_cast<void *>(event));
        return 0;
    }
    // GCOVR_EXCL_STOP

    // Control events travel downstream only.
    if (event->type != PAVO_EVENT_TYPE_MODULE) {
        TEMPLATE_LOG("failed: invalid event type %d", static_cast<int>(event->type));
        return 0;
    }
    int32_t ret = port_template_forward_event(port, event);
    if (!ret)
        TEMPLATE_LOG(
            "failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event->sub_type));
    return ret;
}

int32_t port_template_process_downstream_module_event(pavo_port *port, pavo_event *event)
{
    int32_t ret = port_template_forward_event(port, event);
    if (!ret)
        TEMPLATE_LOG(
            "failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event->sub_type));
    return ret;
}

int32_t port_template_process_downstream_ctrl_event(
    pavo_port *port, session_param *session, pavo_event *event)
{
    int32_t ret = 0;
    switch (event->sub_type) {
    case PAVO_CTRL_STREAM_ON:
        ret = port_template_handle_streamon(port, session, event);
        if (!ret)
            TEMPLATE_LOG("failed: port_template_handle_streamon");
        return ret;
    case PAVO_CTRL_STREAM_OFF:
        ret = port_template_handle_streamoff(port, session, event);
        if (!ret)
            TEMPLATE_LOG("failed: port_template_handle_streamoff");
        return ret;
    default:
        ret = port_template_forward_event(port, event);
        if (!ret)
            TEMPLATE_LOG(
                "failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event->sub_type));
        return ret;
    }
}

int32_t port_template_handle_streamon(pavo_port *port, session_param *session, pavo_event *event)
{
    // The stream is on whatever the neighbour makes of the event. It is
    // counted before the send, so that a stream off sent once this one has
    // reached the neighbour finds it counted.
    {
        orlo::MutexGuard guard(session->mutex);
        pavo_list_traverse(session->l_stream_info, port_template_update_streaming_mode,
            &session->streaming_mode_mask);
        if (orlo::count_up(session->stream_on_count) == 1) // it was 0
            session->state = TEMPLATE_SESSION_STATE_STREAMING;
    }

    int32_t ret = port_template_forward_event(port, event);
    if (!ret)
        TEMPLATE_LOG("failed: pavo_port_send_event_to_peer event");
    return ret;
}

int32_t port_template_handle_streamoff(pavo_port *port, session_param *session, pavo_event *event)
{
    int32_t ret = port_template_forward_event(port, event);
    if (!ret) {
        TEMPLATE_LOG("failed: pavo_port_send_event_to_peer");
        return 0;
    }

    // A stream off with none on counts nothing; the mask holds while any
    // stream of the session is still on.
    orlo::MutexGuard guard(session->mutex);
    if (orlo::count_down(session->stream_on_count) == 0) {
        session->streaming_mode_mask = 0;
        session->state = TEMPLATE_SESSION_STATE_IDLE;
    }
    return ret;
}

int32_t port_template_update_streaming_mode(void *data1, void *data2)
{
    if (data1 == nullptr || data2 == nullptr) {
        TEMPLATE_LOG("failed: data1 %p data2 %p", data1, data2);
        return 1;
    }
    uint32_t mode = static_cast<pavo_stream_info *>(data1)->streaming_mode;
    if (mode < kStreamingModeBits)
        *static_cast<uint32_t *>(data2) |= 1u << mode;
    return 1;
}

namespace {

// Downstream events enter at the sink port and upstream ones at the source
// port; any other direction is not the port's to judge.
bool direction_accepted(uint32_t event_direction, int32_t port_direction)
{
    switch (event_direction) {
    case PAVO_EVENT_DIR_DOWNSTREAM:
        return port_direction == PAVO_PORT_DIR_SINK;
    case PAVO_EVENT_DIR_UPSTREAM:
        return port_direction == PAVO_PORT_DIR_SOURCE;
    default:
        return true;
    }
}

} // namespace

int32_t port_template_forward_event(pavo_port *port, pavo_event *event)
{
    // Only the steps above forward, with the port and the event that the
    // event hook has checked for null; the fuzzer calls it directly.
    // GCOVR_EXCL_START
    if (port == nullptr || event == nullptr) {
        TEMPLATE_LOG(
            "failed: port %p event %p", static_cast<void *>(port), static_cast<void *>(event));
        return 0;
    }
    // GCOVR_EXCL_STOP
    if (!direction_accepted(event->direction, port->direction)) {
        TEMPLATE_LOG("failed: invalid types, event dir %d port dir %d",
            static_cast<int>(event->direction), port->direction);
        return 0;
    }

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", static_cast<void *>(data));
        return 0;
    }

    // Linking may change the pairing at any moment: read it once.
    pavo_port *paired = orlo::load_field(data->paired_port);
    if (paired == nullptr)
        return 1;

    int32_t ret = pavo_port_send_event_to_peer(paired, event);
    if (ret)
        return ret;
    TEMPLATE_LOG(
        "failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event->sub_type));
    return 0;
}
