// The port hooks and the registries refuse the same things, with the same
// results and state, whether the debug log is on or off; off, they write
// nothing. Each row runs on a fresh pipeline, once with the log and once
// without (tests/support/log_off.h).

#include <functional>
#include <string>

#include "tests/support/log_off.h"
#include "tests/support/scoped_field.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

// This is the one session build_road starts, so lookups of any other session miss.
constexpr uint32_t kSession = 3;
// The identity carries the session number above the stream number: session 3 and stream 1 give
// 0x30001. Hooks that get only an identity can therefore find the session in it.
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kMode = 4;
constexpr uint32_t kAbsentSession = 99;
constexpr uint32_t kModuleEventType = 6;
constexpr uint32_t kOtherCtrl = 7;
constexpr uint32_t kBadEventType = 3;
constexpr int32_t kBadPortDirection = 3;

// The session's list keeps the address of info, not a copy, so a Road must stay where it is while
// a row runs. The pipeline is held by reference because the test body also hands it to note_state.
struct Road {
    standin::Pipeline &pipe;
    pavo_stream_info info;
};

// A started session with its stream reserved on the sink port, both ports
// linked and paired.
void build_road(Road &road, Outcome &out)
{
    // The order matters: a reservation needs a started session, and linking the source pairs it
    // with the sink, which it looks up in the stage's list. The results are noted, not asserted,
    // so a step that behaves differently without the log shows up as a difference between the two
    // runs.
    standin::Pipeline &pipe = road.pipe;
    out.note("start_session", pipe.start_session(kSession));
    out.note("reserve", pipe.reserve(pipe.sink(), &road.info));
    out.note("link sink", pipe.link(pipe.sink(), kStream));
    out.note("link source", pipe.link(pipe.source(), kStream));
}

// What the hooks may have changed.
void note_state(standin::Pipeline &pipe, Outcome &out)
{
    // The port records are read without a null check. A row must therefore have put back each
    // field it blanked by the time it returns, which the ScopedField objects do when they leave
    // scope.
    for (pavo_port *port : {pipe.sink(), pipe.source()}) {
        const std::string name = port == pipe.sink() ? "sink " : "source ";
        const port_data *data = standin::Pipeline::data_of(port);
        out.note(name + "is_reserved", data->is_reserved);
        out.note(name + "session_id", data->session_id);
        out.note(name + "ref_count", data->ref_count);
        // Pairing and peer are noted as yes or no. Each run has its own pipeline, so raw addresses
        // could differ between runs that behaved alike.
        out.note(name + "paired", data->paired_port != nullptr);
        out.note(name + "peer", port->peer != nullptr);
    }
    // If a row left no session, only the "session started" note is written, and the missing record
    // is not read.
    const session_param *session = pipe.session(kSession);
    out.note("session started", session != nullptr);
    if (session != nullptr) {
        out.note("stream_on_count", session->stream_on_count);
        out.note("state", session->state);
        out.note("streaming_mode_mask", session->streaming_mode_mask);
        out.note("streams", static_cast<int64_t>(pavo_test_list_length(session->l_stream_info)));
    }
    out.note("downstream received", static_cast<int64_t>(pipe.downstream().count()));
    out.note("upstream received", static_cast<int64_t>(pipe.upstream().count()));
    out.note(
        "sessions", static_cast<int64_t>(pavo_test_list_length(pipe.priv()->l_session_params)));
    // A refusal that returned early with the module's lock still held would show here, after the
    // row's last call.
    out.note("lock free", mutex_free(pipe.stage()->lock));
}

// The identity is fixed to kStream, so the events of the rows differ just in type, direction and
// sub type.
pavo_event event(uint32_t type, uint32_t direction, uint32_t sub_type)
{
    return standin::make_event(type, kStream, direction, sub_type);
}

// The event is taken by value: callers can pass a temporary although the pipeline wants an
// address, and whatever a hook writes into it cannot reach the next send.
int64_t send(Road &road, pavo_port *port, pavo_event ev)
{
    return road.pipe.send(port, &ev);
}

// The label becomes part of the test's name, so it must be unique among the rows and hold only
// letters, digits and underscores. The function runs twice, each time on a new Road, and must not
// carry state from one run to the next.
struct Row {
    const char *label;
    std::function<void(Road &, Outcome &)> run;
};

// GoogleTest finds this by argument-dependent lookup; otherwise a failing row would be printed as
// raw bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.label;
}

// The base is StageTest, not PipelineTest, because the body builds a pipeline of its own for each
// of its two runs.
class QuietLogTest : public StageTest, public ::testing::WithParamInterface<Row>
{
};

// A row is judged by comparison alone: the same steps run twice, and all they note must agree. No
// row states which result it expects.
TEST_P(QuietLogTest, SameOutcomeAndNoLineWithTheLogOff)
{
    const std::vector<LogLine> lines = expect_alike_with_log_off([this](Outcome &out) {
        standin::Pipeline pipe(table());
        // Inside a lambda a failed assertion leaves just the lambda, so the steps below are
        // skipped for this run but the test body goes on.
        ASSERT_TRUE(pipe.valid());
        Road road{pipe, standin::make_stream_info(kStream, kMode)};
        build_road(road, out);
        GetParam().run(road, out);
        note_state(pipe, out);
    });
    // A row that is silent even with the log on would say nothing about the log being off, so at
    // least one line is required.
    EXPECT_FALSE(lines.empty()) << "the row logs nothing with the log on";
}

INSTANTIATE_TEST_SUITE_P(Refusals, QuietLogTest,
    ::testing::Values(Row{"event_hook_checks",
                          [](Road &road, Outcome &out) {
                              standin::Pipeline &pipe = road.pipe;
                              pavo_port *sink = pipe.sink();
                              // One event serves all the checks below. Each block breaks a single
                              // field and restores it at its closing brace, so a refusal comes
                              // from that field and not from an earlier block.
                              pavo_event ev
                                  = event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, 1);
                              out.note("null port", port_template_event(nullptr, &ev));
                              {
                                  ScopedField bad(sink->direction, kBadPortDirection);
                                  out.note("bad port direction", port_template_event(sink, &ev));
                              }
                              {
                                  ScopedField blank(sink->parent, nullptr);
                                  out.note("no module", port_template_event(sink, &ev));
                              }
                              {
                                  ScopedField blank(pipe.stage()->module_private, nullptr);
                                  out.note("no template_priv", port_template_event(sink, &ev));
                              }
                              {
                                  ScopedField blank(sink->port_private, nullptr);
                                  out.note("no port_data", port_template_event(sink, &ev));
                              }
                          }},
        Row{"refused_event_types_and_directions",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                // In the other rows, downstream events enter at the sink and upstream ones at the
                // source. The first send here keeps that route but has a bad type, the second is a
                // control event going upstream, and the third goes downstream at the wrong port.
                out.note("downstream type 3",
                    send(road, pipe.sink(),
                        event(kBadEventType, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
                out.note("upstream control",
                    send(road, pipe.source(),
                        event(PAVO_EVENT_TYPE_CTRL, PAVO_EVENT_DIR_UPSTREAM, PAVO_CTRL_STREAM_ON)));
                out.note("downstream at the source",
                    send(road, pipe.source(),
                        event(
                            PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
            }},
        Row{"sends_the_neighbours_refuse",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                // With 0 the neighbours accept nothing, so the very first event forwarded to
                // either of them is refused.
                pipe.downstream().refuse_after(0);
                pipe.upstream().refuse_after(0);
                // The casts give all three values one type, which the braced list needs for the
                // loop to deduce its element type.
                for (uint32_t ctrl : {static_cast<uint32_t>(PAVO_CTRL_STREAM_ON),
                         static_cast<uint32_t>(PAVO_CTRL_STREAM_OFF), kOtherCtrl})
                    out.note("control " + std::to_string(ctrl),
                        send(road, pipe.sink(),
                            event(PAVO_EVENT_TYPE_CTRL, PAVO_EVENT_DIR_DOWNSTREAM, ctrl)));
                out.note("module downstream",
                    send(road, pipe.sink(),
                        event(
                            PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
                out.note("module upstream",
                    send(road, pipe.source(),
                        event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_UPSTREAM, kModuleEventType)));
                // The counts show that the events got as far as the neighbours equally often in
                // both runs, which the send results alone would not tell.
                out.note("downstream refused", static_cast<int64_t>(pipe.downstream().refused()));
                out.note("upstream refused", static_cast<int64_t>(pipe.upstream().refused()));
            }},
        Row{"link_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_port *source = pipe.source();
                pavo_port *upstream = pipe.upstream().port();
                port_data *source_data = standin::Pipeline::data_of(source);
                out.note("null port", port_template_ext_link(kStream, nullptr, upstream));
                // build_road has already linked the sink with its upstream neighbour, so the
                // downstream neighbour's port is a second, different peer.
                out.note("another peer",
                    port_template_ext_link(kStream, sink, pipe.downstream().port()));
                {
                    ScopedField blank(sink->parent, nullptr);
                    out.note("no module", pipe.link(sink, kStream));
                }
                {
                    ScopedField blank(sink->port_private, nullptr);
                    out.note("no port_data", pipe.link(sink, kStream));
                    // The source port's pairing with a sink without its record.
                    out.note("sink without port_data", pipe.link(source, kStream));
                }
                {
                    // Linking the source searches this list for the sink to pair with; emptied, it
                    // leaves the source without a partner although the sink still exists.
                    ScopedField blank(pipe.stage()->port_list_a, nullptr);
                    out.note("no sink port", pipe.link(source, kStream));
                }
                {
                    // The source is made to look paired with a port that is not the sink, which
                    // linking must not take for its own pairing.
                    ScopedField elsewhere(source_data->paired_port, upstream);
                    out.note("paired elsewhere", pipe.link(source, kStream));
                }
            }},
        Row{"unlink_refusals",
            [](Road &road, Outcome & /*out*/) {
                // Unlinking returns nothing, so this row notes nothing itself. What the calls
                // changed is seen in note_state alone.
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_port *source = pipe.source();
                port_template_unlink(kStream, nullptr, pipe.upstream().port());
                port_template_unlink(kStream, sink, pipe.downstream().port());
                {
                    ScopedField blank(sink->parent, nullptr);
                    pipe.unlink(sink, kStream);
                }
                {
                    ScopedField blank(sink->port_private, nullptr);
                    pipe.unlink(sink, kStream);
                }
                // The source port's last unlink cannot find the sink port.
                ScopedField blank(pipe.stage()->port_list_a, nullptr);
                // build_road linked the source once, so a single unlink is its last. The blanked
                // list is restored when the lambda ends, before the state is noted.
                pipe.unlink(source, kStream);
            }},
        Row{"reservation_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                // A second stream of the session the sink is bound to: neither the binding nor a
                // duplicate identity could refuse it, so the missing record must. It lives on this
                // lambda's stack and must not stay in the session's list after the row.
                pavo_stream_info other = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 0);
                out.note("reserve null", pipe.reserve(sink, nullptr));
                out.note("release at null", port_template_check_caps_unreserve(nullptr, kStream));
                {
                    ScopedField blank(sink->parent, nullptr);
                    out.note("reserve without module", pipe.reserve(sink, &other));
                    // The stream released here is the one build_road reserved. Were a release to
                    // get through in one run only, the "streams" count would differ.
                    out.note("release without module", pipe.unreserve(sink, kStream));
                }
                {
                    ScopedField blank(sink->port_private, nullptr);
                    out.note("reserve without port_data", pipe.reserve(sink, &other));
                    out.note("release without port_data", pipe.unreserve(sink, kStream));
                }
                {
                    ScopedField blank(pipe.stage()->module_private, nullptr);
                    out.note("reserve without template_priv", pipe.reserve(sink, &other));
                    out.note("release without template_priv", pipe.unreserve(sink, kStream));
                }
            }},
        Row{"registry_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                // The registry functions are called directly, without a port hook around them. The
                // session exists, so "append again" reaches the duplicate check and not the null
                // check.
                session_param *session = pipe.session(kSession);
                session_param *found = nullptr;
                pavo_stream_info *found_info = nullptr;
                pavo_port *port = nullptr;
                cfg_node node{};
                cfg_node *head = nullptr;
                out.note("get absent session",
                    template_util_get_session_param(pipe.priv(), kAbsentSession, &found));
                out.note("append null", template_util_append_stream_info(nullptr, nullptr));
                // build_road already listed this very description, so its identity 0x30001 is
                // found in the list.
                out.note("append again", template_util_append_stream_info(session, &road.info));
                out.note("remove at null", template_util_remove_stream_info(nullptr, kStream));
                out.note(
                    "get at null", template_util_get_stream_info(nullptr, kStream, &found_info));
                out.note(
                    "lookup in null", template_util_get_port_from_module(nullptr, &port, 2, 0));
                // The two calls miss one argument each: first the node to append, then the place
                // that holds the list's head.
                out.note("append null cfg", template_util_append_cfg(&head, nullptr));
                out.note("append to null head", template_util_append_cfg(nullptr, &node));
                // Predicates and visitor meet a host list node without data.
                int32_t direction = PAVO_PORT_DIR_SINK;
                // The callbacks take their second argument as an address, so direction and mask
                // are real variables here and just the list data is null.
                uint32_t mask = 0;
                out.note(
                    "port predicate", template_util_compare_port_direction(nullptr, &direction));
                out.note("stream predicate",
                    template_util_compare_identity_from_stream_info(nullptr, &road.info.identity));
                out.note("visitor", port_template_update_streaming_mode(nullptr, &mask));
            }}),
    [](const ::testing::TestParamInfo<Row> &row) { return row.param.label; });

} // namespace
} // namespace orlo_test
