// The host records and the stage's own on the ABIs the stage is built for
// here (x86-64, 32-bit ARM with glibc): the offsets are the platform's own,
// but the fields keep their order. A compile-time check; nothing runs.

#include <cstddef>

#include "layout_fields.h"
#include "orlo_isp_template.h"
#include "pavo.h"

namespace {

template <std::size_t N> constexpr bool strictly_increasing(const std::size_t (&offsets)[N])
{
    for (std::size_t i = 1; i < N; ++i) {
        if (offsets[i] <= offsets[i - 1])
            return false;
    }
    return true;
}

#define ORLO_OFFSET_OF(record, field, offset, width) offsetof(record, field),

constexpr std::size_t module_offsets[] = {ORLO_PAVO_MODULE_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t port_offsets[] = {ORLO_PAVO_PORT_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t event_offsets[] = {ORLO_PAVO_EVENT_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t stream_info_offsets[] = {ORLO_PAVO_STREAM_INFO_FIELDS(ORLO_OFFSET_OF)};

static_assert(strictly_increasing(module_offsets), "pavo_module fields out of order");
static_assert(strictly_increasing(port_offsets), "pavo_port fields out of order");
static_assert(strictly_increasing(event_offsets), "pavo_event fields out of order");
static_assert(strictly_increasing(stream_info_offsets), "pavo_stream_info fields out of order");
static_assert(offsetof(pavo_list, data) == 0, "pavo_list.data comes first");

constexpr std::size_t entry_table_offsets[] = {ORLO_STAGE_ENTRY_TABLE_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t port_data_offsets[] = {ORLO_STAGE_PORT_DATA_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t session_param_offsets[] = {ORLO_STAGE_SESSION_PARAM_FIELDS(ORLO_OFFSET_OF)};
constexpr std::size_t cfg_node_offsets[] = {ORLO_STAGE_CFG_NODE_FIELDS(ORLO_OFFSET_OF)};

static_assert(strictly_increasing(entry_table_offsets), "template_entry_table fields out of order");
static_assert(strictly_increasing(port_data_offsets), "port_data fields out of order");
static_assert(strictly_increasing(session_param_offsets), "session_param fields out of order");
static_assert(strictly_increasing(cfg_node_offsets), "cfg_node fields out of order");
static_assert(offsetof(template_priv, l_session_params) == 0, "template_priv holds its list first");

// Records made only of 32-bit words sit at the same offsets on every ABI.
#define ORLO_WORD_AT(record, field, offset, width)                                                 \
    static_assert(offsetof(record, field) == (offset), #record "." #field " at byte " #offset);
ORLO_PAVO_EVENT_FIELDS(ORLO_WORD_AT)
ORLO_PAVO_STREAM_INFO_FIELDS(ORLO_WORD_AT)

} // namespace
