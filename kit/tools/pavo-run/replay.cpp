/*
 * Turns a recording of a stage's calls into a pavo-run script, then holds a run of that script
 * against what was recorded. load reads the recording and has Builder give the ports and
 * neighbours their roles, write script steps through Writer and keep an Expected beside each;
 * by_line_ ties a step's line to its Expected. script parses that text into steps. initialising
 * arms the failures that struck init, and initialised or init_refused disarms them and checks
 * init; after that returned checks each step by its line. A mismatch sets diverged_, which makes
 * finish fail a run that otherwise held.
 */
#include "replay.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "pavo_record_reader.h"
#include "pavo_test.h"
#include "pipeline.h"
#include "report.h"
#include "text.h"

namespace pavo_run {

namespace {

using pavo_record::Call;
using pavo_record::Hook;
using pavo_record::Recording;
using pavo_record::Service;

// The answer for an id found in neither role map. Code that indexes an array by a peer's role has
// to test for it first.
constexpr int kNoRole = -1;
// These two are also indexes into the two-element arrays of sends, arrivals and neighbour names,
// so they have to stay 0 and 1.
constexpr int kUpstream = 0;
constexpr int kDownstream = 1;
// A run of repeats that needs steps of its own before each (a refusal, a
// failure) is written out repeat by repeat, up to this many.
constexpr uint32_t kMaxSpelledRepeats = 100000;

// Names a hook for messages and script comments. step_text also takes the words of its session
// steps from here, so for start_session and stop_session the default must give the word the script
// parser knows.
const char *hook_text(Hook hook)
{
    switch (hook) {
    case Hook::event:
        return "event_func";
    case Hook::caps_reserve:
        return "check_caps_reserve";
    case Hook::caps_unreserve:
        return "check_caps_unreserve";
    default:
        return pavo_record::hook_name(hook);
    }
}

std::string hex32(uint32_t value)
{
    // The text is ten characters and a terminator, so 16 bytes hold it: 0x1f becomes 0x0000001f.
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

// A script's quoted text: \" and \\ are its only escapes.
std::string quoted(const std::string &text)
{
    // A newline is not escaped here. expectations looks for one in the message and writes a
    // comment line instead of a quoted one.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Whether a script can carry the text as one unquoted word. Blanks, control bytes, bytes from 0x7f
// up, quotes and # rule it out, and so does empty text, which would leave no word at all.
bool bare_word(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7f || c == '"' || c == '#')
            return false;
    }
    return true;
}

// The fail step's service for a host service that failed, or
// PAVO_TEST_SERVICE_COUNT for one the stand-in cannot fail.
int script_service(Service service)
{
    switch (service) {
    case Service::module_create:
        return PAVO_TEST_MODULE_CREATE;
    case Service::port_create:
        return PAVO_TEST_PORT_CREATE;
    case Service::module_add_port:
        return PAVO_TEST_MODULE_ADD_PORT;
    case Service::module_remove_port:
        return PAVO_TEST_MODULE_REMOVE_PORT;
    case Service::list_append:
        return PAVO_TEST_LIST_APPEND;
    // This and the heap have no pavo_test_sweep_fail trigger: initialising picks them out and arms
    // them by other calls before it casts the remaining services to pavo_test_service.
    case Service::list_remove:
        return kListRemove;
    case Service::calloc:
        return kHeap;
    default:
        return PAVO_TEST_SERVICE_COUNT;
    }
}

// Makes the script a line at a time.
class Writer
{
public:
    // Returns the number of the line just added, counted from 1, which build uses as the key of
    // by_line_. The text must be a single line, as a newline inside it would make the count fall
    // behind the script.
    int line(const std::string &text)
    {
        text_ += text;
        text_ += '\n';
        return ++lines_;
    }
    std::string &text() { return text_; }

private:
    std::string text_;
    int lines_ = 0;
};

// Does the conversion for Replay::load. It holds references to the recording, the writer and the
// replay's own containers, so these must outlive it, and its accessors have their answers only
// once build has returned true.
class Builder
{
public:
    Builder(const Recording &recording, Writer &writer, std::vector<Replay::Expected> &calls,
        std::unordered_map<int, size_t> &by_line) :
        rec_(recording),
        out_(writer), calls_(calls), by_line_(by_line)
    { }

    // Writes the script and fills the outputs. On false, error says why, and the writer and
    // containers may already hold the steps of earlier calls, so the caller has to drop the
    // result.
    bool build(std::string &module_name, Replay::Expected &init, bool &needs_heap,
        std::vector<std::string> &notes, std::string &error);
    // The fail steps before init, and whether it refused.
    const std::vector<std::string> &init_fails() const { return init_fails_; }
    bool init_refused() const { return init_refused_; }
    // The names of the neighbours the stage met, as the host gave them.
    NeighbourNames neighbour_names() const;
    // Counts init and the calls after it with their repeats, but not module_open, which has no
    // step.
    uint64_t recorded() const { return recorded_; }

private:
    bool roles(std::string &error);
    int port_role(uint32_t id) const;
    int peer_role(uint32_t id) const;
    std::string where(const Call &call, uint32_t count, uint64_t calls) const;
    std::string port_word(uint32_t id) const;
    std::string peer_word(uint32_t id) const;
    bool step_text(const Call &call, uint32_t count, std::string &text, std::string &error) const;
    bool supported(const Call &call, std::string &error) const;
    bool answers(const Call &call, std::vector<std::string> &before,
        std::vector<std::string> &after, std::string &error);
    Replay::Expected expected(const Call &call, uint32_t count, uint64_t calls) const;
    void expectations(const Replay::Expected &expected, const Call &call);

    const Recording &rec_;
    Writer &out_;
    std::vector<Replay::Expected> &calls_;
    std::unordered_map<int, size_t> &by_line_;
    std::map<uint32_t, int> ports_; // the stage's port objects: 0 sink, 1 source
    std::map<uint32_t, int> peers_; // neighbours' port objects: kUpstream, kDownstream
    // The object id that init returned as its result. supported compares the module of later calls
    // with it.
    uint32_t module_ = 0;
    std::vector<std::string> init_fails_;
    bool init_refused_ = false;
    // Set once a heap failure is met, in init or later, and never cleared.
    bool needs_heap_ = false;
    uint64_t recorded_ = 0;
    uint64_t log_off_ = 0; // calls made with the host's log off
};

// Gives 0 for the stage's sink, 1 for its source and kNoRole for an id that is no port of the
// stage.
int Builder::port_role(uint32_t id) const
{
    auto it = ports_.find(id);
    return it == ports_.end() ? kNoRole : it->second;
}

int Builder::peer_role(uint32_t id) const
{
    auto it = peers_.find(id);
    return it == peers_.end() ? kNoRole : it->second;
}

// A port with no role would read as "source" too. supported turns such a call away before build
// writes a step for it.
std::string Builder::port_word(uint32_t id) const
{
    return port_role(id) == 0 ? "sink" : "source";
}

// Gives "none" for a peer without a role. In a link or unlink step that is the null peer, id 0,
// since roles has given each other linked peer a role or failed.
std::string Builder::peer_word(uint32_t id) const
{
    int role = peer_role(id);
    return role == kNoRole ? "none" : role == kUpstream ? "upstream" : "downstream";
}

// The stage's ports by their names (the template's sink and src), else in
// the order the stage made them; each neighbour's port by the stage's port
// it first meets, as the pipeline has one neighbour on either side.
bool Builder::roles(std::string &error)
{
    // Pointers into rec_.objects, which stays unchanged while the builder works. They keep the
    // order in which the recording lists the ports.
    std::vector<const pavo_record::Object *> ports;
    for (const pavo_record::Object &object : rec_.objects)
        if (object.kind == pavo_record::ObjectKind::port)
            ports.push_back(&object);
    if (ports.size() > 2) {
        error = "the stage made " + std::to_string(ports.size())
            + " ports; pavo-run's pipeline gives a stage a sink and a source";
        return false;
    }
    for (const auto *port : ports) {
        bool sink = port->name.find("sink") != std::string::npos;
        bool source = port->name.find("src") != std::string::npos
            || port->name.find("source") != std::string::npos;
        // The name decides only if it points one way: "sink_0" is the sink, while "in" matches
        // neither and "sink_src" matches both, so these two wait for the next loop.
        if (sink != source)
            ports_[port->id] = sink ? 0 : 1;
    }
    // Runs after the names are settled, so a port with a telling name keeps its role whatever its
    // place. Ports "in" and "src" become sink and source; ports "a" and "b", with no hint, become
    // sink and source in that order.
    for (const auto *port : ports)
        if (ports_.count(port->id) == 0) {
            bool sink_taken = false;
            for (const auto &[id, role] : ports_)
                sink_taken = sink_taken || role == 0;
            ports_[port->id] = sink_taken ? 1 : 0;
        }
    // Gives a peer its role from the stage's port it is met at: upstream at the sink, otherwise
    // downstream. A null peer or one already known changes nothing, so the first meeting decides.
    // It returns false, with error set, when another peer already holds that side.
    auto meet = [&](uint32_t stage_port, uint32_t peer, uint64_t seq) {
        if (peer == 0 || peers_.count(peer) > 0)
            return true;
        int role = port_role(stage_port) == 0 ? kUpstream : kDownstream;
        for (const auto &[id, taken] : peers_)
            if (taken == role) {
                error = "call " + std::to_string(seq) + ": the stage's "
                    + rec_.object_label(stage_port) + " meets a second peer, "
                    + rec_.object_label(peer) + " after " + rec_.object_label(id)
                    + "; pavo-run's pipeline has one neighbour on either side";
                return false;
            }
        peers_[peer] = role;
        return true;
    };
    // Runs are walked in recorded order, as the first meeting counts. Looking at a run's call once
    // is enough, since its repeats share that call's ports and peers.
    for (const pavo_record::Run &run : rec_.runs) {
        const Call &call = run.call;
        if ((call.hook == Hook::ext_link || call.hook == Hook::un_link)
            && !meet(call.port, call.peer, call.seq))
            return false;
        for (const pavo_record::Send &send : call.sends)
            if (!meet(send.port, send.peer, call.seq))
                return false;
    }
    return true;
}

// A peer's own name comes from its port object and its module's name from that port's parent. A
// name whose object the recording lacks is left as NeighbourNames sets it up.
NeighbourNames Builder::neighbour_names() const
{
    NeighbourNames names;
    for (const auto &[id, role] : peers_) {
        const pavo_record::Object *port = rec_.object(id);
        const pavo_record::Object *module = port != nullptr ? rec_.object(port->parent) : nullptr;
        if (port != nullptr)
            names.port[role] = port->name;
        if (module != nullptr)
            names.module[role] = module->name;
    }
    return names;
}

// Describes a call for the script's comments and for messages about a divergence. The calls
// argument is the distance in sequence numbers between one repeat and the next: with seq 10, count
// 4 and calls 2 the text reads "calls 10 to 16 (4 alike)", as 10 + 3 * 2 is 16.
std::string Builder::where(const Call &call, uint32_t count, uint64_t calls) const
{
    std::string text = count > 1 ? "calls " + std::to_string(call.seq) + " to "
            + std::to_string(call.seq + (count - 1) * calls) + " (" + std::to_string(count)
            + " alike)"
                                 : "call " + std::to_string(call.seq);
    text += " (thread " + std::to_string(call.thread) + ", tid " + std::to_string(call.tid) + "): ";
    text += hook_text(call.hook);
    switch (call.hook) {
    case Hook::start_session:
    case Hook::stop_session:
        text += " session " + std::to_string(call.session);
        break;
    case Hook::set_mod:
        text
            += " type " + std::to_string(call.module_type) + " value " + std::to_string(call.value);
        break;
    case Hook::event:
        text += " at " + rec_.object_label(call.port) + " (" + port_word(call.port) + "), identity "
            + hex32(call.event.identity) + ", direction " + std::to_string(call.event.direction)
            + ", type " + std::to_string(call.event.type) + ", sub-type "
            + std::to_string(call.event.sub_type);
        break;
    case Hook::ext_link:
    case Hook::un_link:
        text += " of " + rec_.object_label(call.port) + " (" + port_word(call.port) + ") with "
            + rec_.object_label(call.peer) + " (" + peer_word(call.peer) + "), identity "
            + hex32(call.identity);
        break;
    case Hook::caps_reserve:
        text += " of " + rec_.object_label(call.port) + " (" + port_word(call.port) + "), identity "
            + hex32(call.identity) + ", mode " + std::to_string(call.streaming_mode);
        break;
    case Hook::caps_unreserve:
        text += " of " + rec_.object_label(call.port) + " (" + port_word(call.port) + "), identity "
            + hex32(call.identity);
        break;
    default:
        break;
    }
    return text;
}

// Turns away calls that a pipeline with one neighbour on either side can't bring about. The answer
// is whether error is empty, so it must come in empty; when several checks fail, the text of the
// last one stands.
bool Builder::supported(const Call &call, std::string &error) const
{
    std::string at = "call " + std::to_string(call.seq) + " (" + hook_text(call.hook) + "): ";
    // A nested call would need the host to enter the stage in the middle of a step, and a script's
    // steps run one after another.
    if (!call.calls.empty())
        error = at + "the host called into the stage from inside a host service";
    for (const pavo_record::Send &send : call.sends)
        if (!send.calls.empty())
            error = at
                + "the host called into the stage during its send, as no neighbour of "
                  "pavo-run does";
    // init and module_open are missing from both lists because build deals with them before it
    // calls this.
    bool module_hook = call.hook == Hook::start_session || call.hook == Hook::stop_session
        || call.hook == Hook::set_mod || call.hook == Hook::query_mod || call.hook == Hook::deinit;
    if (module_hook && call.module != module_)
        error = at + "on " + rec_.object_label(call.module) + ", not the stage's module";
    bool port_hook = call.hook == Hook::event || call.hook == Hook::ext_link
        || call.hook == Hook::un_link || call.hook == Hook::caps_reserve
        || call.hook == Hook::caps_unreserve;
    if (port_hook && port_role(call.port) == kNoRole)
        error = at + "on " + rec_.object_label(call.port) + ", not a port of the stage";
    if (port_hook && call.null_arg)
        error = at + "with a null " + (call.hook == Hook::event ? "event" : "argument")
            + ", which pavo-run never passes";
    return error.empty();
}

// Gives the one script line that makes this call again. Only an event step can carry a count;
// build spells out repeats of the other hooks, so they come here with a count of 1.
bool Builder::step_text(
    const Call &call, uint32_t count, std::string &text, std::string &error) const
{
    switch (call.hook) {
    case Hook::start_session:
    case Hook::stop_session:
        text = std::string(hook_text(call.hook)) + " " + std::to_string(call.session);
        return true;
    case Hook::set_mod:
        text = "set_mod type " + std::to_string(call.module_type) + " value "
            + std::to_string(call.value);
        return true;
    case Hook::query_mod:
        text = "query_mod";
        return true;
    case Hook::deinit:
        text = "deinit";
        return true;
    case Hook::caps_reserve:
        text = "reserve " + port_word(call.port) + " identity " + hex32(call.identity) + " mode "
            + std::to_string(call.streaming_mode);
        return true;
    case Hook::caps_unreserve:
        text = "unreserve " + port_word(call.port) + " identity " + hex32(call.identity);
        return true;
    case Hook::ext_link:
    case Hook::un_link:
        text = std::string(call.hook == Hook::ext_link ? "link " : "unlink ") + port_word(call.port)
            + " " + peer_word(call.peer) + " identity " + hex32(call.identity);
        return true;
    case Hook::event: {
        const pavo_record::Event &event = call.event;
        // A direction, type or sub-type without a word in the script is written as its number, so
        // that unusual events can still be replayed.
        std::string direction = event.direction == PAVO_EVENT_DIR_DOWNSTREAM ? "downstream"
            : event.direction == PAVO_EVENT_DIR_UPSTREAM                     ? "upstream"
                                                         : std::to_string(event.direction);
        std::string type = event.type == PAVO_EVENT_TYPE_CTRL ? "ctrl"
            : event.type == PAVO_EVENT_TYPE_MODULE            ? "module"
                                                              : std::to_string(event.type);
        std::string sub = std::to_string(event.sub_type);
        // The stream words hold for control events alone. The same sub-type number under another
        // type stays a number.
        if (event.type == PAVO_EVENT_TYPE_CTRL && event.sub_type == PAVO_CTRL_STREAM_ON)
            sub = "stream_on";
        else if (event.type == PAVO_EVENT_TYPE_CTRL && event.sub_type == PAVO_CTRL_STREAM_OFF)
            sub = "stream_off";
        text = "event " + direction + " " + type + " " + sub + " at " + port_word(call.port)
            + " identity " + hex32(event.identity);
        if (count > 1)
            text += " count " + std::to_string(count);
        return true;
    }
    default:
        error = "call " + std::to_string(call.seq) + ": " + hook_text(call.hook)
            + ", which no script step calls";
        return false;
    }
}

// The host's answers inside the call as the steps around it: a refused send
// is its neighbour refusing that event, a failed service is a fail step
// before (and a heal after, when it failed more than once).
bool Builder::answers(const Call &call, std::vector<std::string> &before,
    std::vector<std::string> &after, std::string &error)
{
    // Sends so far within this call, by neighbour. If the call sent downstream twice and the
    // second was refused, the step becomes "refuse downstream once after 1", which lets the first
    // one through.
    uint64_t sent[2] = {0, 0};
    for (const pavo_record::Send &send : call.sends) {
        int role = peer_role(send.peer);
        // A send to a peer without a role reached no neighbour of the pipeline. expected leaves it
        // out of the arrivals as well, so both sides count alike.
        if (role == kNoRole)
            continue;
        const char *name = role == kUpstream ? "upstream" : "downstream";
        // A send that did not finish has no result to go by, so it isn't taken for a refusal,
        // though it still counts as sent.
        if (send.finished && send.result == 0)
            before.push_back(std::string("refuse ") + name + " once"
                + (sent[role] > 0 ? " after " + std::to_string(sent[role]) : ""));
        ++sent[role];
    }
    // Gathers the ordinals of the failed calls for each service, as a fail step covers one service
    // and one unbroken stretch of failures. The map also puts the steps in a fixed order.
    std::map<int, std::vector<uint32_t>> failed;
    for (const pavo_record::Failure &failure : call.failures) {
        int service = script_service(failure.service);
        if (service == PAVO_TEST_SERVICE_COUNT) {
            error = "call " + std::to_string(call.seq) + " (" + hook_text(call.hook)
                + "): " + pavo_record::service_name(failure.service)
                + " failed, which the stand-in host cannot fail";
            return false;
        }
        failed[service].push_back(failure.ordinal);
    }
    for (auto &[service, ordinals] : failed) {
        std::sort(ordinals.begin(), ordinals.end());
        // Ordinals 2, 3 and 4 are one stretch, as 4 - 2 + 1 is their number, 3. With 0 and 2 the
        // sum gives 3 for two failures: the call between them succeeded.
        bool contiguous = ordinals.back() - ordinals.front() + 1 == ordinals.size();
        if (!contiguous) {
            error = "call " + std::to_string(call.seq) + " (" + hook_text(call.hook)
                + "): " + service_name(service)
                + " failed, then succeeded, then failed again, which a fail step cannot say";
            return false;
        }
        // The first failing ordinal is the number of calls that succeeded before it, so ordinal 2
        // gives " after 2" and ordinal 0 needs no such words.
        std::string after_text
            = ordinals.front() > 0 ? " after " + std::to_string(ordinals.front()) : "";
        if (ordinals.size() == 1) {
            before.push_back(std::string("fail ") + service_name(service) + " once" + after_text);
        } else {
            // Without "once" the failure goes on until it is healed, so the heal step has to
            // follow the call, or the service would fail in later steps too.
            before.push_back(std::string("fail ") + service_name(service) + after_text);
            after.push_back(std::string("heal ") + service_name(service));
        }
        needs_heap_ = needs_heap_ || service == kHeap;
    }
    return true;
}

// Collects what check compares for one step. Arrivals and injected failures are totals over the
// step's repeats, so a call with two sends downstream and a count of 3 expects 6 arrivals there.
Replay::Expected Builder::expected(const Call &call, uint32_t count, uint64_t calls) const
{
    Replay::Expected expected;
    expected.call = where(call, count, calls);
    expected.count = count;
    expected.finished = call.finished;
    // A call that the process died in has no result to compare, whatever the recording holds in
    // that field.
    expected.has_result = call.has_result && call.finished;
    expected.result = call.result;
    expected.log_on = call.log_on;
    for (const pavo_record::LogLine &line : call.logs)
        expected.lines.push_back({line.function, line.text});
    for (const pavo_record::Send &send : call.sends) {
        int role = peer_role(send.peer);
        if (role != kNoRole)
            expected.arrivals[role] += count;
    }
    // Failed list removals are left out of the total. disarm_init likewise adds up only the
    // sweep's services and the heap.
    for (const pavo_record::Failure &failure : call.failures)
        expected.injected += failure.service == Service::list_remove ? 0 : count;
    return expected;
}

// Writes the same expectations as script lines, below the step they belong to. The replay itself
// compares against the Expected in calls_, so a line that can only be a comment here is still
// checked there.
void Builder::expectations(const Replay::Expected &expected, const Call &call)
{
    if (!expected.finished) {
        out_.line("# the process died in this call: its lines so far");
    } else {
        if (expected.has_result && call.hook != Hook::init)
            out_.line("expect result " + std::to_string(expected.result));
    }
    if (!expected.log_on) {
        out_.line("# the host's log was off: the stage's lines were not recorded");
        return;
    }
    // A call the process died in gets no line count, as a replay that gets further may log more.
    if (expected.finished)
        out_.line(expected.lines.empty() ? "expect no log"
                                         : "expect lines " + std::to_string(expected.lines.size()));
    for (size_t i = 0; i < expected.lines.size(); ++i) {
        const LoggedLine &logged = expected.lines[i];
        // Script lines count from 1. A function name that is no bare word is dropped, which leaves
        // the message alone to be matched by the script.
        std::string text = "expect line " + std::to_string(i + 1) + " "
            + (bare_word(logged.func) ? logged.func + " " : "") + quoted(logged.message);
        if (text.size() > kMaxLineLength || logged.message.find('\n') != std::string::npos)
            out_.line("# line " + std::to_string(i + 1) + " cannot be written in a script");
        else
            out_.line(text);
    }
}

// Makes a single pass over the runs in recorded order. Roles must be settled first, since the step
// texts, the refusals and the arrivals depend on them. init becomes an Expected of its own with
// its failures kept aside, and each later run becomes one or more steps.
bool Builder::build(std::string &module_name, Replay::Expected &init, bool &needs_heap,
    std::vector<std::string> &notes, std::string &error)
{
    if (!roles(error))
        return false;
    std::vector<uint32_t> threads;
    bool have_init = false;
    for (const pavo_record::Run &run : rec_.runs) {
        const Call &call = run.call;
        // Counts threads before the hooks are sorted out, so a thread that only opened the module
        // is counted as well.
        if (std::find(threads.begin(), threads.end(), call.thread) == threads.end())
            threads.push_back(call.thread);
        if (call.hook == Hook::module_open)
            continue;
        if (call.hook == Hook::init) {
            if (have_init) {
                error = "call " + std::to_string(call.seq)
                    + ": a second init; pavo-run replays one stage from its init to its deinit";
                return false;
            }
            have_init = true;
            if (!call.sends.empty() || !call.finished) {
                error = "call " + std::to_string(call.seq) + ": init "
                    + (call.finished ? "sent an event" : "did not return")
                    + "; pavo-run replays a stage that started or refused to";
                return false;
            }
            // Heal steps for init are thrown away, because disarm_init ends its failures.
            std::vector<std::string> heals;
            if (!answers(call, init_fails_, heals, error))
                return false;
            // Steps run after init: these are armed by the replay alone.
            for (const std::string &fail : init_fails_)
                out_.line("# before init, as --replay does: " + fail);
            // A result of 0 is the null module. Otherwise the result is the module's id, which the
            // later module hooks must name.
            init_refused_ = call.result == 0;
            if (init_refused_)
                out_.line("# init refused, as the recording ends");
            module_name = call.name;
            module_ = static_cast<uint32_t>(call.result);
            init = expected(call, 1, 1);
            init.has_result = false; // the module, which init's success says
            ++recorded_;
            continue;
        }
        if (!have_init) {
            error = "call " + std::to_string(call.seq) + " (" + hook_text(call.hook)
                + ") comes before any init";
            return false;
        }
        if (!supported(call, error))
            return false;
        std::vector<std::string> before;
        std::vector<std::string> after;
        if (!answers(call, before, after, error))
            return false;
        // Repeats that need steps of their own before each, or a hook the
        // script cannot repeat, are written out one by one.
        bool spelled = run.count > 1 && (!before.empty() || call.hook != Hook::event);
        if (spelled && run.count > kMaxSpelledRepeats) {
            error = where(call, run.count, run.calls) + ": more repeats than "
                + std::to_string(kMaxSpelledRepeats) + " that pavo-run would write out one by one";
            return false;
        }
        // Written out, a run of 3 refused events gives three steps with their own refuse step
        // before each. Otherwise there is one pass, and the loop below shares the count out among
        // steps.
        uint32_t steps = spelled ? run.count : 1;
        for (uint32_t repeat = 0; repeat < steps; ++repeat) {
            // A copy, so that its sequence number can move on while the run's call stays as
            // recorded. Repeat 3 of a run with seq 10 and 2 calls a repeat is call 16.
            Call one = call;
            one.seq = call.seq + static_cast<uint64_t>(repeat) * run.calls;
            uint32_t left = spelled ? 1 : run.count;
            // A step repeats at most kMaxEventCount times.
            while (left > 0) {
                // A run of two and a half times kMaxEventCount becomes three steps: two full ones
                // and one with the rest.
                uint32_t count = std::min(left, kMaxEventCount);
                Replay::Expected step = expected(one, count, run.calls);
                std::string text;
                if (!step_text(one, count, text, error))
                    return false;
                out_.line("# " + step.call);
                for (const std::string &answer : before)
                    out_.line(answer);
                // Ties the step's line to the index its Expected is about to get, so exactly one
                // push_back to calls_ must follow before the next step is mapped. The answers and
                // expectations around it get no entry, and returned passes over lines without one.
                by_line_[out_.line(text)] = calls_.size();
                expectations(step, one);
                for (const std::string &answer : after)
                    out_.line(answer);
                log_off_ += call.log_on ? 0 : count;
                recorded_ += count;
                calls_.push_back(std::move(step));
                left -= count;
                one.seq += static_cast<uint64_t>(count) * run.calls;
            }
        }
    }
    // An empty recording, or one with nothing but module_open, ends here, as there is no stage to
    // start.
    if (!have_init) {
        error = "no init recorded";
        return false;
    }
    needs_heap = needs_heap_;
    for (const std::string &note : rec_.notes)
        notes.push_back(note);
    if (threads.size() > 1)
        notes.push_back("calls of " + std::to_string(threads.size())
            + " threads, replayed on one in their recorded order");
    if (log_off_ > 0)
        notes.push_back(std::to_string(log_off_)
            + " calls made with the host's log off: their lines were not recorded nor are checked");
    if (rec_.capped)
        notes.push_back("the recording reached its cap: calls from " + std::to_string(rec_.cap_seq)
            + " on were not recorded");
    if (rec_.unrecorded_calls > 0)
        notes.push_back(std::to_string(rec_.unrecorded_calls)
            + " calls of threads beyond the file's slots were not recorded");
    return true;
}

// Sets out log lines for a divergence report. An empty list gets a line of its own so that the
// report shows that nothing was logged.
std::string lines_text(const std::vector<LoggedLine> &lines)
{
    if (lines.empty())
        return "        (no line)\n";
    std::string text;
    for (const LoggedLine &line : lines)
        text += "        " + escaped(line.func) + ": \"" + escaped(line.message) + "\"\n";
    return text;
}

} // namespace

// Fills the replay from the recording; it has to succeed before the other methods are used.
// Builder adds to calls_, by_line_ and notes_ without clearing them, so one Replay takes one load.
bool Replay::load(const std::string &path, std::string &error)
{
    path_ = path;
    pavo_record::Recording recording;
    std::string why;
    if (!pavo_record::read_recording(path, &recording, &why)) {
        error = escaped(path) + ": " + escaped(why);
        return false;
    }
    Writer writer;
    writer.line("# " + escaped(path) + ": a recording of " + escaped(recording.program) + " (pid "
        + std::to_string(recording.pid) + ", " + std::to_string(recording.pointer_bits)
        + "-bit, machine " + std::to_string(recording.machine) + ") as pavo-run's script");
    // The builder writes straight into this object's calls_ and by_line_, whose keys at this point
    // are the line numbers before the head is put in.
    Builder builder(recording, writer, calls_, by_line_);
    if (!builder.build(module_name_, init_, needs_heap_, notes_, why)) {
        error = escaped(path) + ": " + escaped(why);
        return false;
    }
    init_refused_ = builder.init_refused();
    neighbour_names_ = builder.neighbour_names();
    // init's failures come as script text, so the script's own parser turns them into the Step
    // values that initialising reads.
    for (const std::string &fail : builder.init_fails()) {
        Script steps;
        if (!parse_script(fail, path, steps, why)) {
            error = escaped(why);
            return false;
        }
        init_fails_.insert(init_fails_.end(), steps.steps.begin(), steps.steps.end());
    }
    recorded_ = builder.recorded();
    std::vector<uint32_t> threads;
    for (const pavo_record::Run &run : recording.runs)
        if (std::find(threads.begin(), threads.end(), run.call.thread) == threads.end())
            threads.push_back(run.call.thread);
    threads_ = static_cast<uint32_t>(threads.size());
    std::string head = "# init \"" + escaped(module_name_) + "\"";
    for (const pavo_record::Object &object : recording.objects)
        if (object.kind == pavo_record::ObjectKind::peer_port)
            head += ", neighbour " + escaped(recording.object_label(object.id));
    for (const std::string &note : notes_)
        head += "\n# " + escaped(note);
    text_ = writer.text();
    // The head goes in after the first line, as the notes are known only once build is done.
    size_t first = text_.find('\n') + 1;
    text_.insert(first, head + "\n");
    // The head moved every line down by its own.
    int moved = 1 + static_cast<int>(notes_.size());
    // Keys are shifted into a new map. Shifted in place, a moved key could land on one that has
    // yet to move.
    std::unordered_map<int, size_t> by_line;
    for (const auto &[line, call] : by_line_)
        by_line[line + moved] = call;
    by_line_ = std::move(by_line);
    return true;
}

// Feeds the whole text to the parser, comment lines included, since by_line_ is keyed by a step's
// place in that text.
bool Replay::script(Script &script, std::string &error) const
{
    ScriptParser parser(path_, 0);
    size_t start = 0;
    while (start < text_.size()) {
        // text_ must end in a newline, as Writer::line makes it do. Without one, find would give
        // npos, end + 1 would wrap to 0 and the loop would start over.
        size_t end = text_.find('\n', start);
        if (!parser.add_line(std::string_view(text_).substr(start, end - start), error))
            return false;
        start = end + 1;
    }
    parser.finish(script);
    return true;
}

// Compares one step with its recording: result, log lines, arrivals and injected failures.
// arrivals points to two counts, upstream first. On a mismatch it writes both sides to out, puts a
// summary in why and marks the whole replay as diverged.
bool Replay::check(const Expected &expected, const StepOutcome &outcome, const uint64_t *arrivals,
    std::ostream &out, std::string &why)
{
    const std::optional<int64_t> &result = outcome.result;
    const std::vector<LoggedLine> &lines = outcome.lines;
    bool same = true;
    // An outcome without a result differs from any recorded one, so a missing result counts as a
    // mismatch too.
    if (expected.has_result && result != std::optional<int64_t>(expected.result))
        same = false;
    if (expected.log_on) {
        // The lines a call the process died in wrote so far begin the replay's.
        bool count_ok = expected.finished ? lines.size() == expected.lines.size()
                                          : lines.size() >= expected.lines.size();
        same = same && count_ok;
        // The test of same comes first in the condition: when the replay logged fewer lines, it
        // keeps lines[i] from reading past the end.
        for (size_t i = 0; same && i < expected.lines.size(); ++i)
            same = lines[i].func == expected.lines[i].func
                && same_line(expected.lines[i].message, lines[i].message);
    }
    // Totals are compared for finished calls alone, as the recording of a call cut short may lack
    // later sends and failures.
    bool sent_ok = !expected.finished
        || (arrivals[0] == expected.arrivals[0] && arrivals[1] == expected.arrivals[1]);
    bool failed_ok = !expected.finished || outcome.injected == expected.injected;
    if (same && sent_ok && failed_ok)
        return true;
    std::string recorded = expected.has_result ? "= " + std::to_string(expected.result) : "-";
    std::string replayed = result ? "= " + std::to_string(*result) : "-";
    why = "the replay diverged at " + expected.call + ": recorded " + recorded + " with "
        + counted(expected.lines.size(), "line") + ", replayed " + replayed + " with "
        + counted(lines.size(), "line");
    if (!failed_ok)
        why += "; " + std::to_string(outcome.injected) + " of the host's failures struck, recorded "
            + std::to_string(expected.injected) + " (the stage made other calls of the host)";
    if (!sent_ok)
        why += "; the stage sent upstream " + std::to_string(arrivals[0]) + " and downstream "
            + std::to_string(arrivals[1]) + " events, recorded "
            + std::to_string(expected.arrivals[0]) + " and " + std::to_string(expected.arrivals[1]);
    out << "pavo-run: " << why << "\n"
        << "    recorded: " << recorded << (expected.log_on ? "" : " (the log was off)") << "\n"
        << lines_text(expected.lines) << "    replayed: " << replayed << "\n"
        << lines_text(lines);
    diverged_ = true;
    return false;
}

// Init's failures count the stage's calls alone, as the recording did, not
// those of the neighbours the pipeline makes first: the fault sweep's
// triggers do, and a replay is no sweep. Steps use the others.
void Replay::initialising(const std::vector<StageEntry> &row)
{
    // With nothing to arm, init_armed_ stays false, and disarm_init then leaves the sweep's state
    // alone.
    if (init_fails_.empty() || row.empty())
        return;
    init_armed_ = true;
    pavo_test_sweep_scope(reinterpret_cast<const void *>(row.front().table->init));
    for (const Step &fail : init_fails_) {
        // A step "once after 2" gives skip 2 and persistent 0: two calls pass and the third alone
        // fails. Without "once" the failures go on until disarm_init.
        int persistent = fail.once ? 0 : 1;
        uint32_t skip = fail.after.value_or(0);
        if (fail.service == kListRemove) {
            pavo_test_keep_list_node(skip, persistent);
        } else if (fail.service == kHeap) {
            using Fail = void (*)(uint32_t, int);
            // RTLD_NOLOAD gives a handle only if the library is already in the process, so this
            // never brings it in. Without it there is no function to call, and the heap failure is
            // not armed.
            void *hooks = dlopen("liborlo_alloc_fault.so", RTLD_NOW | RTLD_NOLOAD);
            auto heap_fail = reinterpret_cast<Fail>(
                hooks != nullptr ? dlsym(hooks, "alloc_test_sweep_fail") : nullptr);
            if (heap_fail != nullptr)
                heap_fail(skip, persistent);
            // Gives back the reference that dlopen took. The library was loaded before, so it
            // stays.
            if (hooks != nullptr)
                dlclose(hooks);
        } else {
            pavo_test_sweep_fail(static_cast<pavo_test_service>(fail.service), skip, persistent);
        }
    }
}

// Ends the failures armed for init and returns how many struck. Clearing init_armed_ makes a
// second call return 0 without touching later steps' triggers.
uint64_t Replay::disarm_init()
{
    if (!init_armed_)
        return 0;
    init_armed_ = false;
    uint64_t fired = 0;
    // The counts are read before the resets below, here and for the heap, so that the total is not
    // lost with them.
    for (int service = 0; service < PAVO_TEST_SERVICE_COUNT; ++service)
        fired += pavo_test_sweep_failures(static_cast<pavo_test_service>(service));
    pavo_test_sweep_reset();
    pavo_test_sweep_scope(nullptr);
    pavo_test_reset();
    void *hooks = dlopen("liborlo_alloc_fault.so", RTLD_NOW | RTLD_NOLOAD);
    auto heap_failures = reinterpret_cast<uint32_t (*)()>(
        hooks != nullptr ? dlsym(hooks, "alloc_test_sweep_failures") : nullptr);
    auto heap_reset = reinterpret_cast<void (*)()>(
        hooks != nullptr ? dlsym(hooks, "alloc_test_sweep_reset") : nullptr);
    if (heap_failures != nullptr && heap_reset != nullptr) {
        fired += heap_failures();
        heap_reset();
    }
    if (hooks != nullptr)
        dlclose(hooks);
    return fired;
}

// Reports that init started where the recording has it refuse, or the reverse. It returns false in
// either case, so that callers can return its answer directly.
bool Replay::init_diverged(const char *recorded, const char *replayed,
    const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why)
{
    why = "the replay diverged at " + init_.call + ": recorded " + recorded + ", replayed "
        + replayed;
    out << "pavo-run: " << why << "\n    recorded:\n"
        << lines_text(init_.lines) << "    replayed:\n"
        << lines_text(lines);
    diverged_ = true;
    return false;
}

bool Replay::init_refused(const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why)
{
    // Disarms before anything is compared, so init's triggers are gone on the diverging path as
    // well.
    uint64_t fired = disarm_init();
    if (!init_refused_)
        return init_diverged("started", "refused (init returned null)", lines, out, why);
    // init's Expected has no arrivals, as build turns away a recording whose init sent an event,
    // so zeros are the matching counts.
    uint64_t none[2] = {0, 0};
    if (!check(init_, {std::nullopt, lines, fired}, none, out, why))
        return false;
    ++replayed_;
    return true;
}

bool Replay::initialised(const std::vector<LoggedLine> &lines, std::ostream &out, std::string &why)
{
    uint64_t fired = disarm_init();
    if (init_refused_)
        return init_diverged("refused (init returned null)", "started", lines, out, why);
    // As for a refusal, no result is passed: that init gave a module is already settled by the
    // test above.
    uint64_t none[2] = {0, 0};
    if (!check(init_, {std::nullopt, lines, fired}, none, out, why))
        return false;
    ++replayed_;
    return true;
}

bool Replay::returned(const Step &step, const StepOutcome &outcome, const Pipeline &pipeline,
    std::ostream &out, std::string &why)
{
    // The neighbours' counters run on over the whole replay. Refused events are added, because the
    // recorded arrivals count a send whatever its result.
    uint64_t now[2] = {pipeline.upstream().received() + pipeline.upstream().refused(),
        pipeline.downstream().received() + pipeline.downstream().refused()};
    uint64_t arrivals[2] = {now[0] - seen_[0], now[1] - seen_[1]};
    // Moved on before the lookup, so that a step with no recorded call shifts the baseline too.
    // With 7 seen and 9 now, this step accounts for 2, and the next one starts from 9.
    seen_[0] = now[0];
    seen_[1] = now[1];
    auto it = by_line_.find(step.line);
    if (it == by_line_.end())
        return true;
    const Expected &expected = calls_[it->second];
    if (!check(expected, outcome, arrivals, out, why))
        return false;
    replayed_ += expected.count;
    return true;
}

// A divergence turns a held status into kExitFailed, while a status that is already something else
// is passed on unchanged. The summary and the notes are printed only for a run that held and
// matched.
int Replay::finish(int status, std::ostream &out)
{
    if (diverged_ || status != kExitHeld)
        return status == kExitHeld ? kExitFailed : status;
    out << "replay: " << escaped(path_) << ": all " << replayed_ << " calls matched, with their "
        << "results and lines";
    if (threads_ > 1)
        out << " (" << threads_ << " threads)";
    out << "\n";
    if (init_refused_)
        out << "replay: init refused, as it did in the recording\n";
    for (const std::string &note : notes_)
        out << "replay: " << escaped(note) << "\n";
    return kExitHeld;
}

} // namespace pavo_run
