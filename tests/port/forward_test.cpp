// Where an accepted event goes: out through the peer of the other port of
// the pairing, as the very event sent, with the send's result handed back
// unchanged; nowhere, and quietly, while the ports are not paired. The
// refusals, with their lines, are event_test.cpp's.

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/peer_stub.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);

// Session 3 with its stream reserved on the sink port.
class ForwardTest : public PipelineTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PipelineTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start_and_reserve(kSession, pipe().sink(), &info_));
        clear_log();
    }

    // Links both ports, which pairs them: the sink's events leave through
    // the downstream neighbour, the source's through the upstream one.
    void pair()
    {
        ASSERT_EQ(pipe().link(pipe().sink(), kStream), 1);
        ASSERT_EQ(pipe().link(pipe().source(), kStream), 1);
        clear_log();
    }

    session_param &session() { return *pipe().session(kSession); }
    uint64_t sent() { return pipe().downstream().count() + pipe().upstream().count(); }

    pavo_stream_info info_ = standin::make_stream_info(kStream, 0);
};

// What a neighbour's port saw: the pointer and the event as it stood then.
struct Seen {
    const pavo_event *pointer;
    pavo_event event;
};

TEST_F(ForwardTest, EachEventLeavesByThePairingWithTheSendsResult)
{
    pair();
    enum To { kDownstream, kUpstream };
    struct Case {
        const char *name;
        bool at_sink;
        uint32_t direction;
        uint32_t type;
        uint32_t sub_type;
        To to;
        int32_t stream_on_count; // afterwards, from 0
    };
    constexpr uint32_t kDown = PAVO_EVENT_DIR_DOWNSTREAM;
    constexpr uint32_t kUp = PAVO_EVENT_DIR_UPSTREAM;
    constexpr uint32_t kCtrl = PAVO_EVENT_TYPE_CTRL;
    constexpr uint32_t kModule = PAVO_EVENT_TYPE_MODULE;
    const std::vector<Case> cases = {
        {"stream on", true, kDown, kCtrl, PAVO_CTRL_STREAM_ON, kDownstream, 1},
        // Forwarded, and counting nothing: there was no stream on to match.
        {"stream off", true, kDown, kCtrl, PAVO_CTRL_STREAM_OFF, kDownstream, 0},
        {"other control", true, kDown, kCtrl, 7, kDownstream, 0},
        // Every module-event type takes the same path.
        {"module 6", true, kDown, kModule, 6, kDownstream, 0},
        {"module 11", true, kDown, kModule, 11, kDownstream, 0},
        {"module 12", true, kDown, kModule, 12, kDownstream, 0},
        {"module 67", true, kDown, kModule, 67, kDownstream, 0},
        {"module 5", true, kDown, kModule, 5, kDownstream, 0},
        {"module upstream", false, kUp, kModule, 6, kUpstream, 0},
        // Any other direction is upstream to the hook, and not the port's to
        // judge when forwarded: it leaves by whichever port it came in at.
        {"module of direction 2 at the source", false, 2, kModule, 6, kUpstream, 0},
        {"module of direction 2 at the sink", true, 2, kModule, 6, kDownstream, 0},
        {"module of direction 0xffffffff", false, 0xffffffffu, kModule, 6, kUpstream, 0},
    };

    for (int32_t result : {7, -1}) {
        std::vector<Seen> down_seen;
        std::vector<Seen> up_seen;
        PeerStub down(pipe().downstream().port(), [&](pavo_event *e) {
            down_seen.push_back({e, *e});
            return result;
        });
        PeerStub up(pipe().upstream().port(), [&](pavo_event *e) {
            up_seen.push_back({e, *e});
            return result;
        });
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", the send giving " + std::to_string(result));
            session().stream_on_count = 0;
            session().state = 0;
            down_seen.clear();
            up_seen.clear();
            pavo_event event = standin::make_event(c.type, kStream, c.direction, c.sub_type);
            const pavo_event copy = event;

            EXPECT_EQ(pipe().send(c.at_sink ? pipe().sink() : pipe().source(), &event), result);

            EXPECT_EQ(session().stream_on_count, c.stream_on_count);
            const std::vector<Seen> &seen = c.to == kDownstream ? down_seen : up_seen;
            const std::vector<Seen> &other = c.to == kDownstream ? up_seen : down_seen;
            EXPECT_TRUE(other.empty());
            ASSERT_EQ(seen.size(), 1U);
            EXPECT_EQ(seen[0].pointer, &event);
            EXPECT_EQ(memcmp(&seen[0].event, &copy, sizeof(copy)), 0);
            EXPECT_EQ(memcmp(&event, &copy, sizeof(copy)), 0) << "the event is not the stage's";
            EXPECT_LOG();
        }
    }
}

TEST_F(ForwardTest, UnpairedPortSendsNothingAndSucceedsQuietly)
{
    pavo_event on = standin::make_event(
        PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
    pavo_event up
        = standin::make_event(PAVO_EVENT_TYPE_MODULE, kStream, PAVO_EVENT_DIR_UPSTREAM, 6);

    // Never paired, then paired and unpaired again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never paired" : "no longer paired");
        EXPECT_EQ(pipe().send(pipe().sink(), &on), 1);
        EXPECT_EQ(pipe().send(pipe().source(), &up), 1);
        EXPECT_LOG();
        EXPECT_EQ(sent(), 0U);

        pair();
        pipe().unlink(pipe().source(), kStream);
        ASSERT_EQ(standin::Pipeline::data_of(pipe().sink())->paired_port, nullptr);
        clear_log();
    }
    // The stream is on all the same, twice.
    EXPECT_EQ(session().stream_on_count, 2);
}

} // namespace
} // namespace orlo_test
