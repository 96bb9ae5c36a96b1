// The pipeline pavo-run builds on the stand-in host: the stage libraries it
// loads, a row of stages made through their entry tables (each with its own
// module name, linked port to port by the script), and a neighbour module on
// either side of the row that counts what reaches it.
//
// Thread model: one thread. The runner calls every hook itself, so it reads
// the stage's records between steps without the stage's locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fields.h"
#include "hosted_port.h"
#include "pavo.h"
#include "pavo_run_records.h"
#include "runner.h"

namespace pavo_run {

class Trace;

// What every stage's module_open hands the host.
struct EntryTable {
    pavo_module *(*init)(const char *name);
    void (*deinit)(pavo_module *module);
};

// The inspector's look-up of one session (pavo_run_inspect_session).
using SessionLookup = int32_t (*)(const pavo_module *, uint32_t, pavo_run_session_record *);

// An event's identity names its stream's session in its upper bits.
constexpr uint32_t kSessionShift = 16;

constexpr const char *kUpstreamName = "upstream";
constexpr const char *kDownstreamName = "downstream";

// A stage library opened as the host opens it: dlopen, then module_open.
// Owns the handle; closes it when destroyed.
class StageLibrary
{
public:
    StageLibrary() = default;
    ~StageLibrary();
    StageLibrary(const StageLibrary &) = delete;
    StageLibrary &operator=(const StageLibrary &) = delete;

    enum class Opened {
        ok,
        not_loaded,
        no_entry,
        no_table,
        incomplete_table,
        outside,
        bad_inspector
    };

    // Loads `name` and calls its module_open; `error` says why not. A name
    // that is an existing file loads that file; any other goes to the
    // loader's search. A table, init or deinit that the library's own
    // object does not hold is `outside`, and nothing of it is read or called.
    Opened open(const std::string &name, std::string &error);

    const EntryTable *table() const { return table_; }
    // The file the loader actually opened, as an absolute path.
    const std::string &path() const { return path_; }
    // The stage's inspector (pavo_run_records.h), or null when there is none
    // beside the library; `inspector_path()` names where it was looked for.
    const pavo_run_inspector *inspector() const { return inspector_; }
    SessionLookup lookup() const { return lookup_; }
    const std::string &inspector_path() const { return inspector_path_; }
    // The stage's own fields its inspector describes, or null for none.
    const pavo_run_fields *fields() const { return fields_; }
    const FieldNames &field_names() const { return field_names_; }

private:
    // Loads the inspector beside the library, named `named`, if there is one.
    bool open_inspector(const std::string &named, std::string &error);
    // The inspector's description of the stage's own fields, if it has one.
    bool open_fields(std::string &error);

    void *handle_ = nullptr;
    uintptr_t object_ = 0; // the load bias of the object module_open lies in
    void *inspector_handle_ = nullptr;
    const pavo_run_inspector *inspector_ = nullptr;
    const pavo_run_fields *fields_ = nullptr;
    FieldNames field_names_;
    SessionLookup lookup_ = nullptr;
    std::string inspector_path_;
    const EntryTable *table_ = nullptr;
    std::string path_;
};

// A neighbour module with one port that counts what reaches it, by type, and
// can be told to refuse.
class NeighbourModule
{
public:
    // `name` is the module's and the port's on the host, `port_name` the
    // port's when it is not null.
    NeighbourModule(const char *name, int32_t direction, const char *port_name = nullptr);
    NeighbourModule(const NeighbourModule &) = delete;
    NeighbourModule &operator=(const NeighbourModule &) = delete;

    pavo_port *port() const { return host_.port(); }

    // Refuse from now on after `accepted` more events; a negative budget accepts all.
    void refuse_after(int64_t accepted) { budget_ = accepted; }
    // Refuse the one event that comes after `passed` more, whatever the budget.
    void refuse_once_after(uint64_t passed) { refuse_at_.insert(arrivals_ + passed); }
    void accept()
    {
        budget_ = kUnlimited;
        refuse_at_.clear();
    }

    // The event the runner is sending now, against which each arrival is checked.
    void expect_event(const pavo_event *event) { sent_ = event; }
    void frames(bool on) { frame_mode_ = on; }

    uint64_t received() const { return received_; }
    uint64_t received(std::optional<uint32_t> type, std::optional<uint32_t> sub_type) const;
    uint64_t refused() const { return refused_; }
    uint64_t frames_received() const { return frames_; }
    uint64_t altered() const { return altered_; }
    // Events and frames that arrived travelling in `direction` (the event's
    // field: 0 upstream, 1 downstream).
    uint64_t delivered(uint32_t direction) const
    {
        return direction < 2 ? delivered_[direction] : 0;
    }
    // The count by type could not grow: the run cannot go on.
    bool out_of_memory() const { return out_of_memory_; }

private:
    static constexpr int64_t kUnlimited = -1;

    static int32_t on_event(pavo_port *port, pavo_event *event) noexcept;

    standin::HostedPort host_;
    int64_t budget_ = kUnlimited;
    uint64_t arrivals_ = 0; // events that reached the port, refused ones too
    std::set<uint64_t> refuse_at_; // the arrivals to refuse once
    const pavo_event *sent_ = nullptr;
    bool frame_mode_ = false;
    uint64_t received_ = 0;
    uint64_t refused_ = 0;
    uint64_t frames_ = 0;
    uint64_t altered_ = 0;
    uint64_t delivered_[2] = {0, 0};
    bool out_of_memory_ = false;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> by_type_;
};

// What the runner reads of a port, a session, the whole pipeline.
struct PortState {
    bool present = false;
    std::string name; // as the stage named it on the host
    int32_t is_reserved = 0;
    uint32_t session_id = 0;
    int32_t ref_count = 0;
    std::string peer = "none";
    std::string paired = "none";
    bool records = true; // bound, ref_count and paired could be read
    // What the names above were read from, to tell cheaply whether they moved.
    const pavo_port *peer_port = nullptr;
    const pavo_port *paired_port = nullptr;
    bool peer_freed = false;
    bool paired_freed = false;
    bool has_data = false; // port_private was set
    FieldValues own{}; // the stage's own fields
    bool operator==(const PortState &) const = default;
};

struct SessionState {
    int32_t state = 0;
    int32_t count = 0;
    uint32_t mask = 0;
    size_t streams = 0;
    FieldValues own{}; // the stage's own fields
    bool operator==(const SessionState &) const = default;
};

struct StageSnapshot {
    bool stage = false; // standing
    bool records = true; // sessions, and ports beyond their peers, known (an inspector)
    std::string label; // how steps and the summary name the stage; empty when it is alone
    std::string module_name;
    const FieldNames *fields = nullptr; // the stage's own; null without an inspector
    std::map<uint32_t, SessionState> sessions;
    PortState sink;
    PortState source;
    uint32_t module_type = 0;
    uint32_t module_type_value = 0;
    uint32_t module_type_calls = 0;
};

// What the steps since it was last taken reached of a stage: the stage,
// and the sessions they named (by number, or an identity's session), or
// all of them.
struct Reach {
    size_t place = 0;
    bool reached = false;
    bool every_session = false;
    std::vector<uint32_t> sessions;
};

struct Snapshot {
    std::vector<StageSnapshot> stages; // upstream to downstream
    uint64_t received[2] = {0, 0}; // upstream, downstream
    uint64_t refused[2] = {0, 0};
};

// What to make a stage of: the entry table of its library and the module
// name its init is given.
struct StageEntry {
    const EntryTable *table = nullptr;
    const pavo_run_inspector *inspector = nullptr; // null: the host's view alone
    std::string name;
    std::string path; // the file it came from, as the run shows it
    std::string inspector_path; // where its inspector is, or was looked for
    const pavo_run_fields *fields = nullptr; // the stage's own, or null for none
    const FieldNames *field_names = nullptr; // null without an inspector
    SessionLookup lookup = nullptr; // null: every session is read to find one
};

class RunObserver;
struct StageOption;

// Opens each stage of `stages` into `libraries`, and `row` with them. Returns
// -1 when all opened; otherwise the exit status, the reason on `err`.
// `observer`, when given, is told of each library before it is opened (its
// constructors and module_open run then).
int load_row(const std::vector<StageOption> &stages,
    std::vector<std::unique_ptr<StageLibrary>> &libraries, std::vector<StageEntry> &row,
    std::ostream &err, RunObserver *observer);

// One stage in the pipeline: made by its table's init, gone after its deinit.
struct Stage {
    const EntryTable *table = nullptr;
    const pavo_run_inspector *inspector = nullptr;
    const pavo_run_fields *fields = nullptr;
    const FieldNames *field_names = nullptr;
    SessionLookup lookup = nullptr;
    std::string name; // the module name init was given
    std::string label; // see StageSnapshot::label
    pavo_module *module = nullptr;
    pavo_port *sink = nullptr;
    pavo_port *source = nullptr;
};

// Owns the neighbours and the stages between them. Build once, tear down
// once; a new run takes a new Pipeline.
class Pipeline
{
public:
    Pipeline();
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    enum class Built { ok, no_neighbours, init_refused };

    // Makes the neighbours and the stages of `row`, in order. A stage without
    // a sink or a source port is still built: `missing_port` says so. When a
    // stage's init refuses, `refused` is its place and the stages before it
    // stand until teardown.
    Built build(const std::vector<StageEntry> &row, bool &missing_port, size_t &refused);
    // The names the host gives the neighbours' modules and ports at the
    // build (a replay's, as recorded); empty ones stay upstream and
    // downstream. The run calls them upstream and downstream all the same.
    void name_neighbours(const NeighbourNames &names) { neighbour_names_ = names; }
    // Throws std::bad_alloc if a neighbour ran out of memory inside a hook
    // (where it could not throw).
    void check_memory() const;

    // Deinitialises whatever stands and drops the neighbours; `leaks` names
    // what the host is left holding, or is empty.
    void teardown(std::string &leaks);

    size_t stage_count() const { return stages_.size(); }
    Stage &stage(size_t place) { return stages_[place]; }
    const Stage &stage(size_t place) const { return stages_[place]; }
    bool standing(size_t place) const
    {
        return place < stages_.size() && stages_[place].module != nullptr;
    }
    void deinit_stage(size_t place);
    // A port of another stage still linked to one of the stage at `place`,
    // which its deinit would leave pointing at freed memory: "PORT still
    // links to PEER" and the steps that undo it; empty when none is.
    std::string link_into(size_t place) const;

    NeighbourModule &upstream() const { return *upstream_; }
    NeighbourModule &downstream() const { return *downstream_; }

    // A port by the name steps and the summary use for it: sink and source
    // for a stage alone, LABEL.sink and LABEL.source in a row.
    std::string name_of(const pavo_port *port) const;
    // The stage (or neighbour) a port belongs to and the port's own name
    // there, for the trace.
    void describe(const pavo_port *port, std::string &stage, std::string &name) const;
    // How the trace names the stage at `place`.
    std::string trace_name(size_t place) const;

    // Follows init, deinit and every delivery into `trace` (not owned) from
    // now until teardown.
    void follow(Trace *trace);
    Snapshot snapshot() const;
    StageSnapshot stage_snapshot(size_t place) const { return stage_snapshot(stages_[place]); }

    // A step reached the stage at `place`, and the session `session` of it
    // (none: no session by name). Each delivery reaches the stages of both
    // its ports, and its identity's session, by itself. Safe on any thread.
    void reach(size_t place, std::optional<uint32_t> session);
    void reach_port(const pavo_port *port, uint32_t identity);
    // What was reached since the last call, upstream first.
    std::vector<Reach> take_reached();
    // Brings `kept`, the last snapshot of the standing stage `reach.place`,
    // up to date, reading only what `reach` names (and every session when
    // their count shows that others moved). `before` and `after` get the
    // stage as it was and is, with only the sessions that differ. False
    // when nothing differs.
    bool refresh(
        const Reach &reach, StageSnapshot &kept, StageSnapshot &before, StageSnapshot &after) const;
    // The neighbours' counts into `shot`.
    void count(Snapshot &shot) const;
    // Why a stage's records could not be read, or empty.
    const std::string &inspector_fault() const { return inspector_fault_; }

private:
    static int32_t deliver(pavo_port *from, pavo_port *to, pavo_event *event, void *user) noexcept;

    PortState port_state(const pavo_port *port, const Stage &stage) const;
    // The stage's sessions through its inspector, into `sessions`; false,
    // with inspector_fault(), when the count is past belief.
    bool read_sessions(const Stage &stage, std::map<uint32_t, SessionState> &sessions) const;
    // How many sessions the stage holds, or nothing past belief.
    std::optional<uint32_t> session_count(const Stage &stage) const;
    // The stage's ports and module type: all of a snapshot but its sessions.
    StageSnapshot stage_header(const Stage &stage) const;
    // The stage's own fields of the first `count` sessions, which `records`
    // hold in the inspector's order, into `sessions`.
    void read_session_fields(const Stage &stage, const pavo_run_session_record *records,
        uint32_t count, std::map<uint32_t, SessionState> &sessions) const;
    StageSnapshot stage_snapshot(const Stage &stage) const;

    int32_t modules_;
    int32_t ports_;
    int32_t nodes_;
    uint32_t dead_ports_written_;
    std::unique_ptr<NeighbourModule> upstream_;
    std::unique_ptr<NeighbourModule> downstream_;
    std::vector<Stage> stages_; // upstream to downstream
    NeighbourNames neighbour_names_;
    Trace *trace_ = nullptr;
    bool trace_out_of_memory_ = false; // a delivery could not be traced
    // The names of the ports standing, so that a look-up does not walk the row.
    std::unordered_map<const pavo_port *, std::string> port_names_;
    std::unordered_set<const pavo_port *> freed_; // ports of the stages deinitialised
    mutable std::string inspector_fault_; // the first, from a const read
    // The stage each stage's port belongs to; made by build(), then read only.
    std::unordered_map<const pavo_port *, size_t> port_places_;
    bool tapped_ = false; // the host's deliveries come through deliver()
    // What the steps reached since take_reached(); guarded by reach_mutex_,
    // for a stage may deliver on a thread of its own.
    std::mutex reach_mutex_;
    std::vector<Reach> reach_; // by place; guarded by reach_mutex_
    std::vector<size_t> reached_; // places with something in reach_; guarded by reach_mutex_
    mutable std::vector<pavo_run_session_record> records_; // read_sessions' buffer
};

} // namespace pavo_run
