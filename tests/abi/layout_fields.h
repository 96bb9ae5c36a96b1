/*
 * The host record fields the stage touches, in declaration order, with their
 * byte offset and width on 32-bit ARM Android. Both layout checks expand
 * these tables: one asserts the offsets on that target, the other the order
 * everywhere else.
 *
 * X(record, field, android_offset, android_width)
 */
#ifndef ORLO_TESTS_ABI_LAYOUT_FIELDS_H
#define ORLO_TESTS_ABI_LAYOUT_FIELDS_H

#define ORLO_PAVO_MODULE_FIELDS(X)                                                                 \
    X(pavo_module, lock, 24, 4)                                                                    \
    X(pavo_module, module_private, 32, 4)                                                          \
    X(pavo_module, port_list_a, 40, 4)                                                             \
    X(pavo_module, port_list_b, 48, 4)                                                             \
    X(pavo_module, set_mod, 68, 4)                                                                 \
    X(pavo_module, query_mod, 72, 4)                                                               \
    X(pavo_module, start_session, 80, 4)                                                           \
    X(pavo_module, stop_session, 84, 4)

#define ORLO_PAVO_PORT_FIELDS(X)                                                                   \
    X(pavo_port, parent, 0, 4)                                                                     \
    X(pavo_port, port_private, 32, 4)                                                              \
    X(pavo_port, caps_type, 36, 4)                                                                 \
    X(pavo_port, direction, 52, 4)                                                                 \
    X(pavo_port, peer, 56, 4)                                                                      \
    X(pavo_port, event_func, 224, 4)                                                               \
    X(pavo_port, ext_link, 236, 4)                                                                 \
    X(pavo_port, un_link, 244, 4)                                                                  \
    X(pavo_port, check_caps_reserve, 256, 4)                                                       \
    X(pavo_port, check_caps_unreserve, 260, 4)

#define ORLO_PAVO_EVENT_FIELDS(X)                                                                  \
    X(pavo_event, type, 0, 4)                                                                      \
    X(pavo_event, identity, 4, 4)                                                                  \
    X(pavo_event, direction, 8, 4)                                                                 \
    X(pavo_event, sub_type, 12, 4)

#define ORLO_PAVO_STREAM_INFO_FIELDS(X)                                                            \
    X(pavo_stream_info, identity, 0, 4)                                                            \
    X(pavo_stream_info, streaming_mode, 412, 4)

#define ORLO_PAVO_LIST_FIELDS(X) X(pavo_list, data, 0, 4)

#define ORLO_PAVO_ALL_FIELDS(X)                                                                    \
    ORLO_PAVO_MODULE_FIELDS(X)                                                                     \
    ORLO_PAVO_PORT_FIELDS(X)                                                                       \
    ORLO_PAVO_EVENT_FIELDS(X)                                                                      \
    ORLO_PAVO_STREAM_INFO_FIELDS(X)                                                                \
    ORLO_PAVO_LIST_FIELDS(X)

#endif /* ORLO_TESTS_ABI_LAYOUT_FIELDS_H */
