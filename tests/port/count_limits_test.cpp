#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);

enum class Step {
    kStreamOn,
    kStreamOff,
    kLinkSink,
    kLinkSource,
    kUnlinkSink,
    kUnlinkSource,
    kUnreserve
};
enum class Count { kStreamOn, kSinkRef, kSourceRef };

// Session 3 with one stream reserved on the sink port, both ports linked and
// so paired: every step below can run and none of them lets anything go.
class CountLimitsTest : public PipelineTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PipelineTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start_and_reserve(kSession, pipe().sink(), &info_));
        ASSERT_EQ(pipe().link(pipe().sink(), kStream), 1);
        ASSERT_EQ(pipe().link(pipe().source(), kStream), 1);
        session_ = pipe().session(kSession);
        ASSERT_NE(session_, nullptr);
        session_->state = TEMPLATE_SESSION_STATE_STREAMING;
        clear_log();
    }

    int32_t &count(Count which)
    {
        switch (which) {
        case Count::kStreamOn:
            return session_->stream_on_count;
        case Count::kSinkRef:
            return standin::Pipeline::data_of(pipe().sink())->ref_count;
        case Count::kSourceRef:
            break;
        }
        return standin::Pipeline::data_of(pipe().source())->ref_count;
    }

    // The step's result; 1 for unlink, which gives none.
    int32_t take(Step step)
    {
        pavo_event on = standin::make_event(
            PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
        pavo_event off = standin::make_event(
            PAVO_EVENT_TYPE_CTRL, kStream, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);
        switch (step) {
        case Step::kStreamOn:
            return pipe().send(pipe().sink(), &on);
        case Step::kStreamOff:
            return pipe().send(pipe().sink(), &off);
        case Step::kLinkSink:
            return pipe().link(pipe().sink(), kStream);
        case Step::kLinkSource:
            return pipe().link(pipe().source(), kStream);
        case Step::kUnlinkSink:
            pipe().unlink(pipe().sink(), kStream);
            return 1;
        case Step::kUnlinkSource:
            pipe().unlink(pipe().source(), kStream);
            return 1;
        case Step::kUnreserve:
            break;
        }
        return pipe().unreserve(pipe().sink(), kStream);
    }

    pavo_stream_info info_ = standin::make_stream_info(kStream, 0);
    session_param *session_ = nullptr;
};

// Nothing bounds how far matched stream ons push their count up, so one more
// at the top keeps it there instead of wrapping it to a negative count; a
// link there is refused, since the unlinks would let go one link early. Like
// any step that leaves links and stream ons behind, each leaves the state,
// the peers, the pairing and the binding alone.
TEST_F(CountLimitsTest, OneStepAtTheTopStaysThere)
{
    const std::vector<LogLine> refused = {
        {"port_template_ext_link", "failed: ref_count " + std::to_string(INT_MAX)},
        {"port_template_ext_link", "failed: port_template_ext_link"},
    };
    struct Case {
        const char *name;
        Step step;
        Count count;
        int32_t result;
        std::vector<LogLine> lines;
    };
    const Case cases[] = {
        {"stream on", Step::kStreamOn, Count::kStreamOn, 1, {}},
        {"sink link", Step::kLinkSink, Count::kSinkRef, 0, refused},
        {"source link", Step::kLinkSource, Count::kSourceRef, 0, refused},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        count(c.count) = INT_MAX;
        clear_log();

        EXPECT_EQ(take(c.step), c.result);

        EXPECT_EQ(count(c.count), INT_MAX);
        EXPECT_EQ(log_lines(), c.lines);
        EXPECT_EQ(session_->state, TEMPLATE_SESSION_STATE_STREAMING);
        EXPECT_EQ(pipe().sink()->peer, pipe().upstream().port());
        EXPECT_EQ(pipe().source()->peer, pipe().downstream().port());
        EXPECT_EQ(standin::Pipeline::data_of(pipe().source())->paired_port, pipe().sink());
        EXPECT_EQ(standin::Pipeline::data_of(pipe().sink())->is_reserved, 1);
        count(c.count) = 1;
    }
}

// A step down at zero is an unmatched call and counts nothing: the count stays
// at zero, and the step lets go as the one that brought it there would. The
// release steps no count at all.
TEST_F(CountLimitsTest, OneStepDownAtZeroStaysThere)
{
    session_->stream_on_count = 0;
    session_->streaming_mode_mask = 1;
    EXPECT_EQ(take(Step::kStreamOff), 1);
    EXPECT_EQ(session_->stream_on_count, 0);
    EXPECT_EQ(session_->state, TEMPLATE_SESSION_STATE_IDLE);
    EXPECT_EQ(session_->streaming_mode_mask, 0U);

    // A peer without a link behind it: the unlink takes it, and the source's
    // pairing with it; the sink stays bound while its session holds the stream.
    count(Count::kSinkRef) = 0;
    count(Count::kSourceRef) = 0;
    take(Step::kUnlinkSink);
    take(Step::kUnlinkSource);
    EXPECT_EQ(count(Count::kSinkRef), 0);
    EXPECT_EQ(count(Count::kSourceRef), 0);
    EXPECT_EQ(pipe().sink()->peer, nullptr);
    EXPECT_EQ(pipe().source()->peer, nullptr);
    EXPECT_EQ(standin::Pipeline::data_of(pipe().source())->paired_port, nullptr);
    EXPECT_EQ(standin::Pipeline::data_of(pipe().sink())->is_reserved, 1);

    EXPECT_EQ(take(Step::kUnreserve), 1);
    EXPECT_EQ(count(Count::kSinkRef), 0);
    EXPECT_EQ(standin::Pipeline::data_of(pipe().sink())->is_reserved, 0);
    EXPECT_LOG();
}

} // namespace
} // namespace orlo_test
