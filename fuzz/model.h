// A reference model of one stage module in its three-module pipeline: what
// each hook and registry call must answer, and the state it must leave,
// kept from the documented state tables alone. The fuzzer drives the real
// stage and the model side by side and compares them after every call.
//
// Thread model: thread-bound, like the fuzzer that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fuzz_model {

enum Port { kSink, kSource, kPortCount };

// The ports a stage port can be linked to; kNoPeer stands for a null peer.
enum Peer { kNoPeer = -1, kUpstream, kDownstream, kStray, kNeighbourCount };

// A stream description the host hands out, by its slot in the host's pool.
struct StreamDesc {
    uint32_t identity;
    uint32_t streaming_mode;
};

struct PortState {
    int32_t is_reserved = 0;
    uint32_t session_id = 0;
    int32_t ref_count = 0;
    int peer = kNoPeer;
};

struct SessionState {
    uint32_t session_id = 0;
    int32_t state = 0;
    int32_t stream_on_count = 0;
    uint32_t streaming_mode_mask = 0;
    std::vector<int> streams; // pool slots, in the order reserved
};

struct NeighbourState {
    int64_t budget = -1; // events still accepted; -1 for no limit
    uint64_t received = 0;
    uint64_t refused = 0;
};

struct Event {
    uint32_t type;
    uint32_t identity;
    uint32_t direction;
    uint32_t sub_type;
};

// A configuration chain over a small pool of nodes.
constexpr int kCfgNodes = 4;
constexpr int kNoNode = -1;
constexpr uint32_t kCfgNextSize = 20;

struct CfgState {
    int head = kNoNode;
    int next[kCfgNodes] = {kNoNode, kNoNode, kNoNode, kNoNode};
    uint32_t next_size[kCfgNodes] = {};
};

class Model
{
public:
    explicit Model(std::vector<StreamDesc> pool) : pool_(std::move(pool)) { }

    int32_t start_session(uint32_t session);
    int32_t stop_session(uint32_t session);
    int32_t reserve(Port port, int slot);
    int32_t unreserve(Port port, uint32_t identity);
    int32_t link(Port port, int peer);
    void unlink(Port port, int peer);
    // `delivered` names the neighbour the event reached, if any.
    int32_t event(Port port, const Event &event, std::optional<int> *delivered);

    void refuse_after(int neighbour, int64_t accepted) { neighbours_[neighbour].budget = accepted; }
    void accept(int neighbour) { neighbours_[neighbour].budget = -1; }

    // The next heap allocation, or list append, of the stage fails once.
    void fail_next_allocation() { allocation_fails_ = true; }
    void fail_next_append() { append_fails_ = true; }

    void set_mod(uint32_t type, uint32_t value);
    // The port of that direction, or none.
    std::optional<Port> port_of_direction(int32_t direction) const;
    const SessionState *session(uint32_t session) const;
    // The slot of the session's stream of that identity, or none.
    std::optional<int> stream(uint32_t session, uint32_t identity) const;

    // node or head address may be absent (null).
    int32_t append_cfg(bool head_address, int node);
    void reset_cfg(uint32_t next_size);

    const PortState &port(Port port) const { return ports_[port]; }
    bool paired() const { return paired_; }
    const std::vector<SessionState> &sessions() const { return sessions_; }
    const NeighbourState &neighbour(int neighbour) const { return neighbours_[neighbour]; }
    const CfgState &cfg() const { return cfg_; }
    const StreamDesc &desc(int slot) const { return pool_[static_cast<size_t>(slot)]; }
    size_t stream_count() const;
    uint32_t module_type() const { return module_type_; }
    uint32_t module_type_value() const { return module_type_value_; }
    uint32_t module_type_calls() const { return module_type_calls_; }

private:
    SessionState *find_session(uint32_t session);
    int32_t forward(Port port, const Event &event, std::optional<int> *delivered);
    bool consume(bool &pending);

    std::vector<StreamDesc> pool_;
    PortState ports_[kPortCount];
    bool paired_ = false;
    std::vector<SessionState> sessions_;
    NeighbourState neighbours_[kNeighbourCount];
    bool allocation_fails_ = false;
    bool append_fails_ = false;
    CfgState cfg_;
    uint32_t module_type_ = 0;
    uint32_t module_type_value_ = 0;
    uint32_t module_type_calls_ = 0;
};

} // namespace fuzz_model
