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
};

struct TeardownCase {
    const char *name;
    bool on_sink;
    std::vector<Call> calls;
    bool paired; // both ports' pairing still in place
    bool bound; // still bound to kSession
    std::vector<LogLine> lines;
};

void PrintTo(const TeardownCase &row, std::ostream *os)
{
    *os << row.name;
}

class TeardownOrder : public PipelineTest, public ::testing::WithParamInterface<TeardownCase>
{
};

// Only a link raises the count, so what one stream's teardown leaves on its
// port depends on the order of release, unlink and session stop. The peer is
// gone in every order; the pairing and the binding are not.
TEST_P(TeardownOrder, LeavesCountPeerPairingAndBinding)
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
    }

    EXPECT_EQ(port->peer, nullptr);
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();
    bool pairs = c.paired && !c.on_sink;
    EXPECT_EQ(standin::Pipeline::data_of(source)->paired_port, pairs ? sink : nullptr);
    EXPECT_EQ(standin::Pipeline::data_of(sink)->paired_port, pairs ? source : nullptr);
    EXPECT_EQ(data->is_reserved, c.bound ? 1 : 0);
    EXPECT_EQ(data->session_id, c.bound ? kSession : 0U);
    const session_param *session = pipe().session(kSession);
    if (session != nullptr) {
        EXPECT_EQ(session->l_stream_info, nullptr);
    }
    EXPECT_EQ(log_lines(), c.lines);

    // What the binding means: another session's stream is refused, silently.
    clear_log();
    ASSERT_EQ(pipe().start_session(kOtherSession), 1);
    pavo_stream_info other = standin::make_stream_info(kOtherStream, 0);
    EXPECT_EQ(pipe().reserve(port, &other), c.bound ? 0 : 1);
    EXPECT_LOG();
    pipe().deinit(); // while the stream infos are still alive
}

constexpr Call kReserve = {Step::Reserve, 1, 0};
constexpr Call kLink = {Step::Link, 1, 1};

const std::vector<Call> kReleaseThenUnlink
    = {kReserve, kLink, {Step::Release, 1, 0}, {Step::Unlink, 1, 0}};
const std::vector<Call> kUnlinkThenRelease
    = {kReserve, kLink, {Step::Unlink, 1, 0}, {Step::Release, 1, -1}};
const std::vector<Call> kReleaseOnly = {kReserve, {Step::Release, 1, -1}};
// The session goes while its stream is still reserved and linked: the release
// behind it finds no session and lowers nothing, the unlink still lets go.
const std::vector<Call> kStopWhileLinked
    = {kReserve, kLink, {Step::Stop, 1, 1}, {Step::Release, 0, 1}, {Step::Unlink, 1, 0}};
const std::vector<Call> kStopWhileReserved = {kReserve, {Step::Stop, 1, 0}, {Step::Release, 0, 0}};

// The release that reaches zero takes the peer, so the unlink behind it no
// longer names the port's peer.
const std::vector<LogLine> kUnlinkRefused = {
    {"port_template_unlink", "failed"}, {"port_template_unlink", "failed: port_template_unlink"}};
const std::vector<LogLine> kNoSession
    = {{"template_util_get_session_param", "failed: template->l_session_params (nil)"},
        {"port_template_check_caps_unreserve", "failed: template_get_session_param 0 (nil)"}};

INSTANTIATE_TEST_SUITE_P(Orders, TeardownOrder,
    ::testing::Values(TeardownCase{"ReleaseThenUnlinkOnSink", true, kReleaseThenUnlink, false,
                          false, kUnlinkRefused},
        TeardownCase{
            "ReleaseThenUnlinkOnSource", false, kReleaseThenUnlink, true, false, kUnlinkRefused},
        TeardownCase{"UnlinkThenReleaseOnSink", true, kUnlinkThenRelease, false, true, {}},
        TeardownCase{"UnlinkThenReleaseOnSource", false, kUnlinkThenRelease, false, true, {}},
        TeardownCase{"ReleaseWithoutLinkOnSink", true, kReleaseOnly, false, true, {}},
        TeardownCase{"ReleaseWithoutLinkOnSource", false, kReleaseOnly, false, true, {}},
        TeardownCase{"StopWhileLinkedOnSink", true, kStopWhileLinked, false, true, kNoSession},
        TeardownCase{"StopWhileLinkedOnSource", false, kStopWhileLinked, false, true, kNoSession},
        TeardownCase{"StopWhileReservedOnSink", true, kStopWhileReserved, false, true, kNoSession}),
    [](const ::testing::TestParamInfo<TeardownCase> &row) { return row.param.name; });

} // namespace
} // namespace orlo_test
