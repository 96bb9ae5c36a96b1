// Takes over a neighbour's port for the length of a test: every event the
// host delivers to that port goes to the handler, whose result the host's
// send returns. The port's own hook and private pointer come back at the end.
//
// Thread model: the handler runs on whichever thread sends; construct and
// destroy the stub on the test's thread while no event is in flight.
#pragma once

#include <functional>
#include <utility>

#include "orlo_isp_template.h"
#include "pavo.h"

namespace orlo_test {

class PeerStub
{
public:
    using Handler = std::function<int32_t(pavo_event *event)>;

    PeerStub(pavo_port *port, Handler handler) :
        port_(port), handler_(std::move(handler)), saved_func_(port->event_func),
        saved_private_(port->port_private)
    {
        port_->port_private = this;
        port_->event_func = deliver;
    }

    ~PeerStub()
    {
        port_->event_func = saved_func_;
        port_->port_private = saved_private_;
    }

    PeerStub(const PeerStub &) = delete;
    PeerStub &operator=(const PeerStub &) = delete;

private:
    static int32_t deliver(pavo_port *port, pavo_event *event)
    {
        return static_cast<PeerStub *>(port->port_private)->handler_(event);
    }

    pavo_port *port_;
    Handler handler_;
    pavo_event_fn saved_func_;
    void *saved_private_;
};

} // namespace orlo_test
