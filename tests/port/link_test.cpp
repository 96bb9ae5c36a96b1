
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "held_lock.h"
#include "race.h"
#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kIdentity = PAVO_IDENTITY(3, 1);

constexpr const char *kLink = "port_template_ext_link";
constexpr const char *kUnlink = "port_template_unlink";
constexpr const char *kLookup = "template_util_get_port_from_module";

enum class Which { Sink, Source };

// Ports a case names: the row's port's own neighbour (P), the other
// neighbour (Q), the stage's two ports, and a port of no module at all.
enum class Ref { Null, Peer, Other, Sink, Source, Stray };

// What a case breaks between its links and the call under test; undone at the
// end of the scope so that deinit finds everything to release.
enum class Fault { None, NoPortData, SinkNotFound, PairedElsewhere, SinkNoPortData };

class LinkTest : public PipelineTest
{
protected:
    void SetUp() override
    {
        PipelineTest::SetUp();
        stray_ = pavo_port_create("stray");
        ASSERT_NE(stray_, nullptr);
    }
    void TearDown() override
    {
        pavo_port_destroy(stray_);
        PipelineTest::TearDown();
    }

    pavo_port *port(Which which) { return which == Which::Sink ? pipe().sink() : pipe().source(); }
    pavo_port *resolve(Ref ref, Which which)
    {
        switch (ref) {
        case Ref::Peer:
            return pipe().peer_of(port(which));
        case Ref::Other:
            return pipe().peer_of(port(which == Which::Sink ? Which::Source : Which::Sink));
        case Ref::Sink:
            return pipe().sink();
        case Ref::Source:
            return pipe().source();
        case Ref::Stray:
            return stray_;
        case Ref::Null:
            break;
        }
        return nullptr;
    }
    static port_data *data(pavo_port *p) { return standin::Pipeline::data_of(p); }
    static int32_t link(pavo_port *p, pavo_port *peer) { return p->ext_link(kIdentity, p, peer); }
    static void unlink(pavo_port *p, pavo_port *peer) { p->un_link(kIdentity, p, peer); }
    bool lock_free() { return mutex_free(pipe().stage()->lock); }

    pavo_port *stray_ = nullptr;
};

// Breaks what `fault` names for the length of a scope. A pairing with
// another port stays: the case checks what it leaves.
class ScopedFault
{
public:
    ScopedFault(
        Fault fault, pavo_module *module, pavo_port *port, pavo_port *sink, pavo_port *stray)
    {
        switch (fault) {
        case Fault::NoPortData:
            fields_.emplace_back(port->port_private, nullptr);
            break;
        case Fault::SinkNoPortData:
            fields_.emplace_back(sink->port_private, nullptr);
            break;
        case Fault::SinkNotFound:
            fields_.emplace_back(module->port_list_a, nullptr);
            fields_.emplace_back(module->port_list_b, nullptr);
            break;
        case Fault::PairedElsewhere:
            static_cast<port_data *>(port->port_private)->paired_port = stray;
            break;
        case Fault::None:
            break;
        }
    }

private:
    std::vector<ScopedField> fields_;
};

// The sink port's hooks must leave both pairings alone: any port they wrote
// would replace the stray sentinels.
TEST_F(LinkTest, SinkPortCountsItsLinksAndNeverTouchesThePairing)
{
    pavo_port *sink = pipe().sink();
    pavo_port *up = pipe().upstream().port();
    data(sink)->paired_port = stray_;
    data(pipe().source())->paired_port = stray_;

    struct Step {
        bool link;
        int32_t count;
        pavo_port *peer;
    };
    const std::vector<Step> steps
        = {{true, 1, up}, {true, 2, up}, {false, 1, up}, {false, 0, nullptr}};
    for (const Step &step : steps) {
        if (step.link)
            EXPECT_EQ(link(sink, up), 1);
        else
            unlink(sink, up);
        EXPECT_EQ(data(sink)->ref_count, step.count);
        EXPECT_EQ(sink->peer, step.peer);
        EXPECT_EQ(data(sink)->paired_port, stray_);
        EXPECT_EQ(data(pipe().source())->paired_port, stray_);
        EXPECT_TRUE(lock_free());
    }
    EXPECT_LOG();
}

// Every source link writes both records, even when the sink's was lost in
// between; only the unlink that reaches zero undoes them.
// Links of a free port to different peers, raced: the look at the port's
// peer and the taking of it are one step under the module's lock, so one
// link takes the port and the others are refused; were they two, several
// would see the port free and all would succeed.
TEST_F(LinkTest, RacingLinksOfAFreePortTakeOnePeer)
{
    constexpr int kRounds = 2000;
    const uint32_t threads = racing_threads();
    std::vector<pavo_port *> peers;
    for (uint32_t t = 0; t < threads; ++t) {
        peers.push_back(pavo_port_create("racer"));
        ASSERT_NE(peers.back(), nullptr);
    }
    pavo_port *sink = pipe().sink();
    clear_log();

    SpinningLock spinning(pipe().stage()->lock);
    std::vector<int32_t> results(threads, -1);
    race_rounds(
        threads, kRounds, [&](uint32_t t) { results[t] = link(sink, peers[t]); },
        [&](int round) {
            uint32_t linked = 0;
            for (uint32_t t = 0; t < threads; ++t) {
                EXPECT_EQ(results[t], sink->peer == peers[t] ? 1 : 0)
                    << "round " << round << " thread " << t;
                linked += results[t] == 1 ? 1 : 0;
            }
            EXPECT_EQ(linked, 1U) << "round " << round;
            EXPECT_EQ(data(sink)->ref_count, 1) << "round " << round;
            // Free the port for the next round.
            sink->peer = nullptr;
            data(sink)->ref_count = 0;
            clear_log();
            return !HasFailure();
        });
    for (pavo_port *peer : peers)
        pavo_port_destroy(peer);
}

// The look at the port's peer comes after the module's lock: a link that
// waits for the lock sees the peer another link set meanwhile, and is
// refused. (Were the look made before the lock, it would see the port free.)
TEST_F(LinkTest, LinkSeesThePeerSetWhileItWaitedForTheLock)
{
    pavo_port *sink = pipe().sink();
    int32_t result = -1;
    pthread_mutex_lock(&pipe().stage()->lock);
    std::thread waiting([&] { result = link(sink, pipe().upstream().port()); });
    // Time for a link that looks before it locks to have looked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink->peer = stray_;
    pthread_mutex_unlock(&pipe().stage()->lock);
    waiting.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink->peer, stray_);
    EXPECT_EQ(data(sink)->ref_count, 0);
    EXPECT_LOG({kLink, "failed: port_template_ext_link"});
    sink->peer = nullptr;
}

TEST_F(LinkTest, SourcePortPairsBothRecordsAndUnpairsAtZero)
{
    pavo_port *sink = pipe().sink();
    pavo_port *source = pipe().source();
    pavo_port *down = pipe().downstream().port();

    EXPECT_EQ(link(source, down), 1);
    EXPECT_EQ(source->peer, down);
    EXPECT_EQ(data(source)->ref_count, 1);
    EXPECT_EQ(data(source)->paired_port, sink);
    EXPECT_EQ(data(sink)->paired_port, source);
    EXPECT_EQ(data(sink)->ref_count, 0);

    data(sink)->paired_port = nullptr;
    EXPECT_EQ(link(source, down), 1);
    EXPECT_EQ(data(source)->ref_count, 2);
    EXPECT_EQ(data(sink)->paired_port, source);

    unlink(source, down);
    EXPECT_EQ(data(source)->ref_count, 1);
    EXPECT_EQ(source->peer, down);
    EXPECT_EQ(data(source)->paired_port, sink);
    EXPECT_EQ(data(sink)->paired_port, source);

    unlink(source, down);
    EXPECT_EQ(data(source)->ref_count, 0);
    EXPECT_EQ(source->peer, nullptr);
    EXPECT_EQ(data(source)->paired_port, nullptr);
    EXPECT_EQ(data(sink)->paired_port, nullptr);
    EXPECT_TRUE(lock_free());
    EXPECT_LOG();
}

struct FailureCase {
    const char *name;
    Which which;
    int links_before; // successful links to P before the call
    Fault fault;
    Ref names; // the peer the call names
    std::vector<LogLine> lines;
    int32_t count;
    Ref peer;
    Ref source_paired;
    Ref sink_paired;
};

void PrintTo(const FailureCase &row, std::ostream *os)
{
    *os << row.name;
}

class LinkFailure : public LinkTest, public ::testing::WithParamInterface<FailureCase>
{
protected:
    // Links, breaks, calls `call`, then checks what the case leaves while the
    // fault still stands.
    template <typename Call> void run(Call call)
    {
        const FailureCase &c = GetParam();
        pavo_port *p = port(c.which);
        for (int i = 0; i < c.links_before; ++i)
            ASSERT_EQ(link(p, resolve(Ref::Peer, c.which)), 1);
        port_data *own = data(p);
        port_data *source = data(pipe().source());
        port_data *sink = data(pipe().sink());
        clear_log();
        {
            ScopedFault fault(c.fault, pipe().stage(), p, pipe().sink(), stray_);
            call(p, resolve(c.names, c.which));
            EXPECT_EQ(log_lines(), c.lines);
            EXPECT_EQ(own->ref_count, c.count);
            EXPECT_EQ(p->peer, resolve(c.peer, c.which));
            EXPECT_EQ(source->paired_port, resolve(c.source_paired, c.which));
            EXPECT_EQ(sink->paired_port, resolve(c.sink_paired, c.which));
            EXPECT_TRUE(lock_free());
        }
    }
};

std::string case_name(const ::testing::TestParamInfo<FailureCase> &row)
{
    return row.param.name;
}

using LinkRefused = LinkFailure;

// A refused link leaves the peer as it found it: a port that had one refuses
// every other neighbour still, and one that had none (a failed link used to
// keep the neighbour it named) takes another neighbour next.
TEST_P(LinkRefused, LeavesCountPairingAndPeerAsTheyWere)
{
    run([](pavo_port *p, pavo_port *peer) { EXPECT_EQ(link(p, peer), 0); });
    const FailureCase &c = GetParam();
    pavo_port *p = port(c.which);
    if (data(p)->paired_port == stray_)
        data(p)->paired_port = nullptr;
    clear_log();
    if (c.peer == Ref::Null) {
        EXPECT_EQ(link(p, resolve(Ref::Other, c.which)), 1);
        EXPECT_LOG();
        return;
    }
    EXPECT_EQ(link(p, resolve(Ref::Other, c.which)), 0);
    EXPECT_LOG({kLink, "failed: port_template_ext_link"});
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkRefused,
    ::testing::Values(FailureCase{.name = "SinkPeerIsAnotherPort",
                          .which = Which::Sink,
                          .links_before = 1,
                          .fault = Fault::None,
                          .names = Ref::Other,
                          .lines = {{kLink, "failed: port_template_ext_link"}},
                          .count = 1,
                          .peer = Ref::Peer,
                          .source_paired = Ref::Null,
                          .sink_paired = Ref::Null},
        FailureCase{.name = "SourcePeerIsAnotherPort",
            .which = Which::Source,
            .links_before = 1,
            .fault = Fault::None,
            .names = Ref::Other,
            .lines = {{kLink, "failed: port_template_ext_link"}},
            .count = 1,
            .peer = Ref::Peer,
            .source_paired = Ref::Sink,
            .sink_paired = Ref::Source},
        FailureCase{.name = "NoPortData",
            .which = Which::Sink,
            .links_before = 0,
            .fault = Fault::NoPortData,
            .names = Ref::Peer,
            .lines
            = {{kLink, "failed: port_data (nil)"}, {kLink, "failed: port_template_ext_link"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        // The peer is checked before the port_data.
        FailureCase{.name = "NoPortDataAndPeerIsAnotherPort",
            .which = Which::Sink,
            .links_before = 1,
            .fault = Fault::NoPortData,
            .names = Ref::Other,
            .lines = {{kLink, "failed: port_template_ext_link"}},
            .count = 1,
            .peer = Ref::Peer,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        FailureCase{.name = "SinkPortNotFound",
            .which = Which::Source,
            .links_before = 0,
            .fault = Fault::SinkNotFound,
            .names = Ref::Peer,
            .lines = {{kLookup, "failed: invalid direction 2"},
                {kLink, "failed: template_util_get_port_from_module ret 0 port (nil)"},
                {kLink, "failed: port_template_ext_link"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        FailureCase{.name = "SourcePairedWithAnotherPort",
            .which = Which::Source,
            .links_before = 0,
            .fault = Fault::PairedElsewhere,
            .names = Ref::Peer,
            .lines = {{kLink, "failed: source port linked with different sink port"},
                {kLink, "failed: port_template_ext_link"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Stray,
            .sink_paired = Ref::Null},
        FailureCase{.name = "SinkPortHasNoPortData",
            .which = Which::Source,
            .links_before = 0,
            .fault = Fault::SinkNoPortData,
            .names = Ref::Peer,
            .lines
            = {{kLink, "failed: port_data (nil)"}, {kLink, "failed: port_template_ext_link"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null}),
    case_name);

using UnlinkRefused = LinkFailure;

TEST_P(UnlinkRefused, LogsAndLeavesWhatTheRowSays)
{
    run([](pavo_port *p, pavo_port *peer) { unlink(p, peer); });
}

INSTANTIATE_TEST_SUITE_P(Rows, UnlinkRefused,
    ::testing::Values(FailureCase{.name = "PeerIsAnotherPort",
                          .which = Which::Sink,
                          .links_before = 1,
                          .fault = Fault::None,
                          .names = Ref::Other,
                          .lines = {{kUnlink, "failed"}, {kUnlink, "failed: port_template_unlink"}},
                          .count = 1,
                          .peer = Ref::Peer,
                          .source_paired = Ref::Null,
                          .sink_paired = Ref::Null},
        FailureCase{.name = "NeverLinked",
            .which = Which::Source,
            .links_before = 0,
            .fault = Fault::None,
            .names = Ref::Peer,
            .lines = {{kUnlink, "failed"}, {kUnlink, "failed: port_template_unlink"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        FailureCase{.name = "NoPortData",
            .which = Which::Sink,
            .links_before = 1,
            .fault = Fault::NoPortData,
            .names = Ref::Peer,
            .lines
            = {{kUnlink, "failed: port_data (nil)"}, {kUnlink, "failed: port_template_unlink"}},
            .count = 1,
            .peer = Ref::Peer,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        // The port_data is checked before the peer.
        FailureCase{.name = "NoPortDataAndPeerIsAnotherPort",
            .which = Which::Sink,
            .links_before = 1,
            .fault = Fault::NoPortData,
            .names = Ref::Other,
            .lines
            = {{kUnlink, "failed: port_data (nil)"}, {kUnlink, "failed: port_template_unlink"}},
            .count = 1,
            .peer = Ref::Peer,
            .source_paired = Ref::Null,
            .sink_paired = Ref::Null},
        // At zero the peer is gone before the pairing fails to be undone.
        FailureCase{.name = "SinkPortNotFoundAtZero",
            .which = Which::Source,
            .links_before = 1,
            .fault = Fault::SinkNotFound,
            .names = Ref::Peer,
            .lines = {{kLookup, "failed: invalid direction 2"},
                {kUnlink, "failed: template_util_get_port_from_module ret 0 port (nil)"},
                {kUnlink, "failed: port_template_unlink"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Sink,
            .sink_paired = Ref::Source},
        FailureCase{.name = "SourcePairedWithAnotherPortAtZero",
            .which = Which::Source,
            .links_before = 1,
            .fault = Fault::PairedElsewhere,
            .names = Ref::Peer,
            .lines = {{kUnlink, "failed: source port linked with different sink port"},
                {kUnlink, "failed: port_template_unlink"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Stray,
            .sink_paired = Ref::Source},
        FailureCase{.name = "SinkPortHasNoPortDataAtZero",
            .which = Which::Source,
            .links_before = 1,
            .fault = Fault::SinkNoPortData,
            .names = Ref::Peer,
            .lines
            = {{kUnlink, "failed: port_data (nil)"}, {kUnlink, "failed: port_template_unlink"}},
            .count = 0,
            .peer = Ref::Null,
            .source_paired = Ref::Sink,
            .sink_paired = Ref::Source}),
    case_name);

struct AfterFailureCase {
    const char *name;
    Which which;
    Fault fault; // makes the first link fail after its peer check
};

void PrintTo(const AfterFailureCase &row, std::ostream *os)
{
    *os << row.name;
}

class LinkAfterFailure : public LinkTest, public ::testing::WithParamInterface<AfterFailureCase>
{
};

// A failed link leaves nothing to unlink (it used to leave its peer, which an
// unlink then took below zero), and the link that follows counts from zero.
TEST_P(LinkAfterFailure, LeavesNothingToUnlink)
{
    const AfterFailureCase &c = GetParam();
    pavo_port *p = port(c.which);
    pavo_port *peer = resolve(Ref::Peer, c.which);
    {
        ScopedFault fault(c.fault, pipe().stage(), p, pipe().sink(), stray_);
        EXPECT_EQ(link(p, peer), 0);
    }
    ASSERT_EQ(p->peer, nullptr);
    clear_log();

    unlink(p, peer);
    EXPECT_LOG({kUnlink, "failed"}, {kUnlink, "failed: port_template_unlink"});
    EXPECT_EQ(data(p)->ref_count, 0);
    EXPECT_EQ(link(p, peer), 1);
    EXPECT_EQ(data(p)->ref_count, 1);
    EXPECT_EQ(p->peer, peer);
    unlink(p, peer);
    EXPECT_EQ(data(p)->ref_count, 0);
    EXPECT_EQ(p->peer, nullptr);
    EXPECT_EQ(data(pipe().source())->paired_port, nullptr);
    EXPECT_TRUE(lock_free());
}

INSTANTIATE_TEST_SUITE_P(Ports, LinkAfterFailure,
    ::testing::Values(AfterFailureCase{"Sink", Which::Sink, Fault::NoPortData},
        AfterFailureCase{"Source", Which::Source, Fault::SinkNotFound}),
    [](const ::testing::TestParamInfo<AfterFailureCase> &row) { return row.param.name; });

// The unlink that takes a bound port's last link frees it once the session
// holds no stream; a session it cannot find, without the module's record,
// holds none.
TEST_F(LinkTest, LastUnlinkFreesAPortWhoseSessionCannotBeFound)
{
    pavo_port *sink = pipe().sink();
    pavo_stream_info info = standin::make_stream_info(kIdentity, 0);
    start_and_reserve(PAVO_IDENTITY_SESSION(kIdentity), sink, &info);
    ASSERT_EQ(link(sink, pipe().upstream().port()), 1);
    {
        ScopedField no_priv(pipe().stage()->module_private, nullptr);
        unlink(sink, pipe().upstream().port());
    }
    EXPECT_EQ(data(sink)->is_reserved, 0);
    EXPECT_EQ(data(sink)->session_id, 0U);
    EXPECT_EQ(sink->peer, nullptr);
    EXPECT_LOG();
    pipe().deinit(); // while the stream info is still alive
}

// Only a bound port's last unlink looks for its session: a free port's
// searches no session list, here one headed by a node without data, which
// the search would report.
TEST_F(LinkTest, LastUnlinkOfAFreePortSearchesNoSession)
{
    pavo_port *sink = pipe().sink();
    template_priv *priv = pipe().priv();
    priv->l_session_params = pavo_list_append(priv->l_session_params, nullptr, nullptr, nullptr);
    ASSERT_NE(priv->l_session_params, nullptr);
    ASSERT_EQ(link(sink, pipe().upstream().port()), 1);

    unlink(sink, pipe().upstream().port());

    EXPECT_LOG();
    EXPECT_EQ(sink->peer, nullptr);
    priv->l_session_params = pavo_list_remove(priv->l_session_params, nullptr);
    EXPECT_EQ(priv->l_session_params, nullptr);
}

struct NullCase {
    const char *name;
    bool link;
    bool null_port; // else the peer is null
};

void PrintTo(const NullCase &row, std::ostream *os)
{
    *os << row.name;
}

class LinkNullArgument : public LinkTest, public ::testing::WithParamInterface<NullCase>
{
};

TEST_P(LinkNullArgument, IsRefusedBeforeTheLock)
{
    const NullCase &c = GetParam();
    pavo_port *p = c.null_port ? nullptr : pipe().sink();
    pavo_port *peer = c.null_port ? pipe().upstream().port() : nullptr;
    {
        HeldLock held(pipe().stage()->lock);
        if (c.link)
            EXPECT_EQ(port_template_ext_link(kIdentity, p, peer), 0);
        else
            port_template_unlink(kIdentity, p, peer);
        EXPECT_TRUE(held.release()) << "the hook took the module's lock";
    }
    EXPECT_EQ(pipe().sink()->peer, nullptr);
    EXPECT_EQ(data(pipe().sink())->ref_count, 0);
    EXPECT_LOG({c.link ? kLink : kUnlink,
        "failed: port " + pointer_text(p) + " peer " + pointer_text(peer)});
}

INSTANTIATE_TEST_SUITE_P(Arguments, LinkNullArgument,
    ::testing::Values(NullCase{"LinkNullPort", true, true}, NullCase{"LinkNullPeer", true, false},
        NullCase{"UnlinkNullPort", false, true}, NullCase{"UnlinkNullPeer", false, false}),
    [](const ::testing::TestParamInfo<NullCase> &row) { return row.param.name; });

// A port whose parent list is empty, or names no module, has no lock to take.
TEST_F(LinkTest, PortWithoutModuleIsRefused)
{
    pavo_list no_module = {nullptr, nullptr};
    pavo_port *up = pipe().upstream().port();
    for (pavo_list *parent : {static_cast<pavo_list *>(nullptr), &no_module}) {
        stray_->parent = parent;
        EXPECT_EQ(port_template_ext_link(kIdentity, stray_, up), 0);
        port_template_unlink(kIdentity, stray_, up);
        EXPECT_EQ(stray_->peer, nullptr);
        EXPECT_LOG({kLink, "failed: module (nil)"}, {kUnlink, "failed: module (nil)"});
        clear_log();
    }
    // The host frees a port's parent list with the port.
    stray_->parent = nullptr;
}

} // namespace
} // namespace orlo_test
