#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "held_lock.h"
#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// These names are compared as text with the function part of captured log lines, so a function of
// the stage that logs under another name fails the tables below.
constexpr char kEvent[] = "port_template_event";
constexpr char kDownstream[] = "port_template_process_downstream_event";
constexpr char kUpstream[] = "port_template_process_upstream_event";
constexpr char kCtrl[] = "port_template_process_downstream_ctrl_event";
constexpr char kModule[] = "port_template_process_downstream_module_event";
constexpr char kStreamOn[] = "port_template_handle_streamon";
constexpr char kStreamOff[] = "port_template_handle_streamoff";
constexpr char kForward[] = "port_template_forward_event";

constexpr uint32_t kSession = 3;
// Road adds an index to this identity to get the next stream's, which relies on the stream number
// taking the low bits of PAVO_IDENTITY.
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kDown = PAVO_EVENT_DIR_DOWNSTREAM;
constexpr uint32_t kUp = PAVO_EVENT_DIR_UPSTREAM;
constexpr uint32_t kCtrlType = PAVO_EVENT_TYPE_CTRL;
constexpr uint32_t kModuleType = PAVO_EVENT_TYPE_MODULE;

// A stage with session 3 started and one stream per streaming mode reserved
// on its sink port (identities 3:1, 3:2, ...), optionally paired.
struct Road {
    // ASSERT macros return from the function and cannot be used in a constructor, so a missing
    // stage is recorded as a failure and session stays null. Whoever builds a Road must check
    // session before using it.
    Road(const template_entry_table *table, const std::vector<uint32_t> &modes, bool paired) :
        pipe(table)
    {
        if (!pipe.valid()) {
            ADD_FAILURE() << "no stage in the pipeline";
            return;
        }
        infos.reserve(modes.size());
        EXPECT_EQ(pipe.start_session(kSession), 1);
        for (size_t i = 0; i < modes.size(); ++i) {
            // With modes {0, 3} this reserves 3:1 with mode 0 and 3:2 with mode 3. The address
            // handed over is that of the vector's own element, so infos must not grow past its
            // reserved size afterwards.
            infos.push_back(
                standin::make_stream_info(kStream + static_cast<uint32_t>(i), modes[i]));
            EXPECT_EQ(pipe.reserve(pipe.sink(), &infos.back()), 1);
        }
        // Left unpaired, the stage still accepts events and returns 1 for them, but they reach no
        // neighbour; the count test relies on that.
        if (paired) {
            EXPECT_EQ(pipe.link(pipe.sink(), kStream), 1);
            EXPECT_EQ(pipe.link(pipe.source(), kStream), 1);
        }
        session = pipe.session(kSession);
        EXPECT_NE(session, nullptr);
    }

    standin::Pipeline pipe;
    std::vector<pavo_stream_info> infos; // reserved up front: the stage keeps pointers
    session_param *session = nullptr;
};

// The shared stage has streams of modes 0 and 3, so a stream on adds (1 << 0) | (1 << 3) = 0x9 to
// the session's mask. Expected masks in the tests come from this pair.
class EventTest : public StageTest
{
protected:
    void SetUp() override
    {
        StageTest::SetUp();
        // The base SetUp has to run before table() is asked for, which is also why the Road is
        // held by pointer and not built with the fixture.
        road_ = std::make_unique<Road>(table(), std::vector<uint32_t>{0, 3}, true);
        // A fatal failure in SetUp makes the test framework skip the test body, so tests may use
        // session() without checking it.
        ASSERT_NE(road_->session, nullptr);
        clear_log();
    }

    void TearDown() override
    {
        // The pipeline goes first, in the reverse order of SetUp. Left to the member's destructor,
        // it would outlive the base fixture's TearDown.
        road_.reset();
        StageTest::TearDown();
    }

    standin::Pipeline &pipe() { return road_->pipe; }
    session_param &session() { return *road_->session; }

    // Writes the fields without taking the session's mutex, so call it only between sends.
    // Starting from values other than zero lets a test tell "left alone" from "reset".
    void set_bookkeeping(int32_t count, int32_t state, uint32_t mask)
    {
        session().stream_on_count = count;
        session().state = state;
        session().streaming_mode_mask = mask;
    }

    void expect_bookkeeping(int32_t count, int32_t state, uint32_t mask)
    {
        EXPECT_EQ(session().stream_on_count, count);
        EXPECT_EQ(session().state, state);
        EXPECT_EQ(session().streaming_mode_mask, mask);
    }

    void expect_locks_free()
    {
        EXPECT_TRUE(mutex_free(pipe().stage()->lock)) << "module's lock held";
        EXPECT_TRUE(mutex_free(session().mutex)) << "session's mutex held";
    }

    // Adds up both directions, so an event that went to the wrong neighbour is counted too.
    uint64_t sent() { return pipe().downstream().count() + pipe().upstream().count(); }

    std::unique_ptr<Road> road_;
};

TEST_F(EventTest, NullPortOrEventIsRefused)
{
    pavo_event event = standin::make_event(kModuleType, kStream, kDown, 6);
    EXPECT_EQ(port_template_event(nullptr, &event), 0);
    EXPECT_EQ(port_template_event(pipe().sink(), nullptr), 0);
    EXPECT_LOG({kEvent, "failed: port (nil) event " + pointer_text(&event)},
        {kEvent, "failed: port " + pointer_text(pipe().sink()) + " event (nil)"});
    EXPECT_EQ(sent(), 0U);
}

// Each row breaks one thing the hook needs before it looks at the event's type. That is why a
// control and a module event must fail with the very same lines, and why a stream on must leave
// the bookkeeping at zero.
TEST_F(EventTest, EventWithoutPortModuleSessionOrStreamGoesNowhere)
{
    pavo_port *sink = pipe().sink();
    pavo_module *stage = pipe().stage();
    // Gives the rows that break nothing but the identity an empty guard, so the loop can treat
    // them like the others.
    const auto nothing = [] { return ScopedField(); };

    struct Case {
        const char *name;
        // Called inside the loop, not when the table is built; otherwise all the breaks would be
        // in force at once, and a row that follows sink->parent would meet the null set by an
        // earlier one.
        std::function<ScopedField()> arrange;
        uint32_t identity;
        bool lock_free; // refused before the module's lock
        std::vector<LogLine> lines;
    };
    // The last two rows expect two lines for each event: the lookup reports its own failure first,
    // then the hook reports that the lookup failed.
    const std::vector<Case> cases = {
        {"port direction 0", [&] { return ScopedField(sink->direction, 0); }, kStream, true,
            {{kEvent, "failed: invalid port direction 0"}}},
        {"port direction 3", [&] { return ScopedField(sink->direction, 3); }, kStream, true,
            {{kEvent, "failed: invalid port direction 3"}}},
        {"empty parent list", [&] { return ScopedField(sink->parent, nullptr); }, kStream, true,
            {{kEvent, "failed: module (nil)"}}},
        {"parent without data", [&] { return ScopedField(sink->parent->data, nullptr); }, kStream,
            true, {{kEvent, "failed: module (nil)"}}},
        {"no template_priv", [&] { return ScopedField(stage->module_private, nullptr); }, kStream,
            true, {{kEvent, "failed: template_priv (nil)"}}},
        {"session not started", nothing, PAVO_IDENTITY(9, 1), false,
            {{"template_util_get_session_param",
                 "failed: session_param not found for session id 9"},
                {kEvent, "failed: template_get_session_param 0 (nil)"}}},
        {"stream not held by the session", nothing, PAVO_IDENTITY(kSession, 9), false,
            {{"template_util_get_stream_info", "failed: l_stream_info (nil)"},
                {kEvent, "failed: template_util_get_stream_info 0 (nil)"}}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An optional lets the break end at reset(), ahead of the final checks, while still ending
        // it if the body is left early.
        std::optional<ScopedField> broken(c.arrange());
        clear_log();
        for (uint32_t type : {kCtrlType, kModuleType}) {
            pavo_event event = standin::make_event(type, c.identity, kDown, PAVO_CTRL_STREAM_ON);
            if (c.lock_free) {
                // The test itself holds the module's lock during the send, and release() then
                // tells whether the send managed without it.
                HeldLock held(stage->lock);
                EXPECT_EQ(pipe().send(sink, &event), 0);
                EXPECT_TRUE(held.release()) << "the module's lock was taken";
            } else {
                EXPECT_EQ(pipe().send(sink, &event), 0);
            }
        }
        broken.reset();
        // One set of lines for each of the two event types sent above.
        std::vector<LogLine> twice = c.lines;
        twice.insert(twice.end(), c.lines.begin(), c.lines.end());
        EXPECT_LOG(twice);
        EXPECT_EQ(sent(), 0U);
        expect_bookkeeping(0, 0, 0);
        expect_locks_free();
    }
}

// Each level of the call chain adds its own line after the one it called. A refused module event
// thus logs from the forwarder, the module handler, the downstream handler and last the hook.
TEST_F(EventTest, FailuresChainTheirLinesInnermostFirst)
{
    // What is broken for the case: nothing, a neighbour refusing, or the
    // port's own record gone.
    enum Break { kNobody, kDownstreamRefuses, kUpstreamRefuses, kNoPortData };
    struct Case {
        const char *name;
        bool at_sink;
        uint32_t direction;
        uint32_t type;
        uint32_t sub_type;
        Break broken;
        std::vector<LogLine> lines;
        int32_t count; // from 1, with state 2 and mask 0x100 beforehand
        uint32_t mask;
    };
    // Bit 8 belongs to no reserved stream's mode, so it shows whether the mask was left alone,
    // added to or cleared. A stream on gives 0x100 | 0x9 = 0x109.
    constexpr uint32_t kBefore = 0x100;
    constexpr uint32_t kAfterOn = 0x100 | 0x9;
    const LogLine from_downstream{kEvent, "failed: port_template_process_downstream_event"};
    const LogLine from_upstream{kEvent, "failed: port_template_process_upstream_event"};
    const LogLine from_ctrl{kDownstream, "failed: port_template_process_downstream_ctrl_event"};
    // A stream on is booked before it is forwarded, so a failed send still leaves count 2 and the
    // new mask. A stream off is forwarded first, so a failed send leaves count 1 and the old mask.
    // The row of direction 2 shows that a direction other than downstream takes the upstream path.
    // In the "invalid types" lines, a downstream event is 1 and an upstream one 0, while the
    // source port is 1 and the sink port 2: a downstream event must leave by the sink port and an
    // upstream one by the source port.
    const std::vector<Case> cases = {
        {"downstream event of type 3", true, kDown, 3, 1, kNobody,
            {{kDownstream, "failed: invalid event type 3"}, from_downstream}, 1, kBefore},
        {"upstream control event", false, kUp, kCtrlType, PAVO_CTRL_STREAM_ON, kNobody,
            {{kUpstream, "failed: invalid event type 1"}, from_upstream}, 1, kBefore},
        {"control event of direction 2", false, 2, kCtrlType, PAVO_CTRL_STREAM_OFF, kNobody,
            {{kUpstream, "failed: invalid event type 1"}, from_upstream}, 1, kBefore},
        {"upstream event of type 3", false, kUp, 3, 6, kNobody,
            {{kUpstream, "failed: invalid event type 3"}, from_upstream}, 1, kBefore},
        {"downstream module event not sent", true, kDown, kModuleType, 6, kDownstreamRefuses,
            {{kForward, "failed: pavo_port_send_event_to_peer event 6"},
                {kModule, "failed: pavo_port_send_event_to_peer event 6"},
                {kDownstream, "failed: port_template_process_downstream_module_event"},
                from_downstream},
            1, kBefore},
        // The stream is on whatever became of the event.
        {"stream on not sent", true, kDown, kCtrlType, PAVO_CTRL_STREAM_ON, kDownstreamRefuses,
            {{kForward, "failed: pavo_port_send_event_to_peer event 1"},
                {kStreamOn, "failed: pavo_port_send_event_to_peer event"},
                {kCtrl, "failed: port_template_handle_streamon"}, from_ctrl, from_downstream},
            2, kAfterOn},
        {"stream on at the source port", false, kDown, kCtrlType, PAVO_CTRL_STREAM_ON, kNobody,
            {{kForward, "failed: invalid types, event dir 1 port dir 1"},
                {kStreamOn, "failed: pavo_port_send_event_to_peer event"},
                {kCtrl, "failed: port_template_handle_streamon"}, from_ctrl, from_downstream},
            2, kAfterOn},
        {"stream off not sent", true, kDown, kCtrlType, PAVO_CTRL_STREAM_OFF, kDownstreamRefuses,
            {{kForward, "failed: pavo_port_send_event_to_peer event 2"},
                {kStreamOff, "failed: pavo_port_send_event_to_peer"},
                {kCtrl, "failed: port_template_handle_streamoff"}, from_ctrl, from_downstream},
            1, kBefore},
        {"other control event not sent", true, kDown, kCtrlType, 5, kDownstreamRefuses,
            {{kForward, "failed: pavo_port_send_event_to_peer event 5"},
                {kCtrl, "failed: pavo_port_send_event_to_peer event 5"}, from_ctrl,
                from_downstream},
            1, kBefore},
        {"upstream module event not sent", false, kUp, kModuleType, 11, kUpstreamRefuses,
            {{kForward, "failed: pavo_port_send_event_to_peer event 11"},
                {kUpstream, "failed: pavo_port_send_event_to_peer event 11"}, from_upstream},
            1, kBefore},
        // The event hook does not read the port's record; forwarding does.
        {"port without its port_data", true, kDown, kModuleType, 6, kNoPortData,
            {{kForward, "failed: port_data (nil)"},
                {kModule, "failed: pavo_port_send_event_to_peer event 6"},
                {kDownstream, "failed: port_template_process_downstream_module_event"},
                from_downstream},
            1, kBefore},
        {"upstream module event at the sink port", true, kUp, kModuleType, 11, kNobody,
            {{kForward, "failed: invalid types, event dir 0 port dir 2"},
                {kUpstream, "failed: pavo_port_send_event_to_peer event 11"}, from_upstream},
            1, kBefore},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one session, and the stream on rows raise the count and mask, so each row
        // starts again from count 1.
        set_bookkeeping(1, TEMPLATE_SESSION_STATE_STREAMING, kBefore);
        pipe().downstream().clear();
        pipe().upstream().clear();
        if (c.broken == kDownstreamRefuses)
            pipe().downstream().refuse_after(0);
        if (c.broken == kUpstreamRefuses)
            pipe().upstream().refuse_after(0);
        pavo_port *port = c.at_sink ? pipe().sink() : pipe().source();
        // Declared inside the loop body so that the port gets its record back before the next row
        // runs.
        std::optional<ScopedField> no_port_data;
        if (c.broken == kNoPortData)
            no_port_data.emplace(port->port_private, nullptr);
        clear_log();

        pavo_event event = standin::make_event(c.type, kStream, c.direction, c.sub_type);
        EXPECT_EQ(pipe().send(port, &event), 0);
        EXPECT_LOG(c.lines);
        expect_bookkeeping(c.count, TEMPLATE_SESSION_STATE_STREAMING, c.mask);
        EXPECT_EQ(sent(), 0U) << "a refused event reaches no one";
        // Tells an event the neighbour turned down, counted once, from one the stage stopped
        // itself, which no neighbour was ever offered.
        EXPECT_EQ(pipe().downstream().refused() + pipe().upstream().refused(),
            c.broken == kDownstreamRefuses || c.broken == kUpstreamRefuses ? 1U : 0U);
        expect_locks_free();
        pipe().downstream().accept();
        pipe().upstream().accept();
    }
}

// The count never goes below zero, so a stray stream off cannot leave a
// session one behind for its whole life; and the mask stays while a stream
// of the session is still on.
TEST_F(EventTest, StreamOnsAndOffsKeepCountStateAndMask)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> modes;
        bool paired;
        uint32_t mask_before;
        std::vector<uint32_t> controls; // sent in turn, each expecting 1
        int32_t count;
        int32_t state;
        uint32_t mask;
    };
    constexpr uint32_t kOn = PAVO_CTRL_STREAM_ON;
    constexpr uint32_t kOff = PAVO_CTRL_STREAM_OFF;
    constexpr int32_t kStreaming = TEMPLATE_SESSION_STATE_STREAMING;
    // Traced for "off, off, on, on, off": the count goes 0, 0, 1, 2, 1, so the session still
    // streams and keeps 0x9. An off that leaves the count at zero clears the whole mask, even the
    // 0x100 that no stream put there. Mode 31 gives 1 << 31 = 0x80000000, the highest bit of the
    // mask; shifting a 32-bit value by 32 or more is undefined in C++, so larger modes must be
    // left out before the shift.
    const std::vector<Case> cases = {
        {"first stream on", {0, 3}, true, 0, {kOn}, 1, kStreaming, 0x9},
        {"stream on while unpaired", {0, 3}, false, 0, {kOn}, 1, kStreaming, 0x9},
        {"second stream on", {0, 3}, true, 0, {kOn, kOn}, 2, kStreaming, 0x9},
        {"off after two ons", {0, 3}, true, 0, {kOn, kOn, kOff}, 1, kStreaming, 0x9},
        {"off after one on", {0, 3}, true, 0, {kOn, kOff}, 0, 0, 0},
        {"off before any on", {0, 3}, true, 0, {kOff}, 0, 0, 0},
        {"on after a lone off", {0, 3}, true, 0, {kOff, kOn}, 1, kStreaming, 0x9},
        {"off, off, on, on, off", {0, 3}, true, 0, {kOff, kOff, kOn, kOn, kOff}, 1, kStreaming,
            0x9},
        {"mask is added to, not cleared", {0}, true, 0x100, {kOn}, 1, kStreaming, 0x101},
        {"off at zero clears the mask", {0}, true, 0x100, {kOff}, 0, 0, 0},
        {"modes of 32 and more add no bit", {31, 32, 33, 0xffffffffu}, true, 0, {kOn}, 1,
            kStreaming, 0x80000000u},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage for each row, beside the fixture's own, so count and state start at zero and
        // no row inherits from another.
        Road road(table(), c.modes, c.paired);
        ASSERT_NE(road.session, nullptr);
        road.session->streaming_mode_mask = c.mask_before;
        clear_log();
        for (uint32_t control : c.controls) {
            pavo_event event = standin::make_event(kCtrlType, kStream, kDown, control);
            EXPECT_EQ(road.pipe.send(road.pipe.sink(), &event), 1);
        }
        // Stray stream offs, unpaired sends and modes too large for the mask are all accepted
        // without a log line.
        EXPECT_LOG();
        EXPECT_EQ(road.session->stream_on_count, c.count);
        EXPECT_EQ(road.session->state, c.state);
        EXPECT_EQ(road.session->streaming_mode_mask, c.mask);
        // When paired, each control is passed on, including a stream off that found the count
        // already at zero.
        EXPECT_EQ(road.pipe.downstream().count(), c.paired ? c.controls.size() : 0U);
        EXPECT_TRUE(mutex_free(road.session->mutex));
    }
}

// A host list node may carry no data: the event's two searches pass over it,
// each reporting it as the registry's predicate does, with the event's own
// identity as the key.
// Takes the nodes without data out again however the test ends, since
// deinit passes over a session node without a record and leaves it listed.
struct BlankNodes {
    template_priv *priv;
    session_param *session = nullptr;

    // Removes the nodes by their null data and stores the list each removal returns, since the
    // head may change. Setting priv to null marks the work as done, so the destructor does not
    // repeat it.
    void drop()
    {
        if (session != nullptr)
            session->l_stream_info = pavo_list_remove(session->l_stream_info, nullptr);
        priv->l_session_params = pavo_list_remove(priv->l_session_params, nullptr);
        priv = nullptr;
    }
    ~BlankNodes()
    {
        if (priv != nullptr)
            drop();
    }
};

TEST_F(EventTest, SearchesPassOverNodesWithoutData)
{
    constexpr uint32_t kLater = kSession + 1;
    constexpr uint32_t kLaterStream = PAVO_IDENTITY(kLater, 1);
    template_priv *priv = pipe().priv();
    priv->l_session_params = pavo_list_append(priv->l_session_params, nullptr, nullptr, nullptr);
    // Set up right after the first blank node goes in and before the next ASSERT, which could
    // leave the test early.
    BlankNodes blank{priv};
    // Started after the blank node was appended, so the search for session 4 has to pass that node
    // to find its record.
    ASSERT_EQ(pipe().start_session(kLater), 1);
    session_param *later = pipe().session(kLater);
    ASSERT_NE(later, nullptr);
    later->l_stream_info = pavo_list_append(later->l_stream_info, nullptr, nullptr, nullptr);
    blank.session = later;
    pavo_stream_info info = standin::make_stream_info(kLaterStream, 0);
    // Put straight into the session's list, behind the blank node, because the sink port already
    // holds streams of session 3.
    ASSERT_EQ(template_util_append_stream_info(later, &info), 1);
    clear_log();

    pavo_event event = standin::make_event(kModuleType, kLaterStream, kDown, 6);
    EXPECT_NE(pipe().send(pipe().sink(), &event), 0);
    EXPECT_EQ(pipe().downstream().count(), 1U);
    // Each search passes the address of its own copy of the value sought,
    // never null: only the element is.
    const std::string blank_element = "failed: data1 (nil) data2 ";
    std::vector<LogLine> lines = log_lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].func, "template_util_compare_identity_in_session_param");
    EXPECT_EQ(lines[1].func, "template_util_compare_identity_from_stream_info");
    for (const LogLine &line : lines) {
        // rfind with position 0 is a prefix test. The address after the prefix is that of a value
        // inside the stage, so the test can only require that it is not null.
        EXPECT_EQ(line.message.rfind(blank_element, 0), 0U) << line.message;
        EXPECT_NE(line.message, blank_element + "(nil)");
    }
    expect_locks_free();

    // Must come before the session is stopped, because drop() reaches that session's list through
    // the stored pointer.
    blank.drop();
    EXPECT_EQ(pipe().stop_session(kLater), 1);
}

// The visitor returns 1 whether or not it could do its work, so a blank node does not read as a
// failure; only the log line and the unchanged mask show that it was skipped.
TEST_F(EventTest, StreamingModeVisitorSkipsNullArguments)
{
    pavo_stream_info info = standin::make_stream_info(kStream, 4);
    uint32_t mask = 0x1;

    EXPECT_EQ(port_template_update_streaming_mode(nullptr, &mask), 1);
    EXPECT_EQ(port_template_update_streaming_mode(&info, nullptr), 1);
    EXPECT_EQ(mask, 0x1U);
    EXPECT_LOG(
        {"port_template_update_streaming_mode", "failed: data1 (nil) data2 " + pointer_text(&mask)},
        {"port_template_update_streaming_mode",
            "failed: data1 " + pointer_text(&info) + " data2 (nil)"});

    // Mode 4 adds 1 << 4 = 0x10 to the 0x1 already there, giving 0x11.
    EXPECT_EQ(port_template_update_streaming_mode(&info, &mask), 1);
    EXPECT_EQ(mask, 0x11U);
}

} // namespace
} // namespace orlo_test
