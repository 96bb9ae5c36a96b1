// Model-based fuzzer: decodes its input into hook and registry calls on up to
// two stage modules between the same neighbours (plus a stray port to link to
// by mistake), with failures injected into the stage's heap and the host's
// services, null arguments and records found missing. After every call it
// compares the stage's answer, the debug-log lines it wrote and its whole
// state with the model. A mismatch aborts with what differed; a crash or a
// leak fails too.
//
// Input: a sequence of operations, each an opcode byte followed by two
// argument bytes a and b (missing bytes read as 0); the opcode is taken
// modulo kOpCount, and the arguments select from small sets so that
// operations meet (fuzz/make_corpus.py writes inputs in this encoding).
// Operations on a module act on the selected one and do nothing while it is
// not initialised:
//   start/stop_session  a: session
//   reserve             a bit 0: port; b: stream description
//   unreserve           a bit 0: port; b: identity
//   link/unlink         a bit 0: port, a >> 1: peer (mostly the proper one); b: identity
//   event               a bit 0: port, bits 1-3: type, a >> 4: direction;
//                       b bits 0-2: sub_type, b >> 3: identity
//   neighbour           a >> 1: which; b odd: accept, else refuse after (b >> 1) % 3
//   set_mod/query_mod   a odd: set_mod(b, a), else query_mod
//   registry get        a % 3: port lookup, session, stream; b: its key
//   append_cfg          a & 7: node 0-3, 4-5 null node, 6 null head, 7 new chain
//   fault               a & 7: point (heap, module create, port create, add
//                       port, remove port, list append, send, a list removal
//                       that keeps its node), a bit 3: for good, a >= 0xf0
//                       disarms all; b % 16: calls to let pass first
//   logging             a bit 0: on or off
//   select              a bit 0: module slot
//   module              a % 4: 0 init (if absent), 1 deinit (if present),
//                       2-3 init with a wrong name (b % 4: null, "", short, long)
//   null argument       a: the call (fuzz_model::NullCall)
//   missing             a: the record the next hook finds missing (fuzz_model::Missing)
//   cfg by hand         the owner sets node (a & 3)'s next to node (b & 3), or
//                       to null for b & 4
// Only one thread drives the stage, so a session is never stopped inside
// one of its events.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_test.h"
#include "cam_debug_test.h"
#include "fuzz/model.h"
#include "orlo_isp_template.h"
#include "pavo_test.h"
#include "port/port.h"
#include "tests/support/pipeline.h"
#include "util/util.h"

namespace {

using fuzz_model::Model;
using fuzz_model::Port;

// The order is the input encoding: step() takes the opcode byte modulo kOpCount, so byte 0 and
// byte 18 both start a session, and byte 20 reserves. Inserting or moving an entry changes what
// saved inputs decode to. The same value indexes kOpNames, so the two lists must change together.
enum Op {
    kStartSession,
    kStopSession,
    kReserve,
    kUnreserve,
    kLink,
    kUnlink,
    kEvent,
    kNeighbour,
    kModuleQuery,
    kRegistry,
    kCfg,
    kFault,
    kLogging,
    kSelect,
    kModule,
    kNullArgument,
    kMissingRecord,
    kCfgByHand,
    kOpCount
};

// Indexed by Op, in the same order. Sizing the array by kOpCount rejects a name too many, but one
// too few compiles and leaves a null pointer for the %s of the mismatch and trace lines.
const char *const kOpNames[kOpCount] = {"start_session", "stop_session", "reserve", "unreserve",
    "link", "unlink", "event", "neighbour", "set_mod/query_mod", "registry get", "append_cfg",
    "fault", "logging", "select", "module", "null argument", "missing record", "cfg by hand"};

// Small sets the argument bytes pick from, so that operations meet.
const uint32_t kSessions[] = {1, 2, 3, 0, 0x10001};
// The upper 16 bits are the session and the whole value is the stream's identity: 0x00010002
// belongs to session 1, which is how registry_get finds the session to search. Session 0xffff is
// not in kSessions, and session 0x10001 of that set does not fit in 16 bits, so no identity here
// names it.
const uint32_t kIdentities[] = {
    0x00010001, 0x00010002, 0x00020001, 0x00020002, 0x00030001, 0x00000001, 0x00010003, 0xffff0001};
// A slot number in this table means the same stream on both sides: Run builds infos_[slot] from it
// and the model keeps the number. Comparisons then go by address, which tells slots 0 and 2, or 3
// and 7, apart although their identities are equal.
const fuzz_model::StreamDesc kPool[] = {
    {0x00010001, 0},
    {0x00010002, 3},
    {0x00010001, 5}, // a second description of the first identity
    {0x00020001, 31},
    {0x00020002, 32}, // past the mask's bits
    {0x00030001, 7},
    {0x00000001, 1},
    {0x00020001, 2},
};
constexpr size_t kPoolSize = sizeof(kPool) / sizeof(kPool[0]);
// Picked by a three-bit index over six entries, so indices 6 and 7 wrap to the first two. Types 1
// and 2 come up for three of the eight indices each, and 3 and 0 for one each, which keeps a good
// share of the events on the two repeated types.
const uint32_t kEventTypes[] = {1, 2, 2, 1, 3, 0};
const uint32_t kEventDirections[] = {1, 0, 1, 2};
const uint32_t kSubTypes[] = {1, 2, 6, 11, 0, 3, 67, 5};
// 0 and 3 are also the values that kSinkDirection and kSourceDirection write into a port, so the
// lookup can be asked for a wrong direction that a port really holds at that moment.
const int32_t kDirections[] = {2, 1, 0, 3, 7};
// next_size of a node that never had a successor linked behind it.
constexpr uint32_t kUntouchedNextSize = 0x5eed;
constexpr uint32_t kSkipRange = 16;
// Tested before the point is used, so argument values 0xf0 to 0xff disarm whatever their low bits
// say. The same points remain reachable through smaller values of a.
constexpr uint8_t kDisarm = 0xf0;
constexpr uint8_t kPersistentBit = 8;
constexpr uint8_t kNoNextBit = 4;

// The host's services in the fuzzer's numbering of failure points.
const pavo_test_service kServices[]
    = {PAVO_TEST_MODULE_CREATE, PAVO_TEST_PORT_CREATE, PAVO_TEST_MODULE_ADD_PORT,
        PAVO_TEST_MODULE_REMOVE_PORT, PAVO_TEST_LIST_APPEND, PAVO_TEST_SEND_EVENT_TO_PEER};
// The two points left out are kAlloc, the first, and kKeepNode, the last before the count, which
// have injection calls of their own. fault() therefore reads kServices[point - 1]. The assertion
// guards the number of entries but not their order, which has to follow Point by hand.
static_assert(sizeof(kServices) / sizeof(kServices[0]) == fuzz_model::kPointCount - 2);

// ORLO_FUZZ_TRACE set: print each operation as it runs.
bool g_trace = false;

// Wraps the byte into the set, so any input byte is a valid choice: byte 7 in the five kSessions
// gives index 2, session 3. Adding an entry to a set changes what the bytes of existing inputs
// select.
template <typename T, size_t N> T pick(const T (&set)[N], uint8_t byte)
{
    return set[byte % N];
}

// `scope` and `key` say whose field `what` is (a port, a session, ...).
[[noreturn]] void mismatch(size_t op, const char *name, const char *scope, long long key,
    const char *what, long long stage, long long model)
{
    fprintf(stderr, "model mismatch after operation %zu (%s): %s %lld %s: stage %lld, model %lld\n",
        op, name, scope, key, what, stage, model);
    // An abort is what makes libFuzzer report a crash and keep the input that caused it.
    abort();
}

// An expected message matches with any non-null pointer in place of each
// kAnyPointer.
bool message_matches(const std::string &want, const char *got)
{
    const std::string any = fuzz_model::kAnyPointer;
    // `at` walks the expected text and `rest` the stage's line, one literal piece and one pointer
    // at a time. For a want of "port <any pointer> gone", the first turn matches "port " and skips
    // a hex number, and the second matches " gone" and then asks for the end of the line.
    size_t at = 0;
    const char *rest = got;
    for (;;) {
        size_t hole = want.find(any, at);
        std::string piece = want.substr(at, hole == std::string::npos ? hole : hole - at);
        // strncmp stops at the terminator of `got`, so a line shorter than the piece is a mismatch
        // and is not read past its end.
        if (strncmp(rest, piece.c_str(), piece.size()) != 0)
            return false;
        rest += piece.size();
        // No hole is left, so this piece was the tail. The stage's line has to end here as well,
        // or a line with extra text behind the expected one would be accepted.
        if (hole == std::string::npos)
            return *rest == '\0';
        // Requiring the prefix is what keeps a null pointer from matching: glibc prints one as
        // "(nil)".
        if (strncmp(rest, "0x", 2) != 0)
            return false;
        rest += 2;
        // Takes as many lower-case hex digits as follow. An expected message must therefore not
        // continue with a character from 0-9 or a-f directly behind the hole, since that character
        // would be swallowed as part of the pointer.
        while ((*rest >= '0' && *rest <= '9') || (*rest >= 'a' && *rest <= 'f'))
            ++rest;
        at = hole + any.size();
    }
}

// The hooks as the library installs them, kept so that calls with a null
// module or port can be made whichever module stands.
struct Hooks {
    pavo_event_fn event;
    pavo_ext_link_fn link;
    pavo_un_link_fn unlink;
    pavo_caps_reserve_fn reserve;
    pavo_caps_unreserve_fn unreserve;
    // start and stop have the same type, and Run() fills this struct by position. If the two were
    // swapped here or in that brace list, the code would still compile and the null-module calls
    // would reach the wrong hook.
    pavo_session_fn start;
    pavo_session_fn stop;
    pavo_set_mod_fn set_mod;
    pavo_query_mod_fn query_mod;
};

// One module slot of the fuzzer. A null `module` marks the slot empty, and live() tests nothing
// else. The ports are cached here, indexed by Port, so they stay reachable while a hook runs with
// records taken away; deinit() resets the whole struct so that no pointer outlives its module.
struct StageModule {
    pavo_module *module = nullptr;
    pavo_port *ports[fuzz_model::kPortCount] = {};
};

// What a missing record took away, to be put back after the hook.
struct Saved {
    fuzz_model::Missing what;
    // What this holds depends on `what`. For most cases it is the pointer that was replaced. For
    // kNullStreamNode it is the session record whose list got the extra node. The two direction
    // cases use `direction` instead, and kNullSessionNode needs neither, because null_node_.next
    // carries the old head.
    void *value;
    int32_t direction;
};

// Runs one input. It owns the neighbours, stream descriptions and chain nodes the stage is given,
// the stage modules made so far, and the model. Each operation is applied to stage and model with
// the same decoded arguments, so any later difference in answer, log or state belongs to the
// operation just run.
class Run
{
public:
    // Brings stage and model to the same starting point: module 0 initialised, module 1 absent, an
    // empty configuration chain. The neighbours are listed in the order of fuzz_model::Peer,
    // because a peer number indexes this array directly.
    Run() :
        model_(std::vector<fuzz_model::StreamDesc>(kPool, kPool + kPoolSize)),
        neighbours_{{"upstream", PAVO_PORT_DIR_SOURCE}, {"downstream", PAVO_PORT_DIR_SINK},
            {"stray", PAVO_PORT_DIR_SINK}}
    {
        // The model is told where each description lives because some log lines print that
        // address. Both sides must refer to the same element of infos_, or those lines would
        // differ.
        for (size_t i = 0; i < kPoolSize; ++i) {
            infos_[i] = standin::make_stream_info(kPool[i].identity, kPool[i].streaming_mode);
            model_.set_desc_address(static_cast<int>(i), &infos_[i]);
        }
        model_.reset_cfg(kUntouchedNextSize);
        reset_nodes();
        // Taken before the first init, so that compare() can subtract them and be left with what
        // this Run's modules account for. Taken after it, the first module's records, nodes and
        // ports would be missing from the differences.
        blocks_base_ = alloc_test_live();
        nodes_base_ = pavo_test_live_list_nodes();
        modules_base_ = pavo_test_live_modules();
        ports_base_ = pavo_test_live_ports();
        // Nothing is armed at this point, so a failed init here is a broken set-up and not a
        // finding to compare. The lines this init writes are not checked either: the first step()
        // clears both logs before it runs.
        if (model_.init(0, fuzz_model::kProperName) != 1 || !init_stage(0))
            abort();
        const StageModule &first = stage_[0];
        hooks_ = {first.ports[0]->event_func, first.ports[0]->ext_link, first.ports[0]->un_link,
            first.ports[0]->check_caps_reserve, first.ports[0]->check_caps_unreserve,
            first.module->start_session, first.module->stop_session, first.module->set_mod,
            first.module->query_mod};
    }

    ~Run()
    {
        // Sessions never stopped go with their module.
        pavo_test_reset();
        // Injected failures have to be off before the deinit below. A port the host will not
        // remove, or a list node it keeps, would be left behind here with no give_back() to return
        // it, and the leak check after teardown would report it.
        alloc_test_reset();
        for (StageModule &stage : stage_)
            if (stage.module != nullptr)
                module_open()->deinit(stage.module);
    }

    // The stage's lists hold the addresses of infos_ elements, the configuration chain links the
    // elements of nodes_, and linked ports point at the neighbours' ports. A copy would leave all
    // of these pointing into the original object.
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Runs one operation in a fixed order: forget the last lines on both sides, take the pending
    // record away, run, put it back, then compare log and state. `index` counts operations, not
    // bytes, so operation 4 starts at byte 12 of the input.
    void step(size_t index, const uint8_t *op)
    {
        index_ = index;
        auto code = static_cast<Op>(op[0] % kOpCount);
        name_ = kOpNames[code];
        model_.begin();
        cam_test_log_clear();
        // A record goes missing for the next hook of the selected module only.
        bool missing = applies(pending_, code);
        Saved saved{};
        if (missing) {
            // The stage has the record physically removed and the model is merely told about it.
            // Both have to happen before run_op, as each side works out its refusal during the
            // call.
            saved = take_away(pending_);
            model_.set_missing(pending_);
        }
        run_op(code, op[1], op[2]);
        // A stop that finds a port without its record cannot free it.
        if (missing && code == kStopSession
            && (pending_ == fuzz_model::kSinkData || pending_ == fuzz_model::kSourceData))
            stranded_[current_]
                     [pending_ == fuzz_model::kSinkData ? fuzz_model::kSink : fuzz_model::kSource]
                = true;
        if (missing) {
            // This has to come before compare(), which reads through port_private and
            // module_private without testing them and would take a node without data for a
            // session.
            put_back(saved);
            model_.set_missing(fuzz_model::kNothingMissing);
        }
        // A pending record lasts for exactly one following operation, whether or not that one can
        // use it. After "missing, logging, event" the event finds everything in place, because the
        // logging operation has already used up the choice. deinit() reads pending_ during its own
        // step, before this line.
        if (code != kMissingRecord)
            pending_ = fuzz_model::kNothingMissing;
        compare_log();
        compare();
        if (g_trace)
            trace(op);
    }

private:
    // All comparisons pass through here as long long. Conditions without a number of their own,
    // such as two pointers being equal, are passed as a bool against an expected 1, so a failed
    // one is reported as "stage 0, model 1".
    void check(
        const char *scope, long long key, const char *what, long long stage, long long model) const
    {
        if (stage != model)
            mismatch(index_, name_, scope, key, what, stage, model);
    }

    void check(const char *what, long long stage, long long model) const
    {
        check("stage", 0, what, stage, model);
    }

    bool live(int m) const { return stage_[m].module != nullptr; }
    pavo_module *module() const { return stage_[current_].module; }
    pavo_port *port(Port p) const { return stage_[current_].ports[p]; }
    // Needs a live selected module. The result is null between take_away() and put_back() of
    // kPriv, which is why stage_session() and list_sessions() test for null before they walk the
    // list.
    template_priv *priv() const { return static_cast<template_priv *>(module()->module_private); }

    // Says whether the pending record can be taken away for this operation: the operation must be
    // one that takes it, the selected module must exist, and a node can be put at the head of a
    // stream list only if there is a first session to own that list.
    bool applies(fuzz_model::Missing missing, Op op) const
    {
        if (missing == fuzz_model::kNothingMissing || !takes_missing(op) || !live(current_))
            return false;
        // A stop would hand the stream list's nodes back, the added one too.
        if (missing == fuzz_model::kNullStreamNode)
            return op != kStopSession && priv()->l_session_params != nullptr;
        return true;
    }

    // Operations that go through the step() mechanism. kModule is absent because deinit() looks at
    // pending_ itself and deals with kPriv and kNullSessionNode there; for the rest of the list in
    // the switch, the removal lasts for that one call.
    static bool takes_missing(Op op)
    {
        switch (op) {
        case kStartSession:
        case kStopSession:
        case kReserve:
        case kUnreserve:
        case kLink:
        case kUnlink:
        case kEvent:
        case kRegistry:
            return true;
        default:
            return false;
        }
    }

    // Takes away what `missing` names, and only that, for one hook.
    Saved take_away(fuzz_model::Missing missing)
    {
        Saved saved{missing, nullptr, 0};
        pavo_port *sink = port(fuzz_model::kSink);
        pavo_port *source = port(fuzz_model::kSource);
        switch (missing) {
        case fuzz_model::kSinkData:
            saved.value = sink->port_private;
            sink->port_private = nullptr;
            break;
        case fuzz_model::kSourceData:
            saved.value = source->port_private;
            source->port_private = nullptr;
            break;
        case fuzz_model::kPriv:
            saved.value = module()->module_private;
            module()->module_private = nullptr;
            break;
        case fuzz_model::kSinkParent:
            saved.value = sink->parent;
            sink->parent = nullptr;
            break;
        case fuzz_model::kSourceParent:
            saved.value = source->parent;
            source->parent = nullptr;
            break;
        case fuzz_model::kSinkDirection:
            saved.direction = sink->direction;
            sink->direction = fuzz_model::kBadSinkDirection;
            break;
        case fuzz_model::kSourceDirection:
            saved.direction = source->direction;
            source->direction = fuzz_model::kBadSourceDirection;
            break;
        case fuzz_model::kSourcePairedElsewhere: {
            auto *data = static_cast<port_data *>(source->port_private);
            saved.value = data->paired_port;
            // The record stays where it is and just names another port, so the stage meets a
            // source that claims to be paired with something other than its own sink.
            data->paired_port = neighbours_[fuzz_model::kStray].port();
            break;
        }
        case fuzz_model::kNullSessionNode:
            // The extra node is a member of Run, not a node from the host, so it does not show up
            // in the host's node count. It links to the old head, which makes the list the stage
            // sees null_node_, first session, second session and so on.
            null_node_ = {nullptr, priv()->l_session_params};
            priv()->l_session_params = &null_node_;
            break;
        case fuzz_model::kNullStreamNode: {
            // Relies on applies() having seen a non-empty session list. The head's data is a real
            // record here, because one record at most is taken away at a time and kNullSessionNode
            // is therefore not in force.
            auto *first = static_cast<session_param *>(priv()->l_session_params->data);
            null_node_ = {nullptr, first->l_stream_info};
            first->l_stream_info = &null_node_;
            // Keeps the record and not the old list head: put_back() needs the record to reach the
            // list again, while the head can be read from null_node_.next.
            saved.value = first;
            break;
        }
        default:
            break;
        }
        return saved;
    }

    // The refusals leave what was taken away untouched, so it goes back as it
    // was.
    void put_back(const Saved &saved)
    {
        pavo_port *sink = port(fuzz_model::kSink);
        pavo_port *source = port(fuzz_model::kSource);
        switch (saved.what) {
        case fuzz_model::kSinkData:
            sink->port_private = saved.value;
            break;
        case fuzz_model::kSourceData:
            source->port_private = saved.value;
            break;
        case fuzz_model::kPriv:
            module()->module_private = saved.value;
            break;
        case fuzz_model::kSinkParent:
            sink->parent = static_cast<pavo_list *>(saved.value);
            break;
        case fuzz_model::kSourceParent:
            source->parent = static_cast<pavo_list *>(saved.value);
            break;
        case fuzz_model::kSinkDirection:
            sink->direction = saved.direction;
            break;
        case fuzz_model::kSourceDirection:
            source->direction = saved.direction;
            break;
        case fuzz_model::kSourcePairedElsewhere:
            static_cast<port_data *>(source->port_private)->paired_port
                = static_cast<pavo_port *>(saved.value);
            break;
        // The hooks add behind the head and take out nodes after it, so the
        // added node still heads its list.
        case fuzz_model::kNullSessionNode:
            // Reads the link as it stands now, not as it was before the hook. If the hook linked a
            // first session behind the added node, or took the first one out, null_node_.next
            // already shows the new head, and restoring an old pointer would lose or revive a
            // node.
            priv()->l_session_params = null_node_.next;
            break;
        case fuzz_model::kNullStreamNode:
            static_cast<session_param *>(saved.value)->l_stream_info = null_node_.next;
            break;
        default:
            break;
        }
    }

    pavo_port *peer_port(int peer) const
    {
        return peer == fuzz_model::kNoPeer ? nullptr : neighbours_[peer].port();
    }

    // One line per operation, for reading what a crashing input did.
    void trace(const uint8_t *op) const
    {
        // Prints the model's figures. step() calls this after both comparisons have passed, so the
        // stage's state is the same; an operation that ends in a mismatch or a crash is therefore
        // not traced.
        fprintf(stderr, "%zu %s %u %u: module %d of %d live, %zu lines", index_, name_, op[1],
            op[2], current_, model_.live_modules(), model_.lines().size());
        for (int m = 0; m < fuzz_model::kModuleCount; ++m) {
            if (!model_.module(m).live)
                continue;
            fprintf(stderr, "; [%d] sink ref %d source ref %d paired %d sessions %zu streams %zu",
                m, model_.port(m, fuzz_model::kSink).ref_count,
                model_.port(m, fuzz_model::kSource).ref_count, model_.module(m).paired ? 1 : 0,
                model_.module(m).sessions.size(), model_.stream_count(m));
        }
        fprintf(stderr, "; received up %llu down %llu stray %llu\n",
            static_cast<unsigned long long>(model_.neighbour(0).received),
            static_cast<unsigned long long>(model_.neighbour(1).received),
            static_cast<unsigned long long>(model_.neighbour(2).received));
    }

    // Must be paired with a reset of the model's chain, as in the constructor and in cfg(), or the
    // next comparison fails. The nodes are members and need no freeing. The marker in next_size
    // shows compare() whether an append wrote to the field.
    void reset_nodes()
    {
        head_ = nullptr;
        for (cfg_node &node : nodes_) {
            memset(&node, 0, sizeof(node));
            node.next_size = kUntouchedNextSize;
        }
    }

    // Init of slot m through the entry table; its ports as the host filed them.
    bool init_stage(int m)
    {
        pavo_module *created = module_open()->init(TEMPLATE_MODULE_NAME);
        // A failed init leaves the slot as it was, that is empty, so live() stays false and a
        // later operation can try again.
        if (created == nullptr)
            return false;
        stage_[m].module = created;
        // The host files the sink under port_list_a and the source under port_list_b. The first
        // node of each is read without a test, which relies on a successful init having created
        // and added both ports.
        stage_[m].ports[fuzz_model::kSink] = static_cast<pavo_port *>(created->port_list_a->data);
        stage_[m].ports[fuzz_model::kSource] = static_cast<pavo_port *>(created->port_list_b->data);
        return true;
    }

    // Finds the session by walking the stage's own list, independent of the registry lookup it is
    // used to check. It passes over a node without data and answers null when the module's record
    // is taken away or no session matches.
    session_param *stage_session(uint32_t session) const
    {
        if (priv() == nullptr)
            return nullptr;
        for (pavo_list *node = priv()->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            if (record != nullptr && record->session_id == session)
                return record;
        }
        return nullptr;
    }

    // The operations in this switch work without a live module or check for one themselves. Those
    // that fall out of it call hooks of the selected module and are dropped when the slot is
    // empty, on stage and model alike, so the two stay in step.
    void run_op(Op op, uint8_t a, uint8_t b)
    {
        switch (op) {
        case kNeighbour:
            neighbour(a, b);
            return;
        case kCfg:
            cfg(a);
            return;
        case kCfgByHand: {
            // Masking with kCfgNodes - 1 selects a node only while kCfgNodes is a power of two;
            // with 4 it keeps the two low bits.
            int node = a & (fuzz_model::kCfgNodes - 1);
            int next
                = (b & kNoNextBit) != 0 ? fuzz_model::kNoNode : (b & (fuzz_model::kCfgNodes - 1));
            // The link is written straight into the node, past template_util_append_cfg, and
            // next_size is left alone. The target may be the node itself: a = 2, b = 2 makes node
            // 2 its own successor.
            nodes_[node].next = next == fuzz_model::kNoNode ? nullptr : &nodes_[next];
            model_.set_cfg_next(node, next);
            return;
        }
        case kFault:
            fault(a, b);
            return;
        case kLogging:
            log_on_ = (a & 1) != 0;
            cam_test_log_enable(log_on_ ? 1 : 0);
            model_.set_log(log_on_);
            return;
        case kSelect:
            current_ = a & 1;
            return;
        case kModule:
            module_op(a, b);
            return;
        case kNullArgument:
            null_argument(static_cast<fuzz_model::NullCall>(a % fuzz_model::kNullCallCount));
            return;
        case kMissingRecord:
            pending_ = static_cast<fuzz_model::Missing>(a % fuzz_model::kMissingCount);
            return;
        default:
            break;
        }
        if (!live(current_))
            return;
        module_hook(op, a, b);
    }

    // Calls the hooks through the pointers in the module and its ports, as a host would, and hands
    // the model the same arguments. Needs a live selected module, which run_op() has checked. The
    // port comes from bit 0 of a even for operations that do not use one.
    void module_hook(Op op, uint8_t a, uint8_t b)
    {
        const int m = current_;
        auto p = static_cast<Port>(a & 1);
        pavo_port *stage_port = port(p);
        switch (op) {
        case kStartSession: {
            uint32_t s = pick(kSessions, a);
            check("result", module()->start_session(module(), s), model_.start_session(m, s));
            break;
        }
        case kStopSession: {
            uint32_t s = pick(kSessions, a);
            // Has to be read before the stop, because the model's orphans refer to sessions by
            // their index in the list as it stood before the call. With kPriv taken away the list
            // comes out empty.
            std::vector<Listed> listed = list_sessions(priv());
            check("result", module()->stop_session(module(), s),
                model_.stop_session(m, s, stage_session(s)));
            give_back(listed);
            break;
        }
        case kReserve: {
            int slot = static_cast<int>(b % kPoolSize);
            check("result", stage_port->check_caps_reserve(stage_port, nullptr, &infos_[slot]),
                model_.reserve(m, p, slot));
            break;
        }
        case kUnreserve: {
            uint32_t identity = pick(kIdentities, b);
            check("result", stage_port->check_caps_unreserve(stage_port, identity),
                model_.unreserve(m, p, identity));
            break;
        }
        case kLink:
        case kUnlink: {
            // Mostly the port's own neighbour, sometimes a wrong one or none.
            static const int kProper[] = {fuzz_model::kUpstream, fuzz_model::kDownstream};
            // -2 is a local marker for "the port's own neighbour", since -1 already means no peer.
            // It fills three of the seven places. For a = 1, the source port, a >> 1 is 0 and the
            // peer becomes kDownstream; for a = 7, also the source, a >> 1 is 3 and the peer is
            // the stray port.
            static const int kChoice[] = {-2, -2, -2, fuzz_model::kStray, fuzz_model::kUpstream,
                fuzz_model::kDownstream, fuzz_model::kNoPeer};
            int peer = pick(kChoice, static_cast<uint8_t>(a >> 1));
            if (peer == -2)
                peer = kProper[p];
            uint32_t identity = pick(kIdentities, b);
            if (op == kLink) {
                check("result", stage_port->ext_link(identity, stage_port, peer_port(peer)),
                    model_.link(m, p, peer, stage_port));
            } else {
                // Unlink has no result to check, so a wrong refusal or a wrong release shows up in
                // the log lines and in the port state compared after the step.
                stage_port->un_link(identity, stage_port, peer_port(peer));
                model_.unlink(m, p, peer, stage_port);
            }
            break;
        }
        case kEvent:
            event(p, a, b);
            break;
        case kModuleQuery:
            if (a & 1) {
                // The whole of a is passed as the value, and this branch is taken for odd a, so
                // the value is never 0.
                module()->set_mod(module(), b, a);
                model_.set_mod(m, b, a);
            } else {
                // The expected answer is a constant 1 and the model is not asked. It has no lines
                // for this operation either, so a query that logs anything is a mismatch.
                check("query_mod", module()->query_mod(module(), nullptr, b), 1);
            }
            break;
        case kRegistry:
            registry_get(a, b);
            break;
        default:
            break;
        }
    }

    // Decodes two bytes into a whole event. With a = 0x12 and b = 0x0a: bit 0 of a gives the sink,
    // bits 1-3 give index 1, type 2, and a >> 4 gives index 1, direction 0; b & 7 is 2, sub_type
    // 6, and b >> 3 is 1, identity 0x00010002.
    void event(Port p, uint8_t a, uint8_t b)
    {
        pavo_port *stage_port = port(p);
        pavo_event event
            = standin::make_event(pick(kEventTypes, static_cast<uint8_t>((a >> 1) & 7)),
                pick(kIdentities, static_cast<uint8_t>(b >> 3)),
                pick(kEventDirections, static_cast<uint8_t>(a >> 4)),
                pick(kSubTypes, static_cast<uint8_t>(b & 7)));
        // The stage gets a pointer to `event` and could write to it. The model and the later
        // comparisons use this copy, so a change made by the stage cannot alter what is expected.
        pavo_event sent = event;
        std::optional<int> delivered;
        check("result", stage_port->event_func(stage_port, &event),
            model_.event(current_, p, {sent.type, sent.identity, sent.direction, sent.sub_type},
                &delivered));
        check("event unchanged", memcmp(&event, &sent, sizeof(event)) == 0, 1);
        if (delivered) {
            // The model says which neighbour was reached, and the newest event there must have the
            // address of this one, so a forwarded copy fails even with equal contents. The check
            // belongs here because that address means nothing once this function returns.
            std::vector<standin::ReceivedEvent> got = neighbours_[*delivered].received();
            check("neighbour got the event itself",
                !got.empty() && got.back().pointer == &event
                    && memcmp(&got.back().event, &sent, sizeof(sent)) == 0,
                1);
        }
    }

    void neighbour(uint8_t a, uint8_t b)
    {
        int n = (a >> 1) % fuzz_model::kNeighbourCount;
        if (b & 1) {
            neighbours_[n].accept();
            model_.accept(n);
        } else {
            // A budget of 0 refuses from the next event on. For b = 4 the budget is 2: two more
            // events are accepted and the third is refused. Stage side and model get the same
            // number so that they turn at the same event.
            int64_t budget = (b >> 1) % 3;
            neighbours_[n].refuse_after(budget);
            model_.refuse_after(n, budget);
        }
    }

    void cfg(uint8_t a)
    {
        if ((a & 7) == 7) {
            reset_nodes();
            model_.reset_cfg(kUntouchedNextSize);
            return;
        }
        bool head_address = (a & 7) != 6;
        // 0 to 3 pick a node, 4 and 5 pass a null node with a proper head address, and 6 passes
        // node 0 with a null head address. The same node may come up again while it is already in
        // the chain.
        int node = (a & 7) < fuzz_model::kCfgNodes ? (a & 7)
            : head_address                         ? fuzz_model::kNoNode
                                                   : 0;
        cfg_node *node_address = node == fuzz_model::kNoNode ? nullptr : &nodes_[node];
        check("append_cfg", template_util_append_cfg(head_address ? &head_ : nullptr, node_address),
            model_.append_cfg(head_address, node, node_address, head_));
    }

    void fault(uint8_t a, uint8_t b)
    {
        int point = a & 7;
        if (a >= kDisarm) {
            pavo_test_reset();
            alloc_test_reset();
            model_.disarm();
            return;
        }
        // With a = 0x0b and b = 0x12 the point is 3, kAddPort, bit 3 makes it persistent and the
        // skip is 2: two calls pass and those from the third on fail. A fault stays armed across
        // operations, so the model has to count the calls to a service exactly as the stage makes
        // them.
        uint32_t skip = b % kSkipRange;
        bool persistent = (a & kPersistentBit) != 0;
        if (point == fuzz_model::kAlloc)
            alloc_test_fail(skip, persistent);
        else if (point == fuzz_model::kKeepNode)
            pavo_test_keep_list_node(skip, persistent);
        else
            pavo_test_fail(kServices[point - 1], skip, persistent);
        model_.arm(static_cast<fuzz_model::Point>(point), skip, persistent);
    }

    void module_op(uint8_t a, uint8_t b)
    {
        const int m = current_;
        switch (a % 4) {
        case 0:
            // Initialising an occupied slot would overwrite the pointer to its module, and nothing
            // could deinit that one any more.
            if (live(m))
                return;
            check("init", init_stage(m), model_.init(m, fuzz_model::kProperName));
            return;
        case 1:
            if (!live(m))
                return;
            deinit(m);
            return;
        default: {
            static const fuzz_model::InitName kWrong[] = {fuzz_model::kNullName,
                fuzz_model::kEmptyName, fuzz_model::kShortName, fuzz_model::kLongName};
            fuzz_model::InitName name = pick(kWrong, b);
            // These run whether or not the slot is occupied, since the result is compared and not
            // stored. If the stage returned a module where the model expects a refusal, the check
            // would abort.
            check("init", module_open()->init(fuzz_model::init_name(name)) != nullptr,
                model_.init(m, name));
            return;
        }
        }
    }

    // A session as the module's list held it before a call: its node, its
    // record and its stream nodes.
    struct Listed {
        // The pointers are a snapshot, and after the call most of them may be stale because the
        // stage has freed what they named. give_back() may follow just those that the model lists
        // as orphans.
        pavo_list *node;
        session_param *record;
        std::vector<pavo_list *> streams;
    };

    static std::vector<Listed> list_sessions(const template_priv *record_list)
    {
        std::vector<Listed> listed;
        if (record_list == nullptr)
            return listed;
        for (pavo_list *node = record_list->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            // Skipping the added node keeps the indices equal to the model's: with null_node_ at
            // the head, entry 0 is still the first real session, as it is in
            // ModuleState::sessions.
            if (record == nullptr)
                continue;
            Listed entry{node, record, {}};
            for (pavo_list *stream = record->l_stream_info; stream != nullptr;
                 stream = stream->next)
                entry.streams.push_back(stream);
            listed.push_back(entry);
        }
        return listed;
    }

    // A record the stage left behind goes back as the stage would let it go.
    static void free_record(session_param *record)
    {
        // The record goes last, because it holds both the head of the stream list and the mutex.
        pavo_test_free_list(record->l_stream_info);
        pthread_mutex_destroy(&record->mutex);
        alloc_test_free(record);
    }

    // What the host kept while the stage let go, by the model's account,
    // from the lists as they stood before the call.
    // The kept session nodes stay linked to each other in their order, so
    // the first of them leads to all.
    void give_back(const std::vector<Listed> &listed) const
    {
        pavo_list *kept = nullptr;
        for (const fuzz_model::Orphan &orphan : model_.orphans()) {
            const Listed &entry = listed.at(orphan.session);
            if (!orphan.whole) {
                // The nodes before from_stream were returned by the stage, and the one at
                // from_stream still links to those after it. With three streams and from_stream 1,
                // the first node is gone and freeing from the second returns the remaining two.
                pavo_test_free_list(entry.streams.at(orphan.from_stream));
                continue;
            }
            free_record(entry.record);
            // Just the first kept session node is remembered. Freeing each one separately would
            // return the later nodes twice, since the first already leads to them.
            if (kept == nullptr)
                kept = entry.node;
        }
        pavo_test_free_list(kept);
    }

    // Deinit; with the module's record missing the stage leaves it and its
    // sessions behind, and the sessions whose nodes the host kept; the host
    // gives them back. A node without data heading the session list is
    // passed over.
    void deinit(int m)
    {
        bool orphan = pending_ == fuzz_model::kPriv;
        auto *record = static_cast<template_priv *>(stage_[m].module->module_private);
        // Taken while the list can still be reached and its records still exist. The model prints
        // the record addresses, and give_back() needs the nodes.
        std::vector<Listed> listed = list_sessions(record);
        std::vector<const void *> records;
        for (const Listed &entry : listed)
            records.push_back(entry.record);
        if (orphan) {
            stage_[m].module->module_private = nullptr;
            model_.set_missing(fuzz_model::kPriv);
        } else if (pending_ == fuzz_model::kNullSessionNode) {
            null_node_ = {nullptr, record->l_session_params};
            // Nothing has to be undone afterwards: the record whose list was changed goes away
            // with the module, and null_node_ belongs to Run.
            record->l_session_params = &null_node_;
            model_.set_missing(fuzz_model::kNullSessionNode);
        }
        model_.deinit(
            m, stage_[m].ports[fuzz_model::kSink], stage_[m].ports[fuzz_model::kSource], records);
        model_.set_missing(fuzz_model::kNothingMissing);
        module_open()->deinit(stage_[m].module);
        // Empties the slot before the state is compared, so that live() agrees with the model and
        // the released ports are not read again.
        stage_[m] = StageModule{};
        give_back(listed);
        if (!orphan)
            return;
        // The stage could not reach its record, so all it held is still there. The session records
        // go first, then the nodes that listed them, and the module's record last, because it
        // holds the head of that list.
        for (const Listed &entry : listed)
            free_record(entry.record);
        pavo_test_free_list(record->l_session_params);
        alloc_test_free(record);
    }

    // Makes one call with a null argument and checks the answer, the log and that no out-pointer
    // was written. `other`, `second` and `third` collect the non-null pointers passed beside the
    // null, in argument order, because the model needs them for the lines it expects.
    void null_argument(fuzz_model::NullCall call)
    {
        using namespace fuzz_model;
        const uint32_t identity = kIdentities[0];
        pavo_event event = standin::make_event(1, identity, 1, 1);
        pavo_port *out_port = nullptr;
        session_param *out_session = nullptr;
        pavo_stream_info *out_stream = nullptr;
        pavo_port *peer = neighbours_[kUpstream].port();
        // Calls that pass a module, a port or a record of the selected module.
        bool needs_module = call == kEventNullEvent || call == kReserveNullInfo
            || call == kPortLookupNullOut || call == kGetSessionNullOut
            || call == kCreateSessionNullOut || call == kCreatePortBadDirection
            || call == kDeletePortNullPort || call == kDeletePortNullModule
            || call == kForwardNullEvent || call >= kDownstreamStepNullPort;
        // Returning here leaves both sides without a call and without a line. The test above takes
        // kDownstreamStepNullPort and all later values to need a module, so a new NullCall that
        // needs none has to be placed before it in the enum.
        if (needs_module && !live(current_))
            return;
        // The selected module's first session, for the calls that need one.
        session_param *first = nullptr;
        // Liveness is tested first, since priv() reads through the module. With no session there
        // is no record to pass, and the operation does nothing.
        if (call == kGetStreamNullOut || call == kAppendStreamNullInfo) {
            if (!live(current_) || priv()->l_session_params == nullptr)
                return;
            first = static_cast<session_param *>(priv()->l_session_params->data);
        }
        pavo_port *sink = needs_module ? port(kSink) : nullptr;
        int32_t got = 0;
        const void *other = nullptr;
        const void *second = nullptr;
        const void *third = nullptr;
        // Never read: the steps refuse at the null that follows it.
        auto *some_session = reinterpret_cast<session_param *>(&infos_[0]);
        pavo_module *step_module = needs_module ? module() : nullptr;
        switch (call) {
        case kEventNullPort:
            got = hooks_.event(nullptr, &event);
            other = &event;
            break;
        case kEventNullEvent:
            got = hooks_.event(sink, nullptr);
            other = sink;
            break;
        case kLinkNullPort:
            got = hooks_.link(identity, nullptr, peer);
            other = peer;
            break;
        case kUnlinkNullPort:
            hooks_.unlink(identity, nullptr, peer);
            other = peer;
            break;
        case kReserveNullPort:
            got = hooks_.reserve(nullptr, nullptr, &infos_[0]);
            other = &infos_[0];
            break;
        case kReserveNullInfo:
            got = hooks_.reserve(sink, nullptr, nullptr);
            other = sink;
            break;
        case kUnreserveNullPort:
            got = hooks_.unreserve(nullptr, identity);
            break;
        case kStartNullModule:
            got = hooks_.start(nullptr, 1);
            break;
        case kStopNullModule:
            got = hooks_.stop(nullptr, 1);
            break;
        case kSetModNullModule:
            hooks_.set_mod(nullptr, 1, 1);
            break;
        case kQueryModNulls:
            got = hooks_.query_mod(nullptr, nullptr, 0);
            break;
        case kDeinitNullModule:
            module_open()->deinit(nullptr);
            break;
        case kPortLookupNullModule:
            got = template_util_get_port_from_module(nullptr, &out_port, PAVO_PORT_DIR_SINK, 0);
            other = &out_port;
            break;
        case kPortLookupNullOut:
            got = template_util_get_port_from_module(module(), nullptr, PAVO_PORT_DIR_SINK, 0);
            other = module();
            break;
        case kGetSessionNullPriv:
            got = template_util_get_session_param(nullptr, 1, &out_session);
            other = &out_session;
            break;
        case kGetSessionNullOut:
            got = template_util_get_session_param(priv(), 1, nullptr);
            other = priv();
            break;
        case kGetStreamNullSession:
            got = template_util_get_stream_info(nullptr, identity, &out_stream);
            other = &out_stream;
            break;
        case kCreateSessionNullPriv:
            got = template_util_create_session_param(nullptr, 1, &out_session);
            other = &out_session;
            break;
        case kCreateSessionNullOut:
            got = template_util_create_session_param(priv(), 1, nullptr);
            other = priv();
            break;
        case kRemoveSessionNullPriv:
            got = template_util_remove_session_param(nullptr, 1);
            break;
        case kAppendStreamNullSession:
            got = template_util_append_stream_info(nullptr, &infos_[0]);
            other = &infos_[0];
            break;
        case kRemoveStreamNullSession:
            got = template_util_remove_stream_info(nullptr, identity);
            break;
        case kCreatePortsNullModule:
            got = port_template_create(nullptr);
            break;
        case kDeletePortsNullModule:
            port_template_delete_ports(nullptr);
            break;
        case kCreatePortNullModule:
            got = port_template_create_port(nullptr, PAVO_PORT_DIR_SINK);
            break;
        case kCreatePortBadDirection:
            got = port_template_create_port(module(), kBadSinkDirection);
            other = module();
            break;
        case kDeletePortNullPort:
            port_template_delete_port(nullptr, module());
            other = module();
            break;
        case kDeletePortNullModule:
            port_template_delete_port(sink, nullptr);
            other = sink;
            break;
        case kForwardNullPort:
            got = port_template_forward_event(nullptr, &event);
            other = &event;
            break;
        case kDownstreamStepNulls:
            got = port_template_process_downstream_event(nullptr, nullptr, nullptr, nullptr);
            break;
        case kUpstreamStepNulls:
            got = port_template_process_upstream_event(nullptr, nullptr, nullptr, nullptr);
            break;
        case kVisitorNulls:
            got = port_template_update_streaming_mode(nullptr, nullptr);
            break;
        case kSessionPredicateNulls:
            got = template_util_compare_identity_in_session_param(nullptr, nullptr);
            break;
        case kStreamPredicateNulls:
            got = template_util_compare_identity_from_stream_info(nullptr, nullptr);
            break;
        case kPortPredicateNulls:
            got = template_util_compare_port_direction(nullptr, nullptr);
            break;
        case kReturnFirstNull:
            got = port_template_return_first(nullptr, nullptr);
            break;
        case kVisitorNullMask:
            got = port_template_update_streaming_mode(&infos_[0], nullptr);
            other = &infos_[0];
            break;
        case kSessionPredicateNullKey:
            // infos_[0] is merely a non-null address here and not a session record. The predicate
            // has to refuse at the null key before it reads the element.
            got = template_util_compare_identity_in_session_param(&infos_[0], nullptr);
            other = &infos_[0];
            break;
        case kStreamPredicateNullKey:
            got = template_util_compare_identity_from_stream_info(&infos_[0], nullptr);
            other = &infos_[0];
            break;
        case kPortPredicateNullKey:
            got = template_util_compare_port_direction(&infos_[0], nullptr);
            other = &infos_[0];
            break;
        case kGetStreamNullOut:
            got = template_util_get_stream_info(first, identity, nullptr);
            other = first;
            break;
        case kAppendStreamNullInfo:
            got = template_util_append_stream_info(first, nullptr);
            other = first;
            break;
        case kForwardNullEvent:
            got = port_template_forward_event(sink, nullptr);
            other = sink;
            break;
        // These six cases just choose the arguments; the call comes after the switch. They pass
        // the module alone, then the module and the sink, then the module, the sink and a session,
        // with null for whatever follows. The event is null in all of them.
        case kDownstreamStepNullPort:
        case kUpstreamStepNullPort:
            other = step_module;
            break;
        case kDownstreamStepNullSession:
        case kUpstreamStepNullSession:
            other = step_module;
            second = sink;
            break;
        case kDownstreamStepNullEvent:
        case kUpstreamStepNullEvent:
            other = step_module;
            second = sink;
            third = some_session;
            break;
        case kNullCallCount:
            return;
        }
        // The range tests depend on the three downstream values standing together in the enum,
        // followed by the three upstream ones. The const_casts undo the const that the pointers
        // took on for the model's sake.
        if (call >= kDownstreamStepNullPort && call <= kDownstreamStepNullEvent)
            got = port_template_process_downstream_event(step_module,
                static_cast<pavo_port *>(const_cast<void *>(second)),
                static_cast<session_param *>(const_cast<void *>(third)), nullptr);
        else if (call >= kUpstreamStepNullPort && call <= kUpstreamStepNullEvent)
            got = port_template_process_upstream_event(step_module,
                static_cast<pavo_port *>(const_cast<void *>(second)),
                static_cast<session_param *>(const_cast<void *>(third)), nullptr);
        // For calls that return nothing `got` is still 0, so the model has to answer 0 for those.
        int32_t want = model_.null_call(call, other, second, third);
        check("null argument result", got, want);
        check("out-pointers untouched",
            out_port == nullptr && out_session == nullptr && out_stream == nullptr, 1);
    }

    // Checks the registry lookups against two sources: the return value and lines against the
    // model, and the pointer found against the cached ports, the session list or infos_. A lookup
    // that finds nothing has to leave null in the out-pointer.
    void registry_get(uint8_t a, uint8_t b)
    {
        const int m = current_;
        switch (a % 3) {
        case 0: {
            int32_t direction = pick(kDirections, b);
            pavo_port *found = port(fuzz_model::kSink); // a stale value the lookup must clear
            int32_t ret = template_util_get_port_from_module(module(), &found, direction, 0);
            std::optional<Port> want;
            check("get_port_from_module", ret, model_.get_port(m, direction, &want));
            check("get_port_from_module port", found == (want ? port(*want) : nullptr), 1);
            break;
        }
        case 1: {
            uint32_t s = pick(kSessions, b);
            session_param *found = nullptr;
            int32_t ret = template_util_get_session_param(priv(), s, &found);
            check("get_session_param", ret, model_.get_session(m, s, &found));
            check("get_session_param record", found == stage_session(s), 1);
            break;
        }
        default: {
            uint32_t identity = pick(kIdentities, b);
            // The stream lookup needs a session record to search. If the session does not exist,
            // or the module's record is taken away, neither side is called and no line is
            // expected.
            session_param *session = stage_session(identity >> 16);
            if (session == nullptr)
                break;
            pavo_stream_info *found = nullptr;
            int32_t ret = template_util_get_stream_info(session, identity, &found);
            std::optional<int> slot;
            check("get_stream_info", ret, model_.get_stream(m, identity, &slot));
            check("get_stream_info description", found == (slot ? &infos_[*slot] : nullptr), 1);
            break;
        }
        }
    }

    // The lines the stage wrote for this operation, one by one, against the
    // model's; with the log off the stage must not have called it at all.
    void compare_log() const
    {
        const std::vector<fuzz_model::Line> &want = model_.lines();
        size_t count = cam_test_log_count();
        bool same = count == want.size();
        // `same` ends the loop at the first difference, and it starts out false when the counts
        // differ, so want[i] is not read past its end.
        for (size_t i = 0; same && i < count; ++i) {
            cam_test_log_line line;
            same = cam_test_log_get(i, &line) && want[i].func == line.func
                && message_matches(want[i].message, line.message);
        }
        // An empty expectation also demands that the log function was not entered at all, which
        // the number of captured lines alone would not show while logging is off.
        if (same && (want.empty() ? cam_test_log_calls() == 0 : true))
            return;
        fprintf(stderr, "log mismatch after operation %zu (%s): the stage wrote\n", index_, name_);
        cam_test_log_line line;
        for (size_t i = 0; cam_test_log_get(i, &line); ++i)
            fprintf(stderr, "  %s: \"%s\"\n", line.func, line.message);
        fprintf(stderr, "(%llu calls); the model expects\n",
            static_cast<unsigned long long>(cam_test_log_calls()));
        for (const fuzz_model::Line &expected : want)
            fprintf(stderr, "  %s: \"%s\"\n", expected.func.c_str(), expected.message.c_str());
        abort();
    }

    // Compares ports, sessions, streams, locks and module type of one live module with the model.
    // It reads the records without null tests, so it may run only after put_back() has restored
    // them.
    void compare_module(int m) const
    {
        const StageModule &stage = stage_[m];
        for (int i = 0; i < fuzz_model::kPortCount; ++i) {
            const auto *data = static_cast<const port_data *>(stage.ports[i]->port_private);
            const fuzz_model::PortState &want = model_.port(m, static_cast<Port>(i));
            const char *which
                = i == fuzz_model::kSink ? "sink port of module" : "source port of module";
            check(which, m, "is_reserved", data->is_reserved, want.is_reserved);
            check(which, m, "session_id", data->session_id, want.session_id);
            check(which, m, "ref_count", data->ref_count, want.ref_count);
            check(which, m, "peer", stage.ports[i]->peer == peer_port(want.peer), 1);
            // The other port of the same module: kSink is 0 and kSource is 1, so 1 - i swaps them.
            // The model keeps one flag for the pair, and it has to hold for both records at once.
            const pavo_port *paired = model_.module(m).paired ? stage.ports[1 - i] : nullptr;
            check(which, m, "paired_port", data->paired_port == paired, 1);
        }

        const std::vector<fuzz_model::SessionState> &sessions = model_.module(m).sessions;
        auto *record_list = static_cast<template_priv *>(stage.module->module_private);
        size_t index = 0;
        for (pavo_list *node = record_list->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            // Checked before sessions[index++] so that a stage list longer than the model's is
            // reported and not used to read past the vector. The count after the loop catches the
            // opposite case, a list that is too short.
            check("module", m, "session count", index < sessions.size(), 1);
            const fuzz_model::SessionState &want = sessions[index++];
            const char *which = "session";
            long long key = want.session_id;
            check(which, key, "session_id", record->session_id, want.session_id);
            check(which, key, "state", record->state, want.state);
            check(which, key, "stream_on_count", record->stream_on_count, want.stream_on_count);
            check(which, key, "streaming_mode_mask", record->streaming_mode_mask,
                want.streaming_mode_mask);
            // A result other than 0 means that the hook returned with the session's mutex still
            // held. It is reported here at once, where the next operation to lock it could
            // otherwise hang. The unlock below gives back what the trylock took.
            check(which, key, "mutex free", pthread_mutex_trylock(&record->mutex), 0);
            pthread_mutex_unlock(&record->mutex);
            size_t stream = 0;
            for (pavo_list *s = record->l_stream_info; s != nullptr; s = s->next) {
                check(which, key, "stream count", stream < want.streams.size(), 1);
                check(
                    which, key, "stream description", s->data == &infos_[want.streams[stream]], 1);
                ++stream;
            }
            // The check inside the loop stops a list that is too long; this one finds streams that
            // the model has and the stage has lost.
            check(which, key, "stream count", static_cast<long long>(stream),
                static_cast<long long>(want.streams.size()));
        }
        check("module", m, "session count", static_cast<long long>(index),
            static_cast<long long>(sessions.size()));
        check("module", m, "lock free", pthread_mutex_trylock(&stage.module->lock), 0);
        pthread_mutex_unlock(&stage.module->lock);

        uint32_t value = 0;
        check("module", m, "module type", pavo_test_module_type(stage.module, &value),
            model_.module(m).module_type);
        check("module", m, "module type value", value, model_.module(m).module_type_value);
        check("module", m, "module type calls", pavo_test_module_type_calls(stage.module),
            model_.module(m).module_type_calls);
    }

    // With no session started and no port linked (to a peer, or the two
    // paired), a module is as good as new: both ports free and counting no
    // link, and no session record left. A port a stop could not reach stays bound
    // until it is freed.
    void expect_as_good_as_new(int m)
    {
        // These expectations are written out here and not taken from the model, so a mistake that
        // stage and model had in common, such as a link count that is not given back, would still
        // be found.
        const StageModule &stage = stage_[m];
        auto *priv = static_cast<template_priv *>(stage.module->module_private);
        const port_data *data[fuzz_model::kPortCount];
        for (int i = 0; i < fuzz_model::kPortCount; ++i) {
            data[i] = static_cast<const port_data *>(stage.ports[i]->port_private);
            // A port seen free loses its mark. That also clears a mark left by a module that has
            // since been deinitialised, once a new module stands in the slot with its ports free.
            if (data[i]->is_reserved == 0)
                stranded_[m][i] = false;
        }
        if (priv->l_session_params != nullptr)
            return;
        for (int i = 0; i < fuzz_model::kPortCount; ++i) {
            if (stage.ports[i]->peer != nullptr || data[i]->paired_port != nullptr)
                return;
        }
        for (int i = 0; i < fuzz_model::kPortCount; ++i) {
            const char *which = i == fuzz_model::kSink ? "sink port of idle module"
                                                       : "source port of idle module";
            // Checked before the stranded ports are skipped: a stop that could not reach a port's
            // record explains why it is still bound, but not a link count above zero.
            check(which, m, "ref_count", data[i]->ref_count, 0);
            if (stranded_[m][i])
                continue;
            check(which, m, "is_reserved", data[i]->is_reserved, 0);
            check(which, m, "session_id", data[i]->session_id, 0);
        }
    }

    // Compares all state after an operation: each live module, then the totals of heap blocks,
    // list nodes, modules and ports, then the neighbours and the configuration chain. It needs
    // taken-away records restored and orphans given back, or the totals would not add up.
    void compare()
    {
        long long blocks = 0;
        long long nodes = 0;
        for (int m = 0; m < fuzz_model::kModuleCount; ++m) {
            check("module", m, "live", live(m), model_.module(m).live);
            if (!live(m))
                continue;
            compare_module(m);
            expect_as_good_as_new(m);
            // The stage's three records and one per session; the host's list
            // nodes: two for each port's filing, one per session and one per
            // reserved stream.
            size_t sessions = model_.module(m).sessions.size();
            // One live module with one session and two reserved streams has 3 + 1 = 4 heap blocks
            // and 4 + 1 + 2 = 7 list nodes. A leaked or doubly freed item changes the total in the
            // very operation that caused it.
            blocks += 3 + static_cast<long long>(sessions);
            nodes += 4 + static_cast<long long>(sessions + model_.stream_count(m));
        }
        check("stage heap blocks", alloc_test_live() - blocks_base_, blocks);
        check("host list nodes", pavo_test_live_list_nodes() - nodes_base_, nodes);
        check("host modules", pavo_test_live_modules() - modules_base_, model_.live_modules());
        check("host ports", pavo_test_live_ports() - ports_base_, 2LL * model_.live_modules());

        for (int n = 0; n < fuzz_model::kNeighbourCount; ++n) {
            const char *which = "neighbour";
            // These counts run over the whole life of the Run, so an event delivered to the wrong
            // neighbour shows up even when the hook's answer was right.
            check(which, n, "received", static_cast<long long>(neighbours_[n].count()),
                static_cast<long long>(model_.neighbour(n).received));
            check(which, n, "refused", static_cast<long long>(neighbours_[n].refused()),
                static_cast<long long>(model_.neighbour(n).refused));
        }

        const fuzz_model::CfgState &cfg = model_.cfg();
        // The model names chain nodes by index, with kNoNode for null; this turns an index into
        // the address the stage would hold.
        auto node_at = [this](int i) {
            return i == fuzz_model::kNoNode ? nullptr : &nodes_[static_cast<size_t>(i)];
        };
        check("cfg head", head_ == node_at(cfg.head), 1);
        for (int i = 0; i < fuzz_model::kCfgNodes; ++i) {
            check("cfg node", i, "next", nodes_[i].next == node_at(cfg.next[i]), 1);
            check("cfg node", i, "next_size", nodes_[i].next_size, cfg.next_size[i]);
        }
    }

    Model model_;
    standin::Neighbour neighbours_[fuzz_model::kNeighbourCount];
    // The stage's stream lists point into this array. It outlives them because the destructor's
    // body deinitialises the modules before any member is destroyed.
    pavo_stream_info infos_[kPoolSize];
    cfg_node nodes_[fuzz_model::kCfgNodes];
    cfg_node *head_ = nullptr;
    StageModule stage_[fuzz_model::kModuleCount];
    // The node without data that kNullSessionNode and kNullStreamNode add.
    pavo_list null_node_{};
    Hooks hooks_{};
    int current_ = 0;
    // Ports left bound by a stop that found them without their record.
    bool stranded_[fuzz_model::kModuleCount][fuzz_model::kPortCount] = {};
    bool log_on_ = true;
    fuzz_model::Missing pending_ = fuzz_model::kNothingMissing;
    // Counts from before the first init, subtracted in compare(). LLVMFuzzerTestOneInput keeps a
    // set of its own for the check after teardown.
    int32_t blocks_base_ = 0;
    int32_t nodes_base_ = 0;
    int32_t modules_base_ = 0;
    int32_t ports_base_ = 0;
    size_t index_ = 0;
    const char *name_ = "init";
};

constexpr size_t kOpBytes = 3;

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    cam_test_log_echo(0);
    // Capturing is what gives compare_log() its lines; with the echo off, a long fuzzing run does
    // not print them.
    cam_test_log_capture(1);
    // Read once, before libFuzzer starts any thread.
    g_trace = getenv("ORLO_FUZZ_TRACE") != nullptr; // NOLINT(concurrency-mt-unsafe)
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pavo_test_reset();
    alloc_test_reset();
    // The previous input may have ended with logging off, while a new Model starts with it on.
    cam_test_log_enable(1);
    cam_test_log_clear();
    int32_t modules = pavo_test_live_modules();
    int32_t ports = pavo_test_live_ports();
    int32_t nodes = pavo_test_live_list_nodes();
    int32_t blocks = alloc_test_live();
    {
        // The inner block makes the destructor deinitialise the modules before the counts are
        // compared below.
        Run run;
        for (size_t at = 0, index = 0; at < size; at += kOpBytes, ++index) {
            uint8_t op[kOpBytes] = {};
            // Copies at most what is left, over an array of zeros. An input of four bytes gives
            // one full operation and a second that has just its opcode, with a and b read as 0.
            memcpy(op, data + at, size - at < kOpBytes ? size - at : kOpBytes);
            run.step(index, op);
        }
    }
    cam_test_log_clear();
    // Tests for any difference, not just growth, so something returned twice is caught as well as
    // something never returned.
    if (pavo_test_live_modules() != modules || pavo_test_live_ports() != ports
        || pavo_test_live_list_nodes() != nodes || alloc_test_live() != blocks) {
        fprintf(stderr, "leak after teardown: modules %d ports %d list nodes %d stage blocks %d\n",
            pavo_test_live_modules() - modules, pavo_test_live_ports() - ports,
            pavo_test_live_list_nodes() - nodes, alloc_test_live() - blocks);
        abort();
    }
    return 0;
}
