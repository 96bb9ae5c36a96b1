// A host for recordings pavo-run cannot make: events into the stage from two
// threads at once, and a heap allocation of the recording build that fails.
// Loads the library it is given as a host does and drives a stream through
// it between two neighbours of its own; PAVO_RECORD in the environment makes
// the recording build write it down.
//
//   record_host LIBRARY MODULE threads   two threads, each sending events
//   record_host LIBRARY MODULE heap      a session start whose allocation fails,
//                                        a refused stream on, then the stream
//   record_host LIBRARY MODULE init      an init whose second port the host
//                                        cannot make
//
// Exits 0 when the stage answered as expected, 1 otherwise.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cam_debug_test.h"
#include "hosted_port.h"
#include "pavo.h"
#include "pavo_test.h"

namespace {

constexpr uint32_t kIdentity = 0x00010001;
constexpr uint32_t kStreamingMode = 2;
constexpr uint32_t kFrameSubType = 6;
constexpr uint32_t kUpstreamSubType = 11;
constexpr int kEventsPerThread = 5000;

thread_local bool t_fail_allocation = false;

struct Neighbour {
    std::atomic<uint32_t> received{0};
    std::atomic<bool> refuse{false};
    standin::HostedPort host;

    Neighbour(const char *name, const char *port, int32_t direction) :
        host(name, direction, this, on_event, port)
    { }

    static int32_t on_event(pavo_port *port, pavo_event * /*event*/)
    {
        auto *self = static_cast<Neighbour *>(port->port_private);
        if (self->refuse.load())
            return 0;
        self->received.fetch_add(1);
        return 1;
    }
};

struct EntryTable {
    pavo_module *(*init)(const char *name);
    void (*deinit)(pavo_module *module);
};

pavo_port *find_port(const pavo_module *module, int32_t direction)
{
    for (pavo_list *list : {module->port_list_a, module->port_list_b})
        for (pavo_list *node = list; node != nullptr; node = node->next) {
            auto *port = static_cast<pavo_port *>(node->data);
            if (port != nullptr && port->direction == direction)
                return port;
        }
    return nullptr;
}

pavo_event event(uint32_t direction, uint32_t type, uint32_t sub_type)
{
    pavo_event e;
    memset(&e, 0, sizeof(e));
    e.identity = kIdentity;
    e.direction = direction;
    e.type = type;
    e.sub_type = sub_type;
    return e;
}

int fail(const char *what)
{
    fprintf(stderr, "record_host: %s\n", what);
    return 1;
}

} // namespace

// The recording build's heap calls land here, the process's allocator once
// it is loaded; the next one on a thread that asks for it fails.
extern "C" void *__libc_calloc(size_t count, size_t size); // NOLINT(bugprone-reserved-identifier)
extern "C" void *calloc(size_t count, size_t size)
{
    if (t_fail_allocation) {
        t_fail_allocation = false;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

int main(int argc, char **argv)
{
    if (argc != 4)
        return fail("usage: record_host LIBRARY MODULE threads|heap|init");
    std::string scenario = argv[3];
    // The stage's lines are recorded as the host's log lets it write them.
    cam_test_log_echo(0);
    cam_test_log_enable(1);
    void *handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return fail(dlerror()); // NOLINT(concurrency-mt-unsafe): one thread yet
    using OpenFn = const EntryTable *(*)();
    auto open = reinterpret_cast<OpenFn>(dlsym(handle, "module_open"));
    const EntryTable *table = open != nullptr ? open() : nullptr;
    if (table == nullptr)
        return fail("no entry table");
    if (scenario == "init") {
        pavo_test_fail(PAVO_TEST_PORT_CREATE, 1, 0);
        return table->init(argv[2]) == nullptr ? 0 : fail("init made its ports");
    }
    pavo_module *module = table->init(argv[2]);
    if (module == nullptr)
        return fail("init refused");
    pavo_port *sink = find_port(module, PAVO_PORT_DIR_SINK);
    pavo_port *source = find_port(module, PAVO_PORT_DIR_SOURCE);
    int status = 0;
    {
        // Named as no pavo-run neighbour is, for the replay to name its own so.
        Neighbour upstream("camera_in", "out", PAVO_PORT_DIR_SOURCE);
        Neighbour downstream("display_out", "in", PAVO_PORT_DIR_SINK);
        if (scenario == "heap") {
            t_fail_allocation = true;
            if (module->start_session(module, 1) != 0)
                status = fail("a start whose allocation failed succeeded");
            t_fail_allocation = false;
        }
        pavo_stream_info info;
        memset(&info, 0, sizeof(info));
        info.identity = kIdentity;
        info.streaming_mode = kStreamingMode;
        if (module->start_session(module, 1) != 1
            || sink->check_caps_reserve(sink, nullptr, &info) != 1
            || sink->ext_link(kIdentity, sink, upstream.host.port()) != 1
            || source->ext_link(kIdentity, source, downstream.host.port()) != 1)
            status = fail("the stream could not be set up");
        pavo_event on = event(PAVO_EVENT_DIR_DOWNSTREAM, PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_ON);
        if (scenario == "heap") {
            downstream.refuse = true;
            if (sink->event_func(sink, &on) != 0)
                status = fail("a refused stream on succeeded");
            downstream.refuse = false;
        }
        if (sink->event_func(sink, &on) != 1)
            status = fail("the stream on failed");
        int threads = scenario == "threads" ? 2 : 1;
        std::vector<std::thread> senders;
        std::atomic<int> refused{0};
        std::atomic<int> ready{0};
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&, t] {
                // Both at once, so that their calls interleave.
                ready.fetch_add(1);
                while (ready.load() < threads) { }
                bool down = t == 0;
                pavo_port *port = down ? sink : source;
                pavo_event e = event(down ? PAVO_EVENT_DIR_DOWNSTREAM : PAVO_EVENT_DIR_UPSTREAM,
                    PAVO_EVENT_TYPE_MODULE, down ? kFrameSubType : kUpstreamSubType);
                for (int i = 0; i < kEventsPerThread; ++i)
                    if (port->event_func(port, &e) != 1)
                        refused.fetch_add(1);
            });
        for (std::thread &sender : senders)
            sender.join();
        if (refused.load() != 0)
            status = fail("an event failed");
        pavo_event off
            = event(PAVO_EVENT_DIR_DOWNSTREAM, PAVO_EVENT_TYPE_CTRL, PAVO_CTRL_STREAM_OFF);
        sink->event_func(sink, &off);
        sink->un_link(kIdentity, sink, upstream.host.port());
        source->un_link(kIdentity, source, downstream.host.port());
        sink->check_caps_unreserve(sink, kIdentity);
        module->stop_session(module, 1);
        table->deinit(module);
    }
    return status;
}
