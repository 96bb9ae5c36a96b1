#include <ostream>
#include <string>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kOtherSession = 4;
constexpr uint32_t kOtherStream = PAVO_IDENTITY(kOtherSession, 1);

enum class Step { Reserve, Link, Release, Unlink, Stop };

// One hook call of a teardown and what it must give.
struct Call {
    Step step;
    int32_t result; // unlink has none: 1
    int32_t ref_count; // the port's, afterwards
    bool bound; // the port still bound to kSession afterwards
};

struct TeardownCase {
    const char *name;
    bool on_sink;
    std::vector<Call> calls;
    std::vector<LogLine> lines;
};

void PrintTo(const TeardownCase &row, std::ostream *os)
{
    *os << row.name;
}

class TeardownOrder : public PipelineTest, public ::testing::WithParamInterface<TeardownCase>
{
};

// The count is the port's links alone, and the port is free once it has
// neither a link nor a stream of its session left, in whichever order the
// host tears the stream down. (The release used to count as well, so that
// one order left the port bound at -1 and the other refused the unlink.)
TEST_P(TeardownOrder, LeavesThePortAsGoodAsNew)
{
    const TeardownCase &c = GetParam();
    pavo_port *port = c.on_sink ? pipe().sink() : pipe().source();
    port_data *data = standin::Pipeline::data_of(port);
    pavo_stream_info info = standin::make_stream_info(kStream, 0);
    ASSERT_EQ(pipe().start_session(kSession), 1);

    for (size_t i = 0; i < c.calls.size(); ++i) {
        const Call &call = c.calls[i];
        SCOPED_TRACE("call " + std::to_string(i));
        int32_t result = 1;
        switch (call.step) {
        case Step::Reserve:
            result = pipe().reserve(port, &info);
            break;
        case Step::Link:
            result = pipe().link(port, kStream);
            break;
        case Step::Release:
            result = pipe().unreserve(port, kStream);
            break;
        case Step::Unlink:
            pipe().unlink(port, kStream);
            break;
        case Step::Stop:
            result = pipe().stop_session(kSession);
            break;
        }
        EXPECT_EQ(result, call.result);
        EXPECT_EQ(data->ref_count, call.ref_count);
        EXPECT_EQ(data->is_reserved, call.bound ? 1 : 0);
        EXPECT_EQ(data->session_id, call.bound ? kSession : 0U);
        EXPECT_EQ(port->peer, call.ref_count != 0 ? pipe().peer_of(port) : nullptr);
    }

    EXPECT_EQ(standin::Pipeline::data_of(pipe().source())->paired_port, nullptr);
    EXPECT_EQ(standin::Pipeline::data_of(pipe().sink())->paired_port, nullptr);
    const session_param *session = pipe().session(kSession);
    if (session != nullptr) {
        EXPECT_EQ(session->l_stream_info, nullptr);
    }
    EXPECT_EQ(log_lines(), c.lines);

    // Free means free: another session's stream is taken.
    clear_log();
    ASSERT_EQ(pipe().start_session(kOtherSession), 1);
    pavo_stream_info other = standin::make_stream_info(kOtherStream, 0);
    EXPECT_EQ(pipe().reserve(port, &other), 1);
    EXPECT_LOG();
    pipe().deinit(); // while the stream infos are still alive
}

constexpr Call kReserve = {Step::Reserve, 1, 0, true};
constexpr Call kLink = {Step::Link, 1, 1, true};

const std::vector<Call> kReleaseThenUnlink
    = {kReserve, kLink, {Step::Release, 1, 1, true}, {Step::Unlink, 1, 0, false}};
const std::vector<Call> kUnlinkThenRelease
    = {kReserve, kLink, {Step::Unlink, 1, 0, true}, {Step::Release, 1, 0, false}};
const std::vector<Call> kReleaseOnly = {kReserve, {Step::Release, 1, 0, false}};
// The session goes while its stream is still reserved and linked: the stop
// frees the port and leaves its link, the release behind it finds no session,
// and the unlink still lets go.
const std::vector<Call> kStopWhileLinked = {kReserve, kLink, {Step::Stop, 1, 1, false},
    {Step::Release, 0, 1, false}, {Step::Unlink, 1, 0, false}};
const std::vector<Call> kStopWhileReserved
    = {kReserve, {Step::Stop, 1, 0, false}, {Step::Release, 0, 0, false}};

const std::vector<LogLine> kNoSession
    = {{"template_util_get_session_param", "failed: template->l_session_params (nil)"},
        {"port_template_check_caps_unreserve", "failed: template_get_session_param 0 (nil)"}};

INSTANTIATE_TEST_SUITE_P(Orders, TeardownOrder,
    ::testing::Values(TeardownCase{"ReleaseThenUnlinkOnSink", true, kReleaseThenUnlink, {}},
        TeardownCase{"ReleaseThenUnlinkOnSource", false, kReleaseThenUnlink, {}},
        TeardownCase{"UnlinkThenReleaseOnSink", true, kUnlinkThenRelease, {}},
        TeardownCase{"UnlinkThenReleaseOnSource", false, kUnlinkThenRelease, {}},
        TeardownCase{"ReleaseWithoutLinkOnSink", true, kReleaseOnly, {}},
        TeardownCase{"ReleaseWithoutLinkOnSource", false, kReleaseOnly, {}},
        TeardownCase{"StopWhileLinkedOnSink", true, kStopWhileLinked, kNoSession},
        TeardownCase{"StopWhileLinkedOnSource", false, kStopWhileLinked, kNoSession},
        TeardownCase{"StopWhileReservedOnSink", true, kStopWhileReserved, kNoSession}),
    [](const ::testing::TestParamInfo<TeardownCase> &row) { return row.param.name; });

} // namespace
} // namespace orlo_test
