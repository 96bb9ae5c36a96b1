/*
 * Takes one stream along its whole course on a single stage: session start, reservation, links,
 * events both ways, unlinks, release, session stop and deinit. Along the way the test compares the
 * session record and the two ports with what the steps so far should have left. The neighbours
 * record the events that reach them, and those records are held against copies made before
 * sending. The steps build on one another, so their order cannot be changed freely.
 */
#include <cstring>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
// Session 3 and stream 1 packed into one number, which the log line checked below shows as 30001.
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kMode = 3;
// One bit per streaming mode, so mode 3 gives 1 << 3 = 8.
constexpr uint32_t kModeMask = 1u << kMode;
constexpr uint32_t kDownstreamModuleEvent = 6;
constexpr uint32_t kUpstreamModuleEvent = 11;

using RoadTest = PipelineTest;

struct Bookkeeping {
    int32_t stream_on_count;
    int32_t state;
    uint32_t streaming_mode_mask;
};

void expect_bookkeeping(const session_param *session, const Bookkeeping &expected)
{
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->stream_on_count, expected.stream_on_count);
    EXPECT_EQ(session->state, expected.state);
    EXPECT_EQ(session->streaming_mode_mask, expected.streaming_mode_mask);
}

// Each event sent reached the neighbour once, in order, as the very pointer
// sent and with the contents it was sent with.
void expect_received(const std::vector<standin::ReceivedEvent> &received,
    const std::vector<const pavo_event *> &sent, const std::vector<pavo_event> &as_sent)
{
    // Equal sizes are asserted first because the loop indexes all three lists by the positions of
    // sent.
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i].pointer, sent[i]) << "event " << i;
        EXPECT_EQ(memcmp(&received[i].event, &as_sent[i], sizeof(pavo_event)), 0) << "event " << i;
        // The sender's own event is compared as well, which shows that passing through the stage
        // did not alter it in place.
        EXPECT_EQ(memcmp(sent[i], &as_sent[i], sizeof(pavo_event)), 0) << "event " << i;
    }
}

TEST_F(RoadTest, OneStreamFromSessionStartToDeinit)
{
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();
    port_data *sink_data = standin::Pipeline::data_of(sink);
    port_data *source_data = standin::Pipeline::data_of(source);
    pavo_stream_info info = standin::make_stream_info(kStream, kMode);

    ASSERT_EQ(pipe().start_session(kSession), 1);
    session_param *session = pipe().session(kSession);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(pipe().reserve(sink, &info), 1);
    EXPECT_EQ(sink_data->is_reserved, 1);
    EXPECT_EQ(sink_data->session_id, kSession);
    ASSERT_EQ(pavo_test_list_length(session->l_stream_info), 1U);
    // The list holds the caller's address and not a copy, so info has to outlive the reservation.
    EXPECT_EQ(session->l_stream_info->data, &info);

    // The session holds each identity once, so the module's other port
    // cannot take the stream as well.
    EXPECT_EQ(pipe().reserve(source, &info), 0);
    EXPECT_LOG(
        {"template_util_append_stream_info", "stream info ide 30001 already present in list"},
        {"port_template_check_caps_reserve", "failed: template_util_append_stream_info"});
    EXPECT_EQ(source_data->is_reserved, 0);
    clear_log();

    ASSERT_EQ(pipe().link(sink, kStream), 1);
    ASSERT_EQ(pipe().link(source, kStream), 1);
    EXPECT_EQ(sink->peer, pipe().upstream().port());
    EXPECT_EQ(source->peer, pipe().downstream().port());
    EXPECT_EQ(source_data->paired_port, sink);
    EXPECT_EQ(sink_data->paired_port, source);
    // Links alone leave the session idle; the count, state and mask change only with the stream-on
    // event below.
    expect_bookkeeping(session, {0, TEMPLATE_SESSION_STATE_IDLE, 0});

    pavo_event stream_on = standin::make_event(
        PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
    pavo_event down = standin::make_event(
        PAVO_EVENT_TYPE_MODULE, kStream, PAVO_EVENT_DIR_DOWNSTREAM, kDownstreamModuleEvent);
    pavo_event up = standin::make_event(
        PAVO_EVENT_TYPE_MODULE, kStream, PAVO_EVENT_DIR_UPSTREAM, kUpstreamModuleEvent);
    pavo_event stream_off = standin::make_event(
        PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);
    // Copies taken before the first send, so a later change to the originals would show up in the
    // comparison.
    const std::vector<pavo_event> downstream_as_sent = {stream_on, down, stream_off};
    const std::vector<pavo_event> upstream_as_sent = {up};

    EXPECT_EQ(pipe().send(sink, &stream_on), 1);
    expect_bookkeeping(session, {1, TEMPLATE_SESSION_STATE_STREAMING, kModeMask});
    EXPECT_EQ(pipe().send(sink, &down), 1);
    EXPECT_EQ(pipe().send(source, &up), 1);
    // Module events pass through without touching the bookkeeping; only the two control events
    // step it.
    expect_bookkeeping(session, {1, TEMPLATE_SESSION_STATE_STREAMING, kModeMask});
    EXPECT_EQ(pipe().send(sink, &stream_off), 1);
    expect_bookkeeping(session, {0, TEMPLATE_SESSION_STATE_IDLE, 0});

    expect_received(
        pipe().downstream().received(), {&stream_on, &down, &stream_off}, downstream_as_sent);
    expect_received(pipe().upstream().received(), {&up}, upstream_as_sent);

    pipe().unlink(sink, kStream);
    pipe().unlink(source, kStream);
    EXPECT_EQ(sink->peer, nullptr);
    EXPECT_EQ(source->peer, nullptr);
    EXPECT_EQ(source_data->paired_port, nullptr);
    EXPECT_EQ(sink_data->paired_port, nullptr);

    EXPECT_EQ(pipe().unreserve(sink, kStream), 1);
    EXPECT_EQ(session->l_stream_info, nullptr);
    // The release takes the stream off the session's list but leaves the caller's description as
    // it was.
    EXPECT_EQ(info.identity, kStream);
    EXPECT_EQ(info.streaming_mode, kMode);

    EXPECT_EQ(pipe().stop_session(kSession), 1);
    EXPECT_EQ(pipe().session(kSession), nullptr);
    // Deinit is called here rather than left to the fixture, so that the log check below covers it
    // too.
    pipe().deinit();

    EXPECT_LOG();
    // Still three events downstream and one upstream: the unlinks, release, stop and deinit sent
    // the neighbours nothing more.
    EXPECT_EQ(pipe().downstream().count(), downstream_as_sent.size());
    EXPECT_EQ(pipe().upstream().count(), upstream_as_sent.size());
}

} // namespace
} // namespace orlo_test
