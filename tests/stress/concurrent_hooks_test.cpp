// Many host threads on one module at once: events of several sessions both
// ways, while other threads link and unlink, reserve and release other
// streams, and start and stop other sessions; the neighbours call back into
// the stage from inside their deliveries. Every thread keeps its own tally of
// what succeeded; afterwards each count and list of the stage must be what
// those successes imply, and every event sent on must have reached its
// neighbour exactly once.
//
// The run keeps the host's promise only: sessions whose events are sent stay
// started throughout, and the threads that stop sessions (from inside a
// delivery too) use other numbers. Baseline links made before the run keep
// each port's ref_count above zero, since every thread gives back only what
// it took, so the pairing and the peers hold and every accepted event is
// delivered. The run goes in rounds: between two, the link and reservation
// threads give back all they hold, and the baseline links are undone down to
// zero, which drops the peers and the pairing while events keep coming, and
// made again. An event sent across such a window may fail or be swallowed by
// an unpaired port, but still reaches its neighbour at most once.
//
// ORLO_STRESS_SCALE multiplies the operation counts, for longer soaks.

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEventThreads = 4;
constexpr int kLinkThreads = 2;
constexpr int kReserveThreads = 2;
constexpr int kSessionThreads = 2;

constexpr int kEventsPerThread = 120000;
constexpr int kLinkOpsPerThread = 60000;
constexpr int kReserveOpsPerThread = 48000;
constexpr int kSessionOpsPerThread = 60000;
// Rounds of the link and reservation threads, at scale 1; each gap between
// two is a window with the ports unlinked to zero.
constexpr int kRounds = 40;
// Long enough for events to run into the unlinked ports.
constexpr auto kWindowLinger = std::chrono::microseconds(500);
// One delivery in this many calls back into the stage.
constexpr uint32_t kReentryOdds = 8;

// Reaching the cap (times the scale) ends the run early; the checks still
// hold then.
constexpr auto kTimeCap = std::chrono::seconds(90);
// Not done this long after the cap: some thread is stuck.
constexpr auto kWatchdogGrace = std::chrono::seconds(150);

// Sessions whose events are sent; each has kStreamsPerSession streams.
constexpr std::array<uint32_t, 3> kEventSessions = {1, 2, 3};
// Whether every event thread ends with a stream on for that session.
constexpr std::array<bool, 3> kEndsStreaming = {true, false, true};
constexpr uint32_t kStreamsPerSession = 2;
// Streams of this session are reserved and released on the source port; its
// fixed streams also carry module events.
constexpr uint32_t kReserveSession = 9;
constexpr uint32_t kReservePool = 6;
constexpr uint32_t kUnstartedSession = 0x7fff;
constexpr uint32_t kMissingStream = 0x7ffe;
constexpr uint32_t kSessionsPerThread = 8;
constexpr uint32_t kMaxLinkDepth = 4;
constexpr uint32_t kDummyStream = 0xfff0;
constexpr uint32_t kOtherCtrl = 7;
constexpr std::array<uint32_t, 5> kModuleEvents = {5, 6, 11, 12, 67};
constexpr uint32_t kBadEventType = 3;
constexpr uint32_t kOtherUpstreamDirection = 2;
constexpr uint32_t kIgnoredMode = 40;

uint32_t session_thread_base(int thread)
{
    return 0x100 + static_cast<uint32_t>(thread) * 0x10;
}

// Started and stopped again from inside a delivery on that event thread.
uint32_t reentry_session(int thread)
{
    return 0x300 + static_cast<uint32_t>(thread);
}

int scale()
{
    // Read before any worker starts.
    const char *text = getenv("ORLO_STRESS_SCALE"); // NOLINT(concurrency-mt-unsafe)
    int value = text != nullptr ? atoi(text) : 1;
    return value > 0 ? value : 1;
}

enum class Route { kNone, kDownstream, kUpstream };

struct EventTally {
    // Sent in place: the neighbours see these addresses, which stay put while
    // sends from inside a delivery add more.
    std::deque<pavo_event> events;
    std::vector<pavo_event> as_sent;
    std::vector<Route> routes;
    std::vector<int32_t> results;
    // Sent while the ports may have been unlinked to zero.
    std::vector<bool> in_window;
    std::array<bool, kEventSessions.size()> streaming{};
    std::minstd_rand rng;
    int thread = 0;
    bool in_toggle = false;
    uint64_t reentries = 0;
    uint64_t mismatches = 0;
};

struct LinkTally {
    std::array<uint32_t, 2> depth{}; // sink, source: links not yet unlinked
    uint64_t ops = 0;
    uint64_t mismatches = 0;
};

struct ReserveTally {
    std::vector<pavo_stream_info> pool;
    std::vector<bool> reserved;
    uint64_t ops = 0;
    uint64_t mismatches = 0;
};

struct SessionTally {
    std::array<bool, kSessionsPerThread> started{};
    uint64_t ops = 0;
    uint64_t mismatches = 0;
};

// Aborts the run when the workers do not finish in time: a deadlock would
// otherwise only show as the ctest timeout.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit) :
        thread_([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                fprintf(stderr, "stress: workers still running after %lld s: deadlock\n",
                    static_cast<long long>(limit.count()));
                abort();
            }
        })
    { }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

class ConcurrentHooksTest;

// The fixture and the event thread's tally, for the neighbours' hook; set
// before the workers start.
ConcurrentHooksTest *g_test = nullptr;
pavo_event_fn g_neighbour_hook = nullptr;
thread_local EventTally *t_tally = nullptr;
thread_local bool t_in_delivery = false;

class ConcurrentHooksTest : public PipelineTest
{
protected:
    void SetUp() override
    {
        PipelineTest::SetUp();
        if (HasFatalFailure())
            return;
        build();
        // Failure lines are still formatted, concurrently, but not kept.
        cam_test_log_capture(0);
        g_test = this;
        g_neighbour_hook = pipe().downstream().port()->event_func;
        pipe().downstream().port()->event_func = reentrant_delivery;
        pipe().upstream().port()->event_func = reentrant_delivery;
    }

    void TearDown() override
    {
        pipe().downstream().port()->event_func = g_neighbour_hook;
        pipe().upstream().port()->event_func = g_neighbour_hook;
        g_test = nullptr;
        PipelineTest::TearDown();
    }

    // Sessions, streams, bindings and the baseline links, by the host's road.
    void build()
    {
        pavo_port *sink = pipe().sink();
        pavo_port *source = pipe().source();
        for (uint32_t session : kEventSessions)
            ASSERT_EQ(pipe().start_session(session), 1);
        ASSERT_EQ(pipe().start_session(kReserveSession), 1);

        // A port serves one session for as long as the session holds a
        // stream on it: the first event session's streams are reserved on the
        // sink port, the others' go straight into their lists, which is all
        // their events look up.
        for (size_t i = 0; i < kEventSessions.size(); ++i) {
            uint32_t session = kEventSessions[i];
            for (uint32_t k = 0; k < kStreamsPerSession; ++k) {
                uint32_t mode = k + 1 == kStreamsPerSession && i == 2
                    ? kIgnoredMode
                    : static_cast<uint32_t>(i * 8 + k);
                event_streams_[i][k]
                    = standin::make_stream_info(PAVO_IDENTITY(session, k + 1), mode);
                if (i == 0) {
                    ASSERT_EQ(pipe().reserve(sink, &event_streams_[i][k]), 1);
                } else {
                    ASSERT_EQ(template_util_append_stream_info(
                                  pipe().session(session), &event_streams_[i][k]),
                        1);
                }
            }
        }
        for (uint32_t k = 0; k < kStreamsPerSession; ++k) {
            reserve_streams_[k]
                = standin::make_stream_info(PAVO_IDENTITY(kReserveSession, k + 1), k);
            ASSERT_EQ(pipe().reserve(source, &reserve_streams_[k]), 1);
        }
        window_stream_ = standin::make_stream_info(PAVO_IDENTITY(kReserveSession, kDummyStream), 0);
        ASSERT_EQ(pipe().reserve(source, &window_stream_), 1);
        ASSERT_EQ(pipe().link(sink, 0), 1);
        ASSERT_EQ(pipe().link(source, 0), 1);
        ASSERT_EQ(standin::Pipeline::data_of(source)->paired_port, sink);
    }

    uint32_t event_stream(std::minstd_rand &rng, size_t session_index) const
    {
        return event_streams_[session_index][rng() % kStreamsPerSession].identity;
    }

    bool out_of_time() const { return Clock::now() >= deadline_; }

    int32_t send(EventTally &tally, pavo_port *port, const pavo_event &event, Route route);
    void toggle(EventTally &tally, size_t session_index);
    void reenter(EventTally &tally);
    static int32_t reentrant_delivery(pavo_port *port, pavo_event *event);
    void window();

    void run_events(EventTally &tally, int thread, uint32_t seed, int count);
    template <typename Barrier>
    void run_links(LinkTally &tally, uint32_t seed, int count, Barrier &);
    template <typename Barrier>
    void run_reserves(ReserveTally &tally, int thread, uint32_t seed, int count, Barrier &);
    void run_sessions(SessionTally &tally, int thread, uint32_t seed, int count);

    pavo_stream_info event_streams_[kEventSessions.size()][kStreamsPerSession]{};
    pavo_stream_info reserve_streams_[kStreamsPerSession]{};
    // Released and reserved again by every window.
    pavo_stream_info window_stream_{};
    std::array<ReserveTally, kReserveThreads> reserve_tallies_;
    Clock::time_point deadline_;
    int rounds_ = kRounds;
    // Odd while a window is open; every window adds two.
    std::atomic<uint64_t> windows_{0};
    // Written by the barrier's completion only, read after the join.
    uint64_t window_mismatches_ = 0;
    uint64_t windows_at_zero_ = 0;
};

int32_t ConcurrentHooksTest::send(
    EventTally &tally, pavo_port *port, const pavo_event &event, Route route)
{
    tally.events.push_back(event);
    tally.as_sent.push_back(event);
    tally.routes.push_back(route);
    size_t index = tally.results.size();
    tally.results.push_back(0);
    tally.in_window.push_back(false);
    pavo_event *in_flight = &tally.events.back();

    uint64_t before = windows_.load();
    int32_t ret = pipe().send(port, in_flight);
    uint64_t after = windows_.load();
    bool window = (before & 1) != 0 || before != after;
    tally.results[index] = ret;
    tally.in_window[index] = window;
    if (ret != (route == Route::kNone ? 0 : 1) && !(window && route != Route::kNone))
        ++tally.mismatches;
    return ret;
}

// A stream off that was not forwarded left the bookkeeping as it was.
void ConcurrentHooksTest::toggle(EventTally &tally, size_t i)
{
    bool on = !tally.streaming[i];
    tally.streaming[i] = on;
    tally.in_toggle = true;
    int32_t ret = send(tally, pipe().sink(),
        standin::make_event(PAVO_EVENT_TYPE_CTRL, event_stream(tally.rng, i),
            PAVO_EVENT_DIR_DOWNSTREAM, on ? PAVO_CTRL_STREAM_ON : PAVO_CTRL_STREAM_OFF),
        Route::kDownstream);
    tally.in_toggle = false;
    if (!on && ret != 1)
        tally.streaming[i] = true;
}

// From inside a delivery, on the thread that sent the event: further events
// both ways, a stream on or off (not inside another one, so that the tally
// stays one flag per session), a session of this thread's own started and
// stopped, a link and its unlink, a query.
void ConcurrentHooksTest::reenter(EventTally &tally)
{
    if (tally.rng() % kReentryOdds != 0)
        return;
    ++tally.reentries;
    uint32_t module_event = kModuleEvents[tally.rng() % kModuleEvents.size()];
    size_t i = tally.rng() % kEventSessions.size();
    switch (tally.rng() % 6) {
    case 0:
        send(tally, pipe().source(),
            standin::make_event(PAVO_EVENT_TYPE_MODULE, event_stream(tally.rng, i),
                PAVO_EVENT_DIR_UPSTREAM, module_event),
            Route::kUpstream);
        break;
    case 1:
        send(tally, pipe().sink(),
            standin::make_event(PAVO_EVENT_TYPE_MODULE, event_stream(tally.rng, i),
                PAVO_EVENT_DIR_DOWNSTREAM, module_event),
            Route::kDownstream);
        break;
    case 2:
        if (!tally.in_toggle)
            toggle(tally, i);
        break;
    case 3: {
        uint32_t session = reentry_session(tally.thread);
        if (pipe().start_session(session) != 1 || pipe().stop_session(session) != 1)
            ++tally.mismatches;
        break;
    }
    case 4: {
        // Balanced at once: it never takes a count to zero that the
        // baseline holds above it.
        pavo_port *port = tally.rng() % 2 ? pipe().sink() : pipe().source();
        if (pipe().link(port, PAVO_IDENTITY(kEventSessions[0], 1)) != 1)
            ++tally.mismatches;
        pipe().unlink(port, PAVO_IDENTITY(kEventSessions[0], 1));
        break;
    }
    default:
        if (pipe().stage()->query_mod(pipe().stage(), nullptr, 0) != 1)
            ++tally.mismatches;
        break;
    }
}

int32_t ConcurrentHooksTest::reentrant_delivery(pavo_port *port, pavo_event *event)
{
    int32_t ret = g_neighbour_hook(port, event);
    if (t_tally != nullptr && !t_in_delivery) {
        t_in_delivery = true;
        g_test->reenter(*t_tally);
        t_in_delivery = false;
    }
    return ret;
}

// Run by the barrier between two rounds, while the link and reservation
// threads hold nothing: both counts taken to zero and back. The sink's
// unlink drops its peer, so that upstream events reach a peerless port; the
// source's drops its peer and the pairing, so that events are swallowed by
// an unpaired port. A stream of the source's session is released and
// reserved again meanwhile; the session's other streams keep the port bound.
void ConcurrentHooksTest::window()
{
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();
    const uint32_t identity = PAVO_IDENTITY(kEventSessions[0], 1);
    windows_.fetch_add(1);
    pipe().unlink(sink, identity);
    std::this_thread::sleep_for(kWindowLinger);
    pipe().unlink(source, identity);
    if (pipe().unreserve(source, window_stream_.identity) != 1)
        ++window_mismatches_;
    {
        // A link made from inside a delivery may hold a count for a moment.
        pthread_mutex_lock(&pipe().stage()->lock);
        if (standin::Pipeline::data_of(sink)->ref_count == 0
            && standin::Pipeline::data_of(source)->ref_count == 0)
            ++windows_at_zero_;
        pthread_mutex_unlock(&pipe().stage()->lock);
    }
    std::this_thread::sleep_for(kWindowLinger);
    if (pipe().link(source, identity) != 1 || pipe().reserve(source, &window_stream_) != 1
        || pipe().link(sink, identity) != 1)
        ++window_mismatches_;
    windows_.fetch_add(1);
}

void ConcurrentHooksTest::run_events(EventTally &tally, int thread, uint32_t seed, int count)
{
    tally.rng.seed(seed);
    tally.thread = thread;
    t_tally = &tally;
    std::minstd_rand &rng = tally.rng;
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();

    for (int n = 0; n < count && !out_of_time(); ++n) {
        size_t i = rng() % kEventSessions.size();
        uint32_t module_event = kModuleEvents[rng() % kModuleEvents.size()];
        // Module events also come for the session whose list changes meanwhile.
        uint32_t any_stream = rng() % 4 == 0 ? reserve_streams_[rng() % kStreamsPerSession].identity
                                             : event_stream(rng, i);
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
            toggle(tally, i);
            break;
        case 3:
            send(tally, sink,
                standin::make_event(PAVO_EVENT_TYPE_CTRL, event_stream(rng, i),
                    PAVO_EVENT_DIR_DOWNSTREAM, kOtherCtrl),
                Route::kDownstream);
            break;
        case 4:
        case 5:
            send(tally, sink,
                standin::make_event(
                    PAVO_EVENT_TYPE_MODULE, any_stream, PAVO_EVENT_DIR_DOWNSTREAM, module_event),
                Route::kDownstream);
            break;
        case 6:
        case 7: {
            uint32_t direction = rng() % 2 ? static_cast<uint32_t>(PAVO_EVENT_DIR_UPSTREAM)
                                           : kOtherUpstreamDirection;
            send(tally, source,
                standin::make_event(PAVO_EVENT_TYPE_MODULE, any_stream, direction, module_event),
                Route::kUpstream);
            break;
        }
        case 8: {
            // Refused before anything is sent.
            uint32_t stream = event_stream(rng, i);
            switch (rng() % 5) {
            case 0:
                send(tally, sink,
                    standin::make_event(PAVO_EVENT_TYPE_MODULE, PAVO_IDENTITY(kUnstartedSession, 1),
                        PAVO_EVENT_DIR_DOWNSTREAM, module_event),
                    Route::kNone);
                break;
            case 1:
                send(tally, sink,
                    standin::make_event(PAVO_EVENT_TYPE_MODULE,
                        PAVO_IDENTITY(kEventSessions[i], kMissingStream), PAVO_EVENT_DIR_DOWNSTREAM,
                        module_event),
                    Route::kNone);
                break;
            case 2:
                send(tally, source,
                    standin::make_event(
                        PAVO_EVENT_TYPE_CTRL, stream, PAVO_EVENT_DIR_UPSTREAM, PAVO_CTRL_STREAM_ON),
                    Route::kNone);
                break;
            case 3:
                send(tally, sink,
                    standin::make_event(
                        kBadEventType, stream, PAVO_EVENT_DIR_DOWNSTREAM, module_event),
                    Route::kNone);
                break;
            default:
                // A downstream module event at the source port: forwarding refuses it.
                send(tally, source,
                    standin::make_event(
                        PAVO_EVENT_TYPE_MODULE, stream, PAVO_EVENT_DIR_DOWNSTREAM, module_event),
                    Route::kNone);
                break;
            }
            break;
        }
        default:
            send(tally, sink,
                standin::make_event(
                    PAVO_EVENT_TYPE_MODULE, any_stream, PAVO_EVENT_DIR_DOWNSTREAM, module_event),
                Route::kDownstream);
            break;
        }
    }
    // Each thread ends in the state its session is meant to end in, so that
    // the last bookkeeping of a session that ends streaming is a stream on;
    // a stream off sent into a window is sent again.
    for (size_t i = 0; i < kEventSessions.size(); ++i)
        while (tally.streaming[i] != kEndsStreaming[i]) {
            toggle(tally, i);
            if (tally.streaming[i] != kEndsStreaming[i])
                std::this_thread::yield();
        }
    t_tally = nullptr;
}

template <typename Barrier>
void ConcurrentHooksTest::run_links(LinkTally &tally, uint32_t seed, int count, Barrier &rounds)
{
    std::minstd_rand rng(seed);
    standin::Neighbour stranger_holder("stranger", PAVO_PORT_DIR_SINK, false);
    pavo_port *stranger = stranger_holder.port();
    std::array<pavo_port *, 2> ports = {pipe().sink(), pipe().source()};
    const uint32_t identity = PAVO_IDENTITY(kEventSessions[0], 1);
    const int per_round = count / rounds_;

    for (int round = 0; round < rounds_; ++round) {
        for (int n = 0; n < per_round && !out_of_time(); ++n) {
            size_t p = rng() % ports.size();
            pavo_port *port = ports[p];
            pavo_port *peer = pipe().peer_of(port);
            uint32_t r = rng() % 10;
            ++tally.ops;
            if (r < 8) {
                bool link = tally.depth[p] == 0 || (r % 2 == 0 && tally.depth[p] < kMaxLinkDepth);
                if (link) {
                    if (port->ext_link(identity, port, peer) != 1)
                        ++tally.mismatches;
                    ++tally.depth[p];
                } else {
                    port->un_link(identity, port, peer);
                    --tally.depth[p];
                }
            } else if (r == 8) {
                // Another port than the peer: refused, nothing changes.
                if (port->ext_link(identity, port, stranger) != 0)
                    ++tally.mismatches;
            } else {
                port->un_link(identity, port, stranger);
            }
        }
        if (round + 1 == rounds_)
            break;
        for (size_t p = 0; p < ports.size(); ++p)
            for (; tally.depth[p] > 0; --tally.depth[p], ++tally.ops)
                ports[p]->un_link(identity, ports[p], pipe().peer_of(ports[p]));
        rounds.arrive_and_wait();
    }
    if (stranger_holder.count() != 0)
        ++tally.mismatches;
}

template <typename Barrier>
void ConcurrentHooksTest::run_reserves(
    ReserveTally &tally, int thread, uint32_t seed, int count, Barrier &rounds)
{
    std::minstd_rand rng(seed);
    pavo_port *source = pipe().source();
    const int per_round = count / rounds_;
    for (int round = 0; round < rounds_; ++round) {
        for (int n = 0; n < per_round && !out_of_time(); ++n) {
            uint32_t r = rng() % 10;
            size_t k = rng() % kReservePool;
            ++tally.ops;
            if (r < 8) {
                int32_t ret = tally.reserved[k] ? pipe().unreserve(source, tally.pool[k].identity)
                                                : pipe().reserve(source, &tally.pool[k]);
                if (ret != 1)
                    ++tally.mismatches;
                tally.reserved[k] = !tally.reserved[k];
            } else if (r == 8) {
                // Refusals: another session on the bound port, and a stream already held.
                pavo_stream_info *info = rng() % 2
                    ? &event_streams_[rng() % kEventSessions.size()][0]
                    : &reserve_streams_[rng() % kStreamsPerSession];
                if (pipe().reserve(source, info) != 0)
                    ++tally.mismatches;
            } else {
                // A session never started: refused before the count is touched.
                if (pipe().unreserve(source, PAVO_IDENTITY(kUnstartedSession, thread)) != 0)
                    ++tally.mismatches;
            }
        }
        if (round + 1 == rounds_)
            break;
        for (uint32_t k = 0; k < kReservePool; ++k) {
            if (!tally.reserved[k])
                continue;
            ++tally.ops;
            if (pipe().unreserve(source, tally.pool[k].identity) != 1)
                ++tally.mismatches;
            tally.reserved[k] = false;
        }
        rounds.arrive_and_wait();
    }
}

void ConcurrentHooksTest::run_sessions(SessionTally &tally, int thread, uint32_t seed, int count)
{
    std::minstd_rand rng(seed);
    const uint32_t base = session_thread_base(thread);
    for (int n = 0; n < count && !out_of_time(); ++n) {
        size_t k = rng() % kSessionsPerThread;
        uint32_t session = base + static_cast<uint32_t>(k);
        ++tally.ops;
        if (rng() % 10 < 8) {
            int32_t ret
                = tally.started[k] ? pipe().stop_session(session) : pipe().start_session(session);
            if (ret != 1)
                ++tally.mismatches;
            tally.started[k] = !tally.started[k];
        } else {
            // Starting a started session, or stopping a stopped one, is refused.
            int32_t ret
                = tally.started[k] ? pipe().start_session(session) : pipe().stop_session(session);
            if (ret != 0)
                ++tally.mismatches;
        }
    }
}

std::vector<void *> list_data(const pavo_list *list)
{
    std::vector<void *> data;
    for (; list != nullptr; list = list->next)
        data.push_back(list->data);
    return data;
}

uint32_t mode_bits(const pavo_stream_info *streams, uint32_t count)
{
    uint32_t bits = 0;
    for (uint32_t k = 0; k < count; ++k)
        if (streams[k].streaming_mode < 32)
            bits |= 1u << streams[k].streaming_mode;
    return bits;
}

struct Delivery {
    uint64_t delivered = 0;
    // Sent across a window: refused by a peerless port, or swallowed by an
    // unpaired one.
    uint64_t failed_in_window = 0;
    uint64_t swallowed_in_window = 0;
};

// Every accepted event of `route` reached `neighbour` once, unchanged, but
// for those sent across a window, which reached it at most once; no other
// event reached it.
Delivery expect_delivered(
    const standin::Neighbour &neighbour, const std::vector<EventTally> &tallies, Route route)
{
    std::map<const pavo_event *, std::vector<const standin::ReceivedEvent *>> received;
    std::vector<standin::ReceivedEvent> all = neighbour.received();
    for (const auto &entry : all)
        received[entry.pointer].push_back(&entry);

    Delivery counts;
    uint64_t wrong = 0;
    for (const EventTally &tally : tallies) {
        for (size_t n = 0; n < tally.events.size(); ++n) {
            auto found = received.find(&tally.events[n]);
            size_t got = found == received.end() ? 0 : found->second.size();
            bool accepted = tally.results[n] != 0 && tally.routes[n] == route;
            if (!accepted) {
                wrong += got != 0;
                counts.failed_in_window += tally.routes[n] == route && tally.in_window[n];
                continue;
            }
            if (got == 0 && tally.in_window[n]) {
                ++counts.swallowed_in_window;
                continue;
            }
            ++counts.delivered;
            if (got != 1
                || memcmp(&found->second.front()->event, &tally.as_sent[n], sizeof(pavo_event))
                    != 0)
                ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0U) << "events lost, duplicated, changed or misrouted";
    EXPECT_EQ(all.size(), counts.delivered);
    EXPECT_EQ(neighbour.count(), counts.delivered);
    return counts;
}

TEST_F(ConcurrentHooksTest, CountsAndListsMatchWhatSucceeded)
{
    const int factor = scale();
    rounds_ = kRounds * factor;
    std::vector<EventTally> event_tallies(kEventThreads);
    std::array<LinkTally, kLinkThreads> link_tallies;
    std::array<SessionTally, kSessionThreads> session_tallies;
    for (int t = 0; t < kReserveThreads; ++t) {
        ReserveTally &tally = reserve_tallies_[t];
        for (uint32_t k = 0; k < kReservePool; ++k)
            tally.pool.push_back(
                standin::make_stream_info(PAVO_IDENTITY(kReserveSession, 0x100 * (t + 1) + k), k));
        tally.reserved.assign(kReservePool, false);
    }

    auto between_rounds = [this]() noexcept { window(); };
    std::barrier rounds(kLinkThreads + kReserveThreads, between_rounds);

    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    auto start = [&](auto body) {
        workers.emplace_back([&go, body] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            body();
        });
    };
    for (int t = 0; t < kEventThreads; ++t)
        start([this, &event_tallies, t, factor] {
            run_events(event_tallies[t], t, 100 + t, kEventsPerThread * factor);
        });
    for (int t = 0; t < kLinkThreads; ++t)
        start([this, &link_tallies, &rounds, t, factor] {
            run_links(link_tallies[t], 200 + t, kLinkOpsPerThread * factor, rounds);
        });
    for (int t = 0; t < kReserveThreads; ++t)
        start([this, &rounds, t, factor] {
            run_reserves(reserve_tallies_[t], t, 300 + t, kReserveOpsPerThread * factor, rounds);
        });
    for (int t = 0; t < kSessionThreads; ++t)
        start([this, &session_tallies, t, factor] {
            run_sessions(session_tallies[t], t, 400 + t, kSessionOpsPerThread * factor);
        });

    Clock::time_point started = Clock::now();
    deadline_ = started + kTimeCap * factor;
    {
        Watchdog watchdog(kTimeCap * factor + kWatchdogGrace);
        go.store(true, std::memory_order_release);
        for (std::thread &worker : workers)
            worker.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    bool capped = Clock::now() >= deadline_;

    // Every hook answered as the thread's own tally predicted.
    uint64_t operations = 0;
    uint64_t reentries = 0;
    for (const EventTally &tally : event_tallies) {
        EXPECT_EQ(tally.mismatches, 0U);
        operations += tally.events.size() + tally.reentries;
        reentries += tally.reentries;
    }
    EXPECT_GT(reentries, 0U);
    // Every window undid and remade the baseline links, and at least one
    // found both counts at zero.
    EXPECT_EQ(windows_.load(), 2U * static_cast<uint64_t>(rounds_ - 1));
    EXPECT_EQ(window_mismatches_, 0U);
    EXPECT_GT(windows_at_zero_, 0U);
    for (const LinkTally &tally : link_tallies) {
        EXPECT_EQ(tally.mismatches, 0U);
        operations += tally.ops;
    }
    for (const ReserveTally &tally : reserve_tallies_) {
        EXPECT_EQ(tally.mismatches, 0U);
        operations += tally.ops;
    }
    for (const SessionTally &tally : session_tallies) {
        EXPECT_EQ(tally.mismatches, 0U);
        operations += tally.ops;
    }

    // Sessions: the fixed ones first, in start order, then those the
    // start/stop threads left started.
    std::vector<uint32_t> fixed(kEventSessions.begin(), kEventSessions.end());
    fixed.push_back(kReserveSession);
    std::vector<uint32_t> left_started;
    for (int t = 0; t < kSessionThreads; ++t)
        for (uint32_t k = 0; k < kSessionsPerThread; ++k)
            if (session_tallies[t].started[k])
                left_started.push_back(session_thread_base(t) + k);
    std::vector<uint32_t> listed;
    for (void *data : list_data(pipe().priv()->l_session_params))
        listed.push_back(static_cast<session_param *>(data)->session_id);
    ASSERT_GE(listed.size(), fixed.size());
    auto fixed_end = listed.begin() + static_cast<std::ptrdiff_t>(fixed.size());
    EXPECT_EQ(std::vector<uint32_t>(listed.begin(), fixed_end), fixed);
    std::vector<uint32_t> rest(fixed_end, listed.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, left_started);
    for (uint32_t session : left_started) {
        session_param *record = pipe().session(session);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->stream_on_count, 0);
        EXPECT_EQ(record->state, 0);
        EXPECT_EQ(record->streaming_mode_mask, 0U);
        EXPECT_EQ(record->l_stream_info, nullptr);
        EXPECT_TRUE(mutex_free(record->mutex));
    }

    // Event sessions: their streams untouched, the bookkeeping as the
    // threads' final stream ons and offs leave it.
    for (size_t i = 0; i < kEventSessions.size(); ++i) {
        session_param *record = pipe().session(kEventSessions[i]);
        ASSERT_NE(record, nullptr);
        std::vector<void *> streams;
        for (pavo_stream_info &info : event_streams_[i])
            streams.push_back(&info);
        EXPECT_EQ(list_data(record->l_stream_info), streams);
        EXPECT_EQ(record->stream_on_count, kEndsStreaming[i] ? kEventThreads : 0);
        EXPECT_EQ(record->state, kEndsStreaming[i] ? TEMPLATE_SESSION_STATE_STREAMING : 0);
        EXPECT_EQ(record->streaming_mode_mask,
            kEndsStreaming[i] ? mode_bits(event_streams_[i], kStreamsPerSession) : 0U);
        EXPECT_TRUE(mutex_free(record->mutex));
    }

    // The reservation session: its fixed streams, then what the threads left
    // reserved.
    session_param *reserve_record = pipe().session(kReserveSession);
    ASSERT_NE(reserve_record, nullptr);
    std::vector<void *> reserved = list_data(reserve_record->l_stream_info);
    ASSERT_GE(reserved.size(), kStreamsPerSession);
    EXPECT_EQ(reserved[0], &reserve_streams_[0]);
    EXPECT_EQ(reserved[1], &reserve_streams_[1]);
    std::vector<void *> left_reserved = {&window_stream_};
    for (ReserveTally &tally : reserve_tallies_)
        for (uint32_t k = 0; k < kReservePool; ++k)
            if (tally.reserved[k])
                left_reserved.push_back(&tally.pool[k]);
    std::vector<void *> rest_reserved(reserved.begin() + kStreamsPerSession, reserved.end());
    std::sort(rest_reserved.begin(), rest_reserved.end());
    std::sort(left_reserved.begin(), left_reserved.end());
    EXPECT_EQ(rest_reserved, left_reserved);
    EXPECT_EQ(reserve_record->stream_on_count, 0);
    EXPECT_TRUE(mutex_free(reserve_record->mutex));

    // Ports: the baseline link plus what the threads still hold; releases
    // count no link.
    int32_t sink_links = 1;
    int32_t source_links = 1;
    for (const LinkTally &tally : link_tallies) {
        sink_links += static_cast<int32_t>(tally.depth[0]);
        source_links += static_cast<int32_t>(tally.depth[1]);
    }
    port_data *sink = standin::Pipeline::data_of(pipe().sink());
    port_data *source = standin::Pipeline::data_of(pipe().source());
    EXPECT_EQ(sink->ref_count, sink_links);
    EXPECT_EQ(sink->is_reserved, 1);
    EXPECT_EQ(sink->session_id, kEventSessions.front());
    EXPECT_EQ(sink->paired_port, pipe().source());
    EXPECT_EQ(pipe().sink()->peer, pipe().upstream().port());
    EXPECT_EQ(source->ref_count, source_links);
    EXPECT_EQ(source->is_reserved, 1);
    EXPECT_EQ(source->session_id, kReserveSession);
    EXPECT_EQ(source->paired_port, pipe().sink());
    EXPECT_EQ(pipe().source()->peer, pipe().downstream().port());
    EXPECT_TRUE(mutex_free(pipe().stage()->lock));

    Delivery downstream = expect_delivered(pipe().downstream(), event_tallies, Route::kDownstream);
    Delivery upstream = expect_delivered(pipe().upstream(), event_tallies, Route::kUpstream);
    uint64_t delivered = downstream.delivered + upstream.delivered;

    RecordProperty("stress_operations", std::to_string(operations));
    RecordProperty("stress_events_delivered", std::to_string(delivered));
    auto ull = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    printf("stress: %llu operations by %d threads on one module in %.2f s, %llu events "
           "delivered (%llu downstream, %llu upstream), %llu calls from inside a delivery, "
           "%d windows unlinked to zero (%llu seen at zero; %llu events refused and %llu "
           "swallowed in them)%s\n",
        ull(operations), kEventThreads + kLinkThreads + kReserveThreads + kSessionThreads, seconds,
        ull(delivered), ull(downstream.delivered), ull(upstream.delivered), ull(reentries),
        rounds_ - 1, ull(windows_at_zero_),
        ull(downstream.failed_in_window + upstream.failed_in_window),
        ull(downstream.swallowed_in_window + upstream.swallowed_in_window),
        capped ? " (time cap reached)" : "");
}

} // namespace
} // namespace orlo_test
