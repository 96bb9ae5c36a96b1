// Sessions one after another on one stage, each through the host's road and
// one teardown: whatever order the host tears a stream down in, the stage is
// as good as new once the session is over, and the next session's
// reservation, links and events go through as the first's did.

#include <string>
#include <vector>

#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kModuleEvent = 6;

// How the host tears one stream down. A stop ends the session with the
// stream still reserved; its links, if it has any, are undone behind it.
enum class Teardown {
    UnlinkThenRelease,
    ReleaseThenUnlink,
    ReleaseWithoutLink,
    StopWhileLinked,
    StopWhileReserved
};

struct SessionRow {
    const char *name;
    uint32_t session;
    bool on_source; // the streams reserved on the source port, else the sink
    // One stream per entry, torn down in turn; the first while the second streams.
    std::vector<Teardown> streams;
    bool link_fails_once = false; // the first source link, with the sink port hidden
};

// One stage serves all rows of the test, so the totals below carry over from session to session.
class LifecycleTest : public PipelineTest
{
protected:
    static port_data &data(const pavo_port *port) { return *standin::Pipeline::data_of(port); }

    // Decides three things that have to agree: whether open() links the stream, whether run()
    // switches it on and whether tear_down() switches it off. If they differed, the stream-on
    // count and the neighbours' event counts would no longer match.
    static bool linked(Teardown teardown)
    {
        return teardown != Teardown::ReleaseWithoutLink && teardown != Teardown::StopWhileReserved;
    }
    // True for the teardowns that end the session themselves; run() then neither reads the session
    // record nor stops the session again.
    static bool stops(Teardown teardown)
    {
        return teardown == Teardown::StopWhileLinked || teardown == Teardown::StopWhileReserved;
    }

    void run(const SessionRow &row);
    void open(const SessionRow &row, pavo_port *port, pavo_stream_info *info, bool first);
    void send_both_ways(uint32_t identity);
    void tear_down(const SessionRow &row, pavo_port *port, uint32_t identity, Teardown teardown);
    void expect_as_good_as_new();

    // Links the host holds on each port, for every stream it linked.
    int32_t links_ = 0;
    // Events each neighbour should have received so far, over the whole test and not per row,
    // since the neighbours' own counts are compared without being reset.
    uint64_t down_ = 0;
    uint64_t up_ = 0;
};

// Reserves one stream and, where its teardown calls for it, links it on the sink and then on the
// source. A failing ASSERT leaves only this function, so run() wraps the call in order to stop as
// well.
void LifecycleTest::open(const SessionRow &row, pavo_port *port, pavo_stream_info *info, bool first)
{
    ASSERT_EQ(pipe().reserve(port, info), 1);
    EXPECT_EQ(data(port).is_reserved, 1);
    EXPECT_EQ(data(port).session_id, row.session);
    // Only entries 0 and 1 can be picked here, so a row can describe at most two streams.
    if (!linked(row.streams[first ? 0 : 1]))
        return;

    ASSERT_EQ(pipe().link(pipe().sink(), info->identity), 1);
    if (row.link_fails_once && first) {
        // With this list hidden for the block, the source link cannot find the sink to pair with
        // and returns 0. The sink's own link, made above, stays, so the retry after the block
        // links the source alone.
        ScopedField no_sink(pipe().stage()->port_list_a, nullptr);
        EXPECT_EQ(pipe().link(pipe().source(), info->identity), 0);
        EXPECT_LOG({"template_util_get_port_from_module", "failed: invalid direction 2"},
            {"port_template_ext_link",
                "failed: template_util_get_port_from_module ret 0 port (nil)"},
            {"port_template_ext_link", "failed: port_template_ext_link"});
        clear_log();
        EXPECT_EQ(pipe().source()->peer, nullptr);
        // Zero is right only because this runs for a row's first stream, before a source link of
        // the row has succeeded.
        EXPECT_EQ(data(pipe().source()).ref_count, 0);
    }
    ASSERT_EQ(pipe().link(pipe().source(), info->identity), 1);
    // A stream adds one link to each port, so a single number serves both: with two linked
    // streams, links_ and both counts are 2.
    ++links_;
    EXPECT_EQ(data(pipe().sink()).ref_count, links_);
    EXPECT_EQ(data(pipe().source()).ref_count, links_);
    EXPECT_EQ(data(pipe().source()).paired_port, pipe().sink());
}

// A module event each way reaches its neighbour.
void LifecycleTest::send_both_ways(uint32_t identity)
{
    pavo_event down = standin::make_event(
        PAVO_EVENT_TYPE_MODULE, identity, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEvent);
    pavo_event up = standin::make_event(
        PAVO_EVENT_TYPE_MODULE, identity, PAVO_EVENT_DIR_UPSTREAM, kModuleEvent);
    EXPECT_EQ(pipe().send(pipe().sink(), &down), 1);
    EXPECT_EQ(pipe().send(pipe().source(), &up), 1);
    // The expected total is raised inside the check itself, so each of these checks must run
    // exactly once per event sent.
    EXPECT_EQ(pipe().downstream().count(), ++down_);
    EXPECT_EQ(pipe().upstream().count(), ++up_);
}

void LifecycleTest::tear_down(
    const SessionRow &row, pavo_port *port, uint32_t identity, Teardown teardown)
{
    // The stream goes off while its links still stand, so the event has a peer to reach. This
    // holds before a stop too: the session then ends with its stream linked and reserved, but
    // already off.
    if (linked(teardown)) {
        pavo_event off = standin::make_event(
            PAVO_EVENT_TYPE_CTRL, identity, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);
        EXPECT_EQ(pipe().send(pipe().sink(), &off), 1);
        EXPECT_EQ(pipe().downstream().count(), ++down_);
    }
    auto unlink_both = [&] {
        pipe().unlink(pipe().sink(), identity);
        pipe().unlink(pipe().source(), identity);
        --links_;
    };
    switch (teardown) {
    case Teardown::UnlinkThenRelease:
        unlink_both();
        EXPECT_EQ(pipe().unreserve(port, identity), 1);
        break;
    // With a lone stream, the release leaves the port bound because one link remains, and the
    // unlink behind it frees the port.
    case Teardown::ReleaseThenUnlink:
        EXPECT_EQ(pipe().unreserve(port, identity), 1);
        unlink_both();
        break;
    case Teardown::ReleaseWithoutLink:
        EXPECT_EQ(pipe().unreserve(port, identity), 1);
        break;
    // The stop drops the reservation itself, so no unreserve follows. The links outlive it, and
    // the unlink has to work for an identity whose session is already gone.
    case Teardown::StopWhileLinked:
        EXPECT_EQ(pipe().stop_session(row.session), 1);
        unlink_both();
        break;
    case Teardown::StopWhileReserved:
        EXPECT_EQ(pipe().stop_session(row.session), 1);
        break;
    }
}

void LifecycleTest::run(const SessionRow &row)
{
    pavo_port *port = row.on_source ? pipe().source() : pipe().sink();
    // All infos are built before the first reservation, because the session's list keeps the
    // address it is given and growing the vector later could move the elements.
    std::vector<pavo_stream_info> infos;
    for (size_t k = 0; k < row.streams.size(); ++k)
        infos.push_back(standin::make_stream_info(
            PAVO_IDENTITY(row.session, k + 1), static_cast<uint32_t>(k + 1)));
    // Stream k + 1 uses streaming mode k + 1, and each mode has its own bit: mode 1 alone gives 1
    // << 1 = 0x2, modes 1 and 2 give 0x2 | 0x4 = 0x6.
    const uint32_t mask = row.streams.size() == 1 ? 0x2u : 0x6u;

    ASSERT_EQ(pipe().start_session(row.session), 1);
    // This record belongs to the module and may be read only until the session is stopped.
    session_param *session = pipe().session(row.session);
    ASSERT_NE(session, nullptr);
    for (size_t k = 0; k < infos.size(); ++k)
        ASSERT_NO_FATAL_FAILURE(open(row, port, &infos[k], k == 0));

    int32_t streaming = 0;
    for (size_t k = 0; k < infos.size(); ++k) {
        if (!linked(row.streams[k]))
            continue;
        pavo_event on = standin::make_event(PAVO_EVENT_TYPE_CTRL, infos[k].identity,
            PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
        EXPECT_EQ(pipe().send(pipe().sink(), &on), 1);
        EXPECT_EQ(pipe().downstream().count(), ++down_);
        EXPECT_EQ(session->stream_on_count, ++streaming);
        EXPECT_EQ(session->state, TEMPLATE_SESSION_STATE_STREAMING);
        EXPECT_EQ(session->streaming_mode_mask, mask);
        send_both_ways(infos[k].identity);
    }

    for (size_t k = 0; k < infos.size(); ++k) {
        SCOPED_TRACE("stream " + std::to_string(k + 1));
        tear_down(row, port, infos[k].identity, row.streams[k]);
        // The checks below need a second stream that is on and a session that still runs. In a row
        // of two, both streams must therefore be linked ones, and a stopping teardown may stand
        // only last.
        if (k + 1 == infos.size())
            break;
        // The other stream goes on as it was: its links, its binding, its
        // bookkeeping and its events.
        EXPECT_EQ(data(port).is_reserved, 1);
        EXPECT_EQ(data(port).session_id, row.session);
        EXPECT_EQ(data(pipe().sink()).ref_count, links_);
        EXPECT_EQ(data(pipe().source()).ref_count, links_);
        EXPECT_EQ(pipe().sink()->peer, pipe().upstream().port());
        EXPECT_EQ(pipe().source()->peer, pipe().downstream().port());
        EXPECT_EQ(data(pipe().source()).paired_port, pipe().sink());
        EXPECT_EQ(session->stream_on_count, --streaming);
        EXPECT_EQ(session->state, TEMPLATE_SESSION_STATE_STREAMING);
        // The mask keeps the bit of the stream just torn down: with modes 1 and 2 it stays 0x6
        // until the last stream goes off and clears it to 0.
        EXPECT_EQ(session->streaming_mode_mask, mask);
        send_both_ways(infos[k + 1].identity);
    }
    // A stopping teardown has already removed the record, so it is read only when the last stream
    // was torn down without a stop.
    if (!stops(row.streams.back())) {
        EXPECT_EQ(session->stream_on_count, 0);
        EXPECT_EQ(session->state, TEMPLATE_SESSION_STATE_IDLE);
        EXPECT_EQ(session->streaming_mode_mask, 0U);
        EXPECT_EQ(pipe().stop_session(row.session), 1);
    }
    EXPECT_LOG();
}

void LifecycleTest::expect_as_good_as_new()
{
    for (pavo_port *port : {pipe().sink(), pipe().source()}) {
        SCOPED_TRACE(port == pipe().sink() ? "sink" : "source");
        EXPECT_EQ(data(port).is_reserved, 0);
        EXPECT_EQ(data(port).session_id, 0U);
        EXPECT_EQ(data(port).ref_count, 0);
        EXPECT_EQ(data(port).paired_port, nullptr);
        EXPECT_EQ(port->peer, nullptr);
    }
    // Rows run one session at a time, so the whole list has to be empty here, not just free of
    // this row's number.
    EXPECT_EQ(pipe().priv()->l_session_params, nullptr);
    EXPECT_TRUE(mutex_free(pipe().stage()->lock));
}

TEST_F(LifecycleTest, EverySessionLeavesTheStageAsGoodAsNew)
{
    using enum Teardown;
    // The order matters: numbers 1, 2, 4, 5 and 6 come back in later rows, which works only if the
    // earlier session of that number left no record and no binding behind.
    const std::vector<SessionRow> rows = {
        {"unlink, then release", 1, false, {UnlinkThenRelease}},
        {"release, then unlink", 2, false, {ReleaseThenUnlink}},
        {"release without a link", 3, false, {ReleaseWithoutLink}},
        {"stopped with its stream reserved and linked", 4, false, {StopWhileLinked}},
        {"stopped with its stream reserved alone", 4, true, {StopWhileReserved}},
        {"a link that fails once", 5, true, {UnlinkThenRelease}, true},
        {"the same number again, release first", 5, true, {ReleaseThenUnlink}},
        {"the same number again, unlink first", 5, true, {UnlinkThenRelease}},
        {"the first number again", 1, false, {ReleaseThenUnlink}, true},
        {"two streams, one unlinked first while the other streams", 6, false,
            {UnlinkThenRelease, ReleaseThenUnlink}},
        {"two streams, one released first while the other streams", 6, false,
            {ReleaseThenUnlink, UnlinkThenRelease}},
        {"two streams on the source, the second stopped", 7, true,
            {ReleaseThenUnlink, StopWhileLinked}},
        {"one stream after them", 2, false, {UnlinkThenRelease}},
    };
    for (const SessionRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A fatal failure inside run() returns here and the next row still runs on the same stage,
        // so later failures may merely follow from the first.
        run(row);
        expect_as_good_as_new();
        clear_log();
    }
}

} // namespace
} // namespace orlo_test
