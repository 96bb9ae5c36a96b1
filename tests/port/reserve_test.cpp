#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_lock.h"
#include "race.h"
#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// These are the function names the log lines begin with, compared as exact text. Renaming a hook
// means changing them too.
constexpr char kReserve[] = "port_template_check_caps_reserve";
constexpr char kRelease[] = "port_template_check_caps_unreserve";

// The numbers 3 and 4 also stand as plain text in expected log lines, such as "session id 3" and
// "3001f", so changing them here means changing those strings.
constexpr uint32_t kBound = 3;
constexpr uint32_t kOther = 4;

// The helpers read ports and lists without taking a lock, so they may be used only while no other
// thread is inside a hook.
class ReserveTest : public PipelineTest
{
protected:
    // The record is dereferenced unchecked: call this only while the port has its port_data.
    static port_data &data(const pavo_port *port) { return *standin::Pipeline::data_of(port); }

    // The descriptions in a session's list, in order.
    std::vector<pavo_stream_info *> listed(uint32_t session)
    {
        // A session that was not started and one without streams both give an empty result. The
        // addresses themselves are returned, so a comparison also catches a copy or a changed
        // order.
        std::vector<pavo_stream_info *> infos;
        session_param *record = pipe().session(session);
        if (record == nullptr)
            return infos;
        for (pavo_list *node = record->l_stream_info; node != nullptr; node = node->next)
            infos.push_back(static_cast<pavo_stream_info *>(node->data));
        return infos;
    }

    // A free port is described by 0 and 0, since freeing clears the session number along with the
    // flag.
    static void expect_binding(const pavo_port *port, int32_t reserved, uint32_t session)
    {
        EXPECT_EQ(data(port).is_reserved, reserved);
        EXPECT_EQ(data(port).session_id, session);
    }

    void expect_lock_free() { EXPECT_TRUE(mutex_free(pipe().stage()->lock)); }
};

TEST_F(ReserveTest, FirstStreamBindsThePortToItsSession)
{
    pavo_stream_info first = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    pavo_stream_info second = standin::make_stream_info(PAVO_IDENTITY(kBound, 2), 0);
    pavo_stream_info foreign = standin::make_stream_info(PAVO_IDENTITY(kOther, 1), 0);
    // Both sessions are started, so the later refusal of the foreign stream can come only from the
    // port's binding and not from a missing session.
    ASSERT_EQ(pipe().start_session(kBound), 1);
    ASSERT_EQ(pipe().start_session(kOther), 1);
    pavo_port *sink = pipe().sink();

    EXPECT_EQ(pipe().reserve(sink, &first), 1);
    expect_binding(sink, 1, kBound);
    EXPECT_EQ(pipe().reserve(sink, &second), 1);
    EXPECT_LOG();
    // The list holds the callers' own objects in the order they were reserved. The descriptions
    // must therefore outlive their place in it.
    EXPECT_EQ(listed(kBound), (std::vector<pavo_stream_info *>{&first, &second}));

    // Refused without a word, and nothing anywhere changes.
    EXPECT_EQ(pipe().reserve(sink, &foreign), 0);
    EXPECT_LOG();
    expect_binding(sink, 1, kBound);
    EXPECT_EQ(listed(kBound), (std::vector<pavo_stream_info *>{&first, &second}));
    EXPECT_TRUE(listed(kOther).empty());

    // Reservation never counts and never touches the peer.
    EXPECT_EQ(data(sink).ref_count, 0);
    EXPECT_EQ(sink->peer, nullptr);
    expect_lock_free();

    // The binding is the port's: the module's other port is still free.
    EXPECT_EQ(pipe().reserve(pipe().source(), &foreign), 1);
    expect_binding(pipe().source(), 1, kOther);
    expect_binding(sink, 1, kBound);
}

// Host threads reserve streams of different sessions on one free port at
// once, round after round. The binding check and the bind are one step under
// the module's lock: were they two, a thread could pass the check before
// another bound, and both would add their streams and return 1.
TEST_F(ReserveTest, RacingSessionsBindAFreePortOnce)
{
    // The window between a check and a bind is narrow, so the race is repeated many times to give
    // a faulty order a chance to show.
    constexpr int kRounds = 100000;
    const uint32_t threads = racing_threads();
    pavo_port *sink = pipe().sink();
    std::vector<pavo_stream_info> infos;
    for (uint32_t t = 0; t < threads; ++t) {
        // Each thread gets its own session and stream: with four threads the sessions are 3, 4, 5
        // and 6. The addresses in infos are first used after this loop, when the vector no longer
        // grows.
        ASSERT_EQ(pipe().start_session(kBound + t), 1);
        infos.push_back(standin::make_stream_info(PAVO_IDENTITY(kBound + t, 1), 0));
    }
    clear_log();

    SpinningLock spinning(pipe().stage()->lock);
    // The initial -1 is neither of the hook's results, so a slot that no thread filled in the
    // first round fails the comparison.
    std::vector<int32_t> results(threads, -1);
    race_rounds(
        threads, kRounds, [&](uint32_t t) { results[t] = pipe().reserve(sink, &infos[t]); },
        [&](int round) {
            uint32_t bound = 0;
            for (uint32_t t = 0; t < threads; ++t) {
                // The port's record names the winner. That thread must have got 1 and have its
                // stream listed, while the others must have got 0 and have empty lists, so result,
                // binding and list are checked against each other.
                const bool won = data(sink).session_id == kBound + t;
                std::vector<pavo_stream_info *> expected;
                if (won)
                    expected.push_back(&infos[t]);
                EXPECT_EQ(results[t], won ? 1 : 0)
                    << "round " << round << " session " << kBound + t;
                EXPECT_EQ(listed(kBound + t), expected)
                    << "round " << round << " session " << kBound + t;
                bound += results[t] == 1 ? 1 : 0;
                // Free the lists and the port for the next round.
                if (!listed(kBound + t).empty())
                    template_util_remove_stream_info(pipe().session(kBound + t), infos[t].identity);
            }
            EXPECT_EQ(bound, 1U) << "round " << round;
            // The streams were taken out through the registry, which leaves the port bound. The
            // record is cleared by hand, or each reservation of the next round but the old
            // winner's would be refused.
            data(sink) = port_data{};
            // Returning false at the first failure ends the rounds, so one broken round does not
            // bury its message under thousands more.
            return !HasFailure();
        });
    EXPECT_LOG();
}

// An integrator may add and take out a session's streams through the
// exported registry, under the session's mutex alone, while the host
// releases and unlinks on that session: the look at the session's streams
// that frees a port takes the mutex too, or ThreadSanitizer reports a race.
// Which comes first decides whether the port stays bound, so only what holds
// either way is checked.
TEST_F(ReserveTest, StreamsChangedUnderTheSessionsMutexAloneDuringReleaseAndUnlink)
{
    constexpr int kRounds = 1000;
    pavo_stream_info host = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    pavo_stream_info integrator = standin::make_stream_info(PAVO_IDENTITY(kBound, 2), 0);
    pavo_port *sink = pipe().sink();
    ASSERT_EQ(pipe().start_session(kBound), 1);
    session_param *session = pipe().session(kBound);
    ASSERT_NE(session, nullptr);
    clear_log();

    race_rounds(
        2, kRounds,
        [&](uint32_t t) {
            if (t == 0) {
                template_util_append_stream_info(session, &integrator);
                template_util_remove_stream_info(session, integrator.identity);
                return;
            }
            pipe().reserve(sink, &host);
            pipe().link(sink, host.identity);
            pipe().unlink(sink, host.identity);
            pipe().unreserve(sink, host.identity);
        },
        [&](int round) {
            EXPECT_EQ(data(sink).ref_count, 0) << "round " << round;
            EXPECT_EQ(sink->peer, nullptr) << "round " << round;
            EXPECT_TRUE(listed(kBound).empty()) << "round " << round;
            return !HasFailure();
        });
    EXPECT_LOG();
}

// The unlink that takes a bound port's last link looks at its session's
// streams under the session's mutex, as the release does. The test holds the
// mutex with the stream list taken away, as a removal in progress would, and
// puts it back before letting go: an unlink that waits for the mutex finds
// the stream and leaves the port bound. The bounded wait only gives an
// unlink that does not wait the time to finish early.
TEST_F(ReserveTest, LastUnlinkLooksAtTheStreamsUnderTheSessionsMutex)
{
    constexpr auto kGrace = std::chrono::milliseconds(50);
    pavo_stream_info info = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    pavo_port *sink = pipe().sink();
    ASSERT_NO_FATAL_FAILURE(start_and_reserve(kBound, sink, &info));
    ASSERT_EQ(pipe().link(sink, info.identity), 1);
    session_param *session = pipe().session(kBound);
    ASSERT_NE(session, nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    bool unlinked = false; // guarded by mutex
    pthread_mutex_lock(&session->mutex);
    pavo_list *streams = session->l_stream_info;
    session->l_stream_info = nullptr;
    std::thread host([&] {
        pipe().unlink(sink, info.identity);
        std::lock_guard<std::mutex> lock(mutex);
        unlinked = true;
        changed.notify_all();
    });
    bool early = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        early = changed.wait_for(lock, kGrace, [&] { return unlinked; });
    }
    session->l_stream_info = streams;
    pthread_mutex_unlock(&session->mutex);
    host.join();

    EXPECT_FALSE(early) << "the unlink did not wait for the session's mutex";
    expect_binding(sink, 1, kBound);
    EXPECT_EQ(sink->peer, nullptr);
}

TEST_F(ReserveTest, RefusedReservationLeavesThePortAsItWas)
{
    // Session 3 and stream 0x1f make 0x3001f, which the duplicate line prints in hex without a
    // prefix.
    const uint32_t identity = PAVO_IDENTITY(kBound, 0x1f);
    const LogLine refused{kReserve, "failed: template_util_append_stream_info"};
    const LogLine duplicate{
        "template_util_append_stream_info", "stream info ide 3001f already present in list"};
    const LogLine not_started{kReserve, "failed: template_get_session_param 0 (nil)"};

    struct Case {
        const char *name;
        std::vector<uint32_t> sessions;
        bool reserved_on_sink; // the identity, beforehand
        bool append_fails;
        bool on_source; // else the sink
        std::vector<LogLine> lines;
    };
    // The first case reserves on the sink and then tries the still free source. A hook that bound
    // the port before the list accepted the stream would leave the source bound, which the already
    // bound sink of the second case could not reveal.
    const std::vector<Case> cases = {
        {"same identity on the other port", {kBound}, true, false, true, {duplicate, refused}},
        {"same identity again on the same port", {kBound}, true, false, false,
            {duplicate, refused}},
        {"host refuses the list node", {kBound}, false, true, false,
            {{"template_util_append_stream_info", "failed: l_stream_info (nil)"}, refused}},
        {"no session started", {}, false, false, false,
            {{"template_util_get_session_param", "failed: template->l_session_params (nil)"},
                not_started}},
        {"another session started", {kOther}, false, false, false,
            {{"template_util_get_session_param",
                 "failed: session_param not found for session id 3"},
                not_started}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a pipeline of its own, separate from the fixture's, so no session or
        // binding carries over.
        standin::Pipeline pipeline(table());
        ASSERT_TRUE(pipeline.valid());
        // The two descriptions share an identity but are different objects, so the duplicate must
        // be recognised by its identity and not by its address.
        pavo_stream_info before = standin::make_stream_info(identity, 0);
        pavo_stream_info info = standin::make_stream_info(identity, 1);
        for (uint32_t session : c.sessions)
            ASSERT_EQ(pipeline.start_session(session), 1);
        if (c.reserved_on_sink) {
            ASSERT_EQ(pipeline.reserve(pipeline.sink(), &before), 1);
        }
        pavo_port *port = c.on_source ? pipeline.source() : pipeline.sink();
        // This is a copy of the record, taken after the preparation. For the second case it holds
        // the sink's binding to session 3, for the others a free port.
        const port_data fields = data(port);
        session_param *session = pipeline.session(kBound);
        pavo_list *head = session != nullptr ? session->l_stream_info : nullptr;
        // The failure is armed last because the preparation may append list nodes too. The next
        // append must be the one inside the reservation under test.
        if (c.append_fails)
            pavo_test_fail(PAVO_TEST_LIST_APPEND, 0, 0);

        clear_log();
        EXPECT_EQ(pipeline.reserve(port, &info), 0);
        EXPECT_LOG(c.lines);
        EXPECT_EQ(data(port).is_reserved, fields.is_reserved);
        EXPECT_EQ(data(port).session_id, fields.session_id);
        EXPECT_EQ(data(port).ref_count, 0);
        // In the two cases without session 3 there is no record to look at, so these checks are
        // skipped.
        if (session != nullptr) {
            EXPECT_EQ(session->l_stream_info, head);
            EXPECT_TRUE(mutex_free(session->mutex));
        }
        EXPECT_TRUE(mutex_free(pipeline.stage()->lock));
        // An armed host failure must not reach into the next case's preparation.
        pavo_test_reset();
    }
}

// A release counts no link (a stream's teardown used to count twice, once by
// its release and once by its unlink). It frees the ports of the released
// stream's session that have no link left once that session holds no stream,
// whichever port it was called on; peers are the links' business.
TEST_F(ReserveTest, ReleaseFreesThePortsOnceNoLinkAndNoStreamIsLeft)
{
    const uint32_t held = PAVO_IDENTITY(kBound, 1);
    const uint32_t second = PAVO_IDENTITY(kBound, 2);
    const uint32_t absent = PAVO_IDENTITY(kBound, 3);
    const uint32_t foreign = PAVO_IDENTITY(kOther, 1);
    // Here (nil) is the result of the search: session 3 still has its own stream listed, but no
    // entry matches stream 3.
    const std::vector<LogLine> missing_lines = {
        {"template_util_remove_stream_info", "failed: l_stream_info (nil)"},
        {kRelease, "failed: template_util_remove_stream_info"},
    };

    struct Case {
        const char *name;
        int32_t links; // the sink's, each with the upstream neighbour as its peer
        bool second_stream; // a second stream of kBound reserved on the sink
        uint32_t released;
        bool sink_bound;
        bool source_bound;
        std::vector<LogLine> lines;
    };
    // Every row starts with session 3 on the sink and session 4 on the source. In the first, the
    // only stream goes and the sink has no link, so the sink becomes free. One link in the second
    // row, or one more stream in the third, is enough to keep it bound.
    const std::vector<Case> cases = {
        {"last stream, no link", 0, false, held, false, true, {}},
        {"last stream, still linked", 1, false, held, true, true, {}},
        {"another stream of the session left", 0, true, held, true, true, {}},
        {"stream not in the session's list", 0, false, absent, true, true, missing_lines},
        // Session 4's last stream sat on the source port.
        {"stream of another session", 0, false, foreign, true, false, {}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::Pipeline pipeline(table());
        ASSERT_TRUE(pipeline.valid());
        pavo_stream_info bound_info = standin::make_stream_info(held, 0);
        pavo_stream_info second_info = standin::make_stream_info(second, 0);
        pavo_stream_info foreign_info = standin::make_stream_info(foreign, 0);
        ASSERT_EQ(pipeline.start_session(kBound), 1);
        ASSERT_EQ(pipeline.start_session(kOther), 1);
        pavo_port *sink = pipeline.sink();
        ASSERT_EQ(pipeline.reserve(sink, &bound_info), 1);
        if (c.second_stream) {
            ASSERT_EQ(pipeline.reserve(sink, &second_info), 1);
        }
        ASSERT_EQ(pipeline.reserve(pipeline.source(), &foreign_info), 1);
        // Each link raises the sink's ref_count by one, so the count must equal links before and
        // after the release.
        for (int32_t link = 0; link < c.links; ++link) {
            ASSERT_EQ(pipeline.link(sink, held), 1);
        }
        // Null without a link, otherwise the neighbour's port; the release must leave either as it
        // is.
        pavo_port *peer = sink->peer;

        clear_log();
        // The result is 1 in every row, even for the stream that is not listed: that failure is
        // logged but not returned. A result of 0 is seen where the session itself is missing.
        EXPECT_EQ(pipeline.unreserve(sink, c.released), 1);
        EXPECT_LOG(c.lines);
        EXPECT_EQ(data(sink).ref_count, c.links);
        EXPECT_EQ(sink->peer, peer);
        expect_binding(sink, c.sink_bound ? 1 : 0, c.sink_bound ? kBound : 0);
        expect_binding(pipeline.source(), c.source_bound ? 1 : 0, c.source_bound ? kOther : 0);
        EXPECT_EQ(data(pipeline.source()).ref_count, 0);

        // Only the released stream leaves its session's list.
        pavo_list *bound_list = pipeline.session(kBound)->l_stream_info;
        pavo_list *other_list = pipeline.session(kOther)->l_stream_info;
        // Stream 1 counts unless it was released, and the second stream counts if it was made.
        // Releasing stream 1 with a second one present leaves 0 + 1 = 1; releasing the absent
        // stream leaves 1 + 0 = 1.
        EXPECT_EQ(pavo_test_list_length(bound_list),
            (c.released == held ? 0U : 1U) + (c.second_stream ? 1U : 0U));
        EXPECT_EQ(pavo_test_list_length(other_list), c.released == foreign ? 0U : 1U);
        EXPECT_TRUE(mutex_free(pipeline.stage()->lock));
        EXPECT_TRUE(mutex_free(pipeline.session(kBound)->mutex));
    }
}

// The release frees what it finds of the session's ports: a port whose
// record is missing for the moment stays bound, and so does the walk past a
// node of the host's port list without a port, until the session stops.
TEST_F(ReserveTest, ReleaseFreesOnlyThePortsItFinds)
{
    pavo_stream_info on_sink = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    pavo_stream_info on_source = standin::make_stream_info(PAVO_IDENTITY(kBound, 2), 0);
    start_and_reserve(kBound, pipe().sink(), &on_sink);
    ASSERT_EQ(pipe().reserve(pipe().source(), &on_source), 1);

    // Stream 2 was reserved on the source but belongs to the same session, so it keeps the sink
    // bound although the sink's own stream is gone.
    EXPECT_EQ(pipe().unreserve(pipe().sink(), on_sink.identity), 1);
    expect_binding(pipe().sink(), 1, kBound); // the session holds a stream still
    {
        // A node without data is put in front of the stage's real list. It is declared before the
        // ScopedField that installs it, so the list is restored before the node goes away.
        pavo_list portless = {nullptr, pipe().stage()->port_list_a};
        ScopedField listed(pipe().stage()->port_list_a, &portless);
        ScopedField no_record(pipe().sink()->port_private, nullptr);
        // This takes the session's last stream, so the walk starts. It passes the empty node,
        // cannot free the sink without its record, and still reaches the source in the other list.
        EXPECT_EQ(pipe().unreserve(pipe().source(), on_source.identity), 1);
    }
    expect_binding(pipe().source(), 0, 0);
    expect_binding(pipe().sink(), 1, kBound);
    EXPECT_LOG();

    // The sink's record is back by now, and stopping the session frees what the release had to
    // leave.
    EXPECT_EQ(pipe().stop_session(kBound), 1);
    expect_binding(pipe().sink(), 0, 0);
    expect_lock_free();
}

// The walk that frees a session's ports goes on past every other port of a
// list: one without a record, one of the session still linked (which stays
// bound), one of the session unlinked (freed too), to the stage's own.
TEST_F(ReserveTest, ReleaseWalksPastTheOtherPortsOfAList)
{
    pavo_stream_info info = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    start_and_reserve(kBound, pipe().sink(), &info);
    // The fields are is_reserved, session_id, ref_count and the paired port. The two records
    // differ in the count alone, 1 here and 0 below, and that decides which port may be freed.
    port_data linked_record{1, kBound, 1, nullptr};
    port_data unlinked_record{1, kBound, 0, nullptr};
    // Zero-initialised and given no record below, so its port_private stays null.
    pavo_port without_record{};
    pavo_port linked{};
    linked.port_private = &linked_record;
    pavo_port unlinked{};
    unlinked.port_private = &unlinked_record;
    // The chain is built from its end, so the walk meets the port without a record, then the
    // linked one, then the unlinked one, and last the stage's own. Stopping at any of the first
    // three would leave the sink bound.
    pavo_list third = {&unlinked, pipe().stage()->port_list_a};
    pavo_list second = {&linked, &third};
    pavo_list first = {&without_record, &second};
    {
        ScopedField listed(pipe().stage()->port_list_a, &first);
        EXPECT_EQ(pipe().unreserve(pipe().sink(), info.identity), 1);
    }
    expect_binding(pipe().sink(), 0, 0);
    EXPECT_EQ(unlinked_record.is_reserved, 0);
    EXPECT_EQ(unlinked_record.session_id, 0U);
    EXPECT_EQ(linked_record.is_reserved, 1);
    EXPECT_EQ(linked_record.session_id, kBound);
    EXPECT_LOG();
}

TEST_F(ReserveTest, ReleaseForAnUnstartedSessionChangesNothing)
{
    pavo_stream_info info = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    start_and_reserve(kBound, pipe().sink(), &info);
    // The count is set by hand, without a real link, so that a release that wrongly took one off
    // would show as 0.
    data(pipe().sink()).ref_count = 1;
    clear_log();

    // Session 4 was never started, so the release stops at the session lookup and returns 0. That
    // differs from a stream missing from a started session's list, where it returns 1.
    EXPECT_EQ(pipe().unreserve(pipe().sink(), PAVO_IDENTITY(kOther, 1)), 0);
    EXPECT_LOG(
        {"template_util_get_session_param", "failed: session_param not found for session id 4"},
        {kRelease, "failed: template_get_session_param 0 (nil)"});
    EXPECT_EQ(data(pipe().sink()).ref_count, 1);
    expect_binding(pipe().sink(), 1, kBound);
    expect_lock_free();
    // No link stands behind the count, so it is put back before the fixture tears the pipeline
    // down.
    data(pipe().sink()).ref_count = 0;
}

TEST_F(ReserveTest, NullArgumentsAreRefusedWithoutTheLock)
{
    pavo_stream_info info = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    ASSERT_EQ(pipe().start_session(kBound), 1);
    pavo_port *sink = pipe().sink();

    // The message doubles as the trace label; it names the arguments the hook got, with real
    // addresses where they are not null.
    struct Case {
        const char *func;
        std::function<int32_t()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {kReserve, [&] { return port_template_check_caps_reserve(nullptr, nullptr, &info); },
            "failed: port (nil) stream_info " + pointer_text(&info)},
        {kReserve, [&] { return port_template_check_caps_reserve(sink, nullptr, nullptr); },
            "failed: port " + pointer_text(sink) + " stream_info (nil)"},
        {kRelease, [&] { return port_template_check_caps_unreserve(nullptr, info.identity); },
            "failed: port (nil)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        clear_log();
        // The lock is held by this thread before the call. A hook that took and gave back the lock
        // would leave nothing for release() to unlock, so a true result shows the argument check
        // comes before any locking.
        HeldLock held(pipe().stage()->lock);
        EXPECT_EQ(c.call(), 0);
        EXPECT_TRUE(held.release()) << "the module's lock was taken";
        EXPECT_LOG({c.func, c.message});
        expect_binding(sink, 0, 0);
        EXPECT_EQ(data(sink).ref_count, 0);
    }
}

TEST_F(ReserveTest, PortWithoutItsRecordsIsRefused)
{
    pavo_stream_info info = standin::make_stream_info(PAVO_IDENTITY(kBound, 1), 0);
    ASSERT_EQ(pipe().start_session(kBound), 1);
    pavo_port *sink = pipe().sink();
    pavo_module *stage = pipe().stage();

    // break_port hands back the guard that blanks the field, so the field stays blank as long as
    // the caller keeps the guard.
    struct Case {
        const char *name;
        std::function<ScopedField()> break_port;
        std::string reserve_message;
        std::string release_message;
    };
    // The two hooks word the missing module_private differently, "template" against
    // "template_priv", so each case carries two messages. The last two cases reach the same
    // refusal from an empty parent list and from a parent node without a module.
    const std::vector<Case> cases = {
        {"no port_data", [&] { return ScopedField(sink->port_private, nullptr); },
            "failed: port_data (nil)", "failed: port_data (nil)"},
        {"no template_priv", [&] { return ScopedField(stage->module_private, nullptr); },
            "failed: template (nil)", "failed: template_priv (nil)"},
        {"empty parent list", [&] { return ScopedField(sink->parent, nullptr); },
            "failed: module (nil)", "failed: module (nil)"},
        {"parent without data", [&] { return ScopedField(sink->parent->data, nullptr); },
            "failed: module (nil)", "failed: module (nil)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScopedField broken = c.break_port();
            clear_log();
            EXPECT_EQ(pipe().reserve(sink, &info), 0);
            EXPECT_EQ(pipe().unreserve(sink, info.identity), 0);
            EXPECT_LOG({kReserve, c.reserve_message}, {kRelease, c.release_message});
            // Whether a check comes before or after the lock is taken, its refusal has to leave
            // the lock free.
            expect_lock_free();
        }
        // These checks wait until the guard is gone: data() reads through port_private, which the
        // first case sets to null.
        expect_binding(sink, 0, 0);
        EXPECT_EQ(data(sink).ref_count, 0);
        EXPECT_EQ(pipe().session(kBound)->l_stream_info, nullptr);
    }
}

} // namespace
} // namespace orlo_test
