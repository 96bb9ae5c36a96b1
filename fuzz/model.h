// A reference model of up to two stage modules, each between the same
// neighbours: what each hook and registry call must answer, the debug-log
// lines it must write and the state it must leave, kept from the documented
// state and failure tables alone. The fuzzer drives the real stage and the
// model side by side and compares them after every call.
//
// Pointers that a line prints are the host's: the fuzzer hands in those it
// knows (ports, events, records), and a port that a failed init made and
// deleted again is printed as kAnyPointer, which stands for any non-null
// pointer.
//
// Thread model: thread-bound, like the fuzzer that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz_model {

enum Port { kSink, kSource, kPortCount };

// The ports a stage port can be linked to; kNoPeer stands for a null peer.
enum Peer { kNoPeer = -1, kUpstream, kDownstream, kStray, kNeighbourCount };

constexpr int kModuleCount = 2;

// The points where the stage's heap or a host service can be made to fail,
// in the fuzzer's numbering.
enum Point {
    kAlloc,
    kModuleCreate,
    kPortCreate,
    kAddPort,
    kRemovePort,
    kListAppend,
    kSend,
    kKeepNode, // pavo_list_remove keeps its node, as a host may
    kPointCount
};

// A record the next hook finds missing (or a port direction it finds
// wrong), for that one hook only.
enum Missing {
    kNothingMissing,
    kSinkData,
    kSourceData,
    kPriv,
    kSinkParent,
    kSourceParent,
    kSinkDirection, // 0: neither source nor sink
    kSourceDirection, // 3
    kSourcePairedElsewhere, // the source's record names the stray port
    kNullSessionNode, // a node without data heads the session list
    kNullStreamNode, // and the first session's stream list
    kMissingCount
};

constexpr int32_t kBadSinkDirection = 0;
constexpr int32_t kBadSourceDirection = 3;

// The names init is given.
enum InitName { kProperName, kNullName, kEmptyName, kShortName, kLongName, kInitNameCount };
const char *init_name(InitName name);

constexpr char kAnyPointer[] = "<any pointer>";

struct Line {
    std::string func;
    std::string message;
};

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

struct ModuleState {
    bool live = false;
    PortState ports[kPortCount];
    bool paired = false;
    std::vector<SessionState> sessions;
    uint32_t module_type = 0;
    uint32_t module_type_value = 0;
    uint32_t module_type_calls = 0;
};

// Nodes the host kept while the stage let go of what held them: a session's
// stream nodes from `from_stream` on, or (whole) the session's own node, with
// its record. `session` is the index in the module's list as it stood before
// the call. The fuzzer, as the host, gives them back.
struct Orphan {
    size_t session;
    size_t from_stream;
    bool whole;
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

// Calls with a null argument, each on the module the fuzzer has selected.
enum NullCall {
    kEventNullPort,
    kEventNullEvent,
    kLinkNullPort,
    kUnlinkNullPort,
    kReserveNullPort,
    kReserveNullInfo,
    kUnreserveNullPort,
    kStartNullModule,
    kStopNullModule,
    kSetModNullModule,
    kQueryModNulls,
    kDeinitNullModule,
    kPortLookupNullModule,
    kPortLookupNullOut,
    kGetSessionNullPriv,
    kGetSessionNullOut,
    kGetStreamNullSession,
    kCreateSessionNullPriv,
    kCreateSessionNullOut,
    kRemoveSessionNullPriv,
    kAppendStreamNullSession,
    kRemoveStreamNullSession,
    kCreatePortsNullModule,
    kDeletePortsNullModule,
    // The internal steps and predicates, through the test build's exports.
    kCreatePortNullModule,
    kCreatePortBadDirection,
    kDeletePortNullPort,
    kDeletePortNullModule,
    kForwardNullPort,
    kDownstreamStepNulls,
    kUpstreamStepNulls,
    kVisitorNulls,
    kSessionPredicateNulls,
    kStreamPredicateNulls,
    kPortPredicateNulls,
    kReturnFirstNull,
    // The element given, the key or the user pointer null.
    kVisitorNullMask,
    kSessionPredicateNullKey,
    kStreamPredicateNullKey,
    kPortPredicateNullKey,
    // On the first session of the selected module, when there is one.
    kGetStreamNullOut,
    kAppendStreamNullInfo,
    kForwardNullEvent,
    // The direction steps with their inputs null from the second, third or
    // fourth on.
    kDownstreamStepNullPort,
    kDownstreamStepNullSession,
    kDownstreamStepNullEvent,
    kUpstreamStepNullPort,
    kUpstreamStepNullSession,
    kUpstreamStepNullEvent,
    kNullCallCount
};

class Model
{
public:
    explicit Model(std::vector<StreamDesc> pool) : pool_(std::move(pool)) { }

    // Every operation starts with begin(), which forgets the lines of the
    // last one; lines() are those the operation must write.
    void begin()
    {
        lines_.clear();
        orphans_.clear();
    }
    const std::vector<Line> &lines() const { return lines_; }
    const std::vector<Orphan> &orphans() const { return orphans_; }
    void set_log(bool on) { log_ = on; }

    // The failure point fails after `skip` further calls; once, or for good.
    void arm(Point point, uint32_t skip, bool persistent);
    void disarm();
    // For the next operation only.
    void set_missing(Missing missing) { missing_ = missing; }

    // Init of module slot m; the ports of a failed init are never known.
    int32_t init(int m, InitName name);
    // `sink` and `source` are the module's ports, for the lines of a port the
    // host will not remove; `records` the sessions' records in list order,
    // for the lines of a node the host keeps. With kPriv missing the record
    // and its sessions are left to the host.
    void deinit(
        int m, const void *sink, const void *source, const std::vector<const void *> &records);

    int32_t start_session(int m, uint32_t session);
    // `record` is the session's record, for the line of a node the host keeps.
    int32_t stop_session(int m, uint32_t session, const void *record);
    int32_t reserve(int m, Port port, int slot);
    int32_t unreserve(int m, Port port, uint32_t identity);
    int32_t link(int m, Port port, int peer, const void *port_address);
    void unlink(int m, Port port, int peer, const void *port_address);
    // `delivered` names the neighbour the event reached, if any.
    int32_t event(int m, Port port, const Event &event, std::optional<int> *delivered);
    void set_mod(int m, uint32_t type, uint32_t value);

    // `other` is the non-null pointer the call passes beside its null one;
    // the direction steps pass up to three.
    int32_t null_call(NullCall call, const void *other, const void *second = nullptr,
        const void *third = nullptr);

    void refuse_after(int neighbour, int64_t accepted) { neighbours_[neighbour].budget = accepted; }
    void accept(int neighbour) { neighbours_[neighbour].budget = -1; }

    // The exported lookups on module m.
    int32_t get_port(int m, int32_t direction, std::optional<Port> *found);
    // `out` is the address of the caller's out-pointer.
    int32_t get_session(int m, uint32_t session, const void *out);
    int32_t get_stream(int m, uint32_t identity, std::optional<int> *slot);

    // node or head address may be absent (null); `node_address` and
    // `head_node_address` are printed by the refusals.
    int32_t append_cfg(
        bool head_address, int node, const void *node_address, const void *head_node_address);
    // The node's next set by its owner, past the chain's rules.
    void set_cfg_next(int node, int next) { cfg_.next[node] = next; }
    void reset_cfg(uint32_t next_size);

    const ModuleState &module(int m) const { return modules_[m]; }
    const PortState &port(int m, Port port) const { return modules_[m].ports[port]; }
    const SessionState *session(int m, uint32_t session) const;
    // The slot of the session's stream of that identity, or none.
    std::optional<int> stream(int m, uint32_t session, uint32_t identity) const;
    const NeighbourState &neighbour(int neighbour) const { return neighbours_[neighbour]; }
    const CfgState &cfg() const { return cfg_; }
    const StreamDesc &desc(int slot) const { return pool_[static_cast<size_t>(slot)]; }
    // Where the host keeps the pool's descriptions, for the lines that print them.
    void set_desc_address(int slot, const void *address)
    {
        desc_addresses_.resize(pool_.size());
        desc_addresses_[static_cast<size_t>(slot)] = address;
    }
    size_t stream_count(int m) const;
    int live_modules() const;

private:
    struct Fault {
        bool armed = false;
        bool persistent = false;
        uint32_t skip = 0;
    };

    // The call of the service (or the allocation) fails.
    bool fails(Point point);
    void log(const char *func, std::string message);
    bool missing(Missing what) const { return missing_ == what; }
    bool has_data(Port port) const;
    bool has_parent(Port port) const;
    bool port_records_found(const char *func, Port port);
    int32_t direction(Port port) const;

    SessionState *find_session(ModuleState &module, uint32_t session);
    // A search's visit of a node without data heading the list, if there is
    // one: its predicate's line.
    void visit_null_session_node();
    void visit_null_stream_node(int m, const SessionState &session);
    bool sessions_listed(const ModuleState &module) const;
    bool holds_streams(int m, const SessionState &session) const;
    // The registry's lookup, with its lines.
    SessionState *lookup_session(ModuleState &module, uint32_t session);
    // The port lookup by direction, with its line; none when not found.
    std::optional<Port> lookup_port(int32_t direction);
    // The pairing rule of the source port's link and unlink, with its lines.
    bool pairing_sink(const char *hook);
    // The ports bound to the session, those without a link or all, are free.
    void free_ports(ModuleState &module, uint32_t session, bool unlinked_only);
    bool create_port(Port port);
    // Deletes the ports that exist; unknown addresses print as kAnyPointer.
    void delete_ports(bool sink, bool source, const void *sink_address, const void *source_address);
    // The session's stream nodes go back to the host; a node it keeps stops
    // the walk and leaves the rest to it.
    void release_streams(size_t index, SessionState &session);
    int32_t forward(
        ModuleState &module, Port port, const Event &event, std::optional<int> *delivered);
    int32_t forward_from(const char *step, ModuleState &module, Port port, const Event &event,
        std::optional<int> *delivered);

    std::vector<StreamDesc> pool_;
    std::vector<const void *> desc_addresses_;
    ModuleState modules_[kModuleCount];
    NeighbourState neighbours_[kNeighbourCount];
    Fault faults_[kPointCount];
    Missing missing_ = kNothingMissing;
    bool log_ = true;
    std::vector<Line> lines_;
    std::vector<Orphan> orphans_;
    CfgState cfg_;
};

// "%p" as the platform prints it.
std::string pointer_text(const void *pointer);

} // namespace fuzz_model
