// Model-based fuzzer: decodes its input into hook and registry calls on a
// stage between two neighbours (plus a stray port to link to by mistake),
// and after every call compares the stage's answer and state with the model.
// A mismatch aborts with what differed; a crash or a leak fails too.
//
// Input: a sequence of operations, each an opcode byte followed by two
// argument bytes a and b (missing bytes read as 0); the opcode is taken
// modulo kOpCount, and the arguments select from small sets so that
// operations meet (fuzz/make_corpus.py writes inputs in this encoding):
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
//   fault               a odd: next heap allocation fails, else next list append
//   logging             a bit 0: on or off
// Only one thread drives the stage, so a session is never stopped inside
// one of its events.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_test.h"
#include "cam_debug_test.h"
#include "fuzz/model.h"
#include "orlo_isp_template.h"
#include "pavo_test.h"
#include "standin/pipeline/pipeline.h"

namespace {

using fuzz_model::Model;
using fuzz_model::Port;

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
    kOpCount
};

const char *const kOpNames[kOpCount]
    = {"start_session", "stop_session", "reserve", "unreserve", "link", "unlink", "event",
        "neighbour", "set_mod/query_mod", "registry get", "append_cfg", "fault", "logging"};

// Small sets the argument bytes pick from, so that operations meet.
const uint32_t kSessions[] = {1, 2, 3, 0, 0x10001};
const uint32_t kIdentities[] = {
    0x00010001, 0x00010002, 0x00020001, 0x00020002, 0x00030001, 0x00000001, 0x00010003, 0xffff0001};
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
const uint32_t kEventTypes[] = {1, 2, 2, 1, 3, 0};
const uint32_t kEventDirections[] = {1, 0, 1, 2};
const uint32_t kSubTypes[] = {1, 2, 6, 11, 0, 3, 67, 5};
const int32_t kDirections[] = {2, 1, 0, 3, 7};
// next_size of a node that never had a successor linked behind it.
constexpr uint32_t kUntouchedNextSize = 0x5eed;

// ORLO_FUZZ_TRACE set: print each operation as it runs.
bool g_trace = false;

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
    abort();
}

class Run
{
public:
    Run() :
        model_(std::vector<fuzz_model::StreamDesc>(kPool, kPool + kPoolSize)),
        neighbours_{{"upstream", PAVO_PORT_DIR_SOURCE}, {"downstream", PAVO_PORT_DIR_SINK},
            {"stray", PAVO_PORT_DIR_SINK}}
    {
        for (size_t i = 0; i < kPoolSize; ++i)
            infos_[i] = standin::make_stream_info(kPool[i].identity, kPool[i].streaming_mode);
        model_.reset_cfg(kUntouchedNextSize);
        reset_nodes();
        blocks_base_ = alloc_test_live();
        module_ = module_open()->init(TEMPLATE_MODULE_NAME);
        if (module_ == nullptr)
            abort();
        template_util_get_port_from_module(module_, &ports_[fuzz_model::kSink], 2, 0);
        template_util_get_port_from_module(module_, &ports_[fuzz_model::kSource], 1, 0);
        if (ports_[0] == nullptr || ports_[1] == nullptr)
            abort();
        nodes_ready_ = pavo_test_live_list_nodes();
    }

    ~Run()
    {
        // Sessions never stopped go with the module.
        pavo_test_reset();
        alloc_test_reset();
        module_open()->deinit(module_);
    }

    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    void step(size_t index, const uint8_t *op)
    {
        index_ = index;
        name_ = kOpNames[op[0] % kOpCount];
        run_op(static_cast<Op>(op[0] % kOpCount), op[1], op[2]);
        compare();
        if (g_trace)
            trace(op);
    }

private:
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

    pavo_port *peer_port(int peer) const
    {
        return peer == fuzz_model::kNoPeer ? nullptr : neighbours_[peer].port();
    }

    // One line per operation, for reading what a crashing input did.
    void trace(const uint8_t *op) const
    {
        fprintf(stderr,
            "%zu %s %u %u: sink ref %d source ref %d paired %d sessions %zu streams %zu"
            " received up %llu down %llu stray %llu\n",
            index_, name_, op[1], op[2], model_.port(fuzz_model::kSink).ref_count,
            model_.port(fuzz_model::kSource).ref_count, model_.paired() ? 1 : 0,
            model_.sessions().size(), model_.stream_count(),
            static_cast<unsigned long long>(model_.neighbour(0).received),
            static_cast<unsigned long long>(model_.neighbour(1).received),
            static_cast<unsigned long long>(model_.neighbour(2).received));
    }

    void reset_nodes()
    {
        head_ = nullptr;
        for (cfg_node &node : nodes_) {
            memset(&node, 0, sizeof(node));
            node.next_size = kUntouchedNextSize;
        }
    }

    session_param *stage_session(uint32_t session) const
    {
        auto *priv = static_cast<template_priv *>(module_->module_private);
        for (pavo_list *node = priv->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            if (record->session_id == session)
                return record;
        }
        return nullptr;
    }

    void run_op(Op op, uint8_t a, uint8_t b)
    {
        auto port = static_cast<Port>(a & 1);
        pavo_port *stage_port = ports_[port];
        switch (op) {
        case kStartSession: {
            uint32_t s = pick(kSessions, a);
            check("result", module_->start_session(module_, s), model_.start_session(s));
            break;
        }
        case kStopSession: {
            uint32_t s = pick(kSessions, a);
            check("result", module_->stop_session(module_, s), model_.stop_session(s));
            break;
        }
        case kReserve: {
            int slot = static_cast<int>(b % kPoolSize);
            check("result", stage_port->check_caps_reserve(stage_port, nullptr, &infos_[slot]),
                model_.reserve(port, slot));
            break;
        }
        case kUnreserve: {
            uint32_t identity = pick(kIdentities, b);
            check("result", stage_port->check_caps_unreserve(stage_port, identity),
                model_.unreserve(port, identity));
            break;
        }
        case kLink:
        case kUnlink: {
            // Mostly the port's own neighbour, sometimes a wrong one or none.
            static const int kProper[] = {fuzz_model::kUpstream, fuzz_model::kDownstream};
            static const int kChoice[] = {-2, -2, -2, fuzz_model::kStray, fuzz_model::kUpstream,
                fuzz_model::kDownstream, fuzz_model::kNoPeer};
            int peer = pick(kChoice, static_cast<uint8_t>(a >> 1));
            if (peer == -2)
                peer = kProper[port];
            uint32_t identity = pick(kIdentities, b);
            if (op == kLink) {
                check("result", stage_port->ext_link(identity, stage_port, peer_port(peer)),
                    model_.link(port, peer));
            } else {
                stage_port->un_link(identity, stage_port, peer_port(peer));
                model_.unlink(port, peer);
            }
            break;
        }
        case kEvent: {
            pavo_event event
                = standin::make_event(pick(kEventTypes, static_cast<uint8_t>((a >> 1) & 7)),
                    pick(kIdentities, static_cast<uint8_t>(b >> 3)),
                    pick(kEventDirections, static_cast<uint8_t>(a >> 4)),
                    pick(kSubTypes, static_cast<uint8_t>(b & 7)));
            pavo_event sent = event;
            std::optional<int> delivered;
            check("result", stage_port->event_func(stage_port, &event),
                model_.event(
                    port, {sent.type, sent.identity, sent.direction, sent.sub_type}, &delivered));
            check("event unchanged", memcmp(&event, &sent, sizeof(event)) == 0, 1);
            if (delivered) {
                std::vector<standin::ReceivedEvent> got = neighbours_[*delivered].received();
                check("neighbour got the event itself",
                    !got.empty() && got.back().pointer == &event
                        && memcmp(&got.back().event, &sent, sizeof(sent)) == 0,
                    1);
            }
            break;
        }
        case kNeighbour: {
            int n = (a >> 1) % fuzz_model::kNeighbourCount;
            if (b & 1) {
                neighbours_[n].accept();
                model_.accept(n);
            } else {
                int64_t budget = (b >> 1) % 3;
                neighbours_[n].refuse_after(budget);
                model_.refuse_after(n, budget);
            }
            break;
        }
        case kModuleQuery:
            if (a & 1) {
                module_->set_mod(module_, b, a);
                model_.set_mod(b, a);
            } else {
                check("query_mod", module_->query_mod(module_, nullptr, b), 1);
            }
            break;
        case kRegistry:
            registry_get(a, b);
            break;
        case kCfg: {
            if ((a & 7) == 7) {
                reset_nodes();
                model_.reset_cfg(kUntouchedNextSize);
                break;
            }
            bool head_address = (a & 7) != 6;
            int node = (a & 7) < fuzz_model::kCfgNodes ? (a & 7)
                : head_address                         ? fuzz_model::kNoNode
                                                       : 0;
            check("append_cfg",
                template_util_append_cfg(head_address ? &head_ : nullptr,
                    node == fuzz_model::kNoNode ? nullptr : &nodes_[node]),
                model_.append_cfg(head_address, node));
            break;
        }
        case kFault:
            if (a & 1) {
                alloc_test_fail(0, 0);
                model_.fail_next_allocation();
            } else {
                pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0);
                model_.fail_next_append();
            }
            break;
        case kLogging:
            cam_test_log_enable(a & 1);
            break;
        case kOpCount:
            break;
        }
    }

    void registry_get(uint8_t a, uint8_t b)
    {
        switch (a % 3) {
        case 0: {
            int32_t direction = pick(kDirections, b);
            pavo_port *found = ports_[0]; // a stale value the lookup must clear
            int32_t ret = template_util_get_port_from_module(module_, &found, direction, 0);
            std::optional<Port> want = model_.port_of_direction(direction);
            check("get_port_from_module", ret, want ? 1 : 0);
            check("get_port_from_module port", found == (want ? ports_[*want] : nullptr), 1);
            break;
        }
        case 1: {
            uint32_t s = pick(kSessions, b);
            session_param *found = nullptr;
            auto *priv = static_cast<template_priv *>(module_->module_private);
            int32_t ret = template_util_get_session_param(priv, s, &found);
            check("get_session_param", ret, model_.session(s) != nullptr);
            check("get_session_param record", found == stage_session(s), 1);
            break;
        }
        default: {
            uint32_t identity = pick(kIdentities, b);
            session_param *session = stage_session(identity >> 16);
            if (session == nullptr)
                break;
            pavo_stream_info *found = nullptr;
            int32_t ret = template_util_get_stream_info(session, identity, &found);
            std::optional<int> slot = model_.stream(identity >> 16, identity);
            check("get_stream_info", ret, slot ? 1 : 0);
            check("get_stream_info description", found == (slot ? &infos_[*slot] : nullptr), 1);
            break;
        }
        }
    }

    void compare() const
    {
        for (int i = 0; i < fuzz_model::kPortCount; ++i) {
            const auto *data = static_cast<const port_data *>(ports_[i]->port_private);
            const fuzz_model::PortState &want = model_.port(static_cast<Port>(i));
            const char *which = i == fuzz_model::kSink ? "sink port" : "source port";
            check(which, i, "is_reserved", data->is_reserved, want.is_reserved);
            check(which, i, "session_id", data->session_id, want.session_id);
            check(which, i, "ref_count", data->ref_count, want.ref_count);
            check(which, i, "peer", ports_[i]->peer == peer_port(want.peer), 1);
            const pavo_port *paired = model_.paired() ? ports_[1 - i] : nullptr;
            check(which, i, "paired_port", data->paired_port == paired, 1);
        }

        auto *priv = static_cast<template_priv *>(module_->module_private);
        size_t index = 0;
        for (pavo_list *node = priv->l_session_params; node != nullptr; node = node->next) {
            auto *record = static_cast<session_param *>(node->data);
            check("session count", index < model_.sessions().size(), 1);
            const fuzz_model::SessionState &want = model_.sessions()[index++];
            const char *which = "session";
            long long key = want.session_id;
            check(which, key, "session_id", record->session_id, want.session_id);
            check(which, key, "state", record->state, want.state);
            check(which, key, "stream_on_count", record->stream_on_count, want.stream_on_count);
            check(which, key, "streaming_mode_mask", record->streaming_mode_mask,
                want.streaming_mode_mask);
            check(which, key, "mutex free", pthread_mutex_trylock(&record->mutex), 0);
            pthread_mutex_unlock(&record->mutex);
            size_t stream = 0;
            for (pavo_list *s = record->l_stream_info; s != nullptr; s = s->next) {
                check(which, key, "stream count", stream < want.streams.size(), 1);
                check(
                    which, key, "stream description", s->data == &infos_[want.streams[stream]], 1);
                ++stream;
            }
            check(which, key, "stream count", static_cast<long long>(stream),
                static_cast<long long>(want.streams.size()));
        }
        check("session count", static_cast<long long>(index),
            static_cast<long long>(model_.sessions().size()));
        check("module lock free", pthread_mutex_trylock(&module_->lock), 0);
        pthread_mutex_unlock(&module_->lock);

        for (int n = 0; n < fuzz_model::kNeighbourCount; ++n) {
            const char *which = "neighbour";
            check(which, n, "received", static_cast<long long>(neighbours_[n].count()),
                static_cast<long long>(model_.neighbour(n).received));
            check(which, n, "refused", static_cast<long long>(neighbours_[n].refused()),
                static_cast<long long>(model_.neighbour(n).refused));
        }

        uint32_t value = 0;
        check("module type", pavo_test_module_type(module_, &value), model_.module_type());
        check("module type value", value, model_.module_type_value());
        check(
            "module type calls", pavo_test_module_type_calls(module_), model_.module_type_calls());

        const fuzz_model::CfgState &cfg = model_.cfg();
        auto node_at = [this](int i) {
            return i == fuzz_model::kNoNode ? nullptr : &nodes_[static_cast<size_t>(i)];
        };
        check("cfg head", head_ == node_at(cfg.head), 1);
        for (int i = 0; i < fuzz_model::kCfgNodes; ++i) {
            check("cfg node", i, "next", nodes_[i].next == node_at(cfg.next[i]), 1);
            check("cfg node", i, "next_size", nodes_[i].next_size, cfg.next_size[i]);
        }

        // What the stage holds: its three records and one per session; the
        // host's list nodes: one per session and one per reserved stream.
        check("stage heap blocks", alloc_test_live() - blocks_base_,
            3 + static_cast<long long>(model_.sessions().size()));
        check("host list nodes", pavo_test_live_list_nodes() - nodes_ready_,
            static_cast<long long>(model_.sessions().size() + model_.stream_count()));
    }

    Model model_;
    standin::Neighbour neighbours_[fuzz_model::kNeighbourCount];
    pavo_stream_info infos_[kPoolSize];
    cfg_node nodes_[fuzz_model::kCfgNodes];
    cfg_node *head_ = nullptr;
    pavo_module *module_ = nullptr;
    pavo_port *ports_[fuzz_model::kPortCount] = {};
    int32_t nodes_ready_ = 0;
    int32_t blocks_base_ = 0;
    size_t index_ = 0;
    const char *name_ = "init";
};

constexpr size_t kOpBytes = 3;

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    cam_test_log_echo(0);
    cam_test_log_capture(0);
    // Read once, before libFuzzer starts any thread.
    g_trace = getenv("ORLO_FUZZ_TRACE") != nullptr; // NOLINT(concurrency-mt-unsafe)
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pavo_test_reset();
    alloc_test_reset();
    cam_test_log_enable(1);
    int32_t modules = pavo_test_live_modules();
    int32_t ports = pavo_test_live_ports();
    int32_t nodes = pavo_test_live_list_nodes();
    int32_t blocks = alloc_test_live();
    {
        Run run;
        for (size_t at = 0, index = 0; at < size; at += kOpBytes, ++index) {
            uint8_t op[kOpBytes] = {};
            memcpy(op, data + at, size - at < kOpBytes ? size - at : kOpBytes);
            run.step(index, op);
        }
    }
    if (pavo_test_live_modules() != modules || pavo_test_live_ports() != ports
        || pavo_test_live_list_nodes() != nodes || alloc_test_live() != blocks) {
        fprintf(stderr, "leak after teardown: modules %d ports %d list nodes %d stage blocks %d\n",
            pavo_test_live_modules() - modules, pavo_test_live_ports() - ports,
            pavo_test_live_list_nodes() - nodes, alloc_test_live() - blocks);
        abort();
    }
    return 0;
}
