/*
 * Predicts, on plain in-memory state, what a module with a sink and a source port returns, logs
 * and keeps for each hook call. A hook tests its conditions in a fixed order, and the first that
 * does not hold usually logs a line or two and returns 0, so the order of the tests decides the
 * expected text. Two kinds of switch steer the paths: missing() asks about standing conditions,
 * while fails() uses up an armed fault with each question. For an event to be accepted, its
 * session must be started and its stream reserved first; it reaches a neighbour only once the
 * source port's link has set the pairing and the opposite port has a peer.
 */
#include "fuzz/model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace fuzz_model {

namespace {

constexpr uint32_t kStreamOn = 1;
constexpr uint32_t kStreamOff = 2;
constexpr uint32_t kControl = 1;
constexpr uint32_t kModuleEvent = 2;
constexpr uint32_t kDirDownstream = 1;
constexpr uint32_t kDirUpstream = 0;
constexpr int32_t kPortDirSource = 1;
constexpr int32_t kPortDirSink = 2;
constexpr int kCapsType = 2;
// Width of the mask that stream on builds with 1u shifted by the streaming mode. A mode of 32 or
// more sets no bit, because shifting a 32-bit value that far is undefined.
constexpr uint32_t kModeBits = 32;
constexpr int32_t kStreaming = 2;
constexpr int32_t kIdle = 0;
// Passed as a %s argument wherever a null is expected. glibc prints a null %p the same way, so
// pointer_text(nullptr) gives equal text there.
constexpr char kNull[] = "(nil)";
constexpr char kModuleName[] = "template_40";

// The session is the upper 16 bits of an identity: 0x00030005 belongs to session 3. A result
// therefore never exceeds 65535, although start_session takes a full 32-bit number; a session
// started as 0x10000 is out of reach of any identity.
uint32_t session_of(uint32_t identity)
{
    return identity >> 16;
}

Port other(Port port)
{
    return port == kSink ? kSource : kSink;
}

// Counts stay at or above zero and stop at the top.
int32_t counted_up(int32_t value)
{
    return value < INT32_MAX ? value + 1 : value;
}

// Zero is returned unchanged, so a stream off without a matching stream on cannot push the count
// below zero.
int32_t counted_down(int32_t value)
{
    return value > 0 ? value - 1 : value;
}

// The attribute makes the compiler check the arguments against the format string; the indexes are
// 1 and 2 because a free function has no hidden this argument.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...)
{
    // vsnprintf cuts the text at 255 characters plus the terminator. Messages joined with
    // std::string's + do not pass through here as a whole and are not cut.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

} // namespace

std::string pointer_text(const void *pointer)
{
    return format("%p", pointer);
}

// Any value without a case, kNullName among them, gives nullptr, so init must refuse kNullName
// before it prints the name with %s. The short and long names differ from the expected one by a
// single character at the end.
const char *init_name(InitName name)
{
    switch (name) {
    case kProperName:
        return kModuleName;
    case kEmptyName:
        return "";
    case kShortName:
        return "template_4";
    case kLongName:
        return "template_40x";
    default:
        return nullptr;
    }
}

// With logging off the line is dropped, but the caller has already built its text and all state
// changes still take place, so the flag affects lines_ alone.
void Model::log(const char *func, std::string message)
{
    if (log_)
        lines_.push_back({func, std::move(message)});
}

// Replaces whatever was armed at this point. With skip 2 and persistent false, the next four calls
// of fails() give false, false, true, false.
void Model::arm(Point point, uint32_t skip, bool persistent)
{
    faults_[point] = {true, persistent, skip};
}

void Model::disarm()
{
    for (Fault &fault : faults_)
        fault = {};
}

// Asking changes the state: a call either uses up one skip or triggers the fault. Callers must ask
// exactly once for each modelled operation, and not at all when an earlier step already ended the
// hook, or later faults strike at the wrong place.
bool Model::fails(Point point)
{
    Fault &fault = faults_[point];
    if (!fault.armed)
        return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    // A persistent fault stays armed with its skip at zero, so every later question fails until
    // disarm or a new arm.
    if (!fault.persistent)
        fault.armed = false;
    return true;
}

bool Model::has_data(Port port) const
{
    return !missing(port == kSink ? kSinkData : kSourceData);
}

bool Model::has_parent(Port port) const
{
    return !missing(port == kSink ? kSinkParent : kSourceParent);
}

// Callers compare the returned number rather than the port itself. Setting one of the direction
// switches therefore changes what lookup_port, link, unlink, forward and event do with that port,
// all at once.
int32_t Model::direction(Port port) const
{
    if (port == kSink)
        return missing(kSinkDirection) ? kBadSinkDirection : kPortDirSink;
    return missing(kSourceDirection) ? kBadSourceDirection : kPortDirSource;
}

// The pointer leads into the module's vector, so it holds only until a session is added or erased.
// Numbers are unique there because start_session refuses a duplicate, which makes the first match
// the only one.
SessionState *Model::find_session(ModuleState &module, uint32_t session)
{
    for (SessionState &s : module.sessions) {
        if (s.session_id == session)
            return &s;
    }
    return nullptr;
}

const SessionState *Model::session(int m, uint32_t session) const
{
    for (const SessionState &s : modules_[m].sessions) {
        if (s.session_id == session)
            return &s;
    }
    return nullptr;
}

// The match is on identity, not on slot: two slots described with the same identity count as one
// stream. An absent session and an absent stream both give nullopt, so a caller that must tell
// them apart looks up the session first.
std::optional<int> Model::stream(int m, uint32_t session_id, uint32_t identity) const
{
    const SessionState *s = session(m, session_id);
    if (s == nullptr)
        return std::nullopt;
    for (int slot : s->streams) {
        if (desc(slot).identity == identity)
            return slot;
    }
    return std::nullopt;
}

size_t Model::stream_count(int m) const
{
    size_t count = 0;
    for (const SessionState &s : modules_[m].sessions)
        count += s.streams.size();
    return count;
}

int Model::live_modules() const
{
    int count = 0;
    for (const ModuleState &module : modules_)
        count += module.live ? 1 : 0;
    return count;
}

// Stands for one walk over the session list that meets a node without data, so it is called once
// for each search being modelled. Calling it more or less often changes the expected number of
// lines, but no state.
void Model::visit_null_session_node()
{
    if (missing(kNullSessionNode))
        log("template_util_compare_identity_in_session_param",
            format("failed: data1 %s data2 %s", kNull, kAnyPointer));
}

void Model::visit_null_stream_node(int m, const SessionState &session)
{
    // The first session is recognised by its address, so the argument must be a reference into
    // this module's vector; a copy would never match. Being an element also guarantees that
    // front() has something to refer to.
    if (missing(kNullStreamNode) && &session == &modules_[m].sessions.front())
        log("template_util_compare_identity_from_stream_info",
            format("failed: data1 %s data2 %s", kNull, kAnyPointer));
}

// A node without data heading the list counts as one.
bool Model::holds_streams(int m, const SessionState &session) const
{
    // With the null node switched on, the first session never looks empty, so unreserve and unlink
    // leave its ports bound even after its last real stream has gone.
    return !session.streams.empty()
        || (missing(kNullStreamNode) && &session == &modules_[m].sessions.front());
}

// A null node makes an otherwise empty list count as present, so the search goes ahead and ends
// with "not found" instead of the line about a null list.
bool Model::sessions_listed(const ModuleState &module) const
{
    return !module.sessions.empty() || missing(kNullSessionNode);
}

// The registry's get: an empty list and an absent number have lines of their
// own.
SessionState *Model::lookup_session(ModuleState &module, uint32_t session)
{
    constexpr const char *kFunc = "template_util_get_session_param";
    visit_null_session_node();
    if (!sessions_listed(module)) {
        log(kFunc, format("failed: template->l_session_params %s", kNull));
        return nullptr;
    }
    SessionState *s = find_session(module, session);
    // The number is printed as signed: session 4294967295 appears as -1 on the usual two's
    // complement conversion.
    if (s == nullptr)
        log(kFunc,
            format("failed: session_param not found for session id %d", static_cast<int>(session)));
    return s;
}

// The module's port lists are searched sink first; a port is found by the
// direction it has at the time.
std::optional<Port> Model::lookup_port(int32_t want)
{
    for (Port port : {kSink, kSource}) {
        if (direction(port) == want)
            return port;
    }
    log("template_util_get_port_from_module", format("failed: invalid direction %d", want));
    return std::nullopt;
}

// Tests shared by link and unlink of the source port, made before the pairing is written. The sink
// is looked up by its present direction, so a changed sink direction ends here with two lines, one
// from lookup_port and one under the hook's name.
bool Model::pairing_sink(const char *hook)
{
    std::optional<Port> sink = lookup_port(kPortDirSink);
    if (!sink) {
        log(hook, format("failed: template_util_get_port_from_module ret 0 port %s", kNull));
        return false;
    }
    if (missing(kSourcePairedElsewhere)) {
        log(hook, "failed: source port linked with different sink port");
        return false;
    }
    if (!has_data(*sink)) {
        log(hook, format("failed: port_data %s", kNull));
        return false;
    }
    return true;
}

// Init: the name, the module object, the sink and then the source port, the
// private record; each failure undoes what came before it.
int32_t Model::init(int m, InitName name)
{
    constexpr const char *kFunc = "module_template_init";
    if (name == kNullName) {
        log(kFunc, format("failed: name %s", kNull));
        return 0;
    }
    if (name != kProperName) {
        log(kFunc, format("failed: invalid name %s expected %s", init_name(name), kModuleName));
        return 0;
    }
    // Nothing has been made yet at this point, so this failure returns without the clean-up that
    // the later ones need.
    if (fails(kModuleCreate)) {
        log(kFunc, "failed: pavo_module_create");
        return 0;
    }
    bool sink = create_port(kSink);
    // The short circuit matters: when the sink fails, the source is not attempted and uses up none
    // of the armed faults.
    bool source = sink && create_port(kSource);
    if (!source) {
        log("port_template_create", "failed: port_template_create_port");
        log("port_template_create", "failed: port_template_create");
        // Only a sink that was completed is removed; a port that failed halfway is not. If the
        // sink succeeds and the source is refused at kAddPort, there is one removal, the sink's.
        // The addresses are not known to the caller here, hence kAnyPointer.
        delete_ports(sink, false, kAnyPointer, kAnyPointer);
        log(kFunc, "failed: port_template_create");
        log(kFunc, "failed");
        return 0;
    }
    // Each create_port asks kAlloc once before this, so this is the third question of an otherwise
    // smooth init. Arming kAlloc with skip 0 fails the sink, skip 1 the source and skip 2 this
    // record.
    if (fails(kAlloc)) {
        log(kFunc, format("failed: template_priv %s", kNull));
        delete_ports(true, true, kAnyPointer, kAnyPointer);
        log(kFunc, "failed");
        return 0;
    }
    // The slot is overwritten only on success; a failed init leaves the earlier contents of
    // modules_[m] as they were.
    modules_[m] = ModuleState{};
    modules_[m].live = true;
    return 1;
}

// The three points are asked in this order and the first failure returns, so a later point keeps
// its skip count when an earlier one fails.
bool Model::create_port(Port /*port*/)
{
    constexpr const char *kFunc = "port_template_create_port";
    if (fails(kAlloc)) {
        log(kFunc, "failed: malloc");
        return false;
    }
    if (fails(kPortCreate)) {
        log(kFunc, "failed: pavo_port_create");
        return false;
    }
    if (fails(kAddPort)) {
        log(kFunc, "failed: pavo_module_add_port");
        return false;
    }
    return true;
}

// The source port's list first, then the sink port's; a port the host will
// not remove is left to it, listed, and goes with the module.
void Model::delete_ports(
    bool sink, bool source, const void *sink_address, const void *source_address)
{
    auto remove = [this](const void *address) {
        if (!fails(kRemovePort))
            return;
        log("port_template_delete_port", "failed: pavo_module_remove_port");
        // kAnyPointer is recognised by its address and its own text is put in the line. Sending it
        // through pointer_text would print where the constant lies instead.
        log("port_template_delete_ports",
            std::string("failed: port_template_delete_port ")
                + (address == kAnyPointer ? kAnyPointer : pointer_text(address)));
    };
    if (source)
        remove(source_address);
    if (sink)
        remove(sink_address);
}

// Asks kKeepNode for one stream after another and stops at the first one kept, so a session adds
// at most one stream entry to orphans_ and its later streams use up no fault. The list itself is
// not changed, since both callers discard the session afterwards.
void Model::release_streams(size_t index, SessionState &session)
{
    for (size_t j = 0; j < session.streams.size(); ++j) {
        if (fails(kKeepNode)) {
            orphans_.push_back({index, j, false});
            return;
        }
    }
}

// Deinit: the ports, the module object, then every session never stopped;
// one whose node the host keeps is passed over, left to it whole and listed,
// and so is a node without a record.
void Model::deinit(
    int m, const void *sink, const void *source, const std::vector<const void *> &records)
{
    // Without the private record the sessions are not walked: no kKeepNode question is asked and
    // nothing is added to orphans_, yet the slot is still cleared.
    if (missing(kPriv)) {
        log("module_template_deinit", format("failed: template_priv %s", kNull));
        delete_ports(true, true, sink, source);
        modules_[m] = ModuleState{};
        return;
    }
    delete_ports(true, true, sink, source);
    std::vector<SessionState> &sessions = modules_[m].sessions;
    for (size_t i = 0; i < sessions.size(); ++i) {
        // The record goes only once its node is gone, which a second search
        // tells.
        visit_null_session_node();
        // This question covers the session's own node; release_streams then asks the same point
        // for its streams. With two sessions of one stream each and a one-shot fault with skip 1,
        // the first node goes, its stream is kept as {0, 0, false}, and the second session goes
        // entirely.
        bool kept = fails(kKeepNode);
        visit_null_session_node();
        if (kept) {
            // records must follow the order of the sessions and reach at least to index i, but it
            // is read only for a node that is kept.
            std::string record = pointer_text(records[i]);
            log("template_util_remove_session_param", "failed: pavo_list_remove " + record);
            log("module_template_deinit", "failed: template_util_remove_session_param " + record);
            orphans_.push_back({i, 0, true});
            // Skips release_streams, because a session that is kept stays whole and its streams
            // must use up no fault.
            continue;
        }
        release_streams(i, sessions[i]);
    }
    // Comes after the loop because sessions refers into the state that is cleared here.
    modules_[m] = ModuleState{};
}

// Session start: absent -> present with a fresh record; present -> refused.
// The record is allocated before it is appended.
int32_t Model::start_session(int m, uint32_t session)
{
    constexpr const char *kFunc = "module_template_start_session";
    constexpr const char *kRegistry = "template_util_create_session_param";
    ModuleState &module = modules_[m];
    if (missing(kPriv)) {
        log(kFunc, format("failed: template_priv %s", kNull));
        log(kFunc, "failed");
        return 0;
    }
    bool created = false;
    bool listed = sessions_listed(module);
    if (listed)
        visit_null_session_node();
    // The order of the chain decides which faults are used up: a duplicate asks none, a failed
    // allocation does not ask kListAppend, and only a call that passes all three tests creates the
    // session.
    if (listed && find_session(module, session) != nullptr) {
        log(kRegistry, format("failed: session id %d already present", static_cast<int>(session)));
    } else if (fails(kAlloc)) {
        log(kRegistry, format("failed: session_param %s", kNull));
    } else if (fails(kListAppend)) {
        log(kRegistry, format("failed: l_session_param %s", kNull));
    } else {
        created = true;
    }
    if (!created) {
        log(kFunc, format("failed: template_util_create_session_param 0 %s", kNull));
        log(kFunc, "failed");
        return 0;
    }
    SessionState fresh;
    fresh.session_id = session;
    // May move the vector's storage, so a SessionState pointer or reference taken earlier is not
    // valid after this.
    module.sessions.push_back(fresh);
    return 1;
}

// Session stop: present -> absent, together with its list of streams; the
// ports bound to it are free again and keep their links.
int32_t Model::stop_session(int m, uint32_t session, const void *record)
{
    constexpr const char *kFunc = "module_template_stop_session";
    constexpr const char *kRegistry = "template_util_remove_session_param";
    ModuleState &module = modules_[m];
    if (missing(kPriv)) {
        log(kFunc, format("failed: template_priv %s", kNull));
        return 0;
    }
    if (!sessions_listed(module)) {
        log(kRegistry, format("failed: template->l_session_params %s", kNull));
        log(kFunc, "failed: template_util_remove_session_param");
        return 0;
    }
    visit_null_session_node();
    auto it = std::find_if(module.sessions.begin(), module.sessions.end(),
        [session](const SessionState &s) { return s.session_id == session; });
    if (it == module.sessions.end()) {
        log(kRegistry, format("failed: l_session_param %s", kNull));
        log(kFunc, "failed: template_util_remove_session_param");
        return 0;
    }
    // The record goes only once its node is gone, which a second search tells.
    bool kept = fails(kKeepNode);
    visit_null_session_node();
    // Returns before anything is changed: the session stays listed and its ports stay bound, so a
    // later stop can still succeed.
    if (kept) {
        log(kRegistry, "failed: pavo_list_remove " + pointer_text(record));
        log(kFunc, "failed: template_util_remove_session_param");
        return 0;
    }
    // The position is the session's index before the erase, and the streams are read through the
    // iterator, so this has to come first. A stream node that is kept does not make the stop fail.
    release_streams(static_cast<size_t>(it - module.sessions.begin()), *it);
    module.sessions.erase(it);
    // Passing false frees the session's ports whether linked or not. The number comes from the
    // parameter, as the session itself has just been erased.
    free_ports(module, session, false);
    return 1;
}

// A port is freed by the hook that finds it bound with its record there.
void Model::free_ports(ModuleState &module, uint32_t session, bool unlinked_only)
{
    for (Port port : {kSink, kSource}) {
        PortState &p = module.ports[port];
        if (!has_data(port) || p.is_reserved != 1 || p.session_id != session)
            continue;
        // unreserve passes true, so a port that still has links keeps its binding; the unlink that
        // brings its count to zero looks at the binding again.
        if (unlinked_only && p.ref_count != 0)
            continue;
        p.is_reserved = 0;
        p.session_id = 0;
    }
}

// The module and the port_data a port hook finds first, each refused with
// its line under the hook's name.
bool Model::port_records_found(const char *func, Port port)
{
    if (!has_parent(port)) {
        log(func, format("failed: module %s", kNull));
        return false;
    }
    if (!has_data(port)) {
        log(func, format("failed: port_data %s", kNull));
        return false;
    }
    return true;
}

// Binding: a bound port takes streams of its own session only. The stream
// joins its session's list once per identity. The count is not touched.
int32_t Model::reserve(int m, Port port, int slot)
{
    constexpr const char *kFunc = "port_template_check_caps_reserve";
    ModuleState &module = modules_[m];
    if (!port_records_found(kFunc, port))
        return 0;
    PortState &p = module.ports[port];
    uint32_t identity = desc(slot).identity;
    uint32_t session = session_of(identity);
    // The one refusal here without a log line. A port bound to session 3 takes identity 0x00030002
    // but turns away 0x00040001.
    if (p.is_reserved == 1 && p.session_id != session)
        return 0;
    if (missing(kPriv)) {
        log(kFunc, format("failed: template %s", kNull));
        return 0;
    }
    SessionState *s = lookup_session(module, session);
    if (s == nullptr) {
        log(kFunc, format("failed: template_get_session_param 0 %s", kNull));
        return 0;
    }
    bool added = false;
    visit_null_stream_node(m, *s);
    // The list belongs to the session, not to the port. Once one port has reserved an identity,
    // the same identity on the other port is refused too, and that port's binding is left as it
    // was.
    if (stream(m, session, identity)) {
        log("template_util_append_stream_info",
            format("stream info ide %x already present in list", identity));
    } else if (fails(kListAppend)) {
        log("template_util_append_stream_info", format("failed: l_stream_info %s", kNull));
    } else {
        added = true;
    }
    if (!added) {
        log(kFunc, "failed: template_util_append_stream_info");
        return 0;
    }
    // All changes come after the last test, so a refused reserve leaves both the list and the port
    // untouched. s is still valid because nothing above adds or erases a session.
    s->streams.push_back(slot);
    p.is_reserved = 1;
    p.session_id = session;
    return 1;
}

// Release: needs the session; drops the stream if it is there; counts no
// link. Once the session holds no stream, its ports without a link are free.
int32_t Model::unreserve(int m, Port port, uint32_t identity)
{
    constexpr const char *kFunc = "port_template_check_caps_unreserve";
    ModuleState &module = modules_[m];
    if (!port_records_found(kFunc, port))
        return 0;
    if (missing(kPriv)) {
        log(kFunc, format("failed: template_priv %s", kNull));
        return 0;
    }
    SessionState *s = lookup_session(module, session_of(identity));
    if (s == nullptr) {
        log(kFunc, format("failed: template_get_session_param 0 %s", kNull));
        return 0;
    }
    visit_null_stream_node(m, *s);
    auto it = std::find_if(s->streams.begin(), s->streams.end(),
        [this, identity](int slot) { return desc(slot).identity == identity; });
    if (it != s->streams.end()) {
        // A node the host keeps stays listed, which a second search tells,
        // and the removal fails.
        bool kept = fails(kKeepNode);
        visit_null_stream_node(m, *s);
        if (!kept) {
            s->streams.erase(it);
        } else {
            // The slot serves as an index into the address table, and one outside it prints as a
            // null. The cast turns a negative slot into a huge number, so the same comparison
            // covers it.
            const void *address = static_cast<size_t>(*it) < desc_addresses_.size()
                ? desc_addresses_[static_cast<size_t>(*it)]
                : nullptr;
            log("template_util_remove_stream_info",
                "failed: pavo_list_remove " + pointer_text(address));
            log(kFunc, "failed: template_util_remove_stream_info");
        }
    } else {
        log("template_util_remove_stream_info", format("failed: l_stream_info %s", kNull));
        log(kFunc, "failed: template_util_remove_stream_info");
    }
    // Reached whether or not a stream was removed, and the result is 1 either way. Releasing an
    // unknown identity of a session without streams thus still frees its unlinked ports.
    if (!holds_streams(m, *s))
        free_ports(module, s->session_id, true);
    return 1;
}

// Link: another peer than the port's is refused, and so is a link at the top
// of the count; the peer is taken only by a link that succeeds. The source port's link (re)writes
// the pairing.
int32_t Model::link(int m, Port port, int peer, const void *port_address)
{
    constexpr const char *kFunc = "port_template_ext_link";
    ModuleState &module = modules_[m];
    if (peer == kNoPeer) {
        log(kFunc, format("failed: port %s peer %s", pointer_text(port_address).c_str(), kNull));
        return 0;
    }
    if (!has_parent(port)) {
        log(kFunc, format("failed: module %s", kNull));
        return 0;
    }
    PortState &p = module.ports[port];
    // Made before the port's data is looked at, so a foreign peer is refused without the port_data
    // line. The same peer may link again and raises the count each time; two links need two
    // unlinks.
    if (p.peer != kNoPeer && p.peer != peer) {
        log(kFunc, "failed: port_template_ext_link");
        return 0;
    }
    if (!has_data(port)) {
        log(kFunc, format("failed: port_data %s", kNull));
        log(kFunc, "failed: port_template_ext_link");
        return 0;
    }
    // Refused here rather than left to counted_up, which would stay at the top without a sign and
    // let links and unlinks drift apart.
    if (p.ref_count == INT32_MAX) {
        log(kFunc, format("failed: ref_count %d", static_cast<int>(p.ref_count)));
        log(kFunc, "failed: port_template_ext_link");
        return 0;
    }
    // pairing_sink can still refuse, so it runs before the peer and the count are written. Nothing
    // after it can fail, which keeps a refused link free of changes.
    if (direction(port) == kPortDirSource) {
        if (!pairing_sink(kFunc)) {
            log(kFunc, "failed: port_template_ext_link");
            return 0;
        }
        module.paired = true;
    }
    p.peer = peer;
    p.ref_count = counted_up(p.ref_count);
    return 1;
}

// Unlink: only of the current peer; the one that leaves no link takes the
// peer, the binding once the bound session holds no stream (or is not
// started), and on the source port the pairing.
void Model::unlink(int m, Port port, int peer, const void *port_address)
{
    constexpr const char *kFunc = "port_template_unlink";
    ModuleState &module = modules_[m];
    if (peer == kNoPeer) {
        log(kFunc, format("failed: port %s peer %s", pointer_text(port_address).c_str(), kNull));
        return;
    }
    if (!has_parent(port)) {
        log(kFunc, format("failed: module %s", kNull));
        return;
    }
    if (!has_data(port)) {
        log(kFunc, format("failed: port_data %s", kNull));
        log(kFunc, "failed: port_template_unlink");
        return;
    }
    PortState &p = module.ports[port];
    // peer is not kNoPeer here, so a port without a link always fails this test and its count is
    // never lowered.
    if (p.peer != peer) {
        log(kFunc, "failed");
        log(kFunc, "failed: port_template_unlink");
        return;
    }
    p.ref_count = counted_down(p.ref_count);
    // While other links remain, the peer, the binding and the pairing all stay.
    if (p.ref_count != 0)
        return;
    p.peer = kNoPeer;
    if (p.is_reserved == 1) {
        const SessionState *bound = nullptr;
        if (!missing(kPriv)) {
            visit_null_session_node();
            bound = find_session(module, p.session_id);
        }
        // bound is null when the private record is missing or the session has been stopped. The
        // binding goes in both cases, just as it does when the session is there but holds no
        // stream.
        if (bound == nullptr || !holds_streams(m, *bound)) {
            p.is_reserved = 0;
            p.session_id = 0;
        }
    }
    if (direction(port) != kPortDirSource)
        return;
    // By now the peer is already cleared. If the sink does not pass the tests, the return comes
    // before the pairing is reset, so paired keeps its value.
    if (!pairing_sink(kFunc)) {
        log(kFunc, "failed: port_template_unlink");
        return;
    }
    module.paired = false;
}

// Forwarding: downstream enters at the sink, upstream at the source, other
// directions anywhere; unpaired ports swallow the event with success; the
// event leaves through the other port's peer.
int32_t Model::forward(
    ModuleState &module, Port port, const Event &event, std::optional<int> *delivered)
{
    constexpr const char *kFunc = "port_template_forward_event";
    int32_t port_direction = direction(port);
    // Only the two known directions are tied to a port; any other number passes both halves of the
    // test and may enter at either port.
    if ((event.direction == kDirDownstream && port_direction != kPortDirSink)
        || (event.direction == kDirUpstream && port_direction != kPortDirSource)) {
        log(kFunc,
            format("failed: invalid types, event dir %d port dir %d",
                static_cast<int>(event.direction), port_direction));
        return 0;
    }
    if (!has_data(port)) {
        log(kFunc, format("failed: port_data %s", kNull));
        return 0;
    }
    // A source port paired elsewhere sends to the stray port, which has no peer.
    bool elsewhere = port == kSource && missing(kSourcePairedElsewhere);
    // An event that is swallowed gives 1 without asking kSend and without setting delivered, so a
    // caller must not take success as proof of delivery.
    if (!module.paired && !elsewhere)
        return 1;
    bool sent = false;
    // fails comes first so that the fault is used up even when the source is paired elsewhere;
    // swapping the operands would shift later kSend faults.
    if (!fails(kSend) && !elsewhere) {
        int peer = module.ports[other(port)].peer;
        if (peer != kNoPeer) {
            NeighbourState &n = neighbours_[peer];
            // Zero refuses, a positive budget is used up by one for each event, and a negative one
            // never runs out. With a budget of 2, two events are received and the third is counted
            // as refused.
            if (n.budget == 0) {
                n.refused++;
            } else {
                if (n.budget > 0)
                    n.budget--;
                n.received++;
                *delivered = peer;
                sent = true;
            }
        }
    }
    if (sent)
        return 1;
    log(kFunc,
        format("failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event.sub_type)));
    return 0;
}

// Adds the calling step's line to the one forward has already logged. The stream on and stream off
// branches call forward directly because their texts differ.
int32_t Model::forward_from(const char *step, ModuleState &module, Port port, const Event &event,
    std::optional<int> *delivered)
{
    int32_t ret = forward(module, port, event, delivered);
    if (!ret)
        log(step,
            format(
                "failed: pavo_port_send_event_to_peer event %d", static_cast<int>(event.sub_type)));
    return ret;
}

int32_t Model::event(int m, Port port, const Event &event, std::optional<int> *delivered)
{
    constexpr const char *kFunc = "port_template_event";
    constexpr const char *kDown = "port_template_process_downstream_event";
    constexpr const char *kUp = "port_template_process_upstream_event";
    constexpr const char *kCtrl = "port_template_process_downstream_ctrl_event";
    ModuleState &module = modules_[m];
    // Cleared before any test, so an event that is refused or swallowed never leaves a peer from
    // an earlier call behind.
    delivered->reset();
    int32_t port_direction = direction(port);
    if (port_direction != kPortDirSource && port_direction != kPortDirSink) {
        log(kFunc, format("failed: invalid port direction %d", port_direction));
        return 0;
    }
    if (!has_parent(port)) {
        log(kFunc, format("failed: module %s", kNull));
        return 0;
    }
    if (missing(kPriv)) {
        log(kFunc, format("failed: template_priv %s", kNull));
        return 0;
    }
    SessionState *s = lookup_session(module, session_of(event.identity));
    if (s == nullptr) {
        log(kFunc, format("failed: template_get_session_param 0 %s", kNull));
        return 0;
    }
    visit_null_stream_node(m, *s);
    // The identity must have been reserved: a started session is not enough, and an event for an
    // unlisted stream ends here with two lines.
    if (!stream(m, s->session_id, event.identity)) {
        log("template_util_get_stream_info", format("failed: l_stream_info %s", kNull));
        log(kFunc, format("failed: template_util_get_stream_info 0 %s", kNull));
        return 0;
    }

    // Every direction other than downstream takes this branch, including unknown numbers, which
    // forward then lets in at either port. No stream count or mask is touched on this path.
    if (event.direction != kDirDownstream) {
        int32_t ret = 0;
        if (event.type != kModuleEvent)
            log(kUp, format("failed: invalid event type %d", static_cast<int>(event.type)));
        else
            ret = forward_from(kUp, module, port, event, delivered);
        if (!ret)
            log(kFunc, "failed: port_template_process_upstream_event");
        return ret;
    }

    int32_t ret = 0;
    if (event.type == kModuleEvent) {
        ret = forward_from(
            "port_template_process_downstream_module_event", module, port, event, delivered);
        if (!ret)
            log(kDown, "failed: port_template_process_downstream_module_event");
    } else if (event.type != kControl) {
        log(kDown, format("failed: invalid event type %d", static_cast<int>(event.type)));
    } else {
        if (event.sub_type == kStreamOn) {
            // Counted before it is sent, whatever the send gives.
            if (missing(kNullStreamNode) && s == &module.sessions.front())
                log("port_template_update_streaming_mode",
                    format("failed: data1 %s data2 %s", kNull, kAnyPointer));
            // Collects the modes of all streams in the session, not just that of the event. Modes
            // 3 and 5 give 8 + 32, a mask of 40; bits set earlier stay set.
            for (int slot : s->streams) {
                if (desc(slot).streaming_mode < kModeBits)
                    s->streaming_mode_mask |= 1u << desc(slot).streaming_mode;
            }
            s->stream_on_count = counted_up(s->stream_on_count);
            // Only the step from 0 to 1 changes the state. A further stream on raises the count
            // alone, and as many successful stream offs are needed to become idle again.
            if (s->stream_on_count == 1)
                s->state = kStreaming;
            ret = forward(module, port, event, delivered);
            if (!ret) {
                log("port_template_handle_streamon", "failed: pavo_port_send_event_to_peer event");
                log(kCtrl, "failed: port_template_handle_streamon");
            }
        } else if (event.sub_type == kStreamOff) {
            // Sent first and counted only on success, the reverse of stream on, so a failed stream
            // off leaves count, mask and state alone. Being swallowed by an unpaired port counts
            // as success.
            ret = forward(module, port, event, delivered);
            if (!ret) {
                log("port_template_handle_streamoff", "failed: pavo_port_send_event_to_peer");
                log(kCtrl, "failed: port_template_handle_streamoff");
            } else {
                // A stray stream off counts nothing; the mask goes with the last stream on.
                s->stream_on_count = counted_down(s->stream_on_count);
                if (s->stream_on_count == 0) {
                    s->streaming_mode_mask = 0;
                    s->state = kIdle;
                }
            }
        } else {
            ret = forward_from(kCtrl, module, port, event, delivered);
        }
        if (!ret)
            log(kDown, "failed: port_template_process_downstream_ctrl_event");
    }
    if (!ret)
        log(kFunc, "failed: port_template_process_downstream_event");
    return ret;
}

// The latest pair replaces the one before, and the call counter rises even when the values are the
// same. The kPriv switch is not consulted here.
void Model::set_mod(int m, uint32_t type, uint32_t value)
{
    ModuleState &module = modules_[m];
    module.module_type = type;
    module.module_type_value = value;
    module.module_type_calls++;
}

namespace {

// Which pointer a null call's log line prints in each place.
enum NullArg { kNoArg, kNullArg, kGivenArg };

// The null calls that log one line and return 0: the function that logs it,
// and its format with what each place prints, the null or the pointer given.
struct NullLine {
    NullCall call;
    const char *func;
    const char *fmt;
    NullArg args[2];
};

// The formats reach printf through a variable, so the compiler cannot match them with their
// arguments. Each row must have as many %s as it has arguments other than kNoArg, and a call needs
// only one row because the first match is used.
constexpr NullLine kNullLines[] = {
    {kEventNullPort, "port_template_event", "failed: port %s event %s", {kNullArg, kGivenArg}},
    {kEventNullEvent, "port_template_event", "failed: port %s event %s", {kGivenArg, kNullArg}},
    {kLinkNullPort, "port_template_ext_link", "failed: port %s peer %s", {kNullArg, kGivenArg}},
    {kUnlinkNullPort, "port_template_unlink", "failed: port %s peer %s", {kNullArg, kGivenArg}},
    {kReserveNullPort, "port_template_check_caps_reserve", "failed: port %s stream_info %s",
        {kNullArg, kGivenArg}},
    {kReserveNullInfo, "port_template_check_caps_reserve", "failed: port %s stream_info %s",
        {kGivenArg, kNullArg}},
    {kUnreserveNullPort, "port_template_check_caps_unreserve", "failed: port %s",
        {kNullArg, kNoArg}},
    {kStartNullModule, "module_template_start_session", "failed: module %s", {kNullArg, kNoArg}},
    {kStopNullModule, "module_template_stop_session", "failed: module %s", {kNullArg, kNoArg}},
    {kSetModNullModule, "module_template_set_mod", "failed: module %s", {kNullArg, kNoArg}},
    {kDeinitNullModule, "module_template_deinit", "failed: module %s", {kNullArg, kNoArg}},
    {kPortLookupNullModule, "template_util_get_port_from_module", "failed: module %s sink_port %s",
        {kNullArg, kGivenArg}},
    {kPortLookupNullOut, "template_util_get_port_from_module", "failed: module %s sink_port %s",
        {kGivenArg, kNullArg}},
    {kGetSessionNullPriv, "template_util_get_session_param", "failed: %s %s",
        {kNullArg, kGivenArg}},
    {kGetSessionNullOut, "template_util_get_session_param", "failed: %s %s", {kGivenArg, kNullArg}},
    {kGetStreamNullSession, "template_util_get_stream_info", "failed: %s %s",
        {kNullArg, kGivenArg}},
    {kCreateSessionNullPriv, "template_util_create_session_param", "failed: template %s %s",
        {kNullArg, kGivenArg}},
    {kCreateSessionNullOut, "template_util_create_session_param", "failed: template %s %s",
        {kGivenArg, kNullArg}},
    {kRemoveSessionNullPriv, "template_util_remove_session_param", "failed: template %s",
        {kNullArg, kNoArg}},
    {kAppendStreamNullSession, "template_util_append_stream_info", "failed: %s %s",
        {kNullArg, kGivenArg}},
    {kRemoveStreamNullSession, "template_util_remove_stream_info", "failed: %s",
        {kNullArg, kNoArg}},
    {kCreatePortsNullModule, "port_template_create", "failed: invalid params %s",
        {kNullArg, kNoArg}},
    {kDeletePortsNullModule, "port_template_delete_ports", "failed: module %s", {kNullArg, kNoArg}},
    {kDeletePortNullPort, "port_template_delete_port", "failed: data %s user_data %s",
        {kNullArg, kGivenArg}},
    {kDeletePortNullModule, "port_template_delete_port", "failed: data %s user_data %s",
        {kGivenArg, kNullArg}},
    {kForwardNullPort, "port_template_forward_event", "failed: port %s event %s",
        {kNullArg, kGivenArg}},
    {kSessionPredicateNulls, "template_util_compare_identity_in_session_param",
        "failed: data1 %s data2 %s", {kNullArg, kNullArg}},
    {kStreamPredicateNulls, "template_util_compare_identity_from_stream_info",
        "failed: data1 %s data2 %s", {kNullArg, kNullArg}},
    {kPortPredicateNulls, "template_util_compare_port_direction", "failed: data1 %s data2 %s",
        {kNullArg, kNullArg}},
    {kSessionPredicateNullKey, "template_util_compare_identity_in_session_param",
        "failed: data1 %s data2 %s", {kGivenArg, kNullArg}},
    {kStreamPredicateNullKey, "template_util_compare_identity_from_stream_info",
        "failed: data1 %s data2 %s", {kGivenArg, kNullArg}},
    {kPortPredicateNullKey, "template_util_compare_port_direction", "failed: data1 %s data2 %s",
        {kGivenArg, kNullArg}},
    {kGetStreamNullOut, "template_util_get_stream_info", "failed: %s %s", {kGivenArg, kNullArg}},
    {kAppendStreamNullInfo, "template_util_append_stream_info", "failed: %s %s",
        {kGivenArg, kNullArg}},
    {kForwardNullEvent, "port_template_forward_event", "failed: port %s event %s",
        {kGivenArg, kNullArg}},
};

} // namespace

int32_t Model::null_call(NullCall call, const void *other, const void *second, const void *third)
{
    // Kept in a named string because p points into it and is used until the function returns.
    std::string given = pointer_text(other);
    const char *p = given.c_str();
    // Built for every call but printed only by the step cases below. Whichever of the three
    // pointers is null shows up through pointer_text; the last place is always printed as null.
    std::string steps = format(
        "failed: %s %s %s %s", p, pointer_text(second).c_str(), pointer_text(third).c_str(), kNull);
    // The table is tried before the switch, so a call with a row here never reaches its case
    // below.
    auto line = std::find_if(std::begin(kNullLines), std::end(kNullLines),
        [call](const NullLine &candidate) { return candidate.call == call; });
    if (line != std::end(kNullLines)) {
        auto text = [p](NullArg arg) {
            // kNoArg yields an empty string, which printf ignores because the row's format has no
            // place for it.
            return arg == kNullArg ? kNull : arg == kGivenArg ? p : "";
        };
        log(line->func, format(line->fmt, text(line->args[0]), text(line->args[1])));
        return 0;
    }
    switch (call) {
    case kQueryModNulls:
        return 1;
    case kCreatePortNullModule:
        log("port_template_create_port",
            format("failed: module %s direction %d caps_type %d", kNull, kPortDirSink, kCapsType));
        return 0;
    case kCreatePortBadDirection:
        log("port_template_create_port",
            format("failed: module %s direction %d caps_type %d", p, kBadSinkDirection, kCapsType));
        return 0;
    case kDownstreamStepNulls:
        log("port_template_process_downstream_event",
            format("failed: %s %s %s %s", kNull, kNull, kNull, kNull));
        return 0;
    case kUpstreamStepNulls:
        log("port_template_process_upstream_event",
            format("failed: %s %s %s %s", kNull, kNull, kNull, kNull));
        return 0;
    // The two visitor cases log a line and still return 1, unlike the other null calls that log.
    case kVisitorNulls:
        log("port_template_update_streaming_mode",
            format("failed: data1 %s data2 %s", kNull, kNull));
        return 1;
    case kReturnFirstNull:
        return 0;
    case kVisitorNullMask:
        log("port_template_update_streaming_mode", format("failed: data1 %s data2 %s", p, kNull));
        return 1;
    case kDownstreamStepNullPort:
    case kDownstreamStepNullSession:
    case kDownstreamStepNullEvent:
        log("port_template_process_downstream_event", steps);
        return 0;
    case kUpstreamStepNullPort:
    case kUpstreamStepNullSession:
    case kUpstreamStepNullEvent:
        log("port_template_process_upstream_event", steps);
        return 0;
    // A call with neither a row nor a case returns 0 without a line.
    default:
        break;
    }
    return 0;
}

// Takes the module index without using it, since a port's direction comes from the switches rather
// than from any module's state.
int32_t Model::get_port(int /*m*/, int32_t want, std::optional<Port> *found)
{
    *found = lookup_port(want);
    return *found ? 1 : 0;
}

// out is never written; its address only fills the line for a missing private record. Otherwise
// lookup_session does the logging for an absent number.
int32_t Model::get_session(int m, uint32_t session, const void *out)
{
    if (missing(kPriv)) {
        log("template_util_get_session_param",
            format("failed: %s %s", kNull, pointer_text(out).c_str()));
        return 0;
    }
    return lookup_session(modules_[m], session) != nullptr ? 1 : 0;
}

int32_t Model::get_stream(int m, uint32_t identity, std::optional<int> *slot)
{
    // The stream list is visited only if the session exists. An absent session is not reported as
    // such and ends with the same line as an absent stream.
    if (const SessionState *s = session(m, session_of(identity)))
        visit_null_stream_node(m, *s);
    *slot = stream(m, session_of(identity), identity);
    if (!*slot)
        log("template_util_get_stream_info", format("failed: l_stream_info %s", kNull));
    return *slot ? 1 : 0;
}

// Appending links the node behind the tail (or makes it the head), keeping
// whatever follows it; a chain that loops already, and an append that would
// make it loop, are refused.
int32_t Model::append_cfg(
    bool head_address, int node, const void *node_address, const void *head_node_address)
{
    constexpr const char *kFunc = "template_util_append_cfg";
    if (node == kNoNode) {
        log(kFunc, format("failed: %s", kNull));
        return 0;
    }
    if (!head_address) {
        log(kFunc, format("failed: head %s", kNull));
        return 0;
    }
    // Follows the chain to the node with no successor; an empty chain leaves tail at kNoNode.
    // Nodes are indexes below kCfgNodes, and the two address parameters serve the log text only.
    int tail = cfg_.head;
    {
        bool seen[kCfgNodes] = {};
        while (tail != kNoNode && cfg_.next[tail] != kNoNode) {
            if (seen[tail]) {
                log(kFunc, format("failed: chain at %p loops", head_node_address));
                return 0;
            }
            seen[tail] = true;
            tail = cfg_.next[tail];
        }
    }

    bool seen[kCfgNodes] = {};
    // Walks the chain as it would be after the append, stepping from the tail to the new node and
    // then along that node's own successors. With 0 -> 1, appending 1 visits 0, 1, 1 and is
    // refused; appending 2 whose successor is 0 visits 0, 1, 2, 0 and is refused as well. Nothing
    // is written until this walk ends.
    for (int at = cfg_.head != kNoNode ? cfg_.head : node; at != kNoNode;
         at = at == tail ? node : cfg_.next[at]) {
        if (seen[at]) {
            log(kFunc, format("failed: cfg_node %p would make the chain loop", node_address));
            return 0;
        }
        seen[at] = true;
    }

    if (tail == kNoNode) {
        cfg_.head = node;
    } else {
        cfg_.next[tail] = node;
        // The size is written on the old tail, the node that gains a successor. The appended node
        // keeps its own next and next_size, and a node that becomes the head has no size written
        // at all.
        cfg_.next_size[tail] = kCfgNextSize;
    }
    return 1;
}

// Unlinks every node and gives all of them the same starting size, which stays visible on a node
// until an append links something behind it.
void Model::reset_cfg(uint32_t next_size)
{
    cfg_.head = kNoNode;
    for (int i = 0; i < kCfgNodes; ++i) {
        cfg_.next[i] = kNoNode;
        cfg_.next_size[i] = next_size;
    }
}

} // namespace fuzz_model
