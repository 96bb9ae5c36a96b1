// Passing an event on to the neighbouring module through the port's pairing.

#include "port/port.h"
#include "util/atomic_field.h"
#include "util/log.h"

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
    if (port == nullptr || event == nullptr) {
        TEMPLATE_LOG("failed: port %p event %p", port, event);
        return 0;
    }
    if (!direction_accepted(event->direction, port->direction)) {
        TEMPLATE_LOG("failed: invalid types, event dir %d port dir %d",
            static_cast<int>(event->direction), port->direction);
        return 0;
    }

    auto *data = static_cast<port_data *>(port->port_private);
    if (data == nullptr) {
        TEMPLATE_LOG("failed: port_data %p", data);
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
