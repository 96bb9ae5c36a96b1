// What the recording build costs, beside the stage in one run:
//   stage   the shipped library;
//   unset   the recording build with PAVO_RECORD unset;
//   set     the recording build recording into a file;
// each a copy of its own, loaded apart, in a pipeline of its own. Per event
// (a downstream module event; a stream on and off pair, which never repeats
// back to back) and per hook call (a session's whole life through every
// hook). And the stand-in host's send against a direct call of the
// neighbour's hook, which every figure stands on.
//
// The variants run in interleaved batches within every iteration, the order
// rotating, so that a noisy machine slows them alike; which is set up first
// rotates too, from one set of variants to the next. Single-threaded.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "heap_count.h"
#include "hosted_port.h"
#include "orlo_isp_template.h"
#include "pavo.h"
#include "pavo_record_format.h"

namespace {

constexpr int kBatch = 256;
constexpr uint32_t kIdentity = PAVO_IDENTITY(1, 1);
constexpr uint32_t kSourceIdentity = PAVO_IDENTITY(1, 2); // the source port's own stream
constexpr uint32_t kStreamingMode = 2;
constexpr uint32_t kModuleEventType = 6;
constexpr uint32_t kModuleType = 3;
// Iterations of the benchmarks whose calls do not repeat back to back: each
// call is a block of the file, so the run is held under the cap.
constexpr int64_t kUnrepeatedIterations = 2000;
constexpr const char *kRecordMax = "512M";

enum Variant { kStage, kUnset, kSet, kVariants };

int32_t take_event(pavo_port * /*port*/, pavo_event * /*event*/)
{
    return 1;
}

// One loaded copy of a stage library with its neighbours around it.
class Stage
{
public:
    Stage(const std::string &path, const char *record) :
        upstream_("upstream", PAVO_PORT_DIR_SOURCE, nullptr, take_event),
        downstream_("downstream", PAVO_PORT_DIR_SINK, nullptr, take_event)
    {
        if (record != nullptr) {
            setenv("PAVO_RECORD", record, 1);
            setenv("PAVO_RECORD_MAX", kRecordMax, 1);
        } else {
            unsetenv("PAVO_RECORD");
        }
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            fprintf(stderr, "%s\n", dlerror());
            return;
        }
        auto open
            = reinterpret_cast<const template_entry_table *(*)()>(dlsym(handle_, "module_open"));
        table_ = open != nullptr ? open() : nullptr;
        unsetenv("PAVO_RECORD");
        module_ = table_ != nullptr ? table_->init(TEMPLATE_MODULE_NAME) : nullptr;
        if (module_ == nullptr || module_->port_list_a == nullptr
            || module_->port_list_b == nullptr)
            return;
        sink = static_cast<pavo_port *>(module_->port_list_a->data);
        source = static_cast<pavo_port *>(module_->port_list_b->data);
        info_.identity = kIdentity;
        info_.streaming_mode = kStreamingMode;
        source_info_.identity = kSourceIdentity;
        source_info_.streaming_mode = kStreamingMode;
    }

    ~Stage()
    {
        if (module_ != nullptr)
            table_->deinit(module_);
        // Left loaded: the recording build stays so by design, and the
        // others cost nothing more.
    }

    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    bool valid() const { return sink != nullptr && source != nullptr; }

    // A session of one stream, reserved on both ports and linked.
    bool open_stream()
    {
        return module_->start_session(module_, 1) && sink->check_caps_reserve(sink, nullptr, &info_)
            && source->check_caps_reserve(source, nullptr, &source_info_) && link();
    }

    bool link()
    {
        return sink->ext_link(kIdentity, sink, upstream_.port())
            && source->ext_link(kIdentity, source, downstream_.port());
    }

    // A session's whole life through every hook; the hook calls it made, or
    // 0 when one was refused.
    int life()
    {
        pavo_event on = event(PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_ON);
        pavo_event frame = event(PAVO_EVENT_TYPE_MODULE, kModuleEventType);
        pavo_event off = event(PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_OFF);
        bool ok = open_stream() && sink->event_func(sink, &on) && sink->event_func(sink, &frame)
            && module_->query_mod(module_, nullptr, kIdentity) && sink->event_func(sink, &off);
        module_->set_mod(module_, kModuleType, 1);
        sink->un_link(kIdentity, sink, upstream_.port());
        source->un_link(kIdentity, source, downstream_.port());
        ok = ok && source->check_caps_unreserve(source, kSourceIdentity)
            && sink->check_caps_unreserve(sink, kIdentity) && module_->stop_session(module_, 1);
        return ok ? kLifeCalls : 0;
    }

    static pavo_event event(uint32_t type, uint32_t sub_type)
    {
        pavo_event e{};
        e.type = type;
        e.identity = kIdentity;
        e.direction = PAVO_EVENT_DIR_DOWNSTREAM;
        e.sub_type = sub_type;
        return e;
    }

    static constexpr int kLifeCalls = 15;
    pavo_port *sink = nullptr;
    pavo_port *source = nullptr;

private:
    standin::HostedPort upstream_;
    standin::HostedPort downstream_;
    void *handle_ = nullptr;
    const template_entry_table *table_ = nullptr;
    pavo_module *module_ = nullptr;
    pavo_stream_info info_{};
    pavo_stream_info source_info_{};
};

// Three copies under a scratch folder: the recording build twice, since
// whether it records is fixed at its first module_open.
class Variants
{
public:
    Variants()
    {
        char pattern[] = "/tmp/orlo-record-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        dir_ = pattern;
        namespace fs = std::filesystem;
        std::error_code error;
        for (const char *copy : {"unset", "set"}) {
            fs::create_directories(dir_ / copy, error);
            fs::copy_file(ORLO_RECORD_LIBRARY, dir_ / copy / "liborlo_isp_template.so", error);
        }
        record_ = (dir_ / "bench.rec").string();
        const std::string paths[kVariants]
            = {ORLO_STAGE_LIBRARY, (dir_ / "unset" / "liborlo_isp_template.so").string(),
                (dir_ / "set" / "liborlo_isp_template.so").string()};
        first_ = static_cast<int>(s_setups++ % kVariants);
        for (int k = 0; k < kVariants; ++k) {
            int v = order(k);
            stages_[v] = std::make_unique<Stage>(paths[v], v == kSet ? record_.c_str() : nullptr);
        }
    }

    ~Variants()
    {
        for (auto &stage : stages_)
            stage.reset();
        std::error_code error;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, error);
    }

    Variants(const Variants &) = delete;
    Variants &operator=(const Variants &) = delete;

    bool valid() const
    {
        for (const auto &stage : stages_) {
            if (stage == nullptr || !stage->valid())
                return false;
        }
        return true;
    }

    Stage &operator[](int variant) { return *stages_[variant]; }

    // The variant set up k-th. Where a variant's objects and streams land on
    // the heap follows the order they are made in, and the first made ran
    // about 3 % faster per event than copies of the very same library made
    // after it; so the first place rotates with every set of variants.
    int order(int k) const { return (first_ + k) % kVariants; }

    // The recording's header says whether the cap was reached.
    bool capped() const
    {
        FILE *file = fopen(record_.c_str(), "rb");
        pavo_record_file_header header{};
        bool read = file != nullptr && fread(&header, sizeof(header), 1, file) == 1;
        if (file != nullptr)
            fclose(file);
        return !read || (header.flags & PAVO_RECORD_FILE_CAPPED) != 0;
    }

private:
    std::filesystem::path dir_;
    std::string record_;
    std::unique_ptr<Stage> stages_[kVariants];
    int first_ = 0;
    static inline unsigned s_setups = 0;
};

void report(benchmark::State &state, const double nanos[], const double calls[],
    const uint64_t heap_calls[], const Variants &variants)
{
    double per[kVariants];
    for (int v = 0; v < kVariants; ++v)
        per[v] = calls[v] > 0 ? nanos[v] / calls[v] : 0;
    state.counters["stage_ns"] = per[kStage];
    state.counters["unset_ns"] = per[kUnset];
    state.counters["set_ns"] = per[kSet];
    state.counters["unset_per_stage"] = per[kUnset] / per[kStage];
    state.counters["set_minus_stage_ns"] = per[kSet] - per[kStage];
#ifdef ORLO_BENCH_COUNT_MALLOC
    // The host's own (its list nodes) count alike in every variant.
    state.counters["stage_heap_allocs_per_call"]
        = static_cast<double>(heap_calls[kStage]) / calls[kStage];
    state.counters["set_heap_allocs_per_call"]
        = static_cast<double>(heap_calls[kSet]) / calls[kSet];
#else
    (void)heap_calls;
#endif
    if (variants.capped())
        state.SkipWithError("the recording reached its cap: the set figure is not a recording's");
}

// Runs `batch(stage)`, which returns the hook calls it made (0: refused), for
// each variant in turn, timing each.
template <typename Batch> void compare(benchmark::State &state, Variants &variants, Batch batch)
{
    double nanos[kVariants] = {};
    double calls[kVariants] = {};
    uint64_t heap_calls[kVariants] = {};
    uint64_t iteration = 0;
    for (auto _ : state) {
        for (int k = 0; k < kVariants; ++k) {
            int v = static_cast<int>((k + iteration) % kVariants);
            uint64_t heap_before = t_heap_calls;
            auto start = std::chrono::steady_clock::now();
            int made = batch(variants[v]);
            auto stop = std::chrono::steady_clock::now();
            heap_calls[v] += t_heap_calls - heap_before;
            if (made == 0) {
                state.SkipWithError("a hook refused");
                return;
            }
            double ns = std::chrono::duration<double, std::nano>(stop - start).count();
            nanos[v] += ns;
            calls[v] += made;
            if (v == kStage)
                state.SetIterationTime(ns / 1e9);
        }
        ++iteration;
    }
    report(state, nanos, calls, heap_calls, variants);
}

// The events of `cycle` at the sink of a stream, over and over, on each
// variant.
void events(benchmark::State &state, std::vector<pavo_event> cycle)
{
    Variants variants;
    bool opened = variants.valid();
    for (int k = 0; k < kVariants && opened; ++k)
        opened = variants[variants.order(k)].open_stream();
    if (!opened) {
        state.SkipWithError("pipeline setup failed");
        return;
    }
    compare(state, variants, [&cycle](Stage &stage) {
        for (int i = 0; i < kBatch; ++i) {
            if (!stage.sink->event_func(stage.sink, &cycle[static_cast<size_t>(i) % cycle.size()]))
                return 0;
        }
        return kBatch;
    });
}

void event_downstream(benchmark::State &state)
{
    events(state, {Stage::event(PAVO_EVENT_TYPE_MODULE, kModuleEventType)});
}

void event_stream_on_off(benchmark::State &state)
{
    events(state,
        {Stage::event(PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_ON),
            Stage::event(PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_OFF)});
}

void hook_life(benchmark::State &state)
{
    Variants variants;
    if (!variants.valid()) {
        state.SkipWithError("pipeline setup failed");
        return;
    }
    compare(state, variants, [](Stage &stage) {
        int calls = 0;
        for (int i = 0; i < kBatch / Stage::kLifeCalls; ++i) {
            int made = stage.life();
            if (made == 0)
                return 0;
            calls += made;
        }
        return calls;
    });
}

// The stand-in's send to a neighbour against a call of the neighbour's hook.
void host_send(benchmark::State &state)
{
    standin::HostedPort from("from", PAVO_PORT_DIR_SOURCE, nullptr, take_event);
    standin::HostedPort to("to", PAVO_PORT_DIR_SINK, nullptr, take_event);
    if (from.port() == nullptr || to.port() == nullptr) {
        state.SkipWithError("ports");
        return;
    }
    from.port()->peer = to.port();
    pavo_port *volatile target = to.port();
    pavo_event frame = Stage::event(PAVO_EVENT_TYPE_MODULE, kModuleEventType);
    double nanos[2] = {};
    uint64_t iteration = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            bool send = ((k + iteration) & 1) != 0;
            auto start = std::chrono::steady_clock::now();
            int32_t taken = 0;
            for (int i = 0; i < kBatch; ++i) {
                pavo_port *peer = target;
                taken += send ? pavo_port_send_event_to_peer(from.port(), &frame)
                              : peer->event_func(peer, &frame);
            }
            auto stop = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(taken);
            double ns = std::chrono::duration<double, std::nano>(stop - start).count();
            nanos[send ? 1 : 0] += ns;
            if (send)
                state.SetIterationTime(ns / 1e9);
        }
        ++iteration;
    }
    auto events = static_cast<double>(state.iterations()) * kBatch;
    state.counters["direct_ns"] = nanos[0] / events;
    state.counters["send_ns"] = nanos[1] / events;
    state.counters["send_minus_direct_ns"] = (nanos[1] - nanos[0]) / events;
}

} // namespace

BENCHMARK(host_send)->UseManualTime();
BENCHMARK(event_downstream)->UseManualTime();
BENCHMARK(event_stream_on_off)->UseManualTime()->Iterations(kUnrepeatedIterations);
BENCHMARK(hook_life)->UseManualTime()->Iterations(kUnrepeatedIterations);
BENCHMARK_MAIN();
