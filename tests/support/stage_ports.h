// Checks of the two ports that the stage gives a module, shared by the tests
// of init and of port creation.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pavo_test.h"
#include "port/port.h"
#include "util/util.h"

namespace orlo_test {

// The module's only port in `list`, or null (with a failure) when the list
// does not hold exactly one.
inline pavo_port *only_port(const pavo_list *list)
{
    EXPECT_EQ(pavo_test_list_length(list), 1U);
    return list != nullptr ? static_cast<pavo_port *>(list->data) : nullptr;
}

// One port as the stage builds it: named, filed by its direction, with a
// fresh port_data and the five hooks.
inline void expect_stage_port(const pavo_port *port, const char *name, int32_t direction)
{
    ASSERT_NE(port, nullptr);
    SCOPED_TRACE(name);
    EXPECT_STREQ(pavo_test_port_name(port), name);
    EXPECT_EQ(port->direction, direction);
    EXPECT_EQ(port->caps_type, PAVO_PORT_CAPS_TYPE);
    EXPECT_EQ(port->peer, nullptr);

    const auto *data = static_cast<const port_data *>(port->port_private);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->is_reserved, 0);
    EXPECT_EQ(data->session_id, 0U);
    EXPECT_EQ(data->ref_count, 0);
    EXPECT_EQ(data->paired_port, nullptr);

    EXPECT_EQ(port->event_func, &port_template_event);
    EXPECT_EQ(port->ext_link, &port_template_ext_link);
    EXPECT_EQ(port->un_link, &port_template_unlink);
    EXPECT_EQ(port->check_caps_reserve, &port_template_check_caps_reserve);
    EXPECT_EQ(port->check_caps_unreserve, &port_template_check_caps_unreserve);
}

// Exactly the sink port (which the host files in port_list_a) and the source
// port (port_list_b), each belonging to `module`.
inline void expect_stage_ports(const pavo_module *module)
{
    ASSERT_NE(module, nullptr);
    pavo_port *sink = only_port(module->port_list_a);
    pavo_port *source = only_port(module->port_list_b);
    expect_stage_port(sink, TEMPLATE_SINK_PORT_NAME, PAVO_PORT_DIR_SINK);
    expect_stage_port(source, TEMPLATE_SOURCE_PORT_NAME, PAVO_PORT_DIR_SOURCE);
    for (const pavo_port *port : {sink, source}) {
        if (port != nullptr) {
            EXPECT_EQ(port_template_module(port), module);
        }
    }
}

} // namespace orlo_test
