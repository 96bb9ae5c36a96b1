/*
 * Builds a stage from its entry table between two neighbour ports, and makes the events and stream
 * descriptions to send through it. Events that reach a neighbour go to on_event, which spends a
 * budget, counts, and stores a copy if recording. A failed construction leaves null pointers, so
 * check valid() before using the hooks.
 */
#include "tests/support/pipeline.h"

#include <cstring>

namespace standin {

Neighbour::Neighbour(const char *name, int32_t port_direction, bool record) :
    host_(name, port_direction, this, on_event), record_(record)
{ }

int32_t Neighbour::on_event(pavo_port *port, pavo_event *event)
{
    auto *self = static_cast<Neighbour *>(port->port_private);
    int64_t budget = self->budget_.load();
    // Takes one unit of the budget without a lock. After refuse_after(2), two events bring it from
    // 2 to 0, and the third returns 0 and adds only to refused_.
    while (budget != kUnlimited) {
        if (budget == 0) {
            self->refused_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        // A failed exchange reloads budget, so the loop tests the new value before trying again.
        if (self->budget_.compare_exchange_weak(budget, budget - 1))
            break;
    }
    self->count_.fetch_add(1, std::memory_order_relaxed);
    if (self->record_) {
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->received_.push_back({event, *event});
    }
    return 1;
}

std::vector<ReceivedEvent> Neighbour::received() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

void Neighbour::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    received_.clear();
    // The budget stays as it is, so a refusing neighbour goes on refusing.
    count_.store(0);
    refused_.store(0);
}

Pipeline::Pipeline(const template_entry_table *table, bool record, const char *name) :
    table_(table), upstream_("upstream", PAVO_PORT_DIR_SOURCE, record),
    downstream_("downstream", PAVO_PORT_DIR_SINK, record)
{
    if (table_ == nullptr)
        return;
    stage_ = table_->init(name);
    if (stage_ == nullptr)
        return;
    pavo_port *found = nullptr;
    if (template_util_get_port_from_module(stage_, &found, PAVO_PORT_DIR_SINK, 0))
        sink_ = found;
    if (template_util_get_port_from_module(stage_, &found, PAVO_PORT_DIR_SOURCE, 0))
        source_ = found;
}

Pipeline::~Pipeline()
{
    // Runs before the members are destroyed, so the neighbours' ports outlive the stage.
    deinit();
}

void Pipeline::deinit()
{
    if (stage_ != nullptr)
        table_->deinit(stage_);
    stage_ = nullptr;
    sink_ = nullptr;
    source_ = nullptr;
}

session_param *Pipeline::session(uint32_t session) const
{
    session_param *found = nullptr;
    if (stage_ == nullptr || priv() == nullptr || priv()->l_session_params == nullptr)
        return nullptr;
    for (pavo_list *node = priv()->l_session_params; node != nullptr; node = node->next) {
        auto *record = static_cast<session_param *>(node->data);
        // No early exit: of duplicate ids, the last in the list wins.
        if (record != nullptr && record->session_id == session)
            found = record;
    }
    return found;
}

pavo_stream_info make_stream_info(uint32_t identity, uint32_t streaming_mode)
{
    pavo_stream_info info;
    memset(&info, 0, sizeof(info));
    info.identity = identity;
    info.streaming_mode = streaming_mode;
    return info;
}

pavo_event make_event(uint32_t type, uint32_t identity, uint32_t direction, uint32_t sub_type)
{
    pavo_event event;
    memset(&event, 0, sizeof(event));
    event.type = type;
    event.identity = identity;
    event.direction = direction;
    event.sub_type = sub_type;
    // Each word differs, word 3 being 0xa5a50003, so a moved word shows.
    for (uint32_t i = 0; i < PAVO_EVENT_PAYLOAD_WORDS; ++i)
        event.host_payload[i] = 0xa5a50000u + i;
    return event;
}

} // namespace standin
