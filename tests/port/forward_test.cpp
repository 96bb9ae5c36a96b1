#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/peer_stub.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr char kForward[] = "port_template_forward_event";
constexpr uint32_t kIdentity = PAVO_IDENTITY(3, 1);

class ForwardTest : public PipelineTest
{
protected:
    // Links both ports, which pairs them: the sink's events leave through the
    // downstream neighbour, the source's through the upstream one.
    void pair()
    {
        ASSERT_EQ(pipe().link(pipe().sink(), kIdentity), 1);
        ASSERT_EQ(pipe().link(pipe().source(), kIdentity), 1);
        clear_log();
    }

    uint64_t sent() { return pipe().downstream().count() + pipe().upstream().count(); }
};

TEST_F(ForwardTest, DirectionRuleDecidesWhichEventsLeave)
{
    pair();
    // A port of no known direction: refused before its port_data is read.
    pavo_port stray;
    memset(&stray, 0, sizeof(stray));
    stray.direction = 3;

    enum At { kSink, kSource, kStray };
    enum To { kNowhere, kDownstream, kUpstream };
    struct Case {
        uint32_t event_direction;
        At at;
        To to;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {PAVO_EVENT_DIR_DOWNSTREAM, kSink, kDownstream, ""},
        {PAVO_EVENT_DIR_DOWNSTREAM, kSource, kNowhere, "event dir 1 port dir 1"},
        {PAVO_EVENT_DIR_DOWNSTREAM, kStray, kNowhere, "event dir 1 port dir 3"},
        {PAVO_EVENT_DIR_UPSTREAM, kSource, kUpstream, ""},
        {PAVO_EVENT_DIR_UPSTREAM, kSink, kNowhere, "event dir 0 port dir 2"},
        {PAVO_EVENT_DIR_UPSTREAM, kStray, kNowhere, "event dir 0 port dir 3"},
        // Any other direction is not the port's to judge.
        {2, kSink, kDownstream, ""},
        {2, kSource, kUpstream, ""},
        {0xffffffffu, kSource, kUpstream, ""},
    };

    for (const Case &c : cases) {
        pavo_port *port = c.at == kSink ? pipe().sink()
            : c.at == kSource           ? pipe().source()
                                        : &stray;
        SCOPED_TRACE("event dir " + std::to_string(c.event_direction) + " at port dir "
            + std::to_string(port->direction));
        pipe().downstream().clear();
        pipe().upstream().clear();
        clear_log();
        pavo_event event
            = standin::make_event(PAVO_EVENT_TYPE_MODULE, kIdentity, c.event_direction, 6);
        const pavo_event copy = event;

        EXPECT_EQ(port_template_forward_event(port, &event), c.to == kNowhere ? 0 : 1);
        if (c.to == kNowhere) {
            EXPECT_LOG({kForward, "failed: invalid types, " + c.refusal});
            EXPECT_EQ(sent(), 0U);
            continue;
        }
        EXPECT_LOG();
        standin::Neighbour &receiver
            = c.to == kDownstream ? pipe().downstream() : pipe().upstream();
        EXPECT_EQ(sent(), 1U);
        std::vector<standin::ReceivedEvent> received = receiver.received();
        ASSERT_EQ(received.size(), 1U);
        EXPECT_EQ(received[0].pointer, &event);
        EXPECT_EQ(memcmp(&received[0].event, &copy, sizeof(copy)), 0);
        EXPECT_EQ(memcmp(&event, &copy, sizeof(copy)), 0);
    }
}

TEST_F(ForwardTest, UnpairedPortSendsNothingAndSucceedsQuietly)
{
    pavo_event down = standin::make_event(PAVO_EVENT_TYPE_MODULE, kIdentity, 1, 6);
    pavo_event up = standin::make_event(PAVO_EVENT_TYPE_MODULE, kIdentity, 0, 6);

    // Never paired, then paired and unpaired again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never paired" : "no longer paired");
        EXPECT_EQ(port_template_forward_event(pipe().sink(), &down), 1);
        EXPECT_EQ(port_template_forward_event(pipe().source(), &up), 1);
        EXPECT_LOG();
        EXPECT_EQ(sent(), 0U);

        pair();
        pipe().unlink(pipe().source(), kIdentity);
        ASSERT_EQ(standin::Pipeline::data_of(pipe().sink())->paired_port, nullptr);
        clear_log();
    }
}

TEST_F(ForwardTest, MissingArgumentOrPortDataIsRefused)
{
    pair();
    pavo_port *sink = pipe().sink();
    pavo_event event = standin::make_event(PAVO_EVENT_TYPE_MODULE, kIdentity, 1, 6);

    EXPECT_EQ(port_template_forward_event(nullptr, &event), 0);
    EXPECT_EQ(port_template_forward_event(sink, nullptr), 0);
    void *saved = sink->port_private;
    sink->port_private = nullptr;
    EXPECT_EQ(port_template_forward_event(sink, &event), 0);
    sink->port_private = saved;

    EXPECT_LOG({kForward, "failed: port (nil) event " + pointer_text(&event)},
        {kForward, "failed: port " + pointer_text(sink) + " event (nil)"},
        {kForward, "failed: port_data (nil)"});
    EXPECT_EQ(sent(), 0U);
}

TEST_F(ForwardTest, RefusedSendNamesTheEventsSubType)
{
    pair();
    struct Case {
        uint32_t type;
        uint32_t direction;
        uint32_t sub_type;
    };
    const std::vector<Case> cases = {
        {PAVO_EVENT_TYPE_CTRL, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON},
        {PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, 67},
        {PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_UPSTREAM, 11},
    };
    pipe().downstream().refuse_after(0);
    pipe().upstream().refuse_after(0);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.sub_type);
        clear_log();
        pavo_event event = standin::make_event(c.type, kIdentity, c.direction, c.sub_type);
        pavo_port *port
            = c.direction == PAVO_EVENT_DIR_DOWNSTREAM ? pipe().sink() : pipe().source();
        EXPECT_EQ(port_template_forward_event(port, &event), 0);
        EXPECT_LOG(
            {kForward, "failed: pavo_port_send_event_to_peer event " + std::to_string(c.sub_type)});
    }
    EXPECT_EQ(pipe().downstream().refused() + pipe().upstream().refused(), cases.size());
}

TEST_F(ForwardTest, SendsTheVeryEventAndHandsBackTheSendsResult)
{
    pair();
    for (int32_t result : {7, -1}) {
        SCOPED_TRACE(result);
        const pavo_event *seen = nullptr;
        PeerStub stub(pipe().downstream().port(), [&](pavo_event *event) {
            seen = event;
            return result;
        });
        pavo_event event = standin::make_event(PAVO_EVENT_TYPE_MODULE, kIdentity, 1, 12);
        EXPECT_EQ(port_template_forward_event(pipe().sink(), &event), result);
        EXPECT_EQ(seen, &event);
    }
    EXPECT_LOG();
}

} // namespace
} // namespace orlo_test
