#include "fuzz/model.h"

#include <algorithm>

namespace fuzz_model {

namespace {

constexpr uint32_t kStreamOn = 1;
constexpr uint32_t kStreamOff = 2;
constexpr uint32_t kControl = 1;
constexpr uint32_t kModuleEvent = 2;
constexpr uint32_t kDirDownstream = 1;
constexpr uint32_t kDirUpstream = 0;
constexpr uint32_t kModeBits = 32;
constexpr int32_t kStreaming = 2;
constexpr int32_t kIdle = 0;

uint32_t session_of(uint32_t identity)
{
    return identity >> 16;
}

Port other(Port port)
{
    return port == kSink ? kSource : kSink;
}

} // namespace

bool Model::consume(bool &pending)
{
    bool fails = pending;
    pending = false;
    return fails;
}

SessionState *Model::find_session(uint32_t session)
{
    for (SessionState &s : sessions_) {
        if (s.session_id == session)
            return &s;
    }
    return nullptr;
}

const SessionState *Model::session(uint32_t session) const
{
    for (const SessionState &s : sessions_) {
        if (s.session_id == session)
            return &s;
    }
    return nullptr;
}

std::optional<int> Model::stream(uint32_t session_id, uint32_t identity) const
{
    const SessionState *s = session(session_id);
    if (s == nullptr)
        return std::nullopt;
    for (int slot : s->streams) {
        if (desc(slot).identity == identity)
            return slot;
    }
    return std::nullopt;
}

size_t Model::stream_count() const
{
    size_t count = 0;
    for (const SessionState &s : sessions_)
        count += s.streams.size();
    return count;
}

// Session start: absent -> present with a fresh record; present -> refused.
// The record is allocated before it is appended.
int32_t Model::start_session(uint32_t session)
{
    if (find_session(session) != nullptr)
        return 0;
    if (consume(allocation_fails_))
        return 0;
    if (consume(append_fails_))
        return 0;
    SessionState fresh;
    fresh.session_id = session;
    sessions_.push_back(fresh);
    return 1;
}

// Session stop: present -> absent, together with its list of streams; the
// ports keep whatever binding they had.
int32_t Model::stop_session(uint32_t session)
{
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
        [session](const SessionState &s) { return s.session_id == session; });
    if (it == sessions_.end())
        return 0;
    sessions_.erase(it);
    return 1;
}

// Binding: a bound port takes streams of its own session only. The stream
// joins its session's list once per identity. The count is not touched.
int32_t Model::reserve(Port port, int slot)
{
    PortState &p = ports_[port];
    uint32_t identity = desc(slot).identity;
    uint32_t session = session_of(identity);
    if (p.is_reserved == 1 && p.session_id != session)
        return 0;
    SessionState *s = find_session(session);
    if (s == nullptr)
        return 0;
    if (stream(session, identity))
        return 0;
    if (consume(append_fails_))
        return 0;
    s->streams.push_back(slot);
    p.is_reserved = 1;
    p.session_id = session;
    return 1;
}

// Release: needs the session; drops the stream if it is there; lowers the
// count of whichever port it is called on, freeing the port at exactly zero.
int32_t Model::unreserve(Port port, uint32_t identity)
{
    SessionState *s = find_session(session_of(identity));
    if (s == nullptr)
        return 0;
    auto it = std::find_if(s->streams.begin(), s->streams.end(),
        [this, identity](int slot) { return desc(slot).identity == identity; });
    if (it != s->streams.end())
        s->streams.erase(it);
    PortState &p = ports_[port];
    if (--p.ref_count == 0) {
        p.session_id = 0;
        p.peer = kNoPeer;
        p.is_reserved = 0;
    }
    return 1;
}

// Link: a free port takes the peer first; another peer is refused. The
// source port's link (re)writes the pairing.
int32_t Model::link(Port port, int peer)
{
    if (peer == kNoPeer)
        return 0;
    PortState &p = ports_[port];
    if (p.peer == kNoPeer)
        p.peer = peer;
    else if (p.peer != peer)
        return 0;
    if (port == kSource)
        paired_ = true;
    p.ref_count++;
    return 1;
}

// Unlink: only of the current peer; at exactly zero the peer goes and, on
// the source port, the pairing.
void Model::unlink(Port port, int peer)
{
    if (peer == kNoPeer)
        return;
    PortState &p = ports_[port];
    if (p.peer != peer)
        return;
    if (--p.ref_count != 0)
        return;
    p.peer = kNoPeer;
    if (port == kSource)
        paired_ = false;
}

// Forwarding: downstream enters at the sink, upstream at the source, other
// directions anywhere; unpaired ports swallow the event with success; the
// event leaves through the other port's peer.
int32_t Model::forward(Port port, const Event &event, std::optional<int> *delivered)
{
    if (event.direction == kDirDownstream && port != kSink)
        return 0;
    if (event.direction == kDirUpstream && port != kSource)
        return 0;
    if (!paired_)
        return 1;
    int peer = ports_[other(port)].peer;
    if (peer == kNoPeer)
        return 0;
    NeighbourState &n = neighbours_[peer];
    if (n.budget == 0) {
        n.refused++;
        return 0;
    }
    if (n.budget > 0)
        n.budget--;
    n.received++;
    *delivered = peer;
    return 1;
}

int32_t Model::event(Port port, const Event &event, std::optional<int> *delivered)
{
    delivered->reset();
    SessionState *s = find_session(session_of(event.identity));
    if (s == nullptr)
        return 0;
    if (!stream(s->session_id, event.identity))
        return 0;

    if (event.direction != kDirDownstream) {
        if (event.type != kModuleEvent)
            return 0;
        return forward(port, event, delivered);
    }
    if (event.type == kModuleEvent)
        return forward(port, event, delivered);
    if (event.type != kControl)
        return 0;

    if (event.sub_type == kStreamOn) {
        int32_t ret = forward(port, event, delivered);
        for (int slot : s->streams) {
            if (desc(slot).streaming_mode < kModeBits)
                s->streaming_mode_mask |= 1u << desc(slot).streaming_mode;
        }
        if (s->stream_on_count++ == 0)
            s->state = kStreaming;
        return ret;
    }
    if (event.sub_type == kStreamOff) {
        int32_t ret = forward(port, event, delivered);
        if (!ret)
            return 0;
        s->streaming_mode_mask = 0;
        if (--s->stream_on_count == 0)
            s->state = kIdle;
        return ret;
    }
    return forward(port, event, delivered);
}

void Model::set_mod(uint32_t type, uint32_t value)
{
    module_type_ = type;
    module_type_value_ = value;
    module_type_calls_++;
}

std::optional<Port> Model::port_of_direction(int32_t direction) const
{
    if (direction == 2)
        return kSink;
    if (direction == 1)
        return kSource;
    return std::nullopt;
}

// Appending links the node behind the tail (or makes it the head), keeping
// whatever follows it; an append whose chain would loop is refused.
int32_t Model::append_cfg(bool head_address, int node)
{
    if (node == kNoNode || !head_address)
        return 0;
    int tail = cfg_.head;
    while (tail != kNoNode && cfg_.next[tail] != kNoNode)
        tail = cfg_.next[tail];

    bool seen[kCfgNodes] = {};
    for (int at = cfg_.head != kNoNode ? cfg_.head : node; at != kNoNode;
         at = at == tail ? node : cfg_.next[at]) {
        if (seen[at])
            return 0;
        seen[at] = true;
    }

    if (tail == kNoNode) {
        cfg_.head = node;
    } else {
        cfg_.next[tail] = node;
        cfg_.next_size[tail] = kCfgNextSize;
    }
    return 1;
}

void Model::reset_cfg(uint32_t next_size)
{
    cfg_.head = kNoNode;
    for (int i = 0; i < kCfgNodes; ++i) {
        cfg_.next[i] = kNoNode;
        cfg_.next_size[i] = next_size;
    }
}

} // namespace fuzz_model
