// The recording's reader. Each check comes before the read it guards: the
// file is untrusted input.

#include "pavo_record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pavo_record {

// The switch has no default, so a compiler with switch warnings on can name an enumerator left out
// here. The enum can hold a value outside its list after a cast, and such a value falls past the
// switch to the "?" at the end.
const char *hook_name(Hook hook)
{
    switch (hook) {
    case Hook::module_open:
        return "module_open";
    case Hook::init:
        return "init";
    case Hook::deinit:
        return "deinit";
    case Hook::set_mod:
        return "set_mod";
    case Hook::query_mod:
        return "query_mod";
    case Hook::start_session:
        return "start_session";
    case Hook::stop_session:
        return "stop_session";
    case Hook::event:
        return "event";
    case Hook::ext_link:
        return "ext_link";
    case Hook::un_link:
        return "un_link";
    case Hook::caps_reserve:
        return "caps_reserve";
    case Hook::caps_unreserve:
        return "caps_unreserve";
    }
    return "?";
}

// Same shape as hook_name, but the strings are the names of the functions called, so they can
// differ from the enumerator: Service::mutex_init gives "pthread_mutex_init".
const char *service_name(Service service)
{
    switch (service) {
    case Service::module_create:
        return "pavo_module_create";
    case Service::port_create:
        return "pavo_port_create";
    case Service::module_add_port:
        return "pavo_module_add_port";
    case Service::module_remove_port:
        return "pavo_module_remove_port";
    case Service::module_add_type:
        return "pavo_module_add_type";
    case Service::list_append:
        return "pavo_list_append";
    case Service::list_remove:
        return "pavo_list_remove";
    case Service::calloc:
        return "calloc";
    case Service::mutex_init:
        return "pthread_mutex_init";
    }
    return "?";
}

const char *object_kind_name(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::module:
        return "module";
    case ObjectKind::port:
        return "port";
    case ObjectKind::peer_module:
        return "peer module";
    case ObjectKind::peer_port:
        return "peer port";
    }
    return "?";
}

// A linear search, because objects come in log order while the file is being read and are sorted
// by id only at the end of decode_recording. read_object calls this on the half-filled list to
// refuse a repeated id.
const Object *Recording::object(uint32_t id) const
{
    if (id == 0)
        return nullptr;
    for (const Object &o : objects) {
        if (o.id == id)
            return &o;
    }
    return nullptr;
}

namespace {

// Sets the number on a call and on everything beneath it, through both places a nested call can
// hang: under a send, or directly under a call. It recurses once per nested call, so its depth
// stays within the parser's kMaxNesting.
void number_thread(Call &call, uint32_t thread)
{
    call.thread = thread;
    for (Send &send : call.sends) {
        for (Call &nested : send.calls)
            number_thread(nested, thread);
    }
    for (Call &nested : call.calls)
        number_thread(nested, thread);
}

} // namespace

// Falls back step by step: "none" for 0, "#7" for id 7 when it is unknown or unnamed, and the bare
// name otherwise. Only a peer port whose parent is known and named gets the dotted form; a peer
// port "in" under a module "mixer" gives "mixer.in", and with an unnamed parent just "in".
std::string Recording::object_label(uint32_t id) const
{
    if (id == 0)
        return "none";
    const Object *o = object(id);
    if (o == nullptr || o->name.empty())
        return "#" + std::to_string(id);
    if (o->kind == ObjectKind::peer_port && o->parent != 0) {
        const Object *module = object(o->parent);
        if (module != nullptr && !module->name.empty())
            return module->name + "." + o->name;
    }
    return o->name;
}

namespace {

// 1 MiB, the largest slot_size read_header accepts.
constexpr uint32_t kSlotMaxSize = 1u << 20;
// Calls and sends nested deeper than this are damage: a host answers a send
// with a call into the stage now and then, not hundreds deep, and the call
// tree's destruction and numbering recurse by level.
constexpr size_t kMaxNesting = 256;
// The format's sizes as one type, for arithmetic across its enums.
constexpr uint32_t kHeadSize = PAVO_RECORD_HEAD_SIZE;
constexpr uint32_t kObjectBodySize = PAVO_RECORD_OBJECT_BODY_SIZE;
constexpr uint32_t kBlockBodySize = PAVO_RECORD_BLOCK_BODY_SIZE;
constexpr uint32_t kCapBodySize = PAVO_RECORD_CAP_BODY_SIZE;
// Where the check of a block record starts; the other kinds use kHeadSize, see checked_from.
constexpr uint32_t kBlockCheckedFrom = PAVO_RECORD_BLOCK_CHECKED_FROM;

// The loads build the value byte by byte, lowest byte first, so they need no alignment and give
// the same result on a host of either byte order. Bytes 34 12 (hex) give 0x1234.
uint16_t load16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t load32(const uint8_t *p)
{
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
        | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Word i of the words at p.
const uint8_t *word_at(const uint8_t *p, uint32_t i)
{
    // Widened before the multiplication, so where size_t has 64 bits the byte offset does not wrap
    // for a large i.
    return p + static_cast<size_t>(i) * 4;
}

// Two 32-bit words, the low one first.
uint64_t load64(const uint8_t *p)
{
    return static_cast<uint64_t>(load32(p)) | (static_cast<uint64_t>(load32(p + 4)) << 32);
}

std::string at_offset(const char *what, uint64_t offset)
{
    return std::string(what) + " at offset " + std::to_string(offset);
}

uint32_t record_check(const uint8_t *record, uint32_t size, uint32_t checked_from)
{
    return pavo_record_check(record, size, checked_from);
}

// Tested on the raw number before the cast to Hook, so the rest of the parser and its switch on
// the hook see listed values only. It relies on the hook numbers running without gaps from the
// first to the last.
bool known_hook(uint32_t hook)
{
    return hook >= PAVO_RECORD_HOOK_MODULE_OPEN && hook <= PAVO_RECORD_HOOK_CAPS_UNRESERVE;
}

// The upper bound is exclusive here, unlike in known_hook, because PAVO_RECORD_SERVICE_COUNT is
// itself not a service.
bool known_service(uint32_t service)
{
    return service >= PAVO_RECORD_SERVICE_MODULE_CREATE && service < PAVO_RECORD_SERVICE_COUNT;
}

// The items of one block or slot, read into a call tree.
class ItemParser
{
public:
    // `first_seq` and `first_time` are the bases that each call item's 32-bit offsets are added
    // to; `time_base` is then subtracted to make times relative to the start of the recording. The
    // parser keeps the `items` pointer and copies nothing, so the bytes must outlive it.
    ItemParser(const uint8_t *items, uint32_t words, uint64_t first_seq, uint64_t first_time,
        uint64_t time_base, uint32_t tid) :
        items_(items),
        words_(words), first_seq_(first_seq), first_time_(first_time), time_base_(time_base),
        tid_(tid)
    { }

    // The outermost calls of a block's or slot's items, each a run of its
    // own, appended to *runs: one call only unless `several`; all closed
    // unless `open`, which lets the items stop anywhere and leaves what is
    // open unfinished. False with *error naming the fault.
    bool parse(bool open, bool several, std::vector<Run> *runs, std::string *error)
    {
        // *runs may already hold entries. first_ remembers where this parse begins, so the tests
        // for "no call" and "second outermost call" count only its own. On an error the runs
        // appended so far stay in *runs, which is why the callers pass a local vector and move it
        // on only after success.
        several_ = several;
        runs_ = runs;
        first_ = runs->size();
        uint32_t at = 0;
        while (at < words_) {
            // An item's first word holds its tag in the low half and its length in the high half,
            // counted in words and including this one. 0x00030002 is tag 2 with length 3, so two
            // words of payload follow and the next item starts three words on.
            uint32_t word = load32(word_at(items_, at));
            uint32_t tag = word & 0xffffu;
            uint32_t size = word >> 16;
            // A length of 0 would leave `at` where it is and loop forever. Comparing with words_ -
            // at, which is at least 1 here, avoids an addition.
            if (size == 0 || size > words_ - at) {
                *error = "item of " + std::to_string(size) + " words past the end";
                return false;
            }
            if (!item(tag, word_at(items_, at + 1), size - 1, error))
                return false;
            at += size;
        }
        if (runs->size() == first_) {
            *error = "no call";
            return false;
        }
        // A closed block must end every call and send it began. Leftovers are accepted only with
        // `open`, for a truncated block or a slot whose thread was inside a call.
        if (!stack_.empty() && !open) {
            *error = "a call or send left open";
            return false;
        }
        // Every level still open is marked, not just the innermost. A process that died in a
        // nested call so leaves its outermost call unfinished too, and that is the one read_slots
        // looks at for its note.
        for (const Level &level : stack_) {
            if (level.call != nullptr)
                level.call->finished = false;
            else
                level.send->finished = false;
        }
        return true;
    }

private:
    // One open call or send; the other pointer is null. end() closes whichever is on top, so calls
    // and sends must nest strictly.
    struct Level {
        Call *call; // one of the two
        Send *send;
    };

    bool item(uint32_t tag, const uint8_t *p, uint32_t words, std::string *error)
    {
        // Only calls and sends push a level, so only they are limited, and both count: with calls
        // and sends alternating, 256 levels are 128 of each. With 256 already open the next one is
        // refused, while logs, failures and ends still pass.
        if ((tag == PAVO_RECORD_ITEM_CALL || tag == PAVO_RECORD_ITEM_SEND)
            && stack_.size() >= kMaxNesting) {
            *error = "calls nested deeper than " + std::to_string(kMaxNesting);
            return false;
        }
        switch (tag) {
        case PAVO_RECORD_ITEM_CALL:
            return call(p, words, error);
        case PAVO_RECORD_ITEM_END:
            return end(p, words, error);
        case PAVO_RECORD_ITEM_SEND:
            return send(p, words, error);
        case PAVO_RECORD_ITEM_FAIL:
            return failure(p, words, error);
        case PAVO_RECORD_ITEM_LOG:
            return log(p, words, error);
        // The payload's first word is the number of items lost, so this step's index is a count
        // and not a position in a vector. It goes to the innermost call even when a send is open
        // above it, as Send has no steps of its own.
        case PAVO_RECORD_ITEM_TRUNCATED: {
            Call *owner = innermost_call();
            if (owner == nullptr || words < PAVO_RECORD_TRUNCATED_WORDS) {
                *error = "misplaced truncation";
                return false;
            }
            owner->steps.push_back({Step::Kind::truncated, load32(p)});
            return true;
        }
        default:
            *error = "unknown item " + std::to_string(tag);
            return false;
        }
    }

    // Looks past open sends to the call that made them. A log line or failure that arrives while a
    // send is running is therefore put in that call's steps, after the send's step.
    Call *innermost_call()
    {
        for (auto level = stack_.rbegin(); level != stack_.rend(); ++level) {
            if (level->call != nullptr)
                return level->call;
        }
        return nullptr;
    }

    // A string at p[*at...]: its byte count, then the bytes padded to a word.
    static bool string_at(const uint8_t *p, uint32_t words, uint32_t *at, std::string *out)
    {
        if (*at >= words)
            return false;
        // A string of 5 bytes takes 2 padded words, so *at moves on by 3 with the count word.
        uint32_t bytes = load32(word_at(p, *at));
        uint32_t padded = (bytes + 3) / 4;
        // The byte test has to be there beside the word test: for a count of 0xffffffff, bytes + 3
        // wraps and `padded` becomes 0, which the word test alone would let through. words comes
        // from a 16-bit length, so the multiplication by 4 cannot wrap.
        if (bytes > (words - *at - 1) * 4u || padded > words - *at - 1)
            return false;
        out->assign(reinterpret_cast<const char *>(word_at(p, *at + 1)), bytes);
        *at += 1 + padded;
        return true;
    }

    // Opens a call, places it by what is on top of the stack, fills it from the fixed words and
    // pushes it; end() supplies the result later. The fixed part is read up to the word at p + 36,
    // so PAVO_RECORD_CALL_WORDS has to be at least 10.
    bool call(const uint8_t *p, uint32_t words, std::string *error)
    {
        if (words < PAVO_RECORD_CALL_WORDS) {
            *error = "short call";
            return false;
        }
        // The hook number is in the low 16 bits, the call's flags in the high 16.
        uint32_t hook_flags = load32(p + 8);
        if (!known_hook(hook_flags & 0xffffu)) {
            *error = "unknown hook " + std::to_string(hook_flags & 0xffffu);
            return false;
        }
        Call *c = nullptr;
        if (stack_.empty()) {
            // With no level open this is an outermost call and starts a new run. A second one is
            // refused unless the caller allowed several, which both callers do from version 2 on.
            if (runs_->size() > first_ && !several_) {
                *error = "second outermost call";
                return false;
            }
            runs_->emplace_back();
            // Run::calls defaults to 1; it is cleared because the increment below counts the
            // outermost call as well. An outermost call with two nested ones ends at 3.
            runs_->back().calls = 0;
            c = &runs_->back().call;
        } else if (stack_.back().send != nullptr) {
            // No step is added here: a send's calls are already in order in Send::calls, and the
            // send itself has its step in the owning call.
            Send *s = stack_.back().send;
            s->calls.emplace_back();
            c = &s->calls.back();
        } else {
            Call *parent = stack_.back().call;
            // The step is pushed before the call, so parent->calls.size() is the index the new
            // call is about to get.
            parent->steps.push_back({Step::Kind::call, parent->calls.size()});
            parent->calls.emplace_back();
            c = &parent->calls.back();
        }
        // Nested calls count towards the newest run at any depth, because a new run begins only
        // when the stack is empty.
        ++runs_->back().calls;
        uint64_t time = first_time_ + load32(p + 4);
        c->seq = first_seq_ + load32(p);
        c->tid = tid_;
        // A time before the start of the recording becomes 0 instead of wrapping to a huge
        // unsigned value. With first_time_ 5000, an offset of 200 and time_base_ 4000, the call's
        // time is 1200.
        c->time_ns = time > time_base_ ? time - time_base_ : 0;
        c->hook = static_cast<Hook>(hook_flags & 0xffffu);
        uint32_t flags = hook_flags >> 16;
        c->log_on = (flags & PAVO_RECORD_CALL_LOG_ON) != 0;
        c->null_arg = (flags & PAVO_RECORD_CALL_NULL_ARG) != 0;
        c->peer_caps = (flags & PAVO_RECORD_CALL_PEER_CAPS) != 0;
        c->module = load32(p + 12);
        c->port = load32(p + 16);
        c->peer = load32(p + 20);
        // Four words whose meaning depends on the hook. The switch stores the ones its hook uses
        // and ignores the rest.
        uint32_t a[4] = {load32(p + 24), load32(p + 28), load32(p + 32), load32(p + 36)};
        switch (c->hook) {
        case Hook::set_mod:
            c->module_type = a[0];
            c->value = a[1];
            break;
        case Hook::start_session:
        case Hook::stop_session:
            c->session = a[0];
            break;
        case Hook::event:
            // null_arg is set from the flags above and doubles as Event::null, so the flags must
            // be read before this switch.
            c->event = {c->null_arg, a[0], a[1], a[2], a[3]};
            break;
        case Hook::caps_reserve:
            c->identity = a[0];
            c->streaming_mode = a[1];
            break;
        case Hook::query_mod:
        case Hook::ext_link:
        case Hook::un_link:
        case Hook::caps_unreserve:
            c->identity = a[0];
            break;
        case Hook::init:
            // The name is optional: an init with only the fixed words is valid and keeps an empty
            // name. If words follow, they must form a whole string.
            if (words > PAVO_RECORD_CALL_WORDS) {
                uint32_t at = PAVO_RECORD_CALL_WORDS;
                if (!string_at(p, words, &at, &c->name)) {
                    *error = "bad name";
                    return false;
                }
            }
            break;
        case Hook::module_open:
        case Hook::deinit:
            break;
        }
        // The pointer stays good while nested items are added, as they grow vectors inside *c and
        // not the vector that holds it.
        stack_.push_back({c, nullptr});
        return true;
    }

    // Closes the innermost level. The first word says whether a call returned a value and the
    // second is that value; for a send only the second is used. `finished` is true from the start,
    // so only parse() ever changes it, for levels that never get here.
    bool end(const uint8_t *p, uint32_t words, std::string *error)
    {
        if (stack_.empty() || words < PAVO_RECORD_END_WORDS) {
            *error = "end without a call";
            return false;
        }
        Level level = stack_.back();
        stack_.pop_back();
        auto result = static_cast<int32_t>(load32(p + 4));
        if (level.call != nullptr) {
            level.call->has_result = load32(p) != 0;
            level.call->result = result;
        } else {
            level.send->result = result;
        }
        return true;
    }

    // The top of the stack must be a call. A send directly inside another send is refused, since
    // the host has to call into the stage again before the stage can send again.
    bool send(const uint8_t *p, uint32_t words, std::string *error)
    {
        Call *owner = stack_.empty() ? nullptr : stack_.back().call;
        if (owner == nullptr || words < PAVO_RECORD_SEND_WORDS) {
            *error = "send outside a call";
            return false;
        }
        owner->steps.push_back({Step::Kind::send, owner->sends.size()});
        owner->sends.emplace_back();
        Send &s = owner->sends.back();
        s.port = load32(p);
        s.peer = load32(p + 4);
        s.event = {(load32(p + 8) & PAVO_RECORD_CALL_NULL_ARG) != 0, load32(p + 12), load32(p + 16),
            load32(p + 20), load32(p + 24)};
        stack_.push_back({nullptr, &s});
        return true;
    }

    // Unlike send(), this accepts an open send on top of the stack and files the failure under the
    // call that made it.
    bool failure(const uint8_t *p, uint32_t words, std::string *error)
    {
        Call *owner = innermost_call();
        if (owner == nullptr || words < PAVO_RECORD_FAIL_WORDS || !known_service(load32(p))) {
            *error = "bad failure";
            return false;
        }
        owner->steps.push_back({Step::Kind::failure, owner->failures.size()});
        owner->failures.push_back(
            {static_cast<Service>(load32(p)), load32(p + 4), static_cast<int32_t>(load32(p + 8))});
        return true;
    }

    // The fixed words come first, then two strings, the function and the text. Both strings are
    // read before anything is added to the owner, so a damaged line leaves no step without its log
    // entry.
    bool log(const uint8_t *p, uint32_t words, std::string *error)
    {
        Call *owner = innermost_call();
        LogLine line;
        uint32_t at = PAVO_RECORD_LOG_WORDS;
        if (owner == nullptr || words < PAVO_RECORD_LOG_WORDS
            || !string_at(p, words, &at, &line.function) || !string_at(p, words, &at, &line.text)) {
            *error = "bad log line";
            return false;
        }
        line.module = static_cast<int32_t>(load32(p));
        line.level = static_cast<int32_t>(load32(p + 4));
        line.line = static_cast<int32_t>(load32(p + 8));
        owner->steps.push_back({Step::Kind::log, owner->logs.size()});
        owner->logs.push_back(std::move(line));
        return true;
    }

    const uint8_t *items_;
    uint32_t words_;
    uint64_t first_seq_;
    uint64_t first_time_;
    uint64_t time_base_;
    uint32_t tid_;
    bool several_ = false;
    std::vector<Run> *runs_ = nullptr;
    size_t first_ = 0; // the first of *runs_ this parse appends
    // Pointers into vectors that grow only below the innermost level: a
    // level's own vectors change only while it is the innermost.
    std::vector<Level> stack_;
};

// The header fields that reading the log and the slots needs; those of interest to the user of a
// Recording go straight into it. The log has no length here, because it runs from log_offset to
// file_size.
struct Header {
    uint32_t version;
    uint64_t file_size;
    uint32_t slots_offset;
    uint32_t slot_count;
    uint32_t slot_size;
    uint32_t log_offset;
    uint64_t start_monotonic;
    uint32_t flags;
};

bool read_header(const uint8_t *data, size_t size, Recording *out, Header *h, std::string *error)
{
    // The magic is tested before the header's full size, so a short file of another type is
    // reported as "not a recording" and not as truncated. The size test comes first, which also
    // covers an empty file, whose data pointer may be null.
    if (size < PAVO_RECORD_MAGIC_SIZE
        || memcmp(data, PAVO_RECORD_MAGIC, PAVO_RECORD_MAGIC_SIZE) != 0) {
        *error = "not a recording (no PAVOREC header)";
        return false;
    }
    if (size < PAVO_RECORD_FILE_HEADER_SIZE) {
        *error = "truncated: " + std::to_string(size) + " bytes, shorter than the header";
        return false;
    }
    out->version = load32(data + offsetof(pavo_record_file_header, version));
    // Checked before the other fields are read, as their layout is known only for this range of
    // versions.
    if (out->version < PAVO_RECORD_VERSION_OLDEST || out->version > PAVO_RECORD_VERSION) {
        *error = "recording version " + std::to_string(out->version) + ", this reader reads "
            + std::to_string(PAVO_RECORD_VERSION_OLDEST) + " to "
            + std::to_string(PAVO_RECORD_VERSION);
        return false;
    }
    h->version = out->version;
    h->file_size = load64(data + offsetof(pavo_record_file_header, file_size));
    h->slots_offset = load32(data + offsetof(pavo_record_file_header, slots_offset));
    h->slot_count = load32(data + offsetof(pavo_record_file_header, slot_count));
    h->slot_size = load32(data + offsetof(pavo_record_file_header, slot_size));
    h->log_offset = load32(data + offsetof(pavo_record_file_header, log_offset));
    uint64_t log_size = load64(data + offsetof(pavo_record_file_header, log_size));
    h->start_monotonic = load64(data + offsetof(pavo_record_file_header, start_monotonic_ns));
    h->flags = load32(data + offsetof(pavo_record_file_header, flags));
    // A file longer than its header says is accepted, and read_log stops at file_size, so extra
    // bytes at the end are ignored.
    if (h->file_size > size) {
        *error = "truncated: " + std::to_string(size) + " bytes of the "
            + std::to_string(h->file_size) + " its header gives";
        return false;
    }
    // Computed in 64 bits: slot_count times slot_size can exceed 32 bits, and a wrapped product
    // would look like a small, fitting one.
    uint64_t slots_end = static_cast<uint64_t>(h->slots_offset)
        + static_cast<uint64_t>(h->slot_count) * h->slot_size;
    if (load32(data + offsetof(pavo_record_file_header, header_size))
            != PAVO_RECORD_FILE_HEADER_SIZE
        || h->slots_offset < PAVO_RECORD_FILE_HEADER_SIZE
        || h->slot_size < PAVO_RECORD_SLOT_HEADER_SIZE || h->slot_size > kSlotMaxSize
        || h->slot_size % PAVO_RECORD_ALIGN != 0 || slots_end > h->log_offset
        || h->log_offset % PAVO_RECORD_ALIGN != 0 || h->log_offset + log_size != h->file_size) {
        *error = "corrupted header: its sizes do not fit the file";
        return false;
    }
    out->start_realtime_ns = load64(data + offsetof(pavo_record_file_header, start_realtime_ns));
    out->pid = load32(data + offsetof(pavo_record_file_header, pid));
    out->machine = load16(data + offsetof(pavo_record_file_header, machine));
    out->pointer_bits = load16(data + offsetof(pavo_record_file_header, pointer_bits));
    const char *program
        = reinterpret_cast<const char *>(data + offsetof(pavo_record_file_header, program));
    // strnlen stops at the field's end, because a name that fills it has no terminating zero.
    out->program.assign(program, strnlen(program, sizeof(pavo_record_file_header::program)));
    out->time_resolution_ns = load32(data + offsetof(pavo_record_file_header, time_resolution_ns));
    out->unrecorded_calls = load32(data + offsetof(pavo_record_file_header, unrecorded_calls));
    out->capped = (h->flags & PAVO_RECORD_FILE_CAPPED) != 0;
    return true;
}

// Adds one object, or returns false and leaves *out as it was. Id 0 is refused because it means
// "none" throughout, and a repeated id because references by id would become ambiguous. The parent
// is not looked up, so it may name an object that comes later or not at all.
bool read_object(const uint8_t *r, uint32_t size, Recording *out)
{
    if (size < kHeadSize + kObjectBodySize)
        return false;
    Object o;
    o.id = load32(r + kHeadSize + offsetof(pavo_record_object, id));
    uint16_t kind = load16(r + kHeadSize + offsetof(pavo_record_object, object_kind));
    o.parent = load32(r + kHeadSize + offsetof(pavo_record_object, parent));
    uint32_t name_size = load32(r + kHeadSize + offsetof(pavo_record_object, name_size));
    // The subtraction cannot wrap, thanks to the size test at the top.
    if (o.id == 0 || kind < PAVO_RECORD_OBJECT_MODULE || kind > PAVO_RECORD_OBJECT_PEER_PORT
        || name_size > size - kHeadSize - kObjectBodySize || out->object(o.id) != nullptr)
        return false;
    o.kind = static_cast<ObjectKind>(kind);
    o.name.assign(reinterpret_cast<const char *>(r + kHeadSize + kObjectBodySize), name_size);
    out->objects.push_back(std::move(o));
    return true;
}

// Turns one block record into runs: either one outermost call repeated `count` times, or several
// different ones that each happened once. Runs collect in `roots` and move to *out only after the
// checks pass, so a refused block adds nothing.
bool read_block(
    const uint8_t *r, uint32_t size, const Header &h, Recording *out, std::string *error)
{
    if (size < kHeadSize + kBlockBodySize) {
        *error = "short block";
        return false;
    }
    Run run;
    run.count = load32(r + kHeadSize + offsetof(pavo_record_block, count));
    run.last_time_ns = load64(r + kHeadSize + offsetof(pavo_record_block, last_time_ns));
    uint64_t first_seq = load64(r + kHeadSize + offsetof(pavo_record_block, first_seq));
    uint64_t first_time = load64(r + kHeadSize + offsetof(pavo_record_block, first_time_ns));
    uint32_t declared_calls = load32(r + kHeadSize + offsetof(pavo_record_block, calls));
    uint32_t words = load32(r + kHeadSize + offsetof(pavo_record_block, item_words));
    // A count of 0 would make a run that never happened. The word count is compared by dividing
    // the space left, since multiplying `words` by 4 could wrap.
    if (run.count == 0 || words > (size - kHeadSize - kBlockBodySize) / 4) {
        *error = "bad block counts";
        return false;
    }
    bool truncated = (load16(r + 10) & PAVO_RECORD_BLOCK_TRUNCATED) != 0;
    ItemParser parser(r + kHeadSize + kBlockBodySize, words, first_seq, first_time,
        h.start_monotonic, load32(r + 12));
    std::vector<Run> roots;
    // A truncated block may stop inside open calls. Several outermost calls are allowed from
    // version 2 on.
    if (!parser.parse(truncated, h.version >= 2, &roots, error))
        return false;
    uint32_t calls = 0;
    for (const Run &root : roots)
        calls += root.calls;
    // A truncated block is exempt, as it declares calls whose items were lost.
    if (!truncated && calls != declared_calls) {
        *error = "block of " + std::to_string(declared_calls) + " calls holds "
            + std::to_string(calls);
        return false;
    }
    // A Run repeats a single outermost call, so a repeated group of different ones could not be
    // represented.
    if (roots.size() > 1 && run.count != 1) {
        *error = "repeats of several outermost calls";
        return false;
    }
    // What truncation cut off belongs to the last call.
    if (truncated && declared_calls >= calls)
        roots.back().calls += declared_calls - calls;
    // For one outermost call the block's header gives the count and the last repeat's time, made
    // relative like the call times and held at 0 if it lies before the start. In a block of
    // several, each call ran once, so its last time is its own.
    if (roots.size() == 1) {
        roots[0].count = run.count;
        roots[0].last_time_ns
            = run.last_time_ns > h.start_monotonic ? run.last_time_ns - h.start_monotonic : 0;
    } else {
        for (Run &root : roots)
            root.last_time_ns = root.call.time_ns;
    }
    for (Run &root : roots)
        out->runs.push_back(std::move(root));
    return true;
}

// A record's size, if one plausibly starts at `offset`.
bool plausible_size(uint32_t size, uint64_t offset, uint64_t end)
{
    return size >= PAVO_RECORD_HEAD_SIZE && size % PAVO_RECORD_ALIGN == 0 && size <= end - offset;
}

uint32_t checked_from(uint16_t kind)
{
    return kind == PAVO_RECORD_KIND_BLOCK ? kBlockCheckedFrom : kHeadSize;
}

// Walks the records from log_offset to file_size. A record that was reserved but never completed
// is skipped, with a note where it left bytes behind; one that claims to be complete and fails its
// check, or has bad contents, ends the read with an error.
bool read_log(const uint8_t *data, const Header &h, Recording *out, uint64_t *cap_seq,
    bool *cap_found, std::string *error)
{
    uint64_t offset = h.log_offset;
    const uint64_t end = h.file_size;
    // After a reservation torn before its size: look for the next record
    // that checks, and take nothing else for one.
    bool resync = false;
    uint64_t skipped_from = 0;
    while (offset + PAVO_RECORD_HEAD_SIZE <= end) {
        const uint8_t *r = data + offset;
        uint32_t size = load32(r);
        // Without a size there is no way to step over the record, so the walk goes on in steps of
        // PAVO_RECORD_ALIGN. The log starts aligned and record sizes are multiples of it, so the
        // search cannot step past a record's start.
        if (size == 0 && !resync) {
            resync = true;
            skipped_from = offset;
        }
        if (resync) {
            uint16_t kind = load16(r + 8);
            // The order matters: the size must be known to fit before record_check reads that many
            // bytes, and a stored check of 0 marks an unfinished record, which must not be taken
            // for a match.
            if (size == 0 || !plausible_size(size, offset, end) || load32(r + 4) == 0
                || record_check(r, size, checked_from(kind)) != load32(r + 4)) {
                offset += PAVO_RECORD_ALIGN;
                continue;
            }
            resync = false;
            bool zeros = true;
            for (uint64_t i = skipped_from; i < offset && zeros; ++i)
                zeros = data[i] == 0;
            // A gap of zeros only is unused space and gets no note; any other byte shows that a
            // record was begun there. The record found then goes through the normal path below.
            if (!zeros)
                out->notes.push_back(at_offset("torn record skipped", skipped_from));
        }
        if (!plausible_size(size, offset, end)) {
            *error = at_offset("corrupted record (size)", offset);
            return false;
        }
        uint32_t check = load32(r + 4);
        uint16_t kind = load16(r + 8);
        // The size was written but the check was not, so the record is incomplete, yet it can be
        // stepped over in one go.
        if (check == 0) {
            out->notes.push_back(at_offset("torn record skipped", offset));
            offset += size;
            continue;
        }
        if (record_check(r, size, checked_from(kind)) != check) {
            *error = at_offset("corrupted record", offset);
            return false;
        }
        bool ok = true;
        std::string why;
        switch (kind) {
        case PAVO_RECORD_KIND_OBJECT:
            ok = read_object(r, size, out);
            why = "bad object";
            break;
        case PAVO_RECORD_KIND_BLOCK:
            ok = read_block(r, size, h, out, &why);
            break;
        case PAVO_RECORD_KIND_CAP:
            // A second cap record is refused, as there can be only one first call not recorded.
            ok = size >= kHeadSize + kCapBodySize && !*cap_found;
            why = "bad cap";
            if (ok) {
                *cap_found = true;
                *cap_seq = load64(r + kHeadSize + offsetof(pavo_record_cap, first_seq));
            }
            break;
        default:
            ok = false;
            why = "unknown kind " + std::to_string(kind);
        }
        if (!ok) {
            *error = at_offset("corrupted record", offset) + ": " + why;
            return false;
        }
        offset += size;
    }
    // The search reached the end without finding another record. This is the normal case for a log
    // with an unused tail of zeros, so a note is added only if some byte is set.
    if (resync) {
        for (uint64_t i = skipped_from; i < end; ++i) {
            if (data[i] != 0) {
                out->notes.push_back(at_offset("torn record skipped", skipped_from));
                break;
            }
        }
    }
    return true;
}

// A run of `count` repeats with `calls` calls each owns a contiguous range of sequence numbers on
// its thread. With seq 100, count 3 and calls 2 it covers 100 to 105, and 106 is outside. The
// product is taken in 64 bits, as both factors are 32-bit values from the file.
bool covered_by_block(const Recording &recording, uint32_t tid, uint64_t seq)
{
    for (const Run &run : recording.runs) {
        if (run.call.tid == tid && seq >= run.call.seq
            && seq < run.call.seq + static_cast<uint64_t>(run.count) * run.calls)
            return true;
    }
    return false;
}

// The calls the slots hold, not yet in the log: the ones threads were
// inside when the process died and, from version 2, the closed ones a slot
// held for its next block.
void read_slots(const uint8_t *data, const Header &h, Recording *out)
{
    for (uint32_t i = 0; i < h.slot_count; ++i) {
        const uint8_t *slot = data + h.slots_offset + static_cast<uint64_t>(i) * h.slot_size;
        uint32_t state = load32(slot);
        bool in_call = state == PAVO_RECORD_SLOT_IN_CALL;
        uint32_t words = load32(slot + offsetof(pavo_record_slot_header, used_words));
        // An idle slot matters only from version 2 on and only if it still holds words. In version
        // 1 its contents are ignored.
        if (!in_call && (h.version < 2 || state != PAVO_RECORD_SLOT_IDLE || words == 0))
            continue;
        uint32_t tid = load32(slot + offsetof(pavo_record_slot_header, tid));
        uint64_t first_seq = load64(slot + offsetof(pavo_record_slot_header, first_seq));
        std::string label = "slot " + std::to_string(i) + " (thread " + std::to_string(tid) + ")";
        // The word count is tested against the slot's own space before the parser is given it, so
        // it cannot run into the next slot.
        if (words > (h.slot_size - PAVO_RECORD_SLOT_HEADER_SIZE) / 4) {
            out->notes.push_back(label + ": damaged, skipped");
            continue;
        }
        std::vector<Run> roots;
        std::string why;
        ItemParser parser(slot + PAVO_RECORD_SLOT_HEADER_SIZE, words, first_seq,
            load64(slot + offsetof(pavo_record_slot_header, first_time_ns)), h.start_monotonic,
            tid);
        // Only a slot inside a call may have open levels; the calls held by an idle slot must all
        // be closed.
        if (!parser.parse(in_call, h.version >= 2, &roots, &why)) {
            // A call that had only begun when the process died, which the
            // log may hold already.
            if (!covered_by_block(*out, tid, first_seq)) {
                label += ": ";
                label += why;
                label += ", skipped";
                out->notes.push_back(label);
            }
            continue;
        }
        for (Run &run : roots) {
            // Tested per call, as some of a slot's calls may be in the log and others not.
            if (covered_by_block(*out, tid, run.call.seq))
                continue; // died after moving the call to the log
            // A call from a slot is a run of one, so its last time is its own.
            run.last_time_ns = run.call.time_ns;
            if (!run.call.finished)
                out->notes.push_back("call " + std::to_string(run.call.seq) + " on thread "
                    + std::to_string(tid) + " unfinished: the process died in it");
            out->runs.push_back(std::move(run));
        }
    }
}

} // namespace

// Reads in a fixed order: header, log, slots, then sorting, the cap and the thread numbers, each
// step using the results of the ones before. On false, *out may hold what was read up to the
// fault, so it should be used only after true.
bool decode_recording(const uint8_t *data, size_t size, Recording *out, std::string *error)
{
    *out = Recording();
    Header h{};
    if (!read_header(data, size, out, &h, error))
        return false;
    uint64_t cap_seq = 0;
    bool cap_found = false;
    if (!read_log(data, h, out, &cap_seq, &cap_found, error))
        return false;
    read_slots(data, h, out);

    // Runs come in log order followed by slot order, neither of which need be the order of the
    // calls. The lookup of the last run and the numbering of threads below both depend on this
    // sort.
    std::sort(out->runs.begin(), out->runs.end(),
        [](const Run &a, const Run &b) { return a.call.seq < b.call.seq; });
    // Either the header's flag or the cap record is enough to call the recording capped, since a
    // process may have died between writing the two.
    if (out->capped || cap_found) {
        out->capped = true;
        if (!cap_found) {
            out->notes.push_back("capped, but the cap's record is missing");
            // Without the record, the cap is taken to be just after the last run: seq 40, count 2
            // and calls 3 give 46. Nothing is then cut off below.
            cap_seq = out->runs.empty() ? 0
                                        : out->runs.back().call.seq
                    + static_cast<uint64_t>(out->runs.back().count) * out->runs.back().calls;
        }
        out->cap_seq = cap_seq;
        // Must come before the loop: with these runs gone, cap_seq - run.call.seq is at least 1
        // and cannot wrap.
        std::erase_if(out->runs, [cap_seq](const Run &run) { return run.call.seq >= cap_seq; });
        for (Run &run : out->runs) {
            // Rounds up to the number of repeats that start before the cap. With seq 10, calls 3,
            // count 5 and cap_seq 17, (7 + 2) / 3 is 3: the repeats at 10, 13 and 16 stay, those
            // at 19 and 22 go.
            uint64_t fit = (cap_seq - run.call.seq + run.calls - 1) / run.calls;
            if (fit < run.count)
                run.count = static_cast<uint32_t>(fit);
        }
    }
    std::sort(out->objects.begin(), out->objects.end(),
        [](const Object &a, const Object &b) { return a.id < b.id; });

    // Threads numbered in order of their first call; nested calls run on
    // the thread of the call they are inside.
    std::vector<uint32_t> tids;
    // Done after the cap is applied, so a thread whose calls were all cut off takes no number.
    for (Run &run : out->runs) {
        auto known = std::find(tids.begin(), tids.end(), run.call.tid);
        if (known == tids.end()) {
            tids.push_back(run.call.tid);
            // push_back may move the vector's storage, so the iterator is taken again before the
            // position is worked out from it.
            known = tids.end() - 1;
        }
        number_thread(run.call, static_cast<uint32_t>(known - tids.begin()) + 1);
    }
    return true;
}

// Loads the whole file into memory and decodes it there; *out is not touched if the file cannot be
// opened or read.
bool read_recording(const std::string &path, Recording *out, std::string *error)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot open: " + std::generic_category().message(errno);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    size_t got = 0;
    // fread returns 0 both at the end and on an error, so the loop alone cannot tell them apart;
    // ferror does, and has to be asked before the file is closed.
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        *error = "cannot read: " + std::generic_category().message(errno);
        return false;
    }
    return decode_recording(bytes.data(), bytes.size(), out, error);
}

} // namespace pavo_record
