// The recording layer of a stage's recording build: the library's
// module_open, the wrappers of the hooks the stage's init installs, and the
// wrappers (--wrap) of the host services the stage calls. README.md beside it
// says what it records and what it costs.
//
// Thread model: any host thread may call in. Each thread writes only its own
// slot and its own chunks of the log; what threads share is the sequence
// number, the log's tail (a chunk at a time), the object table and the index
// of threads by their thread pointer, all through atomics. The stage's locks
// are the only locks taken while a call runs. Like the stage, it needs no C++
// runtime: C headers, builtins for the atomics, nothing allocated after the
// file is mapped. The file is read once the process is gone, so a thread's
// own writes need only their program order (compiler fences), no ordering
// between cores.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <elf.h>

#include "cam_debug.h"
#include "pavo.h"
#include "pavo_record_format.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's fields are little-endian");

// The host's view of the stage's entry table: every stage's starts with these.
struct pavo_record_entry_table {
    pavo_module *(*init)(const char *name);
    void (*deinit)(pavo_module *module);
};

extern "C" {
// The stage's own module_open, renamed when its sources are compiled for
// this build.
const pavo_record_entry_table *pavo_record_stage_module_open(void);

pavo_module *__real_pavo_module_create(const char *name);
void __real_pavo_module_destroy(pavo_module *module);
int32_t __real_pavo_module_add_type(pavo_module *module, uint32_t module_type, uint32_t value);
int32_t __real_pavo_module_add_port(pavo_module *module, pavo_port *port);
int32_t __real_pavo_module_remove_port(pavo_module *module, pavo_port *port);
pavo_port *__real_pavo_port_create(const char *name);
void __real_pavo_port_destroy(pavo_port *port);
int32_t __real_pavo_port_send_event_to_peer(pavo_port *port, pavo_event *event);
pavo_list *__real_pavo_list_append(pavo_list *list, void *data, void *reserved_1, void *reserved_2);
pavo_list *__real_pavo_list_remove(pavo_list *list, void *data);
void *__real_calloc(size_t count, size_t size);
int __real_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
// The stand-in host names its objects through these; a host without them
// leaves a neighbour a number.
const char *pavo_test_port_name(const pavo_port *port) __attribute__((weak));
const char *pavo_test_module_name(const pavo_module *module) __attribute__((weak));

void __real_cam_debug_log(int32_t module, int32_t level, const char *func, int32_t line,
    const char *format, ...) __attribute__((format(printf, 5, 6)));
}

namespace {

constexpr uint64_t kDefaultMax = 16u << 20;
constexpr uint64_t kMinMax = 512u << 10;
// mmap of more than this fails on a 32-bit process often enough to refuse it.
constexpr uint64_t kMaxMax = 1u << 30;
constexpr uint32_t kSlotCount = 32;
constexpr uint32_t kSlotSize = 4096;
constexpr uint32_t kSlotsOffset = 4096;
constexpr uint32_t kLogOffset = kSlotsOffset + kSlotCount * kSlotSize;
constexpr uint32_t kSlotItemWords = (kSlotSize - PAVO_RECORD_SLOT_HEADER_SIZE) / 4;
// Outermost calls a slot holds closed before they go to the log as one block:
// one head for them all, while a call that runs past the held ones still
// finds half the slot free. Held calls span a bounded stretch of numbers and
// time, so that the items' 32-bit deltas from the block's first call hold.
constexpr uint32_t kMaxHeld = 8;
constexpr uint32_t kHoldWords = kSlotItemWords / 2;
constexpr uint64_t kHoldSeqSpan = 1u << 30;
constexpr uint64_t kHoldTimeNs = 1000000000;
// Room kept past the cap for the calls already under way and the CAP record.
constexpr uint32_t kHeadroom = kSlotCount * (kSlotSize + 64) + 4096;
constexpr uint32_t kMaxDepth = 8;
constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kObjects = 64;
// A power of two: a thread's cache is indexed by the object's address.
constexpr uint32_t kCacheSize = 8;
// A power of two: places of the thread-pointer index, a few per slot.
constexpr uint32_t kPointerPlaces = 128;
constexpr uint32_t kNameSize = 64;
constexpr uint32_t kLogLineSize = 1024;
constexpr uint32_t kHeadSize = PAVO_RECORD_HEAD_SIZE;
constexpr uint32_t kBlockBodySize = PAVO_RECORD_BLOCK_BODY_SIZE;
constexpr uint32_t kObjectBodySize = PAVO_RECORD_OBJECT_BODY_SIZE;
constexpr uint32_t kCapBodySize = PAVO_RECORD_CAP_BODY_SIZE;
constexpr uint32_t kNone = 0xffffffffu;
constexpr uint32_t kMarkerWords = 1 + PAVO_RECORD_TRUNCATED_WORDS;

enum { kPortHooks = 5, kModuleHooks = 4 };

// One module or port the calls refer to. `object` is published last, with
// a release store, once the rest is written; a lookup reads it first.
struct Entry {
    void *object;
    uint32_t claimed;
    uint32_t id;
    uint16_t kind;
    uint32_t parent;
    uint32_t written; // its OBJECT record is in the log
    char name[kNameSize];
    void *hooks[kPortHooks]; // the stage's own, as init installed them
};

// One thread's recording state, beside its slot in the file. Only the
// owning thread touches it, `claimed` aside.
struct Thread {
    uint32_t claimed;
    uint32_t tid;
    // The owner's thread pointer while claimed, else null: written by the
    // owner, read by any thread looking for its own state.
    const void *pointer;
    uint8_t *slot;
    uint32_t *items; // the slot's items
    uint32_t used; // words
    uint32_t dropped; // items that did not fit
    uint32_t depth; // open calls
    uint32_t calls; // calls in the slot, nested ones included
    // The slot's first outermost call: what its items' numbers and times
    // count from.
    uint64_t first_seq;
    uint64_t first_time;
    // Closed outermost calls in the slot, the last of them at held_at words
    // with held_calls calls; the open one's first word and the calls before it.
    uint32_t held;
    uint32_t held_at;
    uint32_t held_calls;
    uint32_t open_at;
    uint32_t open_calls;
    uint32_t cache_generation; // of the cache below
    uint16_t counts[kMaxDepth][PAVO_RECORD_SERVICE_COUNT];
    // The entries this thread looked up last, while no object was forgotten.
    struct {
        const void *object;
        Entry *entry;
    } cache[kCacheSize];
    // The port and peer of the thread's last send, with their ids: a stage
    // sends through the same two again and again.
    const void *send_port;
    const void *send_peer;
    uint32_t send_port_id;
    uint32_t send_peer_id;
    uint32_t send_generation;
    // The thread's own stretch of the log, which its blocks fill without a
    // shared reservation each: [chunk_at, chunk_end).
    uint32_t chunk_at;
    uint32_t chunk_end;
    // The thread's last block, which a repeat counts on.
    uint32_t last_count;
    uint8_t *last_block; // null: none
    uint64_t last_seq;
    uint32_t last_words;
    uint32_t last_calls;
};

// Written once before g_on is set, then only read.
uint8_t *g_map;
uint32_t g_log_size;
uint32_t g_soft_limit; // reservations past it cap the recording
uint64_t g_start_monotonic;
pthread_key_t g_key;
const pavo_record_entry_table *g_stage;
const char *(*g_port_name)(const pavo_port *);
const char *(*g_module_name)(const pavo_module *);

uint32_t g_on; // recording: read relaxed by every wrapper
uint64_t g_seq;
uint32_t g_tail; // bytes of the log reserved
uint64_t g_cap_seq = UINT64_MAX; // the first call not recorded, once capped
uint32_t g_next_id = 1;
Entry g_entries[kObjects];
uint32_t g_entries_used; // high-water mark of g_entries
uint32_t g_forgotten; // entries forgotten so far: a thread's cache older than that is stale
Thread g_threads[kSlotCount];
// Slot number + 1 by thread pointer, 0: none. Written when a slot is
// claimed; a thread whose place another took asks its key instead.
uint8_t g_by_pointer[kPointerPlaces];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

pavo_record_file_header *header()
{
    return reinterpret_cast<pavo_record_file_header *>(g_map);
}

bool on()
{
    return __atomic_load_n(&g_on, __ATOMIC_RELAXED) != 0;
}

// The kernel's tick clock: a few ns to read where the precise one takes
// some 30, most of a call's budget; the order of calls is exact anyway,
// by sequence number.
constexpr clockid_t kCallClock = CLOCK_MONOTONIC_COARSE;

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(kCallClock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void store32(uint32_t *word, uint32_t value)
{
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// --- objects --------------------------------------------------------------

Entry *find(const void *object)
{
    if (object == nullptr)
        return nullptr;
    uint32_t used = __atomic_load_n(&g_entries_used, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < used; ++i) {
        if (__atomic_load_n(&g_entries[i].object, __ATOMIC_ACQUIRE) == object)
            return &g_entries[i];
    }
    return nullptr;
}

uint32_t id_of(const void *object)
{
    Entry *entry = find(object);
    return entry != nullptr ? entry->id : 0;
}

// find() through the thread's cache: a hook meets the same few objects.
Entry *lookup(Thread *t, const void *object)
{
    if (t == nullptr || object == nullptr)
        return find(object);
    uint32_t generation = __atomic_load_n(&g_forgotten, __ATOMIC_ACQUIRE);
    if (t->cache_generation != generation) {
        memset(t->cache, 0, sizeof(t->cache));
        t->cache_generation = generation;
    }
    // One place an object, by its address (objects lie at least 16 bytes
    // apart): a session's life meets more objects than four places searched
    // in turn held.
    auto &cached = t->cache[(reinterpret_cast<uintptr_t>(object) >> 4) % kCacheSize];
    if (cached.object == object)
        return cached.entry;
    Entry *entry = find(object);
    if (entry != nullptr)
        cached = {object, entry};
    return entry;
}

// Null when the table is full: the object goes unnamed (id 0).
Entry *add(void *object, uint16_t kind, const char *name)
{
    for (uint32_t i = 0; i < kObjects; ++i) {
        Entry *entry = &g_entries[i];
        uint32_t expected = 0;
        if (!__atomic_compare_exchange_n(
                &entry->claimed, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            continue;
        entry->id = __atomic_fetch_add(&g_next_id, 1, __ATOMIC_RELAXED);
        entry->kind = kind;
        entry->parent = 0;
        entry->written = 0;
        snprintf(entry->name, sizeof(entry->name), "%s", name != nullptr ? name : "");
        memset(entry->hooks, 0, sizeof(entry->hooks));
        __atomic_store_n(&entry->object, object, __ATOMIC_RELEASE);
        uint32_t used = __atomic_load_n(&g_entries_used, __ATOMIC_RELAXED);
        while (used < i + 1
            && !__atomic_compare_exchange_n(
                &g_entries_used, &used, i + 1, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) { }
        return entry;
    }
    return nullptr;
}

void forget(Entry *entry)
{
    if (entry == nullptr)
        return;
    __atomic_fetch_add(&g_forgotten, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&entry->object, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&entry->claimed, 0, __ATOMIC_RELEASE);
}

// --- the log ----------------------------------------------------------------

void cap(uint64_t first_seq);

// Offset in the log of `size` fresh bytes, or kNone past the cap. Calls
// that began before the cap still fit in the headroom behind it.
uint32_t reserve(uint32_t size, uint64_t first_seq)
{
    if (first_seq >= __atomic_load_n(&g_cap_seq, __ATOMIC_ACQUIRE))
        return kNone;
    uint32_t at = __atomic_fetch_add(&g_tail, size, __ATOMIC_RELAXED);
    if (at <= g_soft_limit && size <= g_soft_limit - at)
        return at;
    cap(first_seq);
    if (first_seq >= __atomic_load_n(&g_cap_seq, __ATOMIC_ACQUIRE))
        return kNone;
    uint32_t hard = g_log_size - (kHeadSize + kCapBodySize);
    return at <= hard && size <= hard - at ? at : kNone;
}

// `size` bytes of the thread's chunk, a new chunk taken when it is full; a
// chunk's unused end stays zeros, which a reader steps over.
uint32_t reserve_in_chunk(Thread *t, uint32_t size, uint64_t first_seq)
{
    if (first_seq >= __atomic_load_n(&g_cap_seq, __ATOMIC_ACQUIRE))
        return kNone;
    if (size > t->chunk_end - t->chunk_at) {
        uint32_t chunk = size > kChunkSize ? size : kChunkSize;
        uint32_t at = reserve(chunk, first_seq);
        if (at == kNone)
            return kNone;
        t->chunk_at = at;
        t->chunk_end = at + chunk;
    }
    uint32_t at = t->chunk_at;
    t->chunk_at += size;
    return at;
}

uint8_t *log_at(uint32_t offset)
{
    return g_map + kLogOffset + offset;
}

// Commits a record whose body is written: check last.
void commit(uint8_t *record, uint32_t size, uint16_t kind, uint16_t flags, uint32_t tid)
{
    auto *words = reinterpret_cast<uint32_t *>(record);
    words[2] = static_cast<uint32_t>(kind) | (static_cast<uint32_t>(flags) << 16);
    words[3] = tid;
    uint32_t from
        = kind == PAVO_RECORD_KIND_BLOCK ? uint32_t{PAVO_RECORD_BLOCK_CHECKED_FROM} : kHeadSize;
    uint32_t check = pavo_record_check(words, size, from);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&words[1], check, __ATOMIC_RELAXED);
}

// A record's size goes first, so that a reader can step over it torn.
uint8_t *begin_record(uint32_t at, uint32_t size)
{
    uint8_t *record = log_at(at);
    __atomic_store_n(reinterpret_cast<uint32_t *>(record), size, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return record;
}

uint32_t aligned(uint32_t size)
{
    return (size + PAVO_RECORD_ALIGN - 1) & ~uint32_t{PAVO_RECORD_ALIGN - 1};
}

void cap(uint64_t first_seq)
{
    uint64_t none = UINT64_MAX;
    if (!__atomic_compare_exchange_n(
            &g_cap_seq, &none, first_seq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    __atomic_fetch_or(&header()->flags, PAVO_RECORD_FILE_CAPPED, __ATOMIC_RELEASE);
    uint32_t size = kHeadSize + kCapBodySize;
    uint32_t at = g_log_size - size;
    uint8_t *record = begin_record(at, size);
    auto *body = reinterpret_cast<pavo_record_cap *>(record + kHeadSize);
    body->first_seq = first_seq;
    body->time_ns = now_ns();
    body->log_used = __atomic_load_n(&g_tail, __ATOMIC_RELAXED);
    commit(record, size, PAVO_RECORD_KIND_CAP, 0, static_cast<uint32_t>(syscall(SYS_gettid)));
}

void write_object(Entry *entry)
{
    if (entry == nullptr || __atomic_exchange_n(&entry->written, 1, __ATOMIC_RELAXED) != 0)
        return;
    auto name_size = static_cast<uint32_t>(strlen(entry->name));
    uint32_t size = aligned(kHeadSize + kObjectBodySize + name_size);
    uint32_t at = reserve(size, 0);
    if (at == kNone)
        return;
    uint8_t *record = begin_record(at, size);
    auto *body = reinterpret_cast<pavo_record_object *>(record + kHeadSize);
    body->id = entry->id;
    body->object_kind = entry->kind;
    body->reserved = 0;
    body->parent = entry->parent;
    body->name_size = name_size;
    memcpy(record + kHeadSize + kObjectBodySize, entry->name, name_size);
    memset(record + kHeadSize + kObjectBodySize + name_size, 0,
        size - kHeadSize - kObjectBodySize - name_size);
    commit(record, size, PAVO_RECORD_KIND_OBJECT, 0, static_cast<uint32_t>(syscall(SYS_gettid)));
}

// A neighbour's port and its module, named where the host offers names.
uint32_t peer_id(Thread *t, pavo_port *peer)
{
    if (t == nullptr || peer == nullptr)
        return 0;
    Entry *entry = lookup(t, peer);
    if (entry != nullptr)
        return entry->id;
    pavo_module *module = nullptr;
    pavo_list *parent = __atomic_load_n(&peer->parent, __ATOMIC_RELAXED);
    if (parent != nullptr)
        module = static_cast<pavo_module *>(parent->data);
    Entry *module_entry = find(module);
    if (module_entry == nullptr && module != nullptr) {
        module_entry = add(module, PAVO_RECORD_OBJECT_PEER_MODULE,
            g_module_name != nullptr ? g_module_name(module) : nullptr);
        write_object(module_entry);
    }
    entry = add(
        peer, PAVO_RECORD_OBJECT_PEER_PORT, g_port_name != nullptr ? g_port_name(peer) : nullptr);
    if (entry == nullptr)
        return 0;
    entry->parent = module_entry != nullptr ? module_entry->id : 0;
    write_object(entry);
    return entry->id;
}

// --- threads and items --------------------------------------------------------

void commit_held(Thread *t);

// The calling thread's pointer, one instruction on the architectures that
// keep it in a register; null elsewhere, where the thread key answers. No
// two live threads share one, and a thread keeps its own for life.
const void *thread_pointer()
{
    const void *pointer = nullptr;
#if defined(__x86_64__)
    __asm__("mov %%fs:0, %0" : "=r"(pointer));
#elif defined(__i386__)
    __asm__("mov %%gs:0, %0" : "=r"(pointer));
#elif defined(__aarch64__)
    __asm__("mrs %0, tpidr_el0" : "=r"(pointer));
#elif defined(__arm__)
    __asm__("mrc p15, 0, %0, c13, c0, 3" : "=r"(pointer));
#endif
    return pointer;
}

uint32_t pointer_place(const void *pointer)
{
    // Thread control blocks lie a stack apart, alike in their low bits.
    auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer) >> 4);
    return (bits * 0x9e3779b9u) >> 25;
}
static_assert(kPointerPlaces == 1u << (32 - 25), "pointer_place spans the index");
static_assert(kSlotCount < UINT8_MAX, "a place holds a slot number + 1");

// The calling thread's state by its pointer, null when the index does not
// know it. Measured in one library against the thread key alone, side by
// side: 3.7 ns a hook call less over a session's life, 1.4 to 1.9 ns an
// event less (bench/README.md).
Thread *own_thread()
{
    const void *pointer = thread_pointer();
    if (pointer == nullptr)
        return nullptr;
    uint32_t index = __atomic_load_n(&g_by_pointer[pointer_place(pointer)], __ATOMIC_RELAXED);
    if (index == 0)
        return nullptr;
    Thread *t = &g_threads[index - 1];
    return __atomic_load_n(&t->pointer, __ATOMIC_RELAXED) == pointer ? t : nullptr;
}

void release_thread(void *data)
{
    auto *t = static_cast<Thread *>(data);
    if (t->held > 0 && t->depth == 0)
        commit_held(t);
    store32(reinterpret_cast<uint32_t *>(t->slot), PAVO_RECORD_SLOT_FREE);
    t->last_block = nullptr;
    // Cleared before the slot is free: a later thread with this pointer
    // must not find the slot as its own.
    __atomic_store_n(&t->pointer, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&t->claimed, 0, __ATOMIC_RELEASE);
}

// The calling thread's state if it has taken a slot, else null.
Thread *known_thread()
{
    Thread *t = own_thread();
    return t != nullptr ? t : static_cast<Thread *>(pthread_getspecific(g_key));
}

// The calling thread's state; null when every slot is taken.
Thread *this_thread()
{
    Thread *t = known_thread();
    if (t != nullptr)
        return t;
    for (Thread &candidate : g_threads) {
        uint32_t expected = 0;
        if (!__atomic_compare_exchange_n(
                &candidate.claimed, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            continue;
        t = &candidate;
        t->tid = static_cast<uint32_t>(syscall(SYS_gettid));
        t->depth = 0;
        t->used = 0;
        t->dropped = 0;
        t->calls = 0;
        t->held = 0;
        t->last_block = nullptr;
        t->chunk_at = 0;
        t->chunk_end = 0;
        memset(t->cache, 0, sizeof(t->cache));
        t->cache_generation = __atomic_load_n(&g_forgotten, __ATOMIC_ACQUIRE);
        t->send_port = nullptr;
        t->send_peer = nullptr;
        t->send_port_id = 0;
        t->send_peer_id = 0;
        t->send_generation = t->cache_generation;
        auto *slot = reinterpret_cast<pavo_record_slot_header *>(t->slot);
        slot->tid = t->tid;
        store32(&slot->used_words, 0);
        store32(&slot->state, PAVO_RECORD_SLOT_IDLE);
        if (pthread_setspecific(g_key, t) != 0) {
            release_thread(t);
            return nullptr;
        }
        const void *pointer = thread_pointer();
        if (pointer != nullptr) {
            __atomic_store_n(&t->pointer, pointer, __ATOMIC_RELAXED);
            __atomic_store_n(&g_by_pointer[pointer_place(pointer)],
                static_cast<uint8_t>(t - g_threads + 1), __ATOMIC_RELAXED);
        }
        return t;
    }
    __atomic_fetch_add(&header()->unrecorded_calls, 1, __ATOMIC_RELAXED);
    return nullptr;
}

// The thread's state while it is inside a recorded call, else null.
Thread *in_call()
{
    if (!on())
        return nullptr;
    Thread *t = known_thread();
    return t != nullptr && t->depth > 0 ? t : nullptr;
}

// Room for an item of `words` words, or null (counted as dropped). Once one
// is dropped every later one is, so that what the slot holds stays whole;
// the marker's room is kept.
uint32_t *item(Thread *t, uint32_t tag, uint32_t words)
{
    if (t->dropped > 0 || words > kSlotItemWords - kMarkerWords - t->used) {
        ++t->dropped;
        return nullptr;
    }
    uint32_t *p = t->items + t->used;
    p[0] = tag | (words << 16);
    return p;
}

// Published for a reader of a dead process's slot.
void close_item(Thread *t, uint32_t words)
{
    t->used += words;
    auto *slot = reinterpret_cast<pavo_record_slot_header *>(t->slot);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&slot->used_words, t->used, __ATOMIC_RELAXED);
}

uint32_t string_words(uint32_t bytes)
{
    return 1 + (bytes + 3) / 4;
}

void put_string(uint32_t *p, const char *text, uint32_t bytes)
{
    uint32_t words = (bytes + 3) / 4;
    p[0] = bytes;
    if (words > 0)
        p[words] = 0; // the padding
    memcpy(p + 1, text, bytes);
}

// The words the thread's `depth` level counts its calls of service with.
uint32_t count_service(Thread *t, uint32_t service)
{
    uint32_t level = (t->depth < kMaxDepth ? t->depth : kMaxDepth) - 1;
    uint16_t &count = t->counts[level][service];
    uint32_t before = count;
    if (count < UINT16_MAX)
        ++count;
    return before;
}

void note_service(uint32_t service, bool failed, int32_t result)
{
    Thread *t = in_call();
    if (t == nullptr)
        return;
    uint32_t ordinal = count_service(t, service);
    if (!failed)
        return;
    uint32_t *p = item(t, PAVO_RECORD_ITEM_FAIL, 1 + PAVO_RECORD_FAIL_WORDS);
    if (p == nullptr)
        return;
    p[1] = service;
    p[2] = ordinal;
    p[3] = static_cast<uint32_t>(result);
    close_item(t, 1 + PAVO_RECORD_FAIL_WORDS);
}

struct CallArgs {
    uint32_t hook;
    uint32_t flags;
    uint32_t module;
    uint32_t port;
    uint32_t peer;
    uint32_t a[4];
    const char *name; // init
};

uint32_t log_flag()
{
    uint32_t word = __atomic_load_n(
        &g_cam_log[CAM_LOG_ISP_ENABLE_OFFSET / sizeof(g_cam_log[0])], __ATOMIC_RELAXED);
    return word != 0 ? uint32_t{PAVO_RECORD_CALL_LOG_ON} : 0;
}

// The calling thread's state while recording; null when not recording or
// when every slot is taken.
Thread *recording_thread()
{
    return on() ? this_thread() : nullptr;
}

// Opens a call on t (null: unrecorded).
void begin_call(Thread *t, const CallArgs &args)
{
    if (t == nullptr)
        return;
    auto *slot = reinterpret_cast<pavo_record_slot_header *>(t->slot);
    uint64_t seq = __atomic_fetch_add(&g_seq, 1, __ATOMIC_RELAXED);
    uint64_t time = now_ns();
    if (t->depth == 0) {
        if (t->held > 0
            && (t->used > kHoldWords || seq - t->first_seq > kHoldSeqSpan
                || time - t->first_time > kHoldTimeNs))
            commit_held(t);
        // An empty slot (every call that leaves it empties it): this call
        // is what its items count from.
        if (t->held == 0) {
            t->first_seq = seq;
            t->first_time = time;
            slot->first_seq = seq;
            slot->first_time_ns = time;
        }
        t->open_at = t->used;
        t->open_calls = t->calls;
        store32(&slot->state, PAVO_RECORD_SLOT_IN_CALL);
    }
    if (t->depth < kMaxDepth)
        memset(t->counts[t->depth], 0, sizeof(t->counts[t->depth]));
    ++t->depth;
    ++t->calls;
    uint32_t name_size
        = args.name != nullptr ? static_cast<uint32_t>(strnlen(args.name, kNameSize)) : 0;
    uint32_t words
        = 1 + PAVO_RECORD_CALL_WORDS + (args.name != nullptr ? string_words(name_size) : 0);
    uint32_t *p = item(t, PAVO_RECORD_ITEM_CALL, words);
    if (p == nullptr)
        return;
    uint64_t delta = time - t->first_time;
    p[1] = static_cast<uint32_t>(seq - t->first_seq);
    p[2] = delta > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delta);
    p[3] = args.hook | ((args.flags | log_flag()) << 16);
    p[4] = args.module;
    p[5] = args.port;
    p[6] = args.peer;
    memcpy(p + 7, args.a, sizeof(args.a));
    if (args.name != nullptr)
        put_string(p + 1 + PAVO_RECORD_CALL_WORDS, args.name, name_size);
    close_item(t, words);
}

// Two outermost calls' items (`calls` calls each) alike but for their
// times, b's numbered `shift` after a's: a repeat. A single call counted
// from itself has no time or number in its items (its deltas are 0), and
// memcmp does.
bool same_items(
    const uint32_t *a, const uint32_t *b, uint32_t words, uint32_t calls, uint32_t shift)
{
    if (calls == 1 && shift == 0)
        return memcmp(a, b, size_t{words} * 4) == 0;
    // Calls that differ mostly differ in what the outermost was called with.
    constexpr uint32_t kArgsFrom = 3;
    constexpr size_t kArgsBytes = size_t{1 + PAVO_RECORD_CALL_WORDS - kArgsFrom} * 4;
    if (words <= PAVO_RECORD_CALL_WORDS || a[0] != b[0]
        || memcmp(a + kArgsFrom, b + kArgsFrom, kArgsBytes) != 0)
        return false;
    for (uint32_t at = 0; at < words;) {
        uint32_t head = a[at];
        uint32_t size = head >> 16;
        if (head != b[at] || size == 0 || size > words - at)
            return false;
        bool call = (head & 0xffffu) == PAVO_RECORD_ITEM_CALL;
        for (uint32_t i = 1; i < size; ++i) {
            if (call && i == 1) {
                if (b[at + i] != a[at + i] + shift)
                    return false;
            } else if (!(call && i == 2) && a[at + i] != b[at + i]) {
                return false;
            }
        }
        at += size;
    }
    return true;
}

static_assert(offsetof(pavo_record_block, first_seq) + kHeadSize == PAVO_RECORD_BLOCK_CHECKED_FROM
        && offsetof(pavo_record_block, first_time_ns) == offsetof(pavo_record_block, first_seq) + 8
        && offsetof(pavo_record_block, calls) == offsetof(pavo_record_block, first_time_ns) + 8
        && offsetof(pavo_record_block, item_words) == offsetof(pavo_record_block, calls) + 4
        && kBlockBodySize % 8 == 0,
    "a block's checked words, as commit_items sums them");

// `words` items into a block's record, each 8 bytes summed as it is
// stored; an odd last word goes with the zero padding after it.
void copy_summed(uint8_t *to, const uint32_t *items, uint32_t words, pavo_record_sum *running)
{
    // Held here: the record's bytes could alias *running.
    pavo_record_sum sum = *running;
    uint32_t i = 0;
    // Four 8-byte words a turn, their running sums added at once: the same
    // sums with a quarter of the chain of additions each waits on. Measured
    // in one library against the plain turn below, side by side: 4 ns less a
    // call over a session's life (bench/README.md).
    for (; i + 8 <= words; i += 8) {
        uint64_t a = 0;
        uint64_t b = 0;
        uint64_t c = 0;
        uint64_t d = 0;
        memcpy(&a, items + i, sizeof(a));
        memcpy(&b, items + i + 2, sizeof(b));
        memcpy(&c, items + i + 4, sizeof(c));
        memcpy(&d, items + i + 6, sizeof(d));
        memcpy(to + size_t{i} * 4, &a, sizeof(a));
        memcpy(to + size_t{i} * 4 + 8, &b, sizeof(b));
        memcpy(to + size_t{i} * 4 + 16, &c, sizeof(c));
        memcpy(to + size_t{i} * 4 + 24, &d, sizeof(d));
        uint64_t ab = a + b;
        uint64_t abc = ab + c;
        uint64_t abcd = abc + d;
        sum.sums += 4 * sum.sum + a + ab + abc + abcd;
        sum.sum += abcd;
    }
    for (; i + 2 <= words; i += 2) {
        uint64_t eight = 0;
        memcpy(&eight, items + i, sizeof(eight));
        memcpy(to + size_t{i} * 4, &eight, sizeof(eight));
        pavo_record_sum_add(&sum, eight);
    }
    if (i < words) {
        uint64_t eight = items[i];
        memcpy(to + size_t{i} * 4, &eight, sizeof(eight));
        pavo_record_sum_add(&sum, eight);
    }
    *running = sum;
}

// The slot emptied, its calls in the log (or past the cap).
void empty_slot(Thread *t)
{
    auto *slot = reinterpret_cast<pavo_record_slot_header *>(t->slot);
    t->used = 0;
    t->dropped = 0;
    t->calls = 0;
    t->held = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&slot->used_words, 0, __ATOMIC_RELAXED);
    store32(&slot->state, PAVO_RECORD_SLOT_IDLE);
}

// Items copied from the slot's middle count their numbers and times from
// their own first call, as from a block's.
void rebase(uint32_t *items, uint32_t words, uint32_t seq_delta, uint32_t time_delta)
{
    for (uint32_t at = 0; at < words; at += items[at] >> 16) {
        if ((items[at] & 0xffffu) != PAVO_RECORD_ITEM_CALL)
            continue;
        items[at + 1] -= seq_delta;
        if (items[at + 2] != UINT32_MAX)
            items[at + 2] -= time_delta;
    }
}

// Items [from, to) of the slot, whole outermost calls, as a block of the
// log; null past the cap. Out of line, like commit_held: once in some calls,
// and inlined into the flattened event hook it made that three times as
// long and every event slower (bench/README.md).
[[gnu::noinline]] uint8_t *commit_items(
    Thread *t, uint32_t from, uint32_t to, uint32_t calls, uint16_t flags)
{
    uint32_t seq_delta = from > 0 ? t->items[from + 1] : 0;
    uint32_t time_delta = from > 0 ? t->items[from + 2] : 0;
    uint64_t first_seq = t->first_seq + seq_delta;
    uint64_t first_time = t->first_time + time_delta;
    uint32_t words = to - from;
    uint32_t size = aligned(kHeadSize + kBlockBodySize + words * 4);
    uint32_t at = reserve_in_chunk(t, size, first_seq);
    if (at == kNone)
        return nullptr;
    uint8_t *record = begin_record(at, size);
    auto *body = reinterpret_cast<pavo_record_block *>(record + kHeadSize);
    body->count = 1;
    body->reserved_0 = 0;
    body->last_time_ns = first_time;
    body->first_seq = first_seq;
    body->first_time_ns = first_time;
    body->calls = calls;
    body->item_words = words;
    uint32_t kind_flags = PAVO_RECORD_KIND_BLOCK | (uint32_t{flags} << 16);
    auto *head = reinterpret_cast<uint32_t *>(record);
    head[2] = kind_flags;
    head[3] = t->tid;
    uint8_t *items = record + kHeadSize + kBlockBodySize;
    uint32_t check = 0;
    if (from == 0) {
        // Summed from what is written, not read back from the record just
        // written: a block costs some 3 to 5 ns less (bench/README.md).
        pavo_record_sum sum = pavo_record_sum_start(size, kind_flags, t->tid);
        pavo_record_sum_add(&sum, first_seq);
        pavo_record_sum_add(&sum, first_time);
        pavo_record_sum_add(&sum, uint64_t{calls} | (uint64_t{words} << 32));
        copy_summed(items, t->items, words, &sum);
        check = pavo_record_sum_fold(&sum);
    } else {
        // Only where a run of repeats begins behind other held calls.
        memcpy(items, t->items + from, size_t{words} * 4);
        memset(items + size_t{words} * 4, 0, size - kHeadSize - kBlockBodySize - words * 4);
        rebase(reinterpret_cast<uint32_t *>(items), words, seq_delta, time_delta);
        check = pavo_record_check(record, size, PAVO_RECORD_BLOCK_CHECKED_FROM);
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&head[1], check, __ATOMIC_RELAXED);
    return record;
}

// The block a repeat may count on: one outermost call, whole.
void set_last_block(Thread *t, uint8_t *record, uint32_t words, uint32_t calls, uint64_t seq)
{
    t->last_block = record;
    t->last_words = words;
    t->last_calls = calls;
    t->last_count = 1;
    t->last_seq = seq;
}

// Every call the slot holds to the log, as one block.
[[gnu::noinline]] void commit_held(Thread *t)
{
    uint8_t *record = commit_items(t, 0, t->used, t->calls, 0);
    if (record != nullptr && t->held == 1)
        set_last_block(t, record, t->used, t->calls, t->first_seq);
    else
        t->last_block = nullptr;
    empty_slot(t);
}

// One more repeat of the thread's last block, by a call of `time`.
void count_repeat(Thread *t, uint64_t time)
{
    auto *last = reinterpret_cast<pavo_record_block *>(t->last_block + kHeadSize);
    __atomic_store_n(&last->last_time_ns, time, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&last->count, ++t->last_count, __ATOMIC_RELAXED);
}

// The outermost call is over. It counts as one more repeat of the thread's
// last block, or of the held call before it (which then goes to a block of
// its own, and the calls before it to another); or the slot holds it, the
// held calls going to the log together once there are enough.
void finish_outermost(Thread *t)
{
    if (t->dropped > 0) {
        uint32_t *p = t->items + t->used;
        p[0] = PAVO_RECORD_ITEM_TRUNCATED | (kMarkerWords << 16);
        p[1] = t->dropped;
        close_item(t, kMarkerWords);
        commit_items(t, 0, t->used, t->calls, PAVO_RECORD_BLOCK_TRUNCATED);
        t->last_block = nullptr;
        empty_slot(t);
        return;
    }
    uint32_t at = t->open_at;
    uint32_t words = t->used - at;
    uint32_t calls = t->calls - t->open_calls;
    bool capped = __atomic_load_n(&g_cap_seq, __ATOMIC_ACQUIRE) != UINT64_MAX;
    if (t->held == 0 && t->last_block != nullptr && !capped && words == t->last_words
        && calls == t->last_calls
        && t->first_seq == t->last_seq + static_cast<uint64_t>(t->last_count) * t->last_calls
        && t->last_count < UINT32_MAX
        && same_items(t->items,
            reinterpret_cast<uint32_t *>(t->last_block + kHeadSize + kBlockBodySize), words, calls,
            0)) {
        count_repeat(t, t->first_time);
        empty_slot(t);
        return;
    }
    // Past the cap a thread writes one block more at most, which the
    // headroom behind the cap has room for.
    if (t->held > 0 && !capped && calls == t->held_calls && words == at - t->held_at
        && same_items(t->items + t->held_at, t->items + at, words, calls, t->held_calls)) {
        if (t->held_at > 0)
            commit_items(t, 0, t->held_at, t->open_calls - t->held_calls, 0);
        uint8_t *record = commit_items(t, t->held_at, at, t->held_calls, 0);
        if (record == nullptr) {
            t->last_block = nullptr;
        } else {
            set_last_block(t, record, words, calls, t->first_seq + t->items[t->held_at + 1]);
            count_repeat(t, t->first_time + t->items[at + 2]);
        }
        empty_slot(t);
        return;
    }
    ++t->held;
    t->held_at = at;
    t->held_calls = calls;
    if (t->held == kMaxHeld) {
        commit_held(t);
        return;
    }
    store32(&reinterpret_cast<pavo_record_slot_header *>(t->slot)->state, PAVO_RECORD_SLOT_IDLE);
}

// Closes the innermost call or send.
void end_level(Thread *t, bool has_result, int32_t result)
{
    if (uint32_t *p = item(t, PAVO_RECORD_ITEM_END, 1 + PAVO_RECORD_END_WORDS)) {
        p[1] = has_result ? 1 : 0;
        p[2] = static_cast<uint32_t>(result);
        close_item(t, 1 + PAVO_RECORD_END_WORDS);
    }
}

void end_call(Thread *t, bool has_result, int32_t result)
{
    if (t == nullptr)
        return;
    end_level(t, has_result, result);
    if (--t->depth == 0)
        finish_outermost(t);
}

// --- the hooks ----------------------------------------------------------------

enum PortHook { kEvent, kExtLink, kUnLink, kCapsReserve, kCapsUnreserve };
enum ModuleHook { kSetMod, kQueryMod, kStartSession, kStopSession };

uint32_t port_module(const Entry *entry)
{
    return entry != nullptr ? entry->parent : 0;
}

// The entry of a module or port a hook was called on, with the stage's own
// hook `which` behind it; null when there is none (the hook then does
// nothing, as a null hook slot would).
template <typename Fn> Entry *hooked(Thread *t, const void *object, int which, Fn *fn)
{
    Entry *entry = lookup(t, object);
    *fn = entry != nullptr ? reinterpret_cast<Fn>(entry->hooks[which]) : nullptr;
    return *fn != nullptr ? entry : nullptr;
}

} // namespace

// Flattened, like the send's recording path: the event is the hook a
// stream calls over and over. Measured in one library with both versions
// side by side (bench/README.md): 10 to 17 ns an event less. Not the other
// hooks: flattened too, a session's life took 7 ns a call more, its code
// past what the cache holds.
extern "C" [[gnu::flatten]] int32_t pavo_record_event(pavo_port *port, pavo_event *event)
{
    Thread *t = recording_thread();
    pavo_event_fn fn = nullptr;
    Entry *entry = hooked(t, port, kEvent, &fn);
    if (entry == nullptr)
        return 0;
    CallArgs args{PAVO_RECORD_HOOK_EVENT,
        event == nullptr ? uint32_t{PAVO_RECORD_CALL_NULL_ARG} : 0, port_module(entry), entry->id,
        0, {}, nullptr};
    if (event != nullptr) {
        args.a[0] = event->identity;
        args.a[1] = event->direction;
        args.a[2] = event->type;
        args.a[3] = event->sub_type;
    }
    begin_call(t, args);
    int32_t result = fn(port, event);
    end_call(t, true, result);
    return result;
}

extern "C" int32_t pavo_record_ext_link(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    Thread *t = recording_thread();
    pavo_ext_link_fn fn = nullptr;
    Entry *entry = hooked(t, port, kExtLink, &fn);
    if (entry == nullptr)
        return 0;
    begin_call(t,
        {PAVO_RECORD_HOOK_EXT_LINK, 0, port_module(entry), entry->id, peer_id(t, peer),
            {identity, 0, 0, 0}, nullptr});
    int32_t result = fn(identity, port, peer);
    end_call(t, true, result);
    return result;
}

extern "C" void pavo_record_un_link(uint32_t identity, pavo_port *port, pavo_port *peer)
{
    Thread *t = recording_thread();
    pavo_un_link_fn fn = nullptr;
    Entry *entry = hooked(t, port, kUnLink, &fn);
    if (entry == nullptr)
        return;
    begin_call(t,
        {PAVO_RECORD_HOOK_UN_LINK, 0, port_module(entry), entry->id, peer_id(t, peer),
            {identity, 0, 0, 0}, nullptr});
    fn(identity, port, peer);
    end_call(t, false, 0);
}

extern "C" int32_t pavo_record_caps_reserve(
    pavo_port *port, void *peer_caps, pavo_stream_info *info)
{
    Thread *t = recording_thread();
    pavo_caps_reserve_fn fn = nullptr;
    Entry *entry = hooked(t, port, kCapsReserve, &fn);
    if (entry == nullptr)
        return 0;
    uint32_t flags = (info == nullptr ? uint32_t{PAVO_RECORD_CALL_NULL_ARG} : 0)
        | (peer_caps != nullptr ? uint32_t{PAVO_RECORD_CALL_PEER_CAPS} : 0);
    CallArgs args{
        PAVO_RECORD_HOOK_CAPS_RESERVE, flags, port_module(entry), entry->id, 0, {}, nullptr};
    if (info != nullptr) {
        args.a[0] = info->identity;
        args.a[1] = info->streaming_mode;
    }
    begin_call(t, args);
    int32_t result = fn(port, peer_caps, info);
    end_call(t, true, result);
    return result;
}

extern "C" int32_t pavo_record_caps_unreserve(pavo_port *port, uint32_t identity)
{
    Thread *t = recording_thread();
    pavo_caps_unreserve_fn fn = nullptr;
    Entry *entry = hooked(t, port, kCapsUnreserve, &fn);
    if (entry == nullptr)
        return 0;
    begin_call(t,
        {PAVO_RECORD_HOOK_CAPS_UNRESERVE, 0, port_module(entry), entry->id, 0, {identity, 0, 0, 0},
            nullptr});
    int32_t result = fn(port, identity);
    end_call(t, true, result);
    return result;
}

extern "C" void pavo_record_set_mod(pavo_module *module, uint32_t module_type, uint32_t value)
{
    Thread *t = recording_thread();
    pavo_set_mod_fn fn = nullptr;
    Entry *entry = hooked(t, module, kSetMod, &fn);
    if (entry == nullptr)
        return;
    begin_call(
        t, {PAVO_RECORD_HOOK_SET_MOD, 0, entry->id, 0, 0, {module_type, value, 0, 0}, nullptr});
    fn(module, module_type, value);
    end_call(t, false, 0);
}

extern "C" int32_t pavo_record_query_mod(pavo_module *module, void *query, uint32_t identity)
{
    Thread *t = recording_thread();
    pavo_query_mod_fn fn = nullptr;
    Entry *entry = hooked(t, module, kQueryMod, &fn);
    if (entry == nullptr)
        return 0;
    begin_call(t,
        {PAVO_RECORD_HOOK_QUERY_MOD, query == nullptr ? uint32_t{PAVO_RECORD_CALL_NULL_ARG} : 0,
            entry->id, 0, 0, {identity, 0, 0, 0}, nullptr});
    int32_t result = fn(module, query, identity);
    end_call(t, true, result);
    return result;
}

namespace {

int32_t session_call(pavo_module *module, uint32_t session, uint32_t hook, ModuleHook which)
{
    Thread *t = recording_thread();
    pavo_session_fn fn = nullptr;
    Entry *entry = hooked(t, module, which, &fn);
    if (entry == nullptr)
        return 0;
    begin_call(t, {hook, 0, entry->id, 0, 0, {session, 0, 0, 0}, nullptr});
    int32_t result = fn(module, session);
    end_call(t, true, result);
    return result;
}

} // namespace

extern "C" int32_t pavo_record_start_session(pavo_module *module, uint32_t session)
{
    return session_call(module, session, PAVO_RECORD_HOOK_START_SESSION, kStartSession);
}

extern "C" int32_t pavo_record_stop_session(pavo_module *module, uint32_t session)
{
    return session_call(module, session, PAVO_RECORD_HOOK_STOP_SESSION, kStopSession);
}

namespace {

// Puts the layer's hook in the slot where the stage put one.
template <typename Fn> void wrap(Fn *slot, Fn layer, void **saved)
{
    *saved = reinterpret_cast<void *>(*slot);
    if (*slot != nullptr)
        *slot = layer;
}

void wrap_port(pavo_port *port, uint32_t module_id)
{
    Entry *entry = find(port);
    if (entry == nullptr)
        entry = add(port, PAVO_RECORD_OBJECT_PORT, nullptr);
    if (entry == nullptr)
        return;
    entry->parent = module_id;
    wrap(&port->event_func, pavo_record_event, &entry->hooks[kEvent]);
    wrap(&port->ext_link, pavo_record_ext_link, &entry->hooks[kExtLink]);
    wrap(&port->un_link, pavo_record_un_link, &entry->hooks[kUnLink]);
    wrap(&port->check_caps_reserve, pavo_record_caps_reserve, &entry->hooks[kCapsReserve]);
    wrap(&port->check_caps_unreserve, pavo_record_caps_unreserve, &entry->hooks[kCapsUnreserve]);
    write_object(entry);
}

// After the stage's init: its module's and ports' hooks go through the
// layer. The module's id, 0 when the table is full.
uint32_t wrap_module(pavo_module *module)
{
    Entry *entry = find(module);
    if (entry == nullptr)
        entry = add(module, PAVO_RECORD_OBJECT_MODULE, nullptr);
    if (entry == nullptr)
        return 0;
    wrap(&module->set_mod, pavo_record_set_mod, &entry->hooks[kSetMod]);
    wrap(&module->query_mod, pavo_record_query_mod, &entry->hooks[kQueryMod]);
    wrap(&module->start_session, pavo_record_start_session, &entry->hooks[kStartSession]);
    wrap(&module->stop_session, pavo_record_stop_session, &entry->hooks[kStopSession]);
    write_object(entry);
    pavo_list *lists[] = {module->port_list_a, module->port_list_b};
    for (pavo_list *list : lists) {
        for (pavo_list *node = list; node != nullptr; node = node->next)
            wrap_port(static_cast<pavo_port *>(node->data), entry->id);
    }
    return entry->id;
}

pavo_module *record_init(const char *name)
{
    Thread *t = recording_thread();
    begin_call(t,
        {PAVO_RECORD_HOOK_INIT, name == nullptr ? uint32_t{PAVO_RECORD_CALL_NULL_ARG} : 0, 0, 0, 0,
            {}, name});
    pavo_module *module = g_stage->init(name);
    uint32_t id = module != nullptr ? wrap_module(module) : 0;
    end_call(t, true, static_cast<int32_t>(id));
    return module;
}

void record_deinit(pavo_module *module)
{
    Thread *t = recording_thread();
    begin_call(t, {PAVO_RECORD_HOOK_DEINIT, 0, id_of(module), 0, 0, {}, nullptr});
    g_stage->deinit(module);
    end_call(t, false, 0);
    // The stage is gone: what the slot holds goes to the log now.
    if (t != nullptr && t->depth == 0 && t->held > 0)
        commit_held(t);
}

constexpr pavo_record_entry_table kTable = {record_init, record_deinit};

// --- starting -------------------------------------------------------------------

void say(const char *what, const char *detail)
{
    fprintf(stderr, "pavo-record: %s%s%s\n", what, detail != nullptr ? ": " : "",
        detail != nullptr ? detail : "");
}

// "16M", "512K", "1G", "1048576"; 0 for anything else.
uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || text[0] == '-')
        return 0;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    if (shift != 0)
        ++end;
    if (*end != '\0' || value > (kMaxMax >> shift))
        return 0;
    return static_cast<uint64_t>(value) << shift;
}

void read_program(char *out, size_t size)
{
    int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t got = read(fd, out, size - 1);
    close(fd);
    for (ssize_t i = 0; i < got; ++i) {
        if (out[i] == '\n') {
            got = i;
            break;
        }
    }
    memset(out + (got > 0 ? got : 0), 0, size - static_cast<size_t>(got > 0 ? got : 0));
}

uint16_t machine()
{
#if defined(__arm__)
    return EM_ARM;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__x86_64__)
    return EM_X86_64;
#elif defined(__i386__)
    return EM_386;
#else
    return EM_NONE;
#endif
}

void start()
{
    // start() runs once, under pthread_once, before any recording.
    const char *path = getenv("PAVO_RECORD"); // NOLINT(concurrency-mt-unsafe)
    if (path == nullptr || path[0] == '\0')
        return;
    uint64_t max = kDefaultMax;
    const char *text = getenv("PAVO_RECORD_MAX"); // NOLINT(concurrency-mt-unsafe)
    if (text != nullptr && text[0] != '\0') {
        max = parse_size(text);
        if (max < kMinMax || max > kMaxMax) {
            say("PAVO_RECORD_MAX is not a size from 512K to 1G, nothing recorded", text);
            return;
        }
    }
    max &= ~uint64_t{PAVO_RECORD_ALIGN - 1};
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(path, strerror(errno)); // NOLINT(concurrency-mt-unsafe)
        return;
    }
    // Blocks allocated now: a full disk later would kill the host through
    // the mapping.
    int error = posix_fallocate(fd, 0, static_cast<off_t>(max));
    void *map = error == 0
        ? mmap(nullptr, static_cast<size_t>(max), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
        : MAP_FAILED;
    if (error == 0 && map == MAP_FAILED)
        error = errno;
    close(fd);
    if (error != 0) {
        say(path, strerror(error)); // NOLINT(concurrency-mt-unsafe)
        return;
    }
    if (pthread_key_create(&g_key, release_thread) != 0) {
        munmap(map, static_cast<size_t>(max));
        say("no thread key, nothing recorded", nullptr);
        return;
    }
    g_map = static_cast<uint8_t *>(map);
    // Every page written once now, so that no call meets a page fault (its
    // first write to a page costs more than the call's whole budget).
    auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (uint64_t at = 0; at < max; at += page)
        __atomic_store_n(g_map + at, uint8_t{0}, __ATOMIC_RELAXED);
    g_log_size = static_cast<uint32_t>(max - kLogOffset);
    g_soft_limit = g_log_size - kHeadroom;
    g_start_monotonic = now_ns();
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        g_threads[i].slot = g_map + kSlotsOffset + size_t{i} * kSlotSize;
        g_threads[i].items
            = reinterpret_cast<uint32_t *>(g_threads[i].slot + PAVO_RECORD_SLOT_HEADER_SIZE);
    }
    g_port_name = pavo_test_port_name;
    g_module_name = pavo_test_module_name;

    pavo_record_file_header *h = header();
    h->version = PAVO_RECORD_VERSION;
    h->header_size = PAVO_RECORD_FILE_HEADER_SIZE;
    h->file_size = max;
    h->slots_offset = kSlotsOffset;
    h->slot_count = kSlotCount;
    h->slot_size = kSlotSize;
    h->log_offset = kLogOffset;
    h->log_size = g_log_size;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    h->start_realtime_ns
        = static_cast<uint64_t>(real.tv_sec) * 1000000000u + static_cast<uint64_t>(real.tv_nsec);
    h->start_monotonic_ns = g_start_monotonic;
    timespec step{};
    clock_getres(kCallClock, &step);
    h->time_resolution_ns = static_cast<uint32_t>(step.tv_nsec);
    h->pid = static_cast<uint32_t>(getpid());
    h->machine = machine();
    h->pointer_bits = sizeof(void *) * 8;
    read_program(h->program, sizeof(h->program));
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    memcpy(h->magic, PAVO_RECORD_MAGIC, PAVO_RECORD_MAGIC_SIZE);
    __atomic_store_n(&g_on, 1, __ATOMIC_RELEASE);
}

} // namespace

// --- the library's entry point ------------------------------------------------------

extern "C" __attribute__((visibility("default"))) const pavo_record_entry_table *module_open(void)
{
    pthread_once(&g_once, start);
    const pavo_record_entry_table *stage = pavo_record_stage_module_open();
    if (!on() || stage == nullptr)
        return stage;
    g_stage = stage;
    Thread *t = recording_thread();
    begin_call(t, {PAVO_RECORD_HOOK_MODULE_OPEN, 0, 0, 0, 0, {}, nullptr});
    end_call(t, true, 1);
    return &kTable;
}

// --- the host's services as the stage calls them ----------------------------------------

// Each tests the flag first and, unrecorded, jumps to the host's own.
extern "C" {

pavo_module *__wrap_pavo_module_create(const char *name)
{
    if (!on())
        return __real_pavo_module_create(name);
    pavo_module *module = __real_pavo_module_create(name);
    note_service(PAVO_RECORD_SERVICE_MODULE_CREATE, module == nullptr, 0);
    if (module != nullptr)
        add(module, PAVO_RECORD_OBJECT_MODULE, name);
    return module;
}

void __wrap_pavo_module_destroy(pavo_module *module)
{
    if (on() && module != nullptr) {
        // The host destroys the ports it still lists with the module.
        pavo_list *lists[] = {module->port_list_a, module->port_list_b};
        for (pavo_list *list : lists) {
            for (pavo_list *node = list; node != nullptr; node = node->next)
                forget(find(node->data));
        }
        forget(find(module));
    }
    __real_pavo_module_destroy(module);
}

int32_t __wrap_pavo_module_add_type(pavo_module *module, uint32_t module_type, uint32_t value)
{
    if (!on())
        return __real_pavo_module_add_type(module, module_type, value);
    int32_t result = __real_pavo_module_add_type(module, module_type, value);
    note_service(PAVO_RECORD_SERVICE_MODULE_ADD_TYPE, result == 0, result);
    return result;
}

int32_t __wrap_pavo_module_add_port(pavo_module *module, pavo_port *port)
{
    if (!on())
        return __real_pavo_module_add_port(module, port);
    int32_t result = __real_pavo_module_add_port(module, port);
    note_service(PAVO_RECORD_SERVICE_MODULE_ADD_PORT, result == 0, result);
    return result;
}

int32_t __wrap_pavo_module_remove_port(pavo_module *module, pavo_port *port)
{
    if (!on())
        return __real_pavo_module_remove_port(module, port);
    int32_t result = __real_pavo_module_remove_port(module, port);
    note_service(PAVO_RECORD_SERVICE_MODULE_REMOVE_PORT, result == 0, result);
    return result;
}

pavo_port *__wrap_pavo_port_create(const char *name)
{
    if (!on())
        return __real_pavo_port_create(name);
    pavo_port *port = __real_pavo_port_create(name);
    note_service(PAVO_RECORD_SERVICE_PORT_CREATE, port == nullptr, 0);
    if (port != nullptr)
        add(port, PAVO_RECORD_OBJECT_PORT, name);
    return port;
}

void __wrap_pavo_port_destroy(pavo_port *port)
{
    if (on())
        forget(find(port));
    __real_pavo_port_destroy(port);
}

} // extern "C"

namespace {

// A send while recording: in a recorded call, the SEND item, the send and
// its END. Out of line, so that the wrapper saves no registers when it does
// not record: 19 instructions an event down to 4, and the unrecording build
// from 1.08 to 1.00 the stage's time per event (bench/README.md). Flattened
// with the event hook's wrapper, below.
__attribute__((noinline, flatten)) int32_t recording_send(pavo_port *port, pavo_event *event)
{
    Thread *t = in_call();
    if (t == nullptr)
        return __real_pavo_port_send_event_to_peer(port, event);
    pavo_port *peer = port != nullptr ? __atomic_load_n(&port->peer, __ATOMIC_ACQUIRE) : nullptr;
    if (uint32_t *p = item(t, PAVO_RECORD_ITEM_SEND, 1 + PAVO_RECORD_SEND_WORDS)) {
        uint32_t generation = __atomic_load_n(&g_forgotten, __ATOMIC_ACQUIRE);
        if (port != t->send_port || peer != t->send_peer || generation != t->send_generation) {
            Entry *entry = lookup(t, port);
            t->send_port_id = entry != nullptr ? entry->id : 0;
            t->send_peer_id = peer_id(t, peer);
            t->send_port = port;
            t->send_peer = peer;
            t->send_generation = generation;
        }
        p[1] = t->send_port_id;
        p[2] = t->send_peer_id;
        p[3] = event == nullptr ? uint32_t{PAVO_RECORD_CALL_NULL_ARG} : 0;
        p[4] = event != nullptr ? event->identity : 0;
        p[5] = event != nullptr ? event->direction : 0;
        p[6] = event != nullptr ? event->type : 0;
        p[7] = event != nullptr ? event->sub_type : 0;
        close_item(t, 1 + PAVO_RECORD_SEND_WORDS);
    }
    int32_t result = __real_pavo_port_send_event_to_peer(port, event);
    end_level(t, true, result);
    return result;
}

} // namespace

extern "C" {

int32_t __wrap_pavo_port_send_event_to_peer(pavo_port *port, pavo_event *event)
{
    if (!on())
        return __real_pavo_port_send_event_to_peer(port, event);
    return recording_send(port, event);
}

pavo_list *__wrap_pavo_list_append(pavo_list *list, void *data, void *reserved_1, void *reserved_2)
{
    if (!on())
        return __real_pavo_list_append(list, data, reserved_1, reserved_2);
    pavo_list *result = __real_pavo_list_append(list, data, reserved_1, reserved_2);
    note_service(PAVO_RECORD_SERVICE_LIST_APPEND, result == nullptr, 0);
    return result;
}

namespace {
uint32_t occurrences(const pavo_list *list, const void *data)
{
    uint32_t n = 0;
    for (; list != nullptr; list = list->next)
        n += list->data == data ? 1 : 0;
    return n;
}
} // namespace

pavo_list *__wrap_pavo_list_remove(pavo_list *list, void *data)
{
    if (!on() || in_call() == nullptr)
        return __real_pavo_list_remove(list, data);
    uint32_t before = occurrences(list, data);
    pavo_list *result = __real_pavo_list_remove(list, data);
    note_service(
        PAVO_RECORD_SERVICE_LIST_REMOVE, before > 0 && occurrences(result, data) >= before, 0);
    return result;
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (!on())
        return __real_calloc(count, size);
    void *memory = __real_calloc(count, size);
    note_service(PAVO_RECORD_SERVICE_CALLOC, memory == nullptr, 0);
    return memory;
}

int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    if (!on())
        return __real_pthread_mutex_init(mutex, attr);
    int result = __real_pthread_mutex_init(mutex, attr);
    note_service(PAVO_RECORD_SERVICE_MUTEX_INIT, result != 0, result);
    return result;
}

__attribute__((format(printf, 5, 6))) void __wrap_cam_debug_log(
    int32_t module, int32_t level, const char *func, int32_t line, const char *format, ...)
{
    char text[kLogLineSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (Thread *t = in_call()) {
        const char *name = func != nullptr ? func : "";
        auto func_size = static_cast<uint32_t>(strnlen(name, PAVO_RECORD_LOG_FUNC_MAX));
        auto text_size = static_cast<uint32_t>(strnlen(text, PAVO_RECORD_LOG_TEXT_MAX));
        uint32_t words
            = 1 + PAVO_RECORD_LOG_WORDS + string_words(func_size) + string_words(text_size);
        if (uint32_t *p = item(t, PAVO_RECORD_ITEM_LOG, words)) {
            p[1] = static_cast<uint32_t>(module);
            p[2] = static_cast<uint32_t>(level);
            p[3] = static_cast<uint32_t>(line);
            put_string(p + 1 + PAVO_RECORD_LOG_WORDS, name, func_size);
            put_string(p + 1 + PAVO_RECORD_LOG_WORDS + string_words(func_size), text, text_size);
            close_item(t, words);
        }
    }
    __real_cam_debug_log(module, level, func, line, "%s", text);
}

} // extern "C"
