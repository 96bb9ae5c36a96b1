// The road of one stream, from init to deinit, run once for every point where
// the stage's heap or a host service can fail: each failure must give its
// step's result and chain of lines, leave the later steps failing as a host
// would see them, leak nothing, and still let the module be torn down.

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/failure_chains.h"
#include "tests/support/stage_test.h"

namespace orlo_test {
namespace {

constexpr uint32_t kSession = 7;
constexpr uint32_t kIdentity = PAVO_IDENTITY(kSession, 1);
constexpr uint32_t kStreamingMode = 3;
constexpr uint32_t kModuleEventDown = 6;
constexpr uint32_t kModuleEventUp = 11;
// Far more calls than the road makes of anything: a loop that gets here has
// lost track of its failure points.
constexpr uint32_t kCallLimit = 64;

enum Step {
    kInit,
    kStartSession,
    kReserve,
    kLinkSink,
    kLinkSource,
    kStreamOn,
    kModuleDown,
    kModuleUp,
    kStreamOff,
    kUnlinkSink,
    kUnlinkSource,
    kUnreserve,
    kStopSession,
    kDeinit,
    kStepCount
};

const char *const kStepNames[kStepCount] = {"init", "start_session", "reserve", "link sink",
    "link source", "stream on", "module event down", "module event up", "stream off", "unlink sink",
    "unlink source", "unreserve", "stop_session", "deinit"};

// Steps without a result (unlink, deinit) count as 1; init as 1 when it
// returned a module.
struct StepOutcome {
    int32_t result = 1;
    std::vector<LogLine> lines;
};

struct SessionSnapshot {
    int32_t stream_on_count;
    int32_t state;
    uint32_t mask;
    bool operator==(const SessionSnapshot &) const = default;
};

void PrintTo(const SessionSnapshot &session, std::ostream *os)
{
    *os << "count " << session.stream_on_count << " state " << session.state << " mask "
        << session.mask;
}

struct RoadOutcome {
    std::vector<StepOutcome> steps;
    const void *sink = nullptr;
    const void *source = nullptr;
    std::optional<SessionSnapshot> after_stream_on;
    std::optional<SessionSnapshot> after_stream_off;
    uint64_t downstream_received = 0;
    uint64_t upstream_received = 0;
    uint64_t log_calls = 0;
};

std::optional<SessionSnapshot> snapshot(const pavo_module *module)
{
    const auto *priv = static_cast<const template_priv *>(module->module_private);
    for (const pavo_list *node = priv->l_session_params; node != nullptr; node = node->next) {
        const auto *session = static_cast<const session_param *>(node->data);
        if (session->session_id == kSession)
            return SessionSnapshot{
                session->stream_on_count, session->state, session->streaming_mode_mask};
    }
    return std::nullopt;
}

// Where a failure comes from: the stage's heap, or one host service.
struct Source {
    const char *name;
    bool heap;
    pavo_test_service service;
};

const Source kSources[] = {
    {"heap", true, PAVO_TEST_SERVICE_COUNT},
    {"pavo_module_create", false, PAVO_TEST_MODULE_CREATE},
    {"pavo_port_create", false, PAVO_TEST_PORT_CREATE},
    {"pavo_module_add_port", false, PAVO_TEST_MODULE_ADD_PORT},
    {"pavo_module_remove_port", false, PAVO_TEST_MODULE_REMOVE_PORT},
    {"pavo_list_append", false, PAVO_TEST_LIST_APPEND},
};

void arm(const Source &source, uint32_t call, bool persistent)
{
    if (source.heap)
        alloc_test_fail(call, persistent ? 1 : 0);
    else
        pavo_test_fail(source.service, call, persistent ? 1 : 0);
}

uint32_t fired(const Source &source)
{
    return source.heap ? alloc_test_failures() : pavo_test_failures();
}

// Runs the road with `source` armed to fail its call `call`. The neighbours
// are built before arming, so that only the stage's own calls are counted.
RoadOutcome run_road(
    const Source &source, uint32_t call, bool persistent, bool logging, uint32_t *failures)
{
    RoadOutcome out;
    standin::Neighbour upstream("upstream", PAVO_PORT_DIR_SOURCE, false);
    standin::Neighbour downstream("downstream", PAVO_PORT_DIR_SINK, false);
    EXPECT_TRUE(upstream.valid() && downstream.valid());

    cam_test_log_enable(logging ? 1 : 0);
    cam_test_log_clear();
    pavo_test_reset();
    alloc_test_reset();
    arm(source, call, persistent);

    auto step = [&out](int32_t result) {
        out.steps.push_back({result, log_lines()});
        out.log_calls += cam_test_log_calls();
        cam_test_log_clear();
    };

    pavo_module *module = module_open()->init(TEMPLATE_MODULE_NAME);
    step(module != nullptr ? 1 : 0);
    if (module != nullptr) {
        pavo_port *sink = nullptr;
        pavo_port *src = nullptr;
        EXPECT_EQ(template_util_get_port_from_module(module, &sink, PAVO_PORT_DIR_SINK, 0), 1);
        EXPECT_EQ(template_util_get_port_from_module(module, &src, PAVO_PORT_DIR_SOURCE, 0), 1);
        out.sink = sink;
        out.source = src;

        pavo_stream_info info = standin::make_stream_info(kIdentity, kStreamingMode);
        pavo_event on = standin::make_event(
            PAVO_EVENT_TYPE_CTRL, kIdentity, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_ON);
        pavo_event down = standin::make_event(
            PAVO_EVENT_TYPE_MODULE, kIdentity, PAVO_EVENT_DIR_DOWNSTREAM, kModuleEventDown);
        pavo_event up = standin::make_event(
            PAVO_EVENT_TYPE_MODULE, kIdentity, PAVO_EVENT_DIR_UPSTREAM, kModuleEventUp);
        pavo_event off = standin::make_event(
            PAVO_EVENT_TYPE_CTRL, kIdentity, PAVO_EVENT_DIR_DOWNSTREAM, PAVO_CTRL_STREAM_OFF);

        step(module->start_session(module, kSession));
        step(sink->check_caps_reserve(sink, nullptr, &info));
        step(sink->ext_link(kIdentity, sink, upstream.port()));
        step(src->ext_link(kIdentity, src, downstream.port()));
        step(sink->event_func(sink, &on));
        out.after_stream_on = snapshot(module);
        step(sink->event_func(sink, &down));
        step(src->event_func(src, &up));
        step(sink->event_func(sink, &off));
        out.after_stream_off = snapshot(module);
        sink->un_link(kIdentity, sink, upstream.port());
        step(1);
        src->un_link(kIdentity, src, downstream.port());
        step(1);
        step(sink->check_caps_unreserve(sink, kIdentity));
        step(module->stop_session(module, kSession));
        module_open()->deinit(module);
        step(1);
    }

    *failures = fired(source);
    out.downstream_received = downstream.count();
    out.upstream_received = upstream.count();
    pavo_test_reset();
    alloc_test_reset();
    cam_test_log_enable(1);
    return out;
}

// What a failure leaves the rest of the road to see.
enum class Effect {
    kNone, // the clean road
    kInitFails, // no module: the road ends at init
    kNoSession, // the session never started
    kNoStream, // the session holds no stream description
    kTeardown, // only deinit notices
};

struct Expectation {
    Effect effect;
    Step step; // the step that fails
    std::vector<LogLine> lines; // its chain, innermost first
};

const std::string kNull = pointer_text(nullptr);

std::vector<LogLine> refused_removal(const void *port)
{
    return {{"port_template_delete_port", "failed: pavo_module_remove_port"},
        {"port_template_delete_ports", "failed: port_template_delete_port " + pointer_text(port)}};
}

// What failing the source's call `call` must do, or nothing when the road
// makes no such call. The road's calls, in order: heap: sink port_data,
// source port_data, template_priv, session_param; ports and their adding:
// sink, source; list append: the session, the stream; port removal at
// deinit: source (port_list_b first), sink.
std::optional<Expectation> expected_failure(
    const Source &source, uint32_t call, bool persistent, const RoadOutcome &road)
{
    if (source.heap) {
        switch (call) {
        case 0:
        case 1:
            return Expectation{Effect::kInitFails, kInit, init_port_failure("failed: malloc")};
        case 2:
            return Expectation{Effect::kInitFails, kInit, init_priv_failure()};
        case 3:
            return Expectation{
                Effect::kNoSession, kStartSession, start_failure("failed: session_param " + kNull)};
        default:
            return std::nullopt;
        }
    }
    switch (source.service) {
    case PAVO_TEST_MODULE_CREATE:
        if (call == 0)
            return Expectation{Effect::kInitFails, kInit,
                {{"module_template_init", "failed: pavo_module_create"}}};
        return std::nullopt;
    case PAVO_TEST_PORT_CREATE:
    case PAVO_TEST_MODULE_ADD_PORT:
        if (call < 2)
            return Expectation{Effect::kInitFails, kInit,
                init_port_failure(source.service == PAVO_TEST_PORT_CREATE
                        ? "failed: pavo_port_create"
                        : "failed: pavo_module_add_port")};
        return std::nullopt;
    case PAVO_TEST_MODULE_REMOVE_PORT: {
        if (call >= 2)
            return std::nullopt;
        // The host refuses a port, which stays listed and the host's (it goes
        // with the module); the walk of that list ends and the other list is
        // walked next.
        std::vector<LogLine> lines;
        if (call == 0)
            lines = refused_removal(road.source);
        if (call == 1 || persistent) {
            std::vector<LogLine> sink = refused_removal(road.sink);
            lines.insert(lines.end(), sink.begin(), sink.end());
        }
        return Expectation{Effect::kTeardown, kDeinit, lines};
    }
    case PAVO_TEST_LIST_APPEND:
        if (call == 0)
            return Expectation{Effect::kNoSession, kStartSession,
                start_failure("failed: l_session_param " + kNull)};
        if (call == 1)
            return Expectation{Effect::kNoStream, kReserve,
                {{"template_util_append_stream_info", "failed: l_stream_info " + kNull},
                    {"port_template_check_caps_reserve",
                        "failed: template_util_append_stream_info"}}};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The whole road as the failure leaves it: every step's result and lines.
std::vector<StepOutcome> expected_road(const Expectation &failure)
{
    std::vector<StepOutcome> steps(kStepCount);
    if (failure.effect == Effect::kInitFails) {
        steps.resize(1);
        steps[kInit] = {0, failure.lines};
        return steps;
    }
    if (failure.effect == Effect::kTeardown) {
        steps[kDeinit].lines = failure.lines;
        return steps;
    }
    if (failure.effect == Effect::kNone)
        return steps;

    steps[failure.step] = {0, failure.lines};
    const std::vector<Step> events = {kStreamOn, kModuleDown, kModuleUp, kStreamOff};
    if (failure.effect == Effect::kNoSession) {
        const LogLine empty
            = {"template_util_get_session_param", "failed: template->l_session_params " + kNull};
        const std::string not_found = "failed: template_get_session_param 0 " + kNull;
        steps[kReserve] = {0, {empty, {"port_template_check_caps_reserve", not_found}}};
        for (Step event : events)
            steps[event] = {0, {empty, {"port_template_event", not_found}}};
        steps[kUnreserve] = {0, {empty, {"port_template_check_caps_unreserve", not_found}}};
        steps[kStopSession] = {0, stop_failure("failed: template->l_session_params " + kNull)};
    } else { // kNoStream
        for (Step event : events)
            steps[event] = {0,
                {{"template_util_get_stream_info", "failed: l_stream_info " + kNull},
                    {"port_template_event", "failed: template_util_get_stream_info 0 " + kNull}}};
        // The release still finds the session, so it succeeds after its line.
        steps[kUnreserve] = {1,
            {{"template_util_remove_stream_info", "failed: l_stream_info " + kNull},
                {"port_template_check_caps_unreserve",
                    "failed: template_util_remove_stream_info"}}};
    }
    return steps;
}

void expect_road(const RoadOutcome &road, const Expectation &failure, bool logging)
{
    std::vector<StepOutcome> expected = expected_road(failure);
    ASSERT_EQ(road.steps.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(kStepNames[i]);
        EXPECT_EQ(road.steps[i].result, expected[i].result);
        if (logging) {
            EXPECT_EQ(road.steps[i].lines, expected[i].lines);
        }
    }
    if (!logging) {
        EXPECT_EQ(road.log_calls, 0u) << "lines written while the log is off";
    }

    // Events reach the neighbours only where session and stream were found.
    bool delivered = failure.effect == Effect::kNone || failure.effect == Effect::kTeardown;
    EXPECT_EQ(road.downstream_received, delivered ? 3u : 0u);
    EXPECT_EQ(road.upstream_received, delivered ? 1u : 0u);

    const SessionSnapshot idle = {0, TEMPLATE_SESSION_STATE_IDLE, 0};
    switch (failure.effect) {
    case Effect::kNone:
    case Effect::kTeardown:
        EXPECT_EQ(road.after_stream_on,
            (SessionSnapshot{1, TEMPLATE_SESSION_STATE_STREAMING, 1u << kStreamingMode}));
        EXPECT_EQ(road.after_stream_off, idle);
        break;
    case Effect::kNoStream:
        EXPECT_EQ(road.after_stream_on, idle);
        EXPECT_EQ(road.after_stream_off, idle);
        break;
    case Effect::kNoSession:
        EXPECT_EQ(road.after_stream_on, std::nullopt);
        EXPECT_EQ(road.after_stream_off, std::nullopt);
        break;
    case Effect::kInitFails:
        break;
    }
}

struct Live {
    int32_t modules = pavo_test_live_modules();
    int32_t ports = pavo_test_live_ports();
    int32_t nodes = pavo_test_live_list_nodes();
    int32_t blocks = alloc_test_live();
};

void expect_nothing_left(const Live &before)
{
    Live after;
    EXPECT_EQ(after.modules, before.modules) << "host modules leaked";
    EXPECT_EQ(after.ports, before.ports) << "host ports leaked";
    EXPECT_EQ(after.nodes, before.nodes) << "host list nodes leaked";
    EXPECT_EQ(after.blocks, before.blocks) << "stage heap blocks leaked";
}

using RoadFaultTest = StageTest;

TEST_F(RoadFaultTest, EveryFailurePointOfTheRoad)
{
    uint32_t points = 0;
    for (const Source &source : kSources) {
        for (bool persistent : {false, true}) {
            uint32_t call = 0;
            for (;; ++call) {
                ASSERT_LT(call, kCallLimit) << source.name;
                SCOPED_TRACE(std::string(source.name) + " call " + std::to_string(call)
                    + (persistent ? " and every later one" : " once"));
                bool any_fired = false;
                for (bool logging : {true, false}) {
                    SCOPED_TRACE(logging ? "log on" : "log off");
                    Live before;
                    uint32_t failures = 0;
                    RoadOutcome road = run_road(source, call, persistent, logging, &failures);
                    expect_nothing_left(before);
                    any_fired = failures != 0;
                    std::optional<Expectation> failure
                        = expected_failure(source, call, persistent, road);
                    if (!any_fired) {
                        EXPECT_FALSE(failure) << "the road no longer reaches this call";
                        expect_road(road, {Effect::kNone, kInit, {}}, logging);
                        continue;
                    }
                    if (!failure) {
                        ADD_FAILURE() << "the road makes a call nobody expects";
                        continue;
                    }
                    expect_road(road, *failure, logging);
                }
                if (!any_fired)
                    break;
                ++points;
            }
        }
    }
    printf("fault injection: %u failure points\n", points);
    RecordProperty("failure_points", static_cast<int>(points));
}

} // namespace
} // namespace orlo_test
