/*
 * The host record fields the stage touches, and the fields of the stage's own
 * public records, in declaration order, with their byte offset and width on
 * 32-bit ARM Android. Both layout checks expand these tables: one asserts the
 * offsets on that target, the other the order everywhere else.
 *
 * X(record, field, android_offset, android_width)
 */
#ifndef ORLO_TESTS_ABI_LAYOUT_FIELDS_H
#define ORLO_TESTS_ABI_LAYOUT_FIELDS_H

/* Keeps the expected layout in one place as lists of rows, each handed to whatever macro the
   including check passes as X. The Android check turns a row into one assertion on offset and one
   on width; the order check takes offsetof for each row and requires the results to rise, so rows
   must follow declaration order. Nothing separates the rows, so X has to supply its own comma or
   semicolon. Bytes between rows are simply not covered: lock ends at 28 and module_private starts
   at 32, which leaves 4 bytes unchecked. */
#define ORLO_PAVO_MODULE_FIELDS(X)                                                                 \
    X(pavo_module, lock, 24, 4)                                                                    \
    X(pavo_module, module_private, 32, 4)                                                          \
    X(pavo_module, port_list_a, 40, 4)                                                             \
    X(pavo_module, port_list_b, 48, 4)                                                             \
    X(pavo_module, set_mod, 68, 4)                                                                 \
    X(pavo_module, query_mod, 72, 4)                                                               \
    X(pavo_module, start_session, 80, 4)                                                           \
    X(pavo_module, stop_session, 84, 4)

/* Most of the record is left out, so a row's offset can't be worked out from the row before it:
   parent ends at byte 4, yet port_private starts at 32. A new row goes where its field is
   declared, not at the end. */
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

/* The order check also asserts these exact offsets on its own ABIs, not just their order. That
   holds because the four fields are consecutive 32-bit words; a pointer placed ahead of one of
   them would move it on x86-64 and stop the build. */
#define ORLO_PAVO_EVENT_FIELDS(X)                                                                  \
    X(pavo_event, type, 0, 4)                                                                      \
    X(pavo_event, identity, 4, 4)                                                                  \
    X(pavo_event, direction, 8, 4)                                                                 \
    X(pavo_event, sub_type, 12, 4)

/* Held to the same offsets on the order check's ABIs as well, so the 408 bytes between identity's
   end and streaming_mode must not change size from one ABI to another. */
#define ORLO_PAVO_STREAM_INFO_FIELDS(X)                                                            \
    X(pavo_stream_info, identity, 0, 4)                                                            \
    X(pavo_stream_info, streaming_mode, 412, 4)

/* With a single row there is no order to compare, so the order check asserts offset 0 for data
   directly. */
#define ORLO_PAVO_LIST_FIELDS(X) X(pavo_list, data, 0, 4)

/* The stage's records, as an integrator's code on the device sees them. */
#define ORLO_STAGE_ENTRY_TABLE_FIELDS(X)                                                           \
    X(template_entry_table, init, 0, 4)                                                            \
    X(template_entry_table, deinit, 4, 4)

/* The list pointer is the whole record on the device, in step with the size of 4 given below. A
   field added after it needs a row here and a new size there. */
#define ORLO_STAGE_PRIV_FIELDS(X) X(template_priv, l_session_params, 0, 4)

/* The last row ends at 12 + 4 = 16, which is the size listed for the record; the two numbers have
   to change together. */
#define ORLO_STAGE_PORT_DATA_FIELDS(X)                                                             \
    X(port_data, is_reserved, 0, 4)                                                                \
    X(port_data, session_id, 4, 4)                                                                 \
    X(port_data, ref_count, 8, 4)                                                                  \
    X(port_data, paired_port, 12, 4)

/* l_stream_info sits at 20 only because the mutex before it takes 4 bytes on this target. A
   platform with a larger mutex moves it, which is why the other ABIs are checked for order alone.
   The end, 20 + 4 = 24, is the listed size. */
#define ORLO_STAGE_SESSION_PARAM_FIELDS(X)                                                         \
    X(session_param, state, 0, 4)                                                                  \
    X(session_param, session_id, 4, 4)                                                             \
    X(session_param, stream_on_count, 8, 4)                                                        \
    X(session_param, streaming_mode_mask, 12, 4)                                                   \
    X(session_param, mutex, 16, 4)                                                                 \
    X(session_param, l_stream_info, 20, 4)

/* leading is the one row in these tables wider than 4 bytes. It is checked as a block of 12, which
   puts next at 12 and next_size at 16, and ends the record at 20. */
#define ORLO_STAGE_CFG_NODE_FIELDS(X)                                                              \
    X(cfg_node, leading, 0, 12)                                                                    \
    X(cfg_node, next, 12, 4)                                                                       \
    X(cfg_node, next_size, 16, 4)

/* X(record, android_size): the stage's records end with their last field. */
#define ORLO_STAGE_RECORD_SIZES(X)                                                                 \
    X(template_entry_table, 8)                                                                     \
    X(template_priv, 4)                                                                            \
    X(port_data, 16)                                                                               \
    X(session_param, 24)                                                                           \
    X(cfg_node, 20)

/* The Android check reaches the stage's fields through this list, so a table missing here is not
   asserted there. The order check names the tables one by one and needs its own entry for a new
   one. */
#define ORLO_STAGE_ALL_FIELDS(X)                                                                   \
    ORLO_STAGE_ENTRY_TABLE_FIELDS(X)                                                               \
    ORLO_STAGE_PRIV_FIELDS(X)                                                                      \
    ORLO_STAGE_PORT_DATA_FIELDS(X)                                                                 \
    ORLO_STAGE_SESSION_PARAM_FIELDS(X)                                                             \
    ORLO_STAGE_CFG_NODE_FIELDS(X)

/* Gathers the host's records for the Android check. They have no counterpart in the size table:
   their listed fields are held to an offset and width, but their total sizes are not asserted. */
#define ORLO_PAVO_ALL_FIELDS(X)                                                                    \
    ORLO_PAVO_MODULE_FIELDS(X)                                                                     \
    ORLO_PAVO_PORT_FIELDS(X)                                                                       \
    ORLO_PAVO_EVENT_FIELDS(X)                                                                      \
    ORLO_PAVO_STREAM_INFO_FIELDS(X)                                                                \
    ORLO_PAVO_LIST_FIELDS(X)

#endif /* ORLO_TESTS_ABI_LAYOUT_FIELDS_H */
