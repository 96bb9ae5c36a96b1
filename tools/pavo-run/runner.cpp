#include "runner.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "cam_debug_test.h"
#include "pavo_test.h"
#include "standin/pipeline/hosted_port.h"

namespace pavo_run {

namespace {

constexpr const char *kUpstreamName = "upstream";
constexpr const char *kDownstreamName = "downstream";
// Module-event type of the events --frames streams.
constexpr uint32_t kFrameSubType = 6;
// Marks the payload of every event the runner sends, so that a changed event
// shows.
constexpr uint32_t kPayloadMark = 0xa5a50000u;
constexpr int kStepColumn = 56;
constexpr double kMillisecondsPerSecond = 1000.0;

// A neighbour module with one port that counts what reaches it, by type, and
// can be told to refuse.
class NeighbourModule
{
public:
    NeighbourModule(const char *name, int32_t direction) :
        host_(name, direction, this, on_event) { }

    NeighbourModule(const NeighbourModule &) = delete;
    NeighbourModule &operator=(const NeighbourModule &) = delete;

    pavo_port *port() const { return host_.port(); }

    // Refuse from now on after `accepted` more events; a negative budget accepts all.
    void refuse_after(int64_t accepted) { budget_ = accepted; }
    void accept() { budget_ = kUnlimited; }

    // The event the runner is sending now, against which each arrival is checked.
    void expect_event(const pavo_event *event) { sent_ = event; }
    void frames(bool on) { frame_mode_ = on; }

    uint64_t received() const { return received_; }
    uint64_t received(std::optional<uint32_t> type, std::optional<uint32_t> sub_type) const
    {
        uint64_t total = 0;
        for (const auto &[key, count] : by_type_)
            if ((!type || key.first == *type) && (!sub_type || key.second == *sub_type))
                total += count;
        return total;
    }
    uint64_t refused() const { return refused_; }
    uint64_t frames_received() const { return frames_; }
    uint64_t altered() const { return altered_; }

private:
    static constexpr int64_t kUnlimited = -1;

    static int32_t on_event(pavo_port *port, pavo_event *event)
    {
        auto *self = static_cast<NeighbourModule *>(port->port_private);
        if (self->budget_ == 0) {
            ++self->refused_;
            return 0;
        }
        if (self->budget_ > 0)
            --self->budget_;
        // Passed on by reference and unchanged, or the stage got it wrong.
        if (event != self->sent_
            || (self->sent_ != nullptr && memcmp(event, self->sent_, sizeof(*event)) != 0))
            ++self->altered_;
        if (self->frame_mode_) {
            ++self->frames_;
            return 1;
        }
        ++self->received_;
        ++self->by_type_[{event->type, event->sub_type}];
        return 1;
    }

    standin::HostedPort host_;
    int64_t budget_ = kUnlimited;
    const pavo_event *sent_ = nullptr;
    bool frame_mode_ = false;
    uint64_t received_ = 0;
    uint64_t refused_ = 0;
    uint64_t frames_ = 0;
    uint64_t altered_ = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> by_type_;
};

struct PortState {
    bool present = false;
    int32_t is_reserved = 0;
    uint32_t session_id = 0;
    int32_t ref_count = 0;
    std::string peer = "none";
    std::string paired = "none";
    bool operator==(const PortState &) const = default;
};

struct SessionState {
    int32_t state = 0;
    int32_t count = 0;
    uint32_t mask = 0;
    size_t streams = 0;
    bool operator==(const SessionState &) const = default;
};

struct Snapshot {
    bool stage = false;
    std::map<uint32_t, SessionState> sessions;
    PortState sink;
    PortState source;
    uint64_t received[2] = {0, 0};
    uint64_t refused[2] = {0, 0};
    uint32_t module_type = 0;
    uint32_t module_type_value = 0;
    uint32_t module_type_calls = 0;
};

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%" PRIx32, value);
    return text;
}

std::string binding_text(int32_t is_reserved, uint32_t session_id)
{
    if (is_reserved == 0 && session_id == 0)
        return "none";
    if (is_reserved == 1)
        return std::to_string(session_id);
    return "is_reserved " + std::to_string(is_reserved) + " session " + std::to_string(session_id);
}

void change(std::vector<std::string> &parts, const char *field, const std::string &before,
    const std::string &after)
{
    if (before != after)
        parts.push_back(std::string(field) + " " + before + "->" + after);
}

void change(std::vector<std::string> &parts, const char *field, int64_t before, int64_t after)
{
    if (before != after)
        parts.push_back(
            std::string(field) + " " + std::to_string(before) + "->" + std::to_string(after));
}

std::string join(const std::vector<std::string> &parts, const char *separator)
{
    std::string out;
    for (const std::string &part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

std::string port_changes(const char *name, const PortState &before, const PortState &after)
{
    if (before == after)
        return "";
    if (before.present != after.present)
        return std::string(name) + (after.present ? " appeared" : " gone");
    std::vector<std::string> parts;
    change(parts, "bound", binding_text(before.is_reserved, before.session_id),
        binding_text(after.is_reserved, after.session_id));
    change(parts, "ref_count", before.ref_count, after.ref_count);
    change(parts, "peer", before.peer, after.peer);
    change(parts, "paired", before.paired, after.paired);
    return std::string(name) + ": " + join(parts, ", ");
}

std::string describe_changes(const Snapshot &before, const Snapshot &after)
{
    std::vector<std::string> parts;
    if (before.stage && !after.stage) {
        parts.emplace_back("stage gone");
        return join(parts, "; ");
    }
    for (const auto &[id, state] : after.sessions) {
        auto old = before.sessions.find(id);
        if (old == before.sessions.end()) {
            parts.push_back("session " + std::to_string(id) + " started");
            continue;
        }
        std::vector<std::string> fields;
        change(fields, "count", old->second.count, state.count);
        change(fields, "state", old->second.state, state.state);
        change(fields, "mask", hex(old->second.mask), hex(state.mask));
        change(fields, "streams", static_cast<int64_t>(old->second.streams),
            static_cast<int64_t>(state.streams));
        if (!fields.empty())
            parts.push_back("session " + std::to_string(id) + ": " + join(fields, ", "));
    }
    for (const auto &[id, state] : before.sessions)
        if (after.sessions.find(id) == after.sessions.end())
            parts.push_back("session " + std::to_string(id) + " stopped");
    for (const auto &[name, old, now] : {std::tuple{"sink", &before.sink, &after.sink},
             std::tuple{"source", &before.source, &after.source}}) {
        std::string text = port_changes(name, *old, *now);
        if (!text.empty())
            parts.push_back(text);
    }
    const char *names[2] = {kUpstreamName, kDownstreamName};
    for (int i = 0; i < 2; ++i) {
        if (after.received[i] != before.received[i])
            parts.push_back(std::string(names[i]) + " received +"
                + std::to_string(after.received[i] - before.received[i]));
        if (after.refused[i] != before.refused[i])
            parts.push_back(std::string(names[i]) + " refused +"
                + std::to_string(after.refused[i] - before.refused[i]));
    }
    if (after.module_type_calls != before.module_type_calls)
        parts.push_back("module type " + std::to_string(after.module_type) + " value "
            + std::to_string(after.module_type_value));
    return join(parts, "; ");
}

struct LogEntry {
    std::string func;
    std::string message;
};

class Runner
{
public:
    Runner(const template_entry_table *table, const Script &script, const Options &options,
        std::ostream &out, std::ostream &err) :
        table_(table),
        script_(script), options_(options), out_(out), err_(err),
        modules_(pavo_test_live_modules()), ports_(pavo_test_live_ports()),
        nodes_(pavo_test_live_list_nodes())
    { }

    int run(std::ostream *dot)
    {
        cam_test_log_echo(0);
        cam_test_log_enable(1);
        cam_test_log_capture(1);
        cam_test_log_clear();
        bool built = build();
        if (built) {
            for (const Step &step : script_.steps)
                run_step(step);
            if (module_ != nullptr) {
                Step end;
                end.kind = StepKind::deinit;
                end.text = "deinit (the script left the stage standing)";
                run_step(end);
            }
            summary();
            if (dot != nullptr)
                write_dot(*dot);
        }
        teardown();
        cam_test_log_capture(0);
        cam_test_log_clear();
        cam_test_log_enable(0);
        cam_test_log_echo(1);
        if (!failures_.empty()) {
            for (const std::string &failure : failures_)
                err_ << failure << "\n";
            err_ << "pavo-run: " << failures_.size() << " expectation"
                 << (failures_.size() == 1 ? "" : "s") << " failed\n";
            return kExitFailed;
        }
        out_ << "all " << expectations_ << " expectations held\n";
        return kExitHeld;
    }

private:
    bool build()
    {
        upstream_ = std::make_unique<NeighbourModule>(kUpstreamName, PAVO_PORT_DIR_SOURCE);
        downstream_ = std::make_unique<NeighbourModule>(kDownstreamName, PAVO_PORT_DIR_SINK);
        if (upstream_->port() == nullptr || downstream_->port() == nullptr) {
            fail_run("the stand-in host could not make the neighbour modules");
            return false;
        }
        module_ = table_->init(TEMPLATE_MODULE_NAME);
        if (module_ == nullptr) {
            fail_run("init(\"" TEMPLATE_MODULE_NAME "\") returned null");
            return false;
        }
        sink_ = find_port(PAVO_PORT_DIR_SINK);
        source_ = find_port(PAVO_PORT_DIR_SOURCE);
        out_ << "pavo-run: " << script_.name << ": stage " << TEMPLATE_MODULE_NAME
             << " between upstream and downstream\n";
        if (sink_ == nullptr || source_ == nullptr)
            fail_run("the stage has no sink or no source port");
        last_ = snapshot();
        live_ = last_;
        seen(last_);
        return true;
    }

    void teardown()
    {
        if (module_ != nullptr)
            table_->deinit(module_);
        module_ = nullptr;
        upstream_.reset();
        downstream_.reset();
        int32_t modules = pavo_test_live_modules() - modules_;
        int32_t ports = pavo_test_live_ports() - ports_;
        int32_t nodes = pavo_test_live_list_nodes() - nodes_;
        if (modules != 0 || ports != 0 || nodes != 0)
            fail_run("left behind on the host: " + std::to_string(modules) + " modules, "
                + std::to_string(ports) + " ports, " + std::to_string(nodes) + " list nodes");
    }

    void fail_run(const std::string &what)
    {
        failures_.push_back(script_.name + ": " + what);
        out_ << "pavo-run: " << what << "\n";
    }

    pavo_port *find_port(int32_t direction) const
    {
        for (pavo_list *list : {module_->port_list_a, module_->port_list_b})
            for (pavo_list *node = list; node != nullptr; node = node->next) {
                auto *port = static_cast<pavo_port *>(node->data);
                if (port != nullptr && port->direction == direction)
                    return port;
            }
        return nullptr;
    }

    pavo_port *port_of(Port port) const { return port == Port::sink ? sink_ : source_; }
    NeighbourModule &neighbour_of(Neighbour name) const
    {
        return name == Neighbour::upstream ? *upstream_ : *downstream_;
    }

    pavo_port *peer_of(Endpoint peer) const
    {
        switch (peer) {
        case Endpoint::upstream:
            return upstream_->port();
        case Endpoint::downstream:
            return downstream_->port();
        default:
            return nullptr;
        }
    }

    std::string name_of(const pavo_port *port) const
    {
        if (port == nullptr)
            return "none";
        if (port == upstream_->port())
            return kUpstreamName;
        if (port == downstream_->port())
            return kDownstreamName;
        if (port == sink_)
            return "sink";
        if (port == source_)
            return "source";
        char text[32];
        snprintf(text, sizeof(text), "%p", static_cast<const void *>(port));
        return text;
    }

    PortState port_state(const pavo_port *port) const
    {
        PortState state;
        if (port == nullptr)
            return state;
        state.present = true;
        state.peer = name_of(__atomic_load_n(&port->peer, __ATOMIC_ACQUIRE));
        const auto *data = static_cast<const port_data *>(port->port_private);
        if (data == nullptr) {
            state.paired = "no port_data";
            return state;
        }
        state.is_reserved = data->is_reserved;
        state.session_id = data->session_id;
        state.ref_count = data->ref_count;
        state.paired = name_of(__atomic_load_n(&data->paired_port, __ATOMIC_ACQUIRE));
        return state;
    }

    Snapshot snapshot() const
    {
        Snapshot shot;
        shot.received[0] = upstream_->received();
        shot.received[1] = downstream_->received();
        shot.refused[0] = upstream_->refused();
        shot.refused[1] = downstream_->refused();
        if (module_ == nullptr)
            return shot;
        shot.stage = true;
        shot.sink = port_state(sink_);
        shot.source = port_state(source_);
        shot.module_type = pavo_test_module_type(module_, &shot.module_type_value);
        shot.module_type_calls = pavo_test_module_type_calls(module_);
        const auto *priv = static_cast<const template_priv *>(module_->module_private);
        if (priv == nullptr)
            return shot;
        for (pavo_list *node = priv->l_session_params; node != nullptr; node = node->next) {
            const auto *session = static_cast<const session_param *>(node->data);
            if (session == nullptr)
                continue;
            SessionState state;
            state.state = session->state;
            state.count = session->stream_on_count;
            state.mask = session->streaming_mode_mask;
            state.streams = pavo_test_list_length(session->l_stream_info);
            shot.sessions[session->session_id] = state;
        }
        return shot;
    }

    // Links and pairings seen at any point, for the graph.
    void seen(const Snapshot &shot)
    {
        if (!shot.stage)
            return;
        links_.insert({"sink", shot.sink.peer});
        links_.insert({"source", shot.source.peer});
        if (shot.source.paired == "sink")
            paired_ever_ = true;
    }

    void run_step(const Step &step)
    {
        std::string verdict;
        std::string detail;
        if (is_hook(step.kind)) {
            Snapshot before = snapshot();
            if (step.kind == StepKind::deinit)
                live_ = before;
            bool has_result = true;
            std::string trouble;
            int64_t result = call(step, has_result, trouble);
            last_result_ = has_result ? std::optional<int64_t>(result) : std::nullopt;
            last_log_ = take_log();
            Snapshot after = snapshot();
            seen(after);
            last_ = after;
            if (module_ != nullptr)
                live_ = after;
            verdict = has_result ? "= " + std::to_string(result) : "-";
            detail = describe_changes(before, after);
            if (!trouble.empty()) {
                record_failure(step, trouble);
                detail = "FAILED: " + trouble + (detail.empty() ? "" : "; " + detail);
            }
            print_line(step, verdict, detail);
            if (options_.log)
                for (const LogEntry &entry : last_log_)
                    out_ << "        | " << entry.func << ": " << entry.message << "\n";
            if (step.kind == StepKind::event && step.type == 1 && step.sub_type == 1
                && options_.frames > 0)
                stream_frames(step);
            return;
        }
        if (step.kind == StepKind::refuse || step.kind == StepKind::accept) {
            NeighbourModule &who = neighbour_of(step.neighbour);
            if (step.kind == StepKind::accept)
                who.accept();
            else
                who.refuse_after(step.after ? static_cast<int64_t>(*step.after) : 0);
            print_line(step, "", "");
            return;
        }
        ++expectations_;
        std::string found;
        if (check(step, found)) {
            print_line(step, "ok", "");
        } else {
            record_failure(step, found);
            print_line(step, "FAILED", found);
        }
    }

    void record_failure(const Step &step, const std::string &what)
    {
        failures_.push_back(
            script_.name + ":" + std::to_string(step.line) + ": " + step.text + ": " + what);
    }

    void print_line(const Step &step, const std::string &verdict, const std::string &detail)
    {
        char number[16];
        if (step.line > 0)
            snprintf(number, sizeof(number), "%4d", step.line);
        else
            snprintf(number, sizeof(number), "   -");
        std::string text = step.text;
        if (text.size() < static_cast<size_t>(kStepColumn))
            text.resize(kStepColumn, ' ');
        out_ << number << "  " << text << " " << verdict;
        if (!detail.empty())
            out_ << (verdict.empty() ? "" : "  ") << detail;
        out_ << "\n";
    }

    std::vector<LogEntry> take_log()
    {
        std::vector<LogEntry> lines;
        cam_test_log_line line;
        for (size_t i = 0; cam_test_log_get(i, &line); ++i)
            lines.push_back({line.func, line.message});
        cam_test_log_clear();
        return lines;
    }

    static pavo_event make_event(const Step &step)
    {
        pavo_event event;
        memset(&event, 0, sizeof(event));
        event.type = step.type;
        event.identity = step.identity;
        event.direction = step.direction;
        event.sub_type = step.sub_type;
        for (uint32_t i = 0; i < PAVO_EVENT_PAYLOAD_WORDS; ++i)
            event.host_payload[i] = kPayloadMark + i;
        return event;
    }

    // Calls the step's hook; `trouble` names what kept it from being called
    // or what the neighbours saw go wrong.
    int64_t call(const Step &step, bool &has_result, std::string &trouble)
    {
        pavo_port *port = port_of(step.port);
        bool port_step = step.kind == StepKind::reserve || step.kind == StepKind::unreserve
            || step.kind == StepKind::link || step.kind == StepKind::unlink
            || step.kind == StepKind::event;
        if (port_step && port == nullptr) {
            trouble = std::string("the stage has no ") + port_name(step.port) + " port";
            has_result = false;
            return 0;
        }
        switch (step.kind) {
        case StepKind::start_session:
        case StepKind::stop_session: {
            pavo_session_fn hook = step.kind == StepKind::start_session ? module_->start_session
                                                                        : module_->stop_session;
            if (hook == nullptr)
                return missing_hook(has_result, trouble);
            return hook(module_, step.session);
        }
        case StepKind::reserve: {
            if (port->check_caps_reserve == nullptr)
                return missing_hook(has_result, trouble);
            // The stage keeps the description by reference: it lives as long as the run.
            pavo_stream_info &info = stream_infos_.emplace_back();
            memset(&info, 0, sizeof(info));
            info.identity = step.identity;
            info.streaming_mode = step.mode;
            return port->check_caps_reserve(port, nullptr, &info);
        }
        case StepKind::unreserve:
            if (port->check_caps_unreserve == nullptr)
                return missing_hook(has_result, trouble);
            return port->check_caps_unreserve(port, step.identity);
        case StepKind::link:
            if (port->ext_link == nullptr)
                return missing_hook(has_result, trouble);
            return port->ext_link(step.identity, port, peer_of(step.peer));
        case StepKind::unlink:
            has_result = false;
            if (port->un_link == nullptr)
                return missing_hook(has_result, trouble);
            port->un_link(step.identity, port, peer_of(step.peer));
            return 0;
        case StepKind::event:
            return send_events(step, port, trouble);
        case StepKind::set_mod:
            has_result = false;
            if (module_->set_mod == nullptr)
                return missing_hook(has_result, trouble);
            module_->set_mod(module_, step.module_type, step.value);
            return 0;
        case StepKind::query_mod:
            if (module_->query_mod == nullptr)
                return missing_hook(has_result, trouble);
            return module_->query_mod(module_, nullptr, 0);
        case StepKind::deinit:
            has_result = false;
            table_->deinit(module_);
            module_ = nullptr;
            sink_ = nullptr;
            source_ = nullptr;
            return 0;
        default:
            has_result = false;
            return 0;
        }
    }

    static int64_t missing_hook(bool &has_result, std::string &trouble)
    {
        has_result = false;
        trouble = "the stage left this hook's slot empty";
        return 0;
    }

    // A repeated event gives the first failure, or the last success.
    int64_t send_events(const Step &step, pavo_port *port, std::string &trouble)
    {
        if (port->event_func == nullptr) {
            bool ignored = false;
            return missing_hook(ignored, trouble);
        }
        pavo_event event = make_event(step);
        upstream_->expect_event(&event);
        downstream_->expect_event(&event);
        uint64_t altered = upstream_->altered() + downstream_->altered();
        int64_t result = 0;
        bool failed = false;
        for (uint32_t i = 0; i < step.count; ++i) {
            int32_t ret = port->event_func(port, &event);
            if (!failed)
                result = ret;
            failed = failed || ret == 0;
        }
        upstream_->expect_event(nullptr);
        downstream_->expect_event(nullptr);
        if (upstream_->altered() + downstream_->altered() != altered)
            trouble = "a neighbour received an event other than the one sent, or changed";
        return result;
    }

    void stream_frames(const Step &on)
    {
        Step frame = on;
        frame.type = PAVO_EVENT_TYPE_MODULE;
        frame.sub_type = kFrameSubType;
        frame.direction = PAVO_EVENT_DIR_DOWNSTREAM;
        pavo_event event = make_event(frame);
        upstream_->frames(true);
        downstream_->frames(true);
        upstream_->expect_event(&event);
        downstream_->expect_event(&event);
        uint64_t before = downstream_->frames_received();
        uint64_t altered = upstream_->altered() + downstream_->altered();
        uint32_t failed = 0;
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < options_.frames; ++i)
            if (sink_ == nullptr || sink_->event_func(sink_, &event) == 0)
                ++failed;
        auto elapsed = std::chrono::steady_clock::now() - start;
        upstream_->frames(false);
        downstream_->frames(false);
        upstream_->expect_event(nullptr);
        downstream_->expect_event(nullptr);
        size_t lines = cam_test_log_count();
        cam_test_log_clear();
        double seconds = std::chrono::duration<double>(elapsed).count();
        double rate = seconds > 0 ? options_.frames / seconds : 0;
        char text[160];
        snprintf(text, sizeof(text),
            "        frames: %" PRIu32 " module events downstream in %.3f ms, %.0f events/s, "
            "%" PRIu64 " arrived, %" PRIu32 " failed",
            options_.frames, seconds * kMillisecondsPerSecond, rate,
            downstream_->frames_received() - before, failed);
        out_ << text;
        if (lines > 0)
            out_ << ", " << lines << " log lines";
        out_ << "\n";
        if (upstream_->altered() + downstream_->altered() != altered) {
            record_failure(on, "a frame arrived other than it was sent");
            out_ << "        FAILED: a frame arrived other than it was sent\n";
        }
    }

    bool check(const Step &step, std::string &found)
    {
        switch (step.kind) {
        case StepKind::expect_result:
            if (!last_result_) {
                found = "expected result " + std::to_string(step.result)
                    + ", found a step without a result";
                return false;
            }
            return compare("result", step.result, *last_result_, found);
        case StepKind::expect_sessions:
            if (!last_.stage)
                return gone(found);
            return compare("sessions", static_cast<int64_t>(step.events),
                static_cast<int64_t>(last_.sessions.size()), found);
        case StepKind::expect_session:
            return check_session(step, found);
        case StepKind::expect_port:
            return check_port(step, found);
        case StepKind::expect_received: {
            NeighbourModule &who = neighbour_of(step.neighbour);
            return compare("received", static_cast<int64_t>(step.events),
                static_cast<int64_t>(who.received(step.event_type, step.event_sub_type)), found);
        }
        case StepKind::expect_refused:
            return compare("refused", static_cast<int64_t>(step.events),
                static_cast<int64_t>(neighbour_of(step.neighbour).refused()), found);
        case StepKind::expect_log:
            for (const LogEntry &entry : last_log_)
                if (entry.message == step.message && (!step.func || entry.func == *step.func))
                    return true;
            found = "expected the line " + (step.func ? *step.func + ": " : std::string()) + "\""
                + step.message + "\", found " + log_text();
            return false;
        case StepKind::expect_no_log:
            if (last_log_.empty())
                return true;
            found = "expected no log line, found " + log_text();
            return false;
        default:
            return true;
        }
    }

    std::string log_text() const
    {
        if (last_log_.empty())
            return "none";
        std::vector<std::string> parts;
        for (const LogEntry &entry : last_log_)
            parts.push_back(entry.func + ": \"" + entry.message + "\"");
        return join(parts, ", ");
    }

    static bool gone(std::string &found)
    {
        found = "the stage is gone (after deinit)";
        return false;
    }

    static bool compare(const char *what, int64_t expected, int64_t actual, std::string &found)
    {
        if (expected == actual)
            return true;
        found = std::string("expected ") + what + " " + std::to_string(expected) + ", found "
            + std::to_string(actual);
        return false;
    }

    bool check_session(const Step &step, std::string &found) const
    {
        if (!last_.stage)
            return gone(found);
        auto it = last_.sessions.find(step.session);
        std::string name = "session " + std::to_string(step.session);
        if (step.absent) {
            if (it == last_.sessions.end())
                return true;
            found = "expected " + name + " absent, found it started";
            return false;
        }
        if (it == last_.sessions.end()) {
            found = "expected " + name + ", found it not started";
            return false;
        }
        const SessionState &state = it->second;
        std::vector<std::string> expected;
        std::vector<std::string> actual;
        auto field = [&](const char *label, bool differs, const std::string &want,
                         const std::string &have) {
            if (!differs)
                return;
            expected.push_back(std::string(label) + " " + want);
            actual.push_back(std::string(label) + " " + have);
        };
        if (step.stream_on_count)
            field("count", *step.stream_on_count != state.count,
                std::to_string(*step.stream_on_count), std::to_string(state.count));
        if (step.state)
            field("state", *step.state != state.state, std::to_string(*step.state),
                std::to_string(state.state));
        if (step.mask)
            field("mask", *step.mask != state.mask, hex(*step.mask), hex(state.mask));
        if (expected.empty())
            return true;
        found = "expected " + join(expected, ", ") + ", found " + join(actual, ", ");
        return false;
    }

    bool check_port(const Step &step, std::string &found) const
    {
        if (!last_.stage)
            return gone(found);
        const PortState &state = step.port == Port::sink ? last_.sink : last_.source;
        if (!state.present) {
            found = std::string("the stage has no ") + port_name(step.port) + " port";
            return false;
        }
        std::vector<std::string> expected;
        std::vector<std::string> actual;
        auto field = [&](const char *label, const std::string &want, const std::string &have) {
            if (want == have)
                return;
            expected.push_back(std::string(label) + " " + want);
            actual.push_back(std::string(label) + " " + have);
        };
        if (step.ref_count)
            field("ref_count", std::to_string(*step.ref_count), std::to_string(state.ref_count));
        if (step.peer_is)
            field("peer", endpoint_name(*step.peer_is), state.peer);
        if (step.paired_is)
            field("paired", endpoint_name(*step.paired_is), state.paired);
        if (step.bound) {
            std::string want = step.bound->bound ? std::to_string(step.bound->session) : "none";
            field("bound", want, binding_text(state.is_reserved, state.session_id));
        }
        if (expected.empty())
            return true;
        found = "expected " + join(expected, ", ") + ", found " + join(actual, ", ");
        return false;
    }

    void summary()
    {
        char row[160];
        out_ << "\nsessions (as they stood before deinit)\n";
        snprintf(row, sizeof(row), "  %-10s %-6s %-6s %-12s %s\n", "session", "state", "count",
            "mask", "streams");
        out_ << row;
        if (live_.sessions.empty())
            out_ << "  (none)\n";
        for (const auto &[id, state] : live_.sessions) {
            snprintf(row, sizeof(row), "  %-10" PRIu32 " %-6" PRId32 " %-6" PRId32 " %-12s %zu\n",
                id, state.state, state.count, hex(state.mask).c_str(), state.streams);
            out_ << row;
        }
        out_ << "ports (as they stood before deinit)\n";
        snprintf(row, sizeof(row), "  %-10s %-8s %-10s %-12s %s\n", "port", "bound", "ref_count",
            "peer", "paired");
        out_ << row;
        for (const auto &[name, state] :
            {std::pair{"sink", &live_.sink}, std::pair{"source", &live_.source}}) {
            snprintf(row, sizeof(row), "  %-10s %-8s %-10" PRId32 " %-12s %s\n", name,
                binding_text(state->is_reserved, state->session_id).c_str(), state->ref_count,
                state->peer.c_str(), state->paired.c_str());
            out_ << row;
        }
        out_ << "neighbours\n";
        snprintf(row, sizeof(row), "  %-10s %-10s %-10s %s\n", "neighbour", "received", "refused",
            "frames");
        out_ << row;
        for (const auto &[name, who] : {std::pair{kUpstreamName, upstream_.get()},
                 std::pair{kDownstreamName, downstream_.get()}}) {
            snprintf(row, sizeof(row), "  %-10s %-10" PRIu64 " %-10" PRIu64 " %" PRIu64 "\n", name,
                who->received(), who->refused(), who->frames_received());
            out_ << row;
        }
    }

    // The pipeline as it stood before deinit: live links solid, links made and
    // undone during the run dotted.
    void write_dot(std::ostream &dot) const
    {
        dot << "digraph pavo_run {\n"
               "  rankdir=LR;\n"
               "  node [shape=box, fontname=\"monospace\"];\n"
               "  subgraph cluster_upstream { label=\"upstream\"; upstream [label=\"upstream\\n"
               "source port\"]; }\n"
               "  subgraph cluster_stage { label=\"" TEMPLATE_MODULE_NAME "\";\n";
        for (const auto &[name, label, state] :
            {std::tuple{"sink", TEMPLATE_SINK_PORT_NAME, &live_.sink},
                std::tuple{"source", TEMPLATE_SOURCE_PORT_NAME, &live_.source}}) {
            dot << "    " << name << " [label=\"" << label << "\\nref_count " << state->ref_count
                << "\\nbound " << binding_text(state->is_reserved, state->session_id) << "\"];\n";
        }
        dot << "  }\n"
               "  subgraph cluster_downstream { label=\"downstream\"; downstream "
               "[label=\"downstream\\nsink port\"]; }\n";
        for (const auto &[port, peer] : links_) {
            if (peer == "none" || (peer != kUpstreamName && peer != kDownstreamName))
                continue;
            bool live = (port == "sink" ? live_.sink.peer : live_.source.peer) == peer;
            // Events enter at the sink port and leave at the source port.
            std::string from = port == "sink" ? peer : port;
            std::string to = port == "sink" ? port : peer;
            dot << "  " << from << " -> " << to << " [label=\"peer\""
                << (live ? "" : ", style=dotted, color=grey") << "];\n";
        }
        if (live_.source.paired == "sink" || live_.sink.paired == "source")
            dot << "  sink -> source [label=\"paired\", style=dashed];\n";
        else if (paired_ever_)
            dot << "  sink -> source [label=\"paired\", style=dotted, color=grey];\n";
        dot << "}\n";
    }

    const template_entry_table *table_;
    const Script &script_;
    const Options &options_;
    std::ostream &out_;
    std::ostream &err_;
    int32_t modules_;
    int32_t ports_;
    int32_t nodes_;
    std::unique_ptr<NeighbourModule> upstream_;
    std::unique_ptr<NeighbourModule> downstream_;
    pavo_module *module_ = nullptr;
    pavo_port *sink_ = nullptr;
    pavo_port *source_ = nullptr;
    std::deque<pavo_stream_info> stream_infos_;
    Snapshot last_; // after the last hook step
    Snapshot live_; // the last one taken while the stage stood
    std::set<std::pair<std::string, std::string>> links_;
    bool paired_ever_ = false;
    std::optional<int64_t> last_result_;
    std::vector<LogEntry> last_log_;
    std::vector<std::string> failures_;
    size_t expectations_ = 0;
};

} // namespace

int run_script(const template_entry_table *table, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot)
{
    Runner runner(table, script, options, out, err);
    return runner.run(dot);
}

} // namespace pavo_run
