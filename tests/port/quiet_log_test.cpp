// The port hooks and the registries refuse the same things, with the same
// results and state, whether the debug log is on or off; off, they write
// nothing. Each row runs on a fresh pipeline, once with the log and once
// without.

#include <functional>
#include <utility>

#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 3;
constexpr uint32_t kStream = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kMode = 4;
constexpr uint32_t kAbsentSession = 99;
constexpr uint32_t kModuleEventType = 6;
constexpr uint32_t kOtherCtrl = 7;
constexpr uint32_t kBadEventType = 3;
constexpr int32_t kBadPortDirection = 3;

using Outcome = std::vector<int64_t>;

struct Road {
    standin::Pipeline &pipe;
    pavo_stream_info info;
};

// A started session with its stream reserved on the sink port, both ports
// linked and paired.
void build_road(Road &road, Outcome &out)
{
    standin::Pipeline &pipe = road.pipe;
    out.push_back(pipe.start_session(kSession));
    out.push_back(pipe.reserve(pipe.sink(), &road.info));
    out.push_back(pipe.link(pipe.sink(), kStream));
    out.push_back(pipe.link(pipe.source(), kStream));
}

// What the hooks may have changed.
void note_state(standin::Pipeline &pipe, Outcome &out)
{
    for (pavo_port *port : {pipe.sink(), pipe.source()}) {
        const port_data *data = standin::Pipeline::data_of(port);
        out.push_back(data->is_reserved);
        out.push_back(data->session_id);
        out.push_back(data->ref_count);
        out.push_back(data->paired_port != nullptr);
        out.push_back(port->peer != nullptr);
    }
    const session_param *session = pipe.session(kSession);
    out.push_back(session != nullptr);
    if (session != nullptr) {
        out.push_back(session->stream_on_count);
        out.push_back(session->state);
        out.push_back(session->streaming_mode_mask);
        out.push_back(static_cast<int64_t>(pavo_test_list_length(session->l_stream_info)));
    }
    out.push_back(static_cast<int64_t>(pipe.downstream().count()));
    out.push_back(static_cast<int64_t>(pipe.upstream().count()));
    out.push_back(static_cast<int64_t>(pavo_test_list_length(pipe.priv()->l_session_params)));
}

// Runs `call` with one pointer field set to `value`, then puts it back.
template <typename T, typename Call> auto with_field(T &field, T value, Call call)
{
    T saved = std::exchange(field, value);
    auto result = call();
    field = saved;
    return result;
}

pavo_event event(uint32_t type, uint32_t direction, uint32_t sub_type)
{
    return standin::make_event(type, kStream, direction, sub_type);
}

struct Row {
    const char *label;
    std::function<void(Road &, Outcome &)> run;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.label;
}

class QuietLogTest : public StageTest, public ::testing::WithParamInterface<Row>
{
protected:
    Outcome run_with_log(bool on)
    {
        pavo_test_reset();
        alloc_test_reset();
        cam_test_log_enable(on ? 1 : 0);
        clear_log();
        Outcome out;
        {
            standin::Pipeline pipe(table());
            EXPECT_TRUE(pipe.valid());
            Road road{pipe, standin::make_stream_info(kStream, kMode)};
            build_road(road, out);
            GetParam().run(road, out);
            note_state(pipe, out);
            out.push_back(mutex_free(pipe.stage()->lock));
        }
        out.push_back(pavo_test_live_ports());
        out.push_back(pavo_test_live_list_nodes());
        out.push_back(alloc_test_live());
        cam_test_log_enable(1);
        return out;
    }
};

TEST_P(QuietLogTest, SameOutcomeAndNoLineWithTheLogOff)
{
    const Outcome with_log = run_with_log(true);
    EXPECT_GT(cam_test_log_calls(), 0U);
    const Outcome without_log = run_with_log(false);
    EXPECT_EQ(with_log, without_log);
    EXPECT_EQ(cam_test_log_calls(), 0U);
}

int64_t send(Road &road, pavo_port *port, pavo_event ev)
{
    return road.pipe.send(port, &ev);
}

INSTANTIATE_TEST_SUITE_P(Refusals, QuietLogTest,
    ::testing::Values(
        Row{"event_hook_checks",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_event ev = event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, 1);
                out.push_back(port_template_event(nullptr, &ev));
                out.push_back(with_field(sink->direction, kBadPortDirection,
                    [&] { return port_template_event(sink, &ev); }));
                out.push_back(with_field(sink->parent, static_cast<pavo_list *>(nullptr),
                    [&] { return port_template_event(sink, &ev); }));
                out.push_back(with_field(pipe.stage()->module_private, static_cast<void *>(nullptr),
                    [&] { return port_template_event(sink, &ev); }));
                out.push_back(port_template_process_downstream_event(nullptr, sink, nullptr, &ev));
                out.push_back(port_template_process_upstream_event(nullptr, sink, nullptr, &ev));
                uint32_t mask = 0;
                out.push_back(port_template_update_streaming_mode(nullptr, &mask));
                out.push_back(mask);
            }},
        Row{"refused_event_types_and_directions",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                out.push_back(send(road, pipe.sink(),
                    event(kBadEventType, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
                out.push_back(send(road, pipe.source(),
                    event(PAVO_EVENT_TYPE_CTRL, PAVO_EVENT_DIR_UPSTREAM, PAVO_CTRL_STREAM_ON)));
                out.push_back(send(road, pipe.source(),
                    event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
            }},
        Row{"sends_the_neighbours_refuse",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pipe.downstream().refuse_after(0);
                pipe.upstream().refuse_after(0);
                for (uint32_t ctrl : {static_cast<uint32_t>(PAVO_CTRL_STREAM_ON),
                         static_cast<uint32_t>(PAVO_CTRL_STREAM_OFF), kOtherCtrl})
                    out.push_back(send(road, pipe.sink(),
                        event(PAVO_EVENT_TYPE_CTRL, PAVO_EVENT_DIR_DOWNSTREAM, ctrl)));
                out.push_back(send(road, pipe.sink(),
                    event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventType)));
                out.push_back(send(road, pipe.source(),
                    event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_UPSTREAM, kModuleEventType)));
                out.push_back(static_cast<int64_t>(pipe.downstream().refused()));
                out.push_back(static_cast<int64_t>(pipe.upstream().refused()));
            }},
        Row{"forwarding_checks",
            [](Road &road, Outcome &out) {
                pavo_port *sink = road.pipe.sink();
                pavo_event ev = event(PAVO_EVENT_TYPE_MODULE, PAVO_EVENT_DIR_DOWNSTREAM, 1);
                out.push_back(port_template_forward_event(nullptr, &ev));
                out.push_back(with_field(sink->port_private, static_cast<void *>(nullptr),
                    [&] { return port_template_forward_event(sink, &ev); }));
            }},
        Row{"link_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_port *source = pipe.source();
                pavo_port *upstream = pipe.upstream().port();
                port_data *source_data = standin::Pipeline::data_of(source);
                out.push_back(port_template_ext_link(kStream, nullptr, upstream));
                out.push_back(with_field(sink->parent, static_cast<pavo_list *>(nullptr),
                    [&] { return pipe.link(sink, kStream); }));
                out.push_back(port_template_ext_link(kStream, sink, pipe.downstream().port()));
                out.push_back(with_field(sink->port_private, static_cast<void *>(nullptr),
                    [&] { return pipe.link(sink, kStream); }));
                // The source port's pairing: no sink port to be found, a
                // pairing with another port, a sink port without its record.
                out.push_back(with_field(pipe.stage()->port_list_a,
                    static_cast<pavo_list *>(nullptr), [&] { return pipe.link(source, kStream); }));
                out.push_back(with_field(source_data->paired_port, upstream,
                    [&] { return pipe.link(source, kStream); }));
                out.push_back(with_field(sink->port_private, static_cast<void *>(nullptr),
                    [&] { return pipe.link(source, kStream); }));
            }},
        Row{"unlink_refusals",
            [](Road &road, Outcome & /*out*/) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_port *source = pipe.source();
                port_template_unlink(kStream, nullptr, pipe.upstream().port());
                with_field(sink->parent, static_cast<pavo_list *>(nullptr), [&] {
                    pipe.unlink(sink, kStream);
                    return 0;
                });
                with_field(sink->port_private, static_cast<void *>(nullptr), [&] {
                    pipe.unlink(sink, kStream);
                    return 0;
                });
                port_template_unlink(kStream, sink, pipe.downstream().port());
                // The source port's last unlink cannot find the sink port.
                with_field(pipe.stage()->port_list_a, static_cast<pavo_list *>(nullptr), [&] {
                    pipe.unlink(source, kStream);
                    return 0;
                });
            }},
        Row{"reservation_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                pavo_port *sink = pipe.sink();
                pavo_stream_info other = standin::make_stream_info(PAVO_IDENTITY(kSession, 2), 0);
                out.push_back(pipe.reserve(sink, nullptr));
                out.push_back(port_template_check_caps_unreserve(nullptr, kStream));
                out.push_back(with_field(sink->parent, static_cast<pavo_list *>(nullptr),
                    [&] { return pipe.reserve(sink, &other); }));
                out.push_back(with_field(sink->parent, static_cast<pavo_list *>(nullptr),
                    [&] { return pipe.unreserve(sink, kStream); }));
                for (void **field : {&sink->port_private, &pipe.stage()->module_private}) {
                    out.push_back(with_field(*field, static_cast<void *>(nullptr),
                        [&] { return pipe.reserve(sink, &other); }));
                    out.push_back(with_field(*field, static_cast<void *>(nullptr),
                        [&] { return pipe.unreserve(sink, kStream); }));
                }
            }},
        Row{"registry_refusals",
            [](Road &road, Outcome &out) {
                standin::Pipeline &pipe = road.pipe;
                session_param *session = pipe.session(kSession);
                session_param *found = nullptr;
                pavo_stream_info *found_info = nullptr;
                pavo_port *port = nullptr;
                cfg_node node{};
                cfg_node *head = nullptr;
                int32_t direction = PAVO_PORT_DIR_SINK;
                out.push_back(template_util_get_session_param(pipe.priv(), kAbsentSession, &found));
                out.push_back(template_util_append_stream_info(nullptr, nullptr));
                out.push_back(template_util_append_stream_info(session, &road.info));
                out.push_back(template_util_remove_stream_info(nullptr, kStream));
                out.push_back(template_util_get_stream_info(nullptr, kStream, &found_info));
                out.push_back(template_util_compare_identity_from_stream_info(nullptr, nullptr));
                out.push_back(template_util_get_port_from_module(nullptr, &port, direction, 0));
                out.push_back(template_util_compare_port_direction(nullptr, &direction));
                out.push_back(template_util_compare_port_direction(pipe.sink(), nullptr));
                out.push_back(template_util_append_cfg(&head, nullptr));
                out.push_back(template_util_append_cfg(nullptr, &node));
                out.push_back(port_template_delete_port(nullptr, pipe.stage()));
            }}),
    [](const ::testing::TestParamInfo<Row> &row) { return row.param.label; });

// A session list the teardown cannot walk, here a node without a record:
// deinit gives up on it rather than loop, and still tears the module down.
using QuietTeardownTest = StageTest;

TEST_F(QuietTeardownTest, DeinitStopsAtASessionNodeWithoutARecord)
{
    for (int on : {1, 0}) {
        cam_test_log_enable(on);
        clear_log();
        pavo_module *module = table()->init(TEMPLATE_MODULE_NAME);
        ASSERT_NE(module, nullptr);
        auto *priv = static_cast<template_priv *>(module->module_private);
        pavo_list *node = pavo_list_append(nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(node, nullptr);
        priv->l_session_params = node;
        table()->deinit(module);
        EXPECT_EQ(pavo_test_live_modules(), 0);
        EXPECT_EQ(pavo_test_live_ports(), 0);
        if (on)
            EXPECT_LOG({"module_template_deinit",
                "failed: template_util_remove_session_param " + pointer_text(nullptr)});
        else
            EXPECT_EQ(cam_test_log_calls(), 0U);
        EXPECT_EQ(pavo_list_remove(node, nullptr), nullptr);
    }
    cam_test_log_enable(1);
}

// A module that never got its template_priv: the session hooks refuse and
// deinit still tears it down, alike with and without the log.
TEST_F(QuietTeardownTest, ModuleWithoutTemplatePrivAlikeWithTheLogOff)
{
    std::vector<Outcome> outcomes;
    for (int on : {1, 0}) {
        cam_test_log_enable(on);
        clear_log();
        pavo_module *module = pavo_module_create(TEMPLATE_MODULE_NAME);
        ASSERT_NE(module, nullptr);
        ASSERT_NE(port_template_create(module), 0);
        Outcome out;
        out.push_back(module_template_start_session(module, kSession));
        out.push_back(module_template_stop_session(module, kSession));
        out.push_back(mutex_free(module->lock));
        table()->deinit(module);
        out.push_back(pavo_test_live_ports());
        out.push_back(pavo_test_live_modules());
        EXPECT_EQ(cam_test_log_calls() > 0, on == 1);
        outcomes.push_back(out);
    }
    cam_test_log_enable(1);
    EXPECT_EQ(outcomes[0], outcomes[1]);
}

} // namespace
} // namespace orlo_test
