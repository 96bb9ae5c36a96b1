// The event path's locks, heap and concurrency: which locks it holds where,
// that it holds none while an event is sent, that it allocates and copies
// nothing, and that a link or unlink may overlap it.

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_stub.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);

// What the stage holds each time it asks the host to search or walk a list,
// and at each search or walk of the watched session's stream list.
struct LockWatch {
    pthread_mutex_t &module_lock;
    pthread_mutex_t &session_mutex;
    const session_param *session = nullptr;
    int most_held = 0;
    bool saw_module_lock = false;
    bool saw_session_mutex = false;
    int stream_list_calls = 0;
    int stream_list_calls_held = 0;

    void look(const pavo_list *list)
    {
        // The test is single-threaded while it watches: a busy mutex is the
        // stage's.
        bool lock = !mutex_free(module_lock);
        bool mutex = !mutex_free(session_mutex);
        saw_module_lock = saw_module_lock || lock;
        saw_session_mutex = saw_session_mutex || mutex;
        most_held = std::max(most_held, static_cast<int>(lock) + static_cast<int>(mutex));
        if (session != nullptr && list != nullptr && list == session->l_stream_info) {
            ++stream_list_calls;
            stream_list_calls_held += mutex ? 1 : 0;
        }
    }
};

std::atomic<LockWatch *> g_watch{nullptr};

void watch(const pavo_list *list)
{
    if (LockWatch *w = g_watch.load())
        w->look(list);
}

template <typename Fn> Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace
} // namespace orlo_test

// The host's list services as the stage sees them in this test program: the
// stand-in's, after a look at the locks. The event path reaches its lists
// only through these two.
extern "C" pavo_list *pavo_list_find_custom(pavo_list *list, void *key, pavo_list_func predicate)
{
    using Fn = pavo_list *(*)(pavo_list *, void *, pavo_list_func);
    static const Fn real = orlo_test::next_definition<Fn>("pavo_list_find_custom");
    orlo_test::watch(list);
    return real(list, key, predicate);
}

extern "C" int32_t pavo_list_traverse(pavo_list *list, pavo_list_func visitor, void *user)
{
    using Fn = int32_t (*)(pavo_list *, pavo_list_func, void *);
    static const Fn real = orlo_test::next_definition<Fn>("pavo_list_traverse");
    orlo_test::watch(list);
    return real(list, visitor, user);
}

namespace orlo_test {
namespace {

// Session 3 with streams of modes 0 and 3 on the sink port, both ports linked
// and so paired.
class EventLockTest : public PipelineTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PipelineTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start_and_reserve(kSession, pipe().sink(), &first_));
        ASSERT_EQ(pipe().reserve(pipe().sink(), &second_), 1);
        ASSERT_EQ(pipe().link(pipe().sink(), kStream), 1);
        ASSERT_EQ(pipe().link(pipe().source(), kStream), 1);
        session_ = pipe().session(kSession);
        ASSERT_NE(session_, nullptr);
        clear_log();
    }

    // One event of every kind the hook accepts, each at the port it enters
    // by, and some it refuses.
    struct Kind {
        const char *name;
        pavo_event event;
        bool at_sink;
    };
    static std::vector<Kind> kinds()
    {
        using standin::make_event;
        return {
            {"stream on", make_event(PAVO_EVENT_TYPE_CTRL, kStream, 1, PAVO_CTRL_STREAM_ON), true},
            {"stream off", make_event(PAVO_EVENT_TYPE_CTRL, kStream, 1, PAVO_CTRL_STREAM_OFF),
                true},
            {"other control", make_event(PAVO_EVENT_TYPE_CTRL, kStream, 1, 9), true},
            {"module downstream", make_event(PAVO_EVENT_TYPE_MODULE, kStream, 1, 6), true},
            {"module upstream", make_event(PAVO_EVENT_TYPE_MODULE, kStream, 0, 6), false},
        };
    }
    static std::vector<Kind> refused_kinds()
    {
        using standin::make_event;
        return {
            {"unknown session", make_event(PAVO_EVENT_TYPE_MODULE, PAVO_IDENTITY(9, 1), 1, 6),
                true},
            {"unknown stream", make_event(PAVO_EVENT_TYPE_MODULE, PAVO_IDENTITY(kSession, 9), 1, 6),
                true},
            {"upstream control", make_event(PAVO_EVENT_TYPE_CTRL, kStream, 0, 1), false},
            {"type 3", make_event(3, kStream, 1, 6), true},
            {"wrong port", make_event(PAVO_EVENT_TYPE_MODULE, kStream, 1, 6), false},
        };
    }

    int32_t send(Kind &kind)
    {
        return pipe().send(kind.at_sink ? pipe().sink() : pipe().source(), &kind.event);
    }

    bool locks_free() { return mutex_free(pipe().stage()->lock) && mutex_free(session_->mutex); }

    pavo_stream_info first_ = standin::make_stream_info(kStream, 0);
    pavo_stream_info second_ = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 3);
    session_param *session_ = nullptr;
};

TEST_F(EventLockTest, NeverHoldsTheModulesLockAndASessionsMutexAtOnce)
{
    LockWatch lock_watch{pipe().stage()->lock, session_->mutex};
    g_watch.store(&lock_watch);
    std::vector<Kind> all = kinds();
    for (const Kind &kind : refused_kinds())
        all.push_back(kind);
    for (Kind &kind : all) {
        SCOPED_TRACE(kind.name);
        send(kind);
        EXPECT_TRUE(locks_free());
    }
    g_watch.store(nullptr);

    EXPECT_EQ(lock_watch.most_held, 1);
    // Both locks were seen at work, so the watch did watch.
    EXPECT_TRUE(lock_watch.saw_module_lock);
    EXPECT_TRUE(lock_watch.saw_session_mutex);
}

// Held at each search and walk of the stream list, not only at one of them:
// the event path's, the reservation's and the release's.
TEST_F(EventLockTest, HoldsTheSessionsMutexAtEachStreamListSearch)
{
    LockWatch lock_watch{pipe().stage()->lock, session_->mutex, session_};
    g_watch.store(&lock_watch);
    std::vector<Kind> all = kinds();
    for (const Kind &kind : refused_kinds())
        all.push_back(kind);
    for (Kind &kind : all)
        send(kind);
    pavo_stream_info third = standin::make_stream_info(PAVO_IDENTITY(kSession, 3), 1);
    EXPECT_EQ(pipe().reserve(pipe().sink(), &third), 1);
    EXPECT_EQ(pipe().unreserve(pipe().sink(), third.identity), 1);
    g_watch.store(nullptr);

    EXPECT_GE(lock_watch.stream_list_calls, static_cast<int>(all.size()));
    EXPECT_EQ(lock_watch.stream_list_calls_held, lock_watch.stream_list_calls);
}

// A stream off clears the mask under the session's mutex: it sends the event
// on first, then waits for the mutex the test holds, leaving the mask as it
// was. (The stream on's update is the stream-list walk above.)
TEST_F(EventLockTest, StreamOffClearsTheMaskOnlyUnderTheSessionsMutex)
{
    pavo_event on = standin::make_event(PAVO_EVENT_TYPE_CTRL, kStream, 1, PAVO_CTRL_STREAM_ON);
    pavo_event off = standin::make_event(PAVO_EVENT_TYPE_CTRL, kStream, 1, PAVO_CTRL_STREAM_OFF);
    constexpr uint32_t kBothModes = (1u << 0) | (1u << 3);
    ASSERT_EQ(pipe().send(pipe().sink(), &on), 1);
    ASSERT_EQ(session_->streaming_mode_mask, kBothModes);

    // The neighbour holds the stream off in its send until the test has
    // the mutex: the stage's own search has taken and given it back by then.
    std::atomic<bool> sent{false};
    std::atomic<bool> held{false};
    PeerStub down(pipe().downstream().port(), [&](pavo_event *) {
        sent.store(true);
        while (!held.load())
            std::this_thread::yield();
        return 1;
    });
    int32_t result = 0;
    // A send that fails (the fault sweep makes some) never reaches the
    // neighbour: the wait ends when the stream off returns, and the test fails.
    std::atomic<bool> returned{false};
    std::thread stream_off([&] {
        result = pipe().send(pipe().sink(), &off);
        returned.store(true);
    });
    while (!sent.load() && !returned.load())
        std::this_thread::yield();
    pthread_mutex_lock(&session_->mutex);
    held.store(true);
    // Time for a stream off that does not wait to get past its store.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t mask_while_held = session_->streaming_mode_mask;
    pthread_mutex_unlock(&session_->mutex);
    stream_off.join();

    EXPECT_EQ(mask_while_held, kBothModes);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(session_->streaming_mode_mask, 0U);
}

TEST_F(EventLockTest, SendHoldsNoLockAndMayReenterTheModule)
{
    pavo_stream_info other = standin::make_stream_info(PAVO_IDENTITY(5, 1), 0);
    int depth = 0;
    std::vector<std::string> faults;

    // A neighbour that, from inside the send, drives the module again: a
    // session started and stopped, a reservation, an event the other way.
    // It re-enters only when the locks are free, so a fault fails the test
    // instead of hanging it.
    const auto reenter = [&](bool from_downstream) {
        if (!mutex_free(pipe().stage()->lock))
            faults.push_back("module's lock held while sending");
        if (!mutex_free(session_->mutex))
            faults.push_back("session's mutex held while sending");
        if (!faults.empty() || depth > 0)
            return 1;
        ++depth;
        if (pipe().start_session(5) != 1)
            faults.push_back("start_session from the send");
        // The sink port is bound to session 3: refused, quietly.
        if (pipe().reserve(pipe().sink(), &other) != 0)
            faults.push_back("reserve from the send");
        if (pipe().stop_session(5) != 1)
            faults.push_back("stop_session from the send");
        pavo_event back
            = standin::make_event(PAVO_EVENT_TYPE_MODULE, kStream, from_downstream ? 0 : 1, 6);
        if (pipe().send(from_downstream ? pipe().source() : pipe().sink(), &back) != 1)
            faults.push_back("event from the send");
        --depth;
        return 1;
    };
    PeerStub down(pipe().downstream().port(), [&](pavo_event *) { return reenter(true); });
    PeerStub up(pipe().upstream().port(), [&](pavo_event *) { return reenter(false); });

    for (Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        faults.clear();
        EXPECT_EQ(send(kind), 1);
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_TRUE(locks_free());
    }
    EXPECT_LOG();
}

// Two host threads: a stream off sent while the stream on is still being
// delivered (the neighbour holds it until the off has returned) finds the
// stream on counted, and the session ends off, as the neighbour was told.
TEST_F(EventLockTest, StreamOffDuringTheStreamOnsDeliveryFindsItCounted)
{
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. The on may also return undelivered (the fault sweep
    // fails sends), which must not leave the test waiting.
    bool on_delivered = false;
    bool on_returned = false;
    bool off_returned = false;
    PeerStub down(pipe().downstream().port(), [&](pavo_event *event) {
        if (event->sub_type != PAVO_CTRL_STREAM_ON)
            return 1;
        std::unique_lock<std::mutex> lock(mutex);
        on_delivered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return off_returned; });
        return 1;
    });
    const auto set = [&](bool &flag) {
        std::lock_guard<std::mutex> lock(mutex);
        flag = true;
        changed.notify_all();
    };

    pavo_event on = standin::make_event(
        PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
    pavo_event off = standin::make_event(
        PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);
    int32_t on_result = 0;
    std::thread host([&] {
        on_result = pipe().send(pipe().sink(), &on);
        set(on_returned);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return on_delivered || on_returned; });
    }
    EXPECT_EQ(pipe().send(pipe().sink(), &off), 1);
    set(off_returned);
    host.join();

    EXPECT_EQ(on_result, 1);
    EXPECT_EQ(session_->stream_on_count, 0);
    EXPECT_EQ(session_->state, TEMPLATE_SESSION_STATE_IDLE);
    EXPECT_EQ(session_->streaming_mode_mask, 0U);
    EXPECT_LOG();
}

TEST_F(EventLockTest, ThousandsOfEventsAllocateAndCopyNothing)
{
    constexpr int kRounds = 1000;
    std::vector<Kind> accepted = kinds();
    std::vector<Kind> refused = refused_kinds();
    std::vector<pavo_event> copies;
    copies.reserve(accepted.size());
    for (const Kind &kind : accepted)
        copies.push_back(kind.event);
    const uint32_t allocations = alloc_test_calls();
    const uint32_t appends = pavo_test_calls(PAVO_TEST_LIST_APPEND);
    const int32_t nodes = pavo_test_live_list_nodes();
    // The failure lines still go through the log, just not kept.
    cam_test_log_capture(0);

    for (int round = 0; round < kRounds; ++round) {
        for (Kind &kind : accepted)
            ASSERT_EQ(send(kind), 1) << kind.name;
        for (Kind &kind : refused)
            ASSERT_EQ(send(kind), 0) << kind.name;
    }
    // Refused by the neighbour: the failure paths of forwarding.
    pipe().downstream().refuse_after(0);
    pipe().upstream().refuse_after(0);
    for (int round = 0; round < kRounds; ++round) {
        for (Kind &kind : accepted)
            ASSERT_EQ(send(kind), 0) << kind.name;
    }
    cam_test_log_capture(1);

    EXPECT_EQ(alloc_test_calls(), allocations);
    EXPECT_EQ(pavo_test_calls(PAVO_TEST_LIST_APPEND), appends);
    EXPECT_EQ(pavo_test_live_list_nodes(), nodes);

    // Every event reached its neighbour as the very pointer sent, unchanged.
    std::vector<standin::ReceivedEvent> down = pipe().downstream().received();
    std::vector<standin::ReceivedEvent> up = pipe().upstream().received();
    ASSERT_EQ(down.size(), static_cast<size_t>(kRounds) * (accepted.size() - 1));
    ASSERT_EQ(up.size(), static_cast<size_t>(kRounds));
    size_t next_down = 0;
    size_t next_up = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < accepted.size(); ++i) {
            const standin::ReceivedEvent &got
                = accepted[i].at_sink ? down[next_down++] : up[next_up++];
            ASSERT_EQ(got.pointer, &accepted[i].event) << accepted[i].name;
            ASSERT_EQ(memcmp(&got.event, &copies[i], sizeof(pavo_event)), 0) << accepted[i].name;
        }
    }
}

// Every event a sender sent, where it lives (the neighbours see these
// addresses), its contents as sent, and what the hook gave.
struct SentEvents {
    std::vector<pavo_event> events;
    std::vector<pavo_event> as_sent;
    std::vector<int32_t> results;
};

// What reached `neighbour`: only events of `own` (the sender whose events go
// that way), each once, unchanged, and only those the hook gave 1 for; an
// event the hook refused reached no one. An accepted event may have reached
// no one: the pairing was gone when it was read.
void expect_deliveries(const standin::Neighbour &neighbour, const SentEvents &own,
    const SentEvents &other, const char *name)
{
    std::map<const pavo_event *, int> times;
    std::vector<standin::ReceivedEvent> received = neighbour.received();
    for (const standin::ReceivedEvent &got : received)
        ++times[got.pointer];
    uint64_t wrong = 0;
    for (size_t n = 0; n < other.events.size(); ++n)
        wrong += times.count(&other.events[n]);
    uint64_t ours = 0;
    for (size_t n = 0; n < own.events.size(); ++n) {
        auto found = times.find(&own.events[n]);
        if (found == times.end())
            continue;
        ++ours;
        if (found->second != 1 || own.results[n] != 1)
            ++wrong;
    }
    for (const standin::ReceivedEvent &got : received) {
        const auto *first = own.events.data();
        if (got.pointer >= first && got.pointer < first + own.events.size()) {
            size_t n = static_cast<size_t>(got.pointer - first);
            wrong += memcmp(&got.event, &own.as_sent[n], sizeof(pavo_event)) != 0;
        }
    }
    EXPECT_EQ(wrong, 0U) << name << ": events misrouted, duplicated, changed or refused yet sent";
    EXPECT_EQ(ours, received.size()) << name << ": events that nobody sent";
}

TEST_F(EventLockTest, EventsFlowWhileThePortsAreLinkedAndUnlinked)
{
    constexpr int kCycles = 2000;
    constexpr int kEvents = 5000;
    pipe().downstream().clear();
    pipe().upstream().clear();
    cam_test_log_capture(0);

    SentEvents down;
    SentEvents up;
    // The linker keeps going until both senders are done.
    std::atomic<int> sending{2};
    const auto sender = [this, &sending](bool at_sink, SentEvents &sent) {
        sent.events.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            uint32_t sub_type = at_sink && i % 2 == 0 ? PAVO_CTRL_STREAM_ON : PAVO_CTRL_STREAM_OFF;
            uint32_t type = at_sink && i % 4 < 2 ? PAVO_EVENT_TYPE_CTRL : PAVO_EVENT_TYPE_MODULE;
            sent.events.push_back(standin::make_event(type, kStream, at_sink ? 1 : 0, sub_type));
            sent.as_sent.push_back(sent.events.back());
            sent.results.push_back(
                pipe().send(at_sink ? pipe().sink() : pipe().source(), &sent.events.back()));
        }
        sending.fetch_sub(1);
    };

    std::thread linker([this, &sending] {
        for (int i = 0; i < kCycles || sending.load() != 0; ++i) {
            pavo_port *port = i % 2 == 0 ? pipe().source() : pipe().sink();
            pipe().unlink(port, kStream);
            // Unpaired or unlinked for a moment, while events are in flight.
            std::this_thread::yield();
            EXPECT_EQ(pipe().link(port, kStream), 1);
        }
    });
    std::thread downstream_sender(sender, true, std::ref(down));
    std::thread upstream_sender(sender, false, std::ref(up));
    linker.join();
    downstream_sender.join();
    upstream_sender.join();
    cam_test_log_capture(1);

    // 1 is sent or unpaired, 0 a send that found the peer gone between the
    // pairing and the host; nothing else.
    for (const SentEvents *sent : {&down, &up})
        for (int32_t result : sent->results)
            ASSERT_TRUE(result == 0 || result == 1) << "result " << result;
    expect_deliveries(pipe().downstream(), down, up, "downstream");
    expect_deliveries(pipe().upstream(), up, down, "upstream");

    // Every unlink was matched by a link: both ports as after the first.
    for (pavo_port *port : {pipe().sink(), pipe().source()}) {
        EXPECT_EQ(standin::Pipeline::data_of(port)->ref_count, 1);
        EXPECT_EQ(port->peer, pipe().peer_of(port));
    }
    EXPECT_EQ(standin::Pipeline::data_of(pipe().source())->paired_port, pipe().sink());
    EXPECT_EQ(standin::Pipeline::data_of(pipe().sink())->paired_port, pipe().source());
    EXPECT_TRUE(locks_free());
}

} // namespace
} // namespace orlo_test
