// Reads a recording (pavo_record_format.h) back as the calls the host made
// into the stage, each with what the stage did inside it, in their total
// order.
//
// Plain values; read_recording and decode_recording are pure and reentrant.
// A damaged, truncated, foreign or unknown-version file gives an error
// message, never a crash; damage the format expects of a process that died
// (a torn last record, a call it died in) is read as far as it goes and
// named in Recording::notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pavo_record_format.h"

namespace pavo_record {

enum class Hook : uint16_t {
    module_open = PAVO_RECORD_HOOK_MODULE_OPEN,
    init = PAVO_RECORD_HOOK_INIT,
    deinit = PAVO_RECORD_HOOK_DEINIT,
    set_mod = PAVO_RECORD_HOOK_SET_MOD,
    query_mod = PAVO_RECORD_HOOK_QUERY_MOD,
    start_session = PAVO_RECORD_HOOK_START_SESSION,
    stop_session = PAVO_RECORD_HOOK_STOP_SESSION,
    event = PAVO_RECORD_HOOK_EVENT,
    ext_link = PAVO_RECORD_HOOK_EXT_LINK,
    un_link = PAVO_RECORD_HOOK_UN_LINK,
    caps_reserve = PAVO_RECORD_HOOK_CAPS_RESERVE,
    caps_unreserve = PAVO_RECORD_HOOK_CAPS_UNRESERVE,
};

enum class Service : uint16_t {
    module_create = PAVO_RECORD_SERVICE_MODULE_CREATE,
    port_create = PAVO_RECORD_SERVICE_PORT_CREATE,
    module_add_port = PAVO_RECORD_SERVICE_MODULE_ADD_PORT,
    module_remove_port = PAVO_RECORD_SERVICE_MODULE_REMOVE_PORT,
    module_add_type = PAVO_RECORD_SERVICE_MODULE_ADD_TYPE,
    list_append = PAVO_RECORD_SERVICE_LIST_APPEND,
    list_remove = PAVO_RECORD_SERVICE_LIST_REMOVE,
    calloc = PAVO_RECORD_SERVICE_CALLOC,
    mutex_init = PAVO_RECORD_SERVICE_MUTEX_INIT,
};

enum class ObjectKind : uint16_t {
    module = PAVO_RECORD_OBJECT_MODULE,
    port = PAVO_RECORD_OBJECT_PORT,
    peer_module = PAVO_RECORD_OBJECT_PEER_MODULE,
    peer_port = PAVO_RECORD_OBJECT_PEER_PORT,
};

// "init", "event", ...; "?" for a value the format does not know.
const char *hook_name(Hook hook);
// The host's name of the service: "pavo_port_create", "calloc", ...
const char *service_name(Service service);
const char *object_kind_name(ObjectKind kind);

// A module or port the calls refer to by id (0: none, or not known to the
// recording).
struct Object {
    uint32_t id = 0;
    ObjectKind kind = ObjectKind::module;
    uint32_t parent = 0; // a port's module
    std::string name; // empty when the host names none
};

// The event of an event hook or a send.
struct Event {
    bool null = false; // the pointer was null; the fields below are 0
    uint32_t identity = 0;
    uint32_t direction = 0;
    uint32_t type = 0;
    uint32_t sub_type = 0;
};

struct Failure {
    Service service = Service::calloc;
    uint32_t ordinal
        = 0; // calls of the service its call made before it, from 0 (nested calls count their own)
    int32_t result = 0;
};

struct LogLine {
    int32_t module = 0;
    int32_t level = 0;
    std::string function;
    int32_t line = 0;
    std::string text;
};

struct Call;
struct Send;

// What happened inside a call, in order: one of these is set by kind.
struct Step {
    enum class Kind { send, failure, log, call, truncated };
    Kind kind = Kind::log;
    // Into the call's sends, failures, logs or calls; truncated: the items
    // lost because the thread's slot was full.
    size_t index = 0;
};

// A send the stage made, and the calls the host made into the stage while
// it ran (a neighbour that answers at once).
struct Send {
    uint32_t port = 0; // the stage's port
    uint32_t peer = 0; // its peer as the send began, 0 for none
    Event event;
    bool finished = true; // false: the process died inside it, or its items were cut short
    int32_t result = 0;
    std::vector<Call> calls;
};

struct Call {
    uint64_t seq = 0; // the total order over every thread's calls
    uint32_t thread = 0; // 1, 2, ... in order of each thread's first call
    uint32_t tid = 0; // the thread's id on the device
    uint64_t time_ns = 0; // from the start of the recording
    Hook hook = Hook::module_open;
    bool log_on = false; // the host's log enable word was on as it began
    bool null_arg = false; // the pointer the hook reads was null
    bool peer_caps = false; // caps_reserve: non-null peer capabilities

    uint32_t module = 0; // object ids
    uint32_t port = 0;
    uint32_t peer = 0;
    std::string name; // init
    uint32_t module_type = 0; // set_mod
    uint32_t value = 0; // set_mod
    uint32_t session = 0; // start_session, stop_session
    uint32_t identity = 0; // query_mod, ext_link, un_link, caps_reserve, caps_unreserve
    uint32_t streaming_mode = 0; // caps_reserve
    Event event; // event

    bool has_result = false; // false for deinit, set_mod, un_link, and an unfinished call
    int32_t result = 0; // init: the object id of the module, 0 for null
    // False: the process died inside it, or its thread's slot overflowed and
    // the rest is lost (a truncated step says where).
    bool finished = true;

    std::vector<Step> steps;
    std::vector<Send> sends;
    std::vector<Failure> failures;
    std::vector<LogLine> logs;
    // Calls the host made into the stage from inside a host service other
    // than a send.
    std::vector<Call> calls;
};

// One block of the file: `count` repeats of the same outermost call (with
// its nested calls), on one thread, each repeat right after the previous in
// the total order.
struct Run {
    Call call; // the first repeat
    uint32_t count = 1;
    uint32_t calls = 1; // calls in one repeat: repeat r's calls have seq + r * calls
    uint64_t last_time_ns = 0; // the last repeat's time
};

struct Recording {
    uint32_t version = 0;
    uint16_t machine = 0; // ELF e_machine of the device
    uint16_t pointer_bits = 0;
    uint32_t pid = 0;
    std::string program;
    uint64_t start_realtime_ns = 0; // wall clock when recording began
    uint32_t time_resolution_ns = 0; // the step of the calls' times (the kernel's tick)

    std::vector<Object> objects; // by id order
    std::vector<Run> runs; // outermost calls in their total order, repeats kept as counts

    uint32_t unrecorded_calls = 0; // calls on threads beyond the file's slots, not recorded
    bool capped = false; // the cap was reached
    uint64_t cap_seq = 0; // then: the first call not recorded; runs hold only those before it

    // Damage a dying process leaves, read past: a torn record, a call the
    // process died in (the last run of its thread, finished false).
    std::vector<std::string> notes;

    const Object *object(uint32_t id) const; // null for 0 or an unknown id
    // The object's name, a neighbour's port as "module.port"; "#7" without a name; "none" for 0.
    std::string object_label(uint32_t id) const;
};

// Reads the file at path into *out. False with *error set (one line, naming
// the file's fault: "not a recording", "version 3, this reader reads 1",
// "truncated: ...", "corrupted record at offset ...") otherwise.
bool read_recording(const std::string &path, Recording *out, std::string *error);
// The same for a file's bytes in memory.
bool decode_recording(const uint8_t *data, size_t size, Recording *out, std::string *error);

} // namespace pavo_record
