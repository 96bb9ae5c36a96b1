// A host module with one port whose events go to `hook`, for the neighbours
// that tests and tools put around the stage. Needs only the host, not the
// stage. Owns the module and the port; thread-bound.
#pragma once

#include "pavo.h"

namespace standin {

class HostedPort
{
public:
    // The port is named `port_name`, or as the module when it is null.
    HostedPort(const char *name, int32_t direction, void *owner, pavo_event_fn hook,
        const char *port_name = nullptr)
    {
        module_ = pavo_module_create(name);
        if (module_ == nullptr)
            return;
        pavo_port *port = pavo_port_create(port_name != nullptr ? port_name : name);
        if (port == nullptr)
            return;
        port->direction = direction;
        port->port_private = owner;
        port->event_func = hook;
        if (!pavo_module_add_port(module_, port)) {
            pavo_port_destroy(port);
            return;
        }
        port_ = port;
    }

    ~HostedPort()
    {
        // A port the host keeps listed goes with the module.
        if (port_ != nullptr && pavo_module_remove_port(module_, port_))
            pavo_port_destroy(port_);
        if (module_ != nullptr)
            pavo_module_destroy(module_);
    }

    HostedPort(const HostedPort &) = delete;
    HostedPort &operator=(const HostedPort &) = delete;

    pavo_module *module() const { return module_; }
    pavo_port *port() const { return port_; }

private:
    pavo_module *module_ = nullptr;
    pavo_port *port_ = nullptr;
};

} // namespace standin
