#include <ostream>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kOtherSession = 4;
constexpr uint32_t kOtherStream = PAVO_IDENTITY(kOtherSession, 1);

enum class Step { Reserve, Link, Release, Unlink };

struct TeardownCase {
    const char *name;
    bool on_sink;
    std::vector<Step> steps;
    std::vector<int32_t> counts; // ref_count after each step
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
// port depends on the order of release and unlink. The peer is gone in every
// order; the pairing and the binding are not.
TEST_P(TeardownOrder, LeavesCountPeerPairingAndBinding)
{
    const TeardownCase &c = GetParam();
    pavo_port *port = c.on_sink ? pipe().sink() : pipe().source();
    port_data *data = standin::Pipeline::data_of(port);
    pavo_stream_info info = standin::make_stream_info(kStream, 0);
    ASSERT_EQ(pipe().start_session(kSession), 1);

    std::vector<int32_t> counts;
    for (Step step : c.steps) {
        switch (step) {
        case Step::Reserve:
            EXPECT_EQ(pipe().reserve(port, &info), 1);
            break;
        case Step::Link:
            EXPECT_EQ(pipe().link(port, kStream), 1);
            break;
        case Step::Release:
            EXPECT_EQ(pipe().unreserve(port, kStream), 1);
            break;
        case Step::Unlink:
            pipe().unlink(port, kStream);
            break;
        }
        counts.push_back(data->ref_count);
    }

    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(port->peer, nullptr);
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();
    bool pairs = c.paired && !c.on_sink;
    EXPECT_EQ(standin::Pipeline::data_of(source)->paired_port, pairs ? sink : nullptr);
    EXPECT_EQ(standin::Pipeline::data_of(sink)->paired_port, pairs ? source : nullptr);
    EXPECT_EQ(data->is_reserved, c.bound ? 1 : 0);
    EXPECT_EQ(data->session_id, c.bound ? kSession : 0U);
    EXPECT_EQ(pipe().session(kSession)->l_stream_info, nullptr);
    EXPECT_EQ(log_lines(), c.lines);

    // What the binding means: another session's stream is refused, silently.
    clear_log();
    ASSERT_EQ(pipe().start_session(kOtherSession), 1);
    pavo_stream_info other = standin::make_stream_info(kOtherStream, 0);
    EXPECT_EQ(pipe().reserve(port, &other), c.bound ? 0 : 1);
    EXPECT_LOG();
    pipe().deinit(); // while the stream infos are still alive
}

const std::vector<Step> kReleaseThenUnlink
    = {Step::Reserve, Step::Link, Step::Release, Step::Unlink};
const std::vector<Step> kUnlinkThenRelease
    = {Step::Reserve, Step::Link, Step::Unlink, Step::Release};
const std::vector<Step> kReleaseOnly = {Step::Reserve, Step::Release};

// The release that reaches zero takes the peer, so the unlink behind it no
// longer names the port's peer.
const std::vector<LogLine> kUnlinkRefused = {
    {"port_template_unlink", "failed"}, {"port_template_unlink", "failed: port_template_unlink"}};

INSTANTIATE_TEST_SUITE_P(Orders, TeardownOrder,
    ::testing::Values(TeardownCase{"ReleaseThenUnlinkOnSink", true, kReleaseThenUnlink,
                          {0, 1, 0, 0}, false, false, kUnlinkRefused},
        TeardownCase{"ReleaseThenUnlinkOnSource", false, kReleaseThenUnlink, {0, 1, 0, 0}, true,
            false, kUnlinkRefused},
        TeardownCase{
            "UnlinkThenReleaseOnSink", true, kUnlinkThenRelease, {0, 1, 0, -1}, false, true, {}},
        TeardownCase{
            "UnlinkThenReleaseOnSource", false, kUnlinkThenRelease, {0, 1, 0, -1}, false, true, {}},
        TeardownCase{"ReleaseWithoutLinkOnSink", true, kReleaseOnly, {0, -1}, false, true, {}},
        TeardownCase{"ReleaseWithoutLinkOnSource", false, kReleaseOnly, {0, -1}, false, true, {}}),
    [](const ::testing::TestParamInfo<TeardownCase> &row) { return row.param.name; });

} // namespace
} // namespace orlo_test
