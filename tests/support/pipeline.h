// A three-module pipeline on the stand-in host, around the stage: an upstream
// neighbour whose source port feeds the stage's sink port, the stage, and a
// downstream neighbour whose sink port the stage's source port feeds. Each
// neighbour's port records what reaches it.
//
// Thread model: a Neighbour's event hook and its accessors are thread-safe;
// building and tearing down a Pipeline is thread-bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hosted_port.h"
#include "orlo_isp_template.h"

namespace standin {

// What reached a neighbour: the pointer it was handed and the event as it
// stood then.
struct ReceivedEvent {
    const pavo_event *pointer;
    pavo_event event;
};

class Neighbour
{
public:
    // `record` keeps every event; without it only the count is kept.
    Neighbour(const char *name, int32_t port_direction, bool record = true);
    Neighbour(const Neighbour &) = delete;
    Neighbour &operator=(const Neighbour &) = delete;

    bool valid() const { return host_.port() != nullptr; }
    pavo_module *module() const { return host_.module(); }
    pavo_port *port() const { return host_.port(); }

    // Refuse every event from now on after `accepted` more; accept() undoes it.
    void refuse_after(int64_t accepted) { budget_.store(accepted); }
    void accept() { budget_.store(kUnlimited); }

    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    std::vector<ReceivedEvent> received() const;
    void clear();

private:
    static constexpr int64_t kUnlimited = -1;
    static int32_t on_event(pavo_port *port, pavo_event *event);

    HostedPort host_;
    bool record_;
    std::atomic<int64_t> budget_{kUnlimited};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> refused_{0};
    mutable std::mutex mutex_;
    std::vector<ReceivedEvent> received_; // guarded by mutex_
};

class Pipeline
{
public:
    // Builds the stage through `table` (module_open's) with the module name.
    explicit Pipeline(const template_entry_table *table, bool record = true,
        const char *name = TEMPLATE_MODULE_NAME);
    // Deinits the stage unless deinit() was called already.
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    bool valid() const { return stage_ != nullptr && sink_ != nullptr && source_ != nullptr; }
    pavo_module *stage() const { return stage_; }
    pavo_port *sink() const { return sink_; }
    pavo_port *source() const { return source_; }
    Neighbour &upstream() { return upstream_; }
    Neighbour &downstream() { return downstream_; }
    void deinit();

    // The hooks, as the host calls them.
    int32_t start_session(uint32_t session) { return stage_->start_session(stage_, session); }
    int32_t stop_session(uint32_t session) { return stage_->stop_session(stage_, session); }
    int32_t reserve(pavo_port *port, pavo_stream_info *info)
    {
        return port->check_caps_reserve(port, nullptr, info);
    }
    int32_t unreserve(pavo_port *port, uint32_t identity)
    {
        return port->check_caps_unreserve(port, identity);
    }
    // Links the sink port to the upstream neighbour, the source to the downstream.
    int32_t link(pavo_port *port, uint32_t identity)
    {
        return port->ext_link(identity, port, peer_of(port));
    }
    void unlink(pavo_port *port, uint32_t identity)
    {
        port->un_link(identity, port, peer_of(port));
    }
    pavo_port *peer_of(const pavo_port *port) const
    {
        return port == sink_ ? upstream_.port() : downstream_.port();
    }
    int32_t send(pavo_port *port, pavo_event *event) { return port->event_func(port, event); }

    static port_data *data_of(const pavo_port *port)
    {
        return static_cast<port_data *>(port->port_private);
    }
    template_priv *priv() const { return static_cast<template_priv *>(stage_->module_private); }
    // The session's record, or null; reads the list without the module's lock.
    session_param *session(uint32_t session) const;

private:
    const template_entry_table *table_;
    pavo_module *stage_ = nullptr;
    pavo_port *sink_ = nullptr;
    pavo_port *source_ = nullptr;
    Neighbour upstream_;
    Neighbour downstream_;
};

// A stream description with the identity and streaming mode given.
pavo_stream_info make_stream_info(uint32_t identity, uint32_t streaming_mode);
// An event; `sub_type` is the control type or the module-event type.
pavo_event make_event(uint32_t type, uint32_t identity, uint32_t direction, uint32_t sub_type);

} // namespace standin
