// The event path against its baselines, in one run and on the same lists:
//   direct  the host hands the event to the neighbour's event_func itself;
//   floor   the work the stage cannot avoid, by hand: the module's lock around
//           the session search, the session's mutex around the stream search,
//           then the send through the paired port;
//   fair    the floor as a hook: called through a function pointer with the
//           port and the event, as the host calls event_func, and with the
//           null-element test in its predicates that the host's lists ask for;
//   stage   the stage's event hook.
// The four run in interleaved batches within every iteration (all threads in
// step), so that a noisy machine slows them alike. The event's session and
// stream are the last in their lists.
//
// `--instructions` runs each path a fixed number of times per configuration
// with callgrind dumps around each run instead (see callgrind.py).
//
// Thread model: one World per benchmark run, built and torn down by thread 0
// outside the measured loop; each thread owns one Lane (its own session).

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_test.h"
#include "orlo_isp_template.h"
#include "pavo.h"
#include "tests/support/pipeline.h"

#ifdef ORLO_BENCH_CALLGRIND
#include <valgrind/callgrind.h>
#endif

#include "heap_count.h"

namespace {

constexpr int kBatch = 256; // events per path per iteration
constexpr uint32_t kModuleEventType = 6;
constexpr uint32_t kStreamingMode = 3;
constexpr int64_t kSessionCounts[] = {1, 8, 64};
constexpr int64_t kStreamCounts[] = {1, 8, 64};
// Growth beyond the grid: this many sessions of one stream, and one session of
// this many streams.
constexpr int64_t kLongList = 1024;
constexpr int kThreadCounts[] = {2, 4, 8};
constexpr int kInstructionEvents = 1024;
constexpr double kNanosPerSecond = 1e9;

enum class Path { kDownstream, kUpstream, kStreamOnOff };
enum Baseline { kDirect, kFloor, kFair, kStage, kBaselines };
const char *const kBaselineNames[] = {"direct", "floor", "fair", "stage"};

const char *path_name(Path path)
{
    switch (path) {
    case Path::kDownstream:
        return "downstream";
    case Path::kUpstream:
        return "upstream";
    case Path::kStreamOnOff:
        return "stream_on_off";
    }
    return "?";
}

// What reaches a neighbour is checked against what was sent, so that a copy
// or a lost event shows in the figures. Installed in front of both
// neighbours' own hook, and so paid alike by every baseline.
thread_local const pavo_event *t_sent = nullptr;
thread_local uint64_t t_received = 0;
thread_local uint64_t t_copies = 0;
pavo_event_fn g_neighbour_hook = nullptr;

int32_t checking_hook(pavo_port *port, pavo_event *event)
{
    ++t_received;
    if (event != t_sent)
        ++t_copies;
    return g_neighbour_hook(port, event);
}

// The floor's predicates: the comparison and nothing else.
int32_t floor_session_matches(void *data, void *key)
{
    return static_cast<session_param *>(data)->session_id == *static_cast<uint32_t *>(key);
}

int32_t floor_stream_matches(void *data, void *key)
{
    return static_cast<pavo_stream_info *>(data)->identity == *static_cast<uint32_t *>(key);
}

int32_t floor_add_mode(void *data, void *mask)
{
    uint32_t mode = static_cast<pavo_stream_info *>(data)->streaming_mode;
    if (mode < 32)
        *static_cast<uint32_t *>(mask) |= 1u << mode;
    return 1;
}

// The fair floor's: a list node may carry no data, so the element is tested
// first, as the stage must; a node without data is the rare case.
int32_t fair_session_matches(void *data, void *key)
{
    if (data == nullptr) [[unlikely]]
        return 0;
    return static_cast<session_param *>(data)->session_id == *static_cast<uint32_t *>(key);
}

int32_t fair_stream_matches(void *data, void *key)
{
    if (data == nullptr) [[unlikely]]
        return 0;
    return static_cast<pavo_stream_info *>(data)->identity == *static_cast<uint32_t *>(key);
}

int32_t fair_add_mode(void *data, void *mask)
{
    if (data == nullptr) [[unlikely]]
        return 1;
    return floor_add_mode(data, mask);
}

// The stage in its pipeline with sessions 1..N started, each holding streams
// 1..M, and both ports linked (so paired).
class World
{
public:
    World(int sessions, int streams) : pipeline_(module_open(), false), sessions_(sessions)
    {
        if (!pipeline_.valid())
            return;
        infos_.resize(static_cast<size_t>(sessions) * static_cast<size_t>(streams));
        for (int s = 1; s <= sessions; ++s) {
            if (!pipeline_.start_session(static_cast<uint32_t>(s)))
                return;
            session_param *session = pipeline_.session(static_cast<uint32_t>(s));
            for (int t = 1; t <= streams; ++t) {
                pavo_stream_info &info = infos_[static_cast<size_t>((s - 1) * streams + (t - 1))];
                info = standin::make_stream_info(
                    PAVO_IDENTITY(s, t), static_cast<uint32_t>(t) % kStreamingMode);
                if (!template_util_append_stream_info(session, &info))
                    return;
            }
        }
        if (!pipeline_.link(pipeline_.sink(), PAVO_IDENTITY(sessions, streams))
            || !pipeline_.link(pipeline_.source(), PAVO_IDENTITY(sessions, streams)))
            return;
        for (pavo_port *port : {pipeline_.upstream().port(), pipeline_.downstream().port()}) {
            g_neighbour_hook = port->event_func;
            port->event_func = checking_hook;
        }
        ready_ = true;
    }

    ~World()
    {
        if (pipeline_.valid()) {
            pipeline_.unlink(pipeline_.source(), 0);
            pipeline_.unlink(pipeline_.sink(), 0);
            for (int s = 1; s <= sessions_; ++s)
                pipeline_.stop_session(static_cast<uint32_t>(s));
        }
    }

    World(const World &) = delete;
    World &operator=(const World &) = delete;

    bool ready() const { return ready_; }
    standin::Pipeline &pipeline() { return pipeline_; }

private:
    standin::Pipeline pipeline_;
    int sessions_;
    std::vector<pavo_stream_info> infos_; // the host's descriptions, by reference in the lists
    bool ready_ = false;
};

int32_t fair_floor_hook(pavo_port *port, pavo_event *event);

// One thread's events, on its own session (the last ones, in turn) and the
// last stream of it.
struct Lane {
    Lane(World &world, Path lane_path, int sessions, int streams, int thread) : path(lane_path)
    {
        standin::Pipeline &pipeline = world.pipeline();
        uint32_t identity = PAVO_IDENTITY(sessions - thread, streams);
        module = pipeline.stage();
        priv = pipeline.priv();
        if (path == Path::kUpstream) {
            first = standin::make_event(
                PAVO_EVENT_TYPE_MODULE, identity, PAVO_EVENT_DIR_UPSTREAM, kModuleEventType);
            arrival = pipeline.source();
            exit = pipeline.sink();
            neighbour = pipeline.upstream().port();
        } else {
            uint32_t type
                = path == Path::kDownstream ? PAVO_EVENT_TYPE_MODULE : PAVO_EVENT_TYPE_CTRL;
            uint32_t sub_type
                = path == Path::kDownstream ? kModuleEventType : uint32_t{PAVO_CTRL_STREAM_ON};
            first = standin::make_event(type, identity, PAVO_EVENT_DIR_DOWNSTREAM, sub_type);
            second = standin::make_event(
                PAVO_EVENT_TYPE_CTRL, identity, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);
            arrival = pipeline.sink();
            exit = pipeline.source();
            neighbour = pipeline.downstream().port();
        }
        fair_arrival = std::make_unique<pavo_port>(*arrival);
        fair_arrival->event_func = fair_floor_hook;
    }

    Path path;
    pavo_module *module = nullptr;
    template_priv *priv = nullptr;
    pavo_port *arrival = nullptr; // the stage's port the event reaches
    pavo_port *exit = nullptr; // the paired port it leaves through
    pavo_port *neighbour = nullptr; // the peer that receives it
    pavo_event first{};
    pavo_event second{}; // stream off after the stream on
    // A copy of the arrival port's record with the fair floor's hook in its
    // event_func, called as the host calls a port's hook; set at run time, so
    // that the compiler cannot call it directly.
    std::unique_ptr<pavo_port> fair_arrival;
    uint64_t failures = 0;
};

// Each run returns the number of events it sent. Kept out of line and named,
// so that callgrind can tell them apart.
__attribute__((noinline)) int run_direct(Lane &lane, int events)
{
    bool pairs = lane.path == Path::kStreamOnOff;
    for (int i = 0; i < events; ++i) {
        pavo_event *event = pairs && (i & 1) ? &lane.second : &lane.first;
        t_sent = event;
        if (!lane.neighbour->event_func(lane.neighbour, event))
            ++lane.failures;
    }
    return events;
}

// The two searches, each under its lock; null when either finds nothing.
template <pavo_list_func SessionMatches, pavo_list_func StreamMatches>
inline session_param *lookup(pavo_module *module, template_priv *priv, pavo_event *event)
{
    uint32_t session_id = PAVO_IDENTITY_SESSION(event->identity);
    pthread_mutex_lock(&module->lock);
    pavo_list *node = pavo_list_find_custom(priv->l_session_params, &session_id, SessionMatches);
    pthread_mutex_unlock(&module->lock);
    if (node == nullptr)
        return nullptr;
    auto *session = static_cast<session_param *>(node->data);
    pthread_mutex_lock(&session->mutex);
    node = pavo_list_find_custom(session->l_stream_info, &event->identity, StreamMatches);
    pthread_mutex_unlock(&session->mutex);
    return node != nullptr ? session : nullptr;
}

inline session_param *floor_lookup(Lane &lane, pavo_event *event)
{
    return lookup<floor_session_matches, floor_stream_matches>(lane.module, lane.priv, event);
}

template <pavo_list_func AddMode> inline void stream_on(session_param *session)
{
    pthread_mutex_lock(&session->mutex);
    pavo_list_traverse(session->l_stream_info, AddMode, &session->streaming_mode_mask);
    if (session->stream_on_count++ == 0)
        session->state = TEMPLATE_SESSION_STATE_STREAMING;
    pthread_mutex_unlock(&session->mutex);
}

inline void stream_off(session_param *session)
{
    pthread_mutex_lock(&session->mutex);
    session->streaming_mode_mask = 0;
    if (--session->stream_on_count == 0)
        session->state = TEMPLATE_SESSION_STATE_IDLE;
    pthread_mutex_unlock(&session->mutex);
}

__attribute__((noinline)) int run_floor(Lane &lane, int events)
{
    if (lane.path != Path::kStreamOnOff) {
        for (int i = 0; i < events; ++i) {
            t_sent = &lane.first;
            if (floor_lookup(lane, &lane.first) == nullptr
                || !pavo_port_send_event_to_peer(lane.exit, &lane.first))
                ++lane.failures;
        }
        return events;
    }
    for (int i = 0; i + 1 < events; i += 2) {
        t_sent = &lane.first;
        session_param *session = floor_lookup(lane, &lane.first);
        if (session == nullptr || !pavo_port_send_event_to_peer(lane.exit, &lane.first)) {
            ++lane.failures;
            continue;
        }
        stream_on<floor_add_mode>(session);

        t_sent = &lane.second;
        session = floor_lookup(lane, &lane.second);
        if (session == nullptr || !pavo_port_send_event_to_peer(lane.exit, &lane.second)) {
            ++lane.failures;
            continue;
        }
        stream_off(session);
    }
    return events & ~1;
}

// The floor as a hook. Given only the port and the event, it reaches its
// module, template_priv and pairing through the port, as any event_func must,
// and picks the bookkeeping by the event's type and sub_type; it checks
// nothing else.
__attribute__((noinline)) int32_t fair_floor_hook(pavo_port *port, pavo_event *event)
{
    auto *module = static_cast<pavo_module *>(port->parent->data);
    auto *priv = static_cast<template_priv *>(module->module_private);
    session_param *session = lookup<fair_session_matches, fair_stream_matches>(module, priv, event);
    if (session == nullptr)
        return 0;
    pavo_port *paired = __atomic_load_n(
        &static_cast<port_data *>(port->port_private)->paired_port, __ATOMIC_ACQUIRE);
    int32_t ret = pavo_port_send_event_to_peer(paired, event);
    if (event->type == PAVO_EVENT_TYPE_CTRL) {
        if (event->sub_type == PAVO_CTRL_STREAM_ON)
            stream_on<fair_add_mode>(session);
        else if (event->sub_type == PAVO_CTRL_STREAM_OFF && ret)
            stream_off(session);
    }
    return ret;
}

__attribute__((noinline)) int run_fair(Lane &lane, int events)
{
    bool pairs = lane.path == Path::kStreamOnOff;
    for (int i = 0; i < events; ++i) {
        pavo_event *event = pairs && (i & 1) ? &lane.second : &lane.first;
        t_sent = event;
        if (!lane.fair_arrival->event_func(lane.fair_arrival.get(), event))
            ++lane.failures;
    }
    return events;
}

__attribute__((noinline)) int run_stage(Lane &lane, int events)
{
    bool pairs = lane.path == Path::kStreamOnOff;
    for (int i = 0; i < events; ++i) {
        pavo_event *event = pairs && (i & 1) ? &lane.second : &lane.first;
        t_sent = event;
        if (!lane.arrival->event_func(lane.arrival, event))
            ++lane.failures;
    }
    return events;
}

int run(Baseline baseline, Lane &lane, int events)
{
    switch (baseline) {
    case kDirect:
        return run_direct(lane, events);
    case kFloor:
        return run_floor(lane, events);
    case kFair:
        return run_fair(lane, events);
    default:
        return run_stage(lane, events);
    }
}

// What one thread measured.
struct Tally {
    double nanos[kBaselines] = {};
    uint64_t events[kBaselines] = {};
    uint64_t stage_heap_calls = 0; // on this thread, during stage batches
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t copies = 0;
    uint64_t failures = 0;
};

// Shared by the threads of one run; outlives it so that no thread can still
// be leaving the barrier when it goes.
struct Run {
    explicit Run(int threads) : phase(threads), done(threads) { }
    std::barrier<> phase;
    std::barrier<> done;
    std::mutex mutex;
    Tally total; // guarded by mutex
    double throughput[kBaselines] = {}; // events per ns, summed over threads; guarded by mutex
};

std::unique_ptr<World> g_world;
std::unique_ptr<Run> g_run;
uint32_t g_stage_allocs_before = 0;

void report(benchmark::State &state, const Run &shared, uint32_t stage_allocs)
{
    const Tally &total = shared.total;
    auto per_event = [&](Baseline b) {
        return total.events[b] ? total.nanos[b] / static_cast<double>(total.events[b]) : 0.0;
    };
    const auto stage_events = static_cast<double>(total.events[kStage]);
    state.counters["direct_ns"] = per_event(kDirect);
    state.counters["floor_ns"] = per_event(kFloor);
    state.counters["fair_ns"] = per_event(kFair);
    state.counters["stage_ns"] = per_event(kStage);
    state.counters["stage_per_floor"] = per_event(kStage) / per_event(kFloor);
    state.counters["stage_per_fair"] = per_event(kStage) / per_event(kFair);
    // Aggregate events per second over all threads, and the stage's share of
    // each floor's.
    state.counters["floor_Mev_s"] = shared.throughput[kFloor] * 1e3;
    state.counters["fair_Mev_s"] = shared.throughput[kFair] * 1e3;
    state.counters["stage_Mev_s"] = shared.throughput[kStage] * 1e3;
    state.counters["throughput_vs_floor"] = shared.throughput[kStage] / shared.throughput[kFloor];
    state.counters["throughput_vs_fair"] = shared.throughput[kStage] / shared.throughput[kFair];
    state.counters["stage_allocs_per_event"] = stage_allocs / stage_events;
#ifdef ORLO_BENCH_COUNT_MALLOC
    state.counters["heap_allocs_per_event"]
        = static_cast<double>(total.stage_heap_calls) / stage_events;
#endif
    state.counters["copies_per_event"]
        = static_cast<double>(total.copies) / static_cast<double>(total.sent);
    state.counters["lost"] = static_cast<double>(total.sent - total.received);
    if (total.failures != 0)
        state.SkipWithError("an event was refused");
}

void event_benchmark(benchmark::State &state, Path path)
{
    const int sessions = static_cast<int>(state.range(0));
    const int streams = static_cast<int>(state.range(1));
    const int threads = state.threads();
    const int thread = state.thread_index();

    if (thread == 0) {
        g_world = std::make_unique<World>(sessions, streams);
        g_run = std::make_unique<Run>(threads);
        g_stage_allocs_before = alloc_test_calls();
    }

    std::optional<Lane> lane;
    Tally tally;
    const uint64_t received_before = t_received;
    const uint64_t copies_before = t_copies;
    uint64_t iteration = 0;
    for (auto _ : state) {
        if (!lane) {
            if (!g_world->ready()) {
                state.SkipWithError("pipeline setup failed");
                break;
            }
            lane.emplace(*g_world, path, sessions, streams, thread);
        }
        // Rotate the order so that no baseline always runs first or last.
        for (int k = 0; k < kBaselines; ++k) {
            auto baseline = static_cast<Baseline>((k + iteration) % kBaselines);
            if (threads > 1)
                g_run->phase.arrive_and_wait();
            uint64_t heap_before = t_heap_calls;
            auto start = std::chrono::steady_clock::now();
            int sent = run(baseline, *lane, kBatch);
            auto stop = std::chrono::steady_clock::now();
            double nanos = std::chrono::duration<double, std::nano>(stop - start).count();
            tally.nanos[baseline] += nanos;
            tally.events[baseline] += static_cast<uint64_t>(sent);
            tally.sent += static_cast<uint64_t>(sent);
            if (baseline == kStage) {
                tally.stage_heap_calls += t_heap_calls - heap_before;
                state.SetIterationTime(nanos / kNanosPerSecond);
            }
        }
        ++iteration;
    }
    state.SetItemsProcessed(static_cast<int64_t>(tally.events[kStage]));

    tally.received = t_received - received_before;
    tally.copies = t_copies - copies_before;
    tally.failures = lane ? lane->failures : 0;
    {
        std::lock_guard<std::mutex> guard(g_run->mutex);
        Tally &total = g_run->total;
        for (int b = 0; b < kBaselines; ++b) {
            total.nanos[b] += tally.nanos[b];
            total.events[b] += tally.events[b];
            if (tally.nanos[b] > 0)
                g_run->throughput[b] += static_cast<double>(tally.events[b]) / tally.nanos[b];
        }
        total.stage_heap_calls += tally.stage_heap_calls;
        total.sent += tally.sent;
        total.received += tally.received;
        total.copies += tally.copies;
        total.failures += tally.failures;
    }
    g_run->done.arrive_and_wait();

    if (thread == 0) {
        if (g_run->total.events[kStage] != 0)
            report(state, *g_run, alloc_test_calls() - g_stage_allocs_before);
        g_world.reset();
    }
}

void register_benchmarks()
{
    for (Path path : {Path::kDownstream, Path::kUpstream, Path::kStreamOnOff}) {
        auto *single = benchmark::RegisterBenchmark(
            path_name(path), [path](benchmark::State &state) { event_benchmark(state, path); });
        single->ArgNames({"sessions", "streams"})->UseManualTime()->Threads(1);
        for (int64_t sessions : kSessionCounts)
            for (int64_t streams : kStreamCounts)
                single->Args({sessions, streams});
        single->Args({kLongList, 1})->Args({1, kLongList});

        // Distinct sessions per thread: only where there are enough of them.
        auto *contended = benchmark::RegisterBenchmark(
            path_name(path), [path](benchmark::State &state) { event_benchmark(state, path); });
        contended->ArgNames({"sessions", "streams"})->UseManualTime();
        for (int threads : kThreadCounts)
            contended->Threads(threads);
        for (int64_t sessions : kSessionCounts) {
            if (sessions < kThreadCounts[std::size(kThreadCounts) - 1])
                continue;
            for (int64_t streams : kStreamCounts)
                contended->Args({sessions, streams});
        }
    }
}

// A fixed number of events per path and configuration, each run between a
// zeroing and a dump of callgrind's counts, named path/baseline/S/M/events.
int count_instructions()
{
#ifdef ORLO_BENCH_CALLGRIND
    std::vector<std::pair<int, int>> configurations;
    for (int64_t sessions : kSessionCounts)
        for (int64_t streams : kStreamCounts)
            configurations.emplace_back(sessions, streams);
    configurations.emplace_back(kLongList, 1);
    configurations.emplace_back(1, kLongList);
    for (Path path : {Path::kDownstream, Path::kUpstream, Path::kStreamOnOff}) {
        for (auto [sessions, streams] : configurations) {
            World world(sessions, streams);
            if (!world.ready())
                return 1;
            Lane lane(world, path, sessions, streams, 0);
            for (int b = 0; b < kBaselines; ++b) {
                run(static_cast<Baseline>(b), lane, kInstructionEvents); // warm
                std::string label = std::string(path_name(path)) + "/" + kBaselineNames[b] + "/"
                    + std::to_string(sessions) + "/" + std::to_string(streams) + "/"
                    + std::to_string(kInstructionEvents);
                CALLGRIND_ZERO_STATS;
                run(static_cast<Baseline>(b), lane, kInstructionEvents);
                CALLGRIND_DUMP_STATS_AT(label.c_str());
            }
            if (lane.failures != 0) {
                fprintf(stderr, "an event was refused\n");
                return 1;
            }
        }
    }
    return 0;
#else
    fprintf(stderr, "built without valgrind/callgrind.h\n");
    return 1;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--instructions") == 0)
            return count_instructions();
    }
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
