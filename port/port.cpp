// Creation and teardown of the stage's sink and source ports.

#include "port/port.h"

#include <stdio.h>
#include <stdlib.h>

#include "util/log.h"

namespace {

bool is_port_direction(int32_t direction)
{
    // Only creation asks, for the sink and the source. GCOVR_EXCL_BR_START
    return direction == PAVO_PORT_DIR_SOURCE || direction == PAVO_PORT_DIR_SINK;
    // GCOVR_EXCL_BR_STOP
}

// Ports leave the list as they are deleted, so the head is read afresh for
// every look. A port the host would not remove stays listed, in its place,
// and is the host's: the walk passes over it to the ports behind it. Each
// look either deletes a port or passes over one more, so the walk ends.
void delete_listed_ports(pavo_module *module, pavo_list *pavo_module::*list)
{
    size_t refused = 0;
    for (;;) {
        pavo_list *node = port_template_find_element(module->*list, refused);
        if (node == nullptr)
            return;
        auto *port = static_cast<pavo_port *>(node->data);
        if (!port_template_delete_port(port, module)) {
            TEMPLATE_LOG_AS("port_template_delete_ports", "failed: port_template_delete_port %p",
                static_cast<void *>(port));
            ++refused;
        }
    }
}

} // namespace

extern "C" int32_t port_template_create(pavo_module *module)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: invalid params %p", static_cast<void *>(module));
        return 0;
    }

    int32_t ret = port_template_create_port(module, PAVO_PORT_DIR_SINK);
    if (ret)
        ret = port_template_create_port(module, PAVO_PORT_DIR_SOURCE);
    if (!ret) {
        TEMPLATE_LOG("failed: port_template_create_port");
        TEMPLATE_LOG("failed: port_template_create");
        port_template_delete_ports(module);
        return 0;
    }
    return ret;
}

int32_t port_template_create_port(pavo_module *module, int32_t direction)
{
    // Its only caller, port_template_create, asks for the sink and the source
    // of a module it has checked for null; the fuzzer calls it directly.
    // GCOVR_EXCL_START
    if (module == nullptr || !is_port_direction(direction)) {
        TEMPLATE_LOG("failed: module %p direction %d caps_type %d", static_cast<void *>(module),
            direction, PAVO_PORT_CAPS_TYPE);
        return 0;
    }
    // GCOVR_EXCL_STOP

    auto *data = static_cast<port_data *>(calloc(1, sizeof(port_data)));
    if (data == nullptr) {
        TEMPLATE_LOG("failed: malloc");
        return 0;
    }

    // Both names fit the host's buffer, so the result needs no check.
    char name[PAVO_PORT_NAME_SIZE];
    (void)snprintf(name, sizeof(name),
        direction == PAVO_PORT_DIR_SOURCE ? TEMPLATE_SOURCE_PORT_NAME : TEMPLATE_SINK_PORT_NAME);

    pavo_port *port = pavo_port_create(name);
    if (port == nullptr) {
        TEMPLATE_LOG("failed: pavo_port_create");
        free(data);
        return 0;
    }

    // The host files the port by its direction.
    port->direction = direction;

    int32_t ret = pavo_module_add_port(module, port);
    if (!ret) {
        TEMPLATE_LOG("failed: pavo_module_add_port");
        free(data);
        pavo_port_destroy(port);
        return 0;
    }

    port->port_private = data;
    port->caps_type = PAVO_PORT_CAPS_TYPE;
    port->event_func = port_template_event;
    port->ext_link = port_template_ext_link;
    port->un_link = port_template_unlink;
    port->check_caps_reserve = port_template_check_caps_reserve;
    port->check_caps_unreserve = port_template_check_caps_unreserve;
    return ret;
}

extern "C" void port_template_delete_ports(pavo_module *module)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return;
    }
    delete_listed_ports(module, &pavo_module::port_list_b);
    delete_listed_ports(module, &pavo_module::port_list_a);
}

bool port_template_delete_port(pavo_port *port, pavo_module *module)
{
    // Its only caller, the teardown walk, hands over the ports that the module
    // it was given lists, passing over nodes without one; the fuzzer calls it
    // directly.
    // GCOVR_EXCL_START
    if (port == nullptr || module == nullptr) {
        TEMPLATE_LOG(
            "failed: data %p user_data %p", static_cast<void *>(port), static_cast<void *>(module));
        return false;
    }
    // GCOVR_EXCL_STOP

    free(port->port_private);
    port->port_private = nullptr;

    // A port the host still lists is the host's to walk and free.
    if (!pavo_module_remove_port(module, port)) {
        TEMPLATE_LOG("failed: pavo_module_remove_port");
        return false;
    }
    pavo_port_destroy(port);
    return true;
}

int32_t port_template_return_first(void *data, void * /*key*/)
{
    return data != nullptr;
}

pavo_list *port_template_find_element(pavo_list *list, size_t index)
{
    pavo_list *node = pavo_list_find_custom(list, nullptr, port_template_return_first);
    for (; node != nullptr && index > 0; --index)
        node = pavo_list_find_custom(node->next, nullptr, port_template_return_first);
    return node;
}
