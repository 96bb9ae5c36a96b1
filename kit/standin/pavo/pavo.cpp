// The stand-in host framework: modules, ports and singly linked lists, with
// injectable failures and counts of what it holds.
//
// Thread model as the host's: the list services take no lock (their callers
// serialise each list), module and port creation and destruction are
// thread-safe, and pavo_port_send_event_to_peer may run on any thread while
// a port's peer changes.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <link.h>
#include <sanitizer/asan_interface.h>

#include "fault_point.h"
#include "pavo_test.h"

namespace {

// Each service that can be made to fail asks fails or a trigger first, then works on plain
// calloc'd records and linked lists, so a test can pick the call that fails and afterwards read
// what is still held. While g_watched is false that question only counts the call; arming a
// failure, naming a scope or tapping deliveries recomputes the flag through refresh_watch.
// Pointers handed out address the public first member of a larger private record and are cast back
// to reach the rest. The stage's modules, the live ports and the quarantine share g_stage_mutex,
// while the lists hanging from modules and ports have no lock here.
constexpr size_t kModuleNameSize = 64;

// The host's own parts of its records live behind the public ones.
struct StandinModule {
    // Has to stay the first member: standin_of casts the public pointer straight to this record,
    // and free needs the address calloc returned.
    pavo_module pub;
    char name[kModuleNameSize];
    uint32_t module_type;
    uint32_t module_type_value;
    uint32_t module_type_calls;
};

struct StandinPort {
    // First for the same reason: pavo_port_destroy and pavo_test_port_name cast the public pointer
    // back to the whole record.
    pavo_port pub;
    char name[PAVO_PORT_NAME_SIZE];
};

// Indexed by service. The test controls check their argument against the count; fails and
// watched_fails do not, and rely on the constants the services pass.
standin::FaultPoint g_faults[PAVO_TEST_SERVICE_COUNT];
standin::FaultTrigger g_keep_node; // pavo_list_remove keeps its node when it hits
std::atomic<int32_t> g_live_modules{0};
std::atomic<int32_t> g_live_ports{0};
std::atomic<int32_t> g_live_nodes{0};
std::atomic<uint32_t> g_destroyed_locked{0};
std::atomic<uint32_t> g_null_module_type_calls{0}; // a host ignores them; a test must see them

// The stages' code, for the sweep: [begin, end) of each library's executable
// segments. A slot is written whole before the count takes it in.
constexpr size_t kScopeSlots = 8;
std::atomic<uintptr_t> g_scope_begin[kScopeSlots];
std::atomic<uintptr_t> g_scope_end[kScopeSlots];
std::atomic<size_t> g_scopes{0};
std::atomic<pavo_test_notify> g_notify{nullptr};
std::atomic<void *> g_notify_user{nullptr};
std::atomic<pavo_test_deliver> g_deliver{nullptr};
std::atomic<void *> g_deliver_user{nullptr};

// Not recursive, so it must be released before calling pavo_port_destroy, which takes it itself.
std::mutex g_stage_mutex;
std::vector<pavo_module *> g_stage_modules; // guarded by g_stage_mutex
std::vector<const pavo_port *> g_ports; // guarded by g_stage_mutex

// Destroyed ports are kept a while, filled with a pattern (and poisoned under
// AddressSanitizer), so that a write after destruction shows when the
// pattern is looked at, and a second destruction at once; the oldest goes
// when the quarantine is full.
constexpr size_t kQuarantinedPorts = 16;
constexpr unsigned char kDeadPortByte = 0xdb;
std::vector<StandinPort *> g_dead_ports; // guarded by g_stage_mutex, oldest first
uint32_t g_dead_ports_written = 0; // guarded by g_stage_mutex

// Under g_stage_mutex.
void release_dead_port(StandinPort *port)
{
    // Unpoisoned before the scan, since AddressSanitizer would report the reads below.
    ASAN_UNPOISON_MEMORY_REGION(port, sizeof(*port));
    const auto *bytes = reinterpret_cast<const unsigned char *>(port);
    // Counts a port once however many of its bytes changed. A write that happens to store the
    // pattern byte itself goes unseen.
    if (std::any_of(
            bytes, bytes + sizeof(*port), [](unsigned char b) { return b != kDeadPortByte; }))
        ++g_dead_ports_written;
    free(port);
}

bool from_stage(const void *return_address)
{
    auto address = reinterpret_cast<uintptr_t>(return_address);
    // Pairs with the release store in pavo_test_sweep_scope: a slot below this count has its
    // bounds written, which is why relaxed loads do for them.
    size_t scopes = g_scopes.load(std::memory_order_acquire);
    for (size_t i = 0; i < scopes; ++i) {
        if (address >= g_scope_begin[i].load(std::memory_order_relaxed)
            && address < g_scope_end[i].load(std::memory_order_relaxed))
            return true;
    }
    // With no scope named the loop never runs, and no call counts as the stage's.
    return false;
}

// Set while a failure is armed, a sweep has its scope or a delivery is
// tapped: only then do the services take their slow path. A host service
// nobody watches costs what a real host's does, its call counted on the
// calling thread alone.
std::atomic<bool> g_watched{false};

// After every change of what is watched. Failures are armed and scopes set
// from one thread, before the calls they are for.
void refresh_watch()
{
    // Worked out afresh from every source, so that disarming one failure does not clear the flag
    // while another is armed or a scope or tap is still in place.
    bool watched = g_scopes.load(std::memory_order_acquire) != 0
        || g_deliver.load(std::memory_order_acquire) != nullptr || g_keep_node.armed();
    for (const auto &fault : g_faults)
        watched = watched || fault.test.armed() || fault.sweep.armed();
    g_watched.store(watched, std::memory_order_release);
}

// Callers pass their own return address, so that the sweep can tell the
// stage's calls from the neighbours' and the tests'.
__attribute__((noinline)) bool watched_fails(pavo_test_service service, const void *return_address)
{
    bool swept = false;
    // The test trigger sees every call, the sweep's only those from the stage. With a sweep armed
    // at skip 1 after a reset at zero armed calls, the order stage, neighbour, stage numbers the
    // stage's calls 0 and 1, so the third call overall is the one that fails.
    bool fail = g_faults[service].hit(from_stage(return_address), &swept);
    // Set only when the sweep's own trigger fired; a failure injected by the test's trigger alone
    // notifies no one.
    if (swept) {
        pavo_test_notify notify = g_notify.load(std::memory_order_acquire);
        if (notify != nullptr)
            notify(g_notify_user.load(std::memory_order_acquire));
    }
    return fail;
}

inline bool fails(pavo_test_service service, const void *return_address)
{
    if (g_watched.load(std::memory_order_acquire)) [[unlikely]]
        return watched_fails(service, return_address);
    // Only the test trigger is counted here. Nothing is lost for the sweep: a scope makes
    // g_watched true, so on this path no call can be the stage's.
    g_faults[service].test.count();
    return false;
}

// Carries the address into find_scope and the code range out. Starting at 0, 0 it reads as an
// empty range, which means not found.
struct ScopeSearch {
    uintptr_t address;
    uintptr_t begin;
    uintptr_t end;
};

// Callback of dl_iterate_phdr, run once for each loaded object; a non-zero return ends the walk.
int find_scope(dl_phdr_info *info, size_t /*size*/, void *data)
{
    auto *search = static_cast<ScopeSearch *>(data);
    bool holds = false;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        // Any loaded segment may hold the address, so a data symbol names its library as well as a
        // function does.
        if (search->address >= start && search->address < start + segment.p_memsz)
            holds = true;
        if ((segment.p_flags & PF_X) != 0) {
            // The range spans all executable segments, gaps included. With a load address of
            // 0x7000 and segments at 0x1000 (size 0x200) and 0x3000 (size 0x100), it becomes
            // [0x8000, 0xa100).
            begin = std::min<uintptr_t>(begin, start);
            end = std::max<uintptr_t>(end, start + segment.p_memsz);
        }
    }
    // An object without executable segments leaves begin at UINTPTR_MAX and end at 0, so it is
    // passed over too.
    if (!holds || begin >= end)
        return 0;
    search->begin = begin;
    search->end = end;
    return 1;
}

StandinModule *standin_of(pavo_module *module)
{
    return reinterpret_cast<StandinModule *>(module);
}

const StandinModule *standin_of(const pavo_module *module)
{
    return reinterpret_cast<const StandinModule *>(module);
}

pavo_list *new_node(void *data)
{
    // Zeroed memory leaves next null, so a new node is already a list of one.
    auto *node = static_cast<pavo_list *>(calloc(1, sizeof(pavo_list)));
    if (node == nullptr)
        return nullptr;
    node->data = data;
    g_live_nodes.fetch_add(1, std::memory_order_relaxed);
    return node;
}

void free_node(pavo_list *node)
{
    free(node);
    g_live_nodes.fetch_sub(1, std::memory_order_relaxed);
}

// Returns the head: the new node for an empty list, otherwise the list given. Null means no
// memory, and the list is then unchanged, so callers must not overwrite their head before
// checking. Duplicates are not looked for.
pavo_list *append_node(pavo_list *list, void *data)
{
    pavo_list *node = new_node(data);
    if (node == nullptr)
        return nullptr;
    if (list == nullptr)
        return node;
    pavo_list *tail = list;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = node;
    return list;
}

// Drops the first node carrying data; *found tells whether there was one.
pavo_list *remove_node(pavo_list *list, void *data, bool *found)
{
    *found = false;
    // Points at whichever pointer leads to the current node, first the local head, so the first
    // node needs no case of its own. Removing A from A, B, C sets list itself to B, which is what
    // gets returned.
    pavo_list **link = &list;
    while (*link != nullptr) {
        if ((*link)->data == data) {
            pavo_list *node = *link;
            *link = node->next;
            free_node(node);
            *found = true;
            // Stops at the first match; data listed twice stays listed once.
            break;
        }
        link = &(*link)->next;
    }
    return list;
}

// Frees the nodes only; what their data points to is left alone.
void free_list(pavo_list *list)
{
    while (list != nullptr) {
        // Read before the node that holds it is freed.
        pavo_list *next = list->next;
        free_node(list);
        list = next;
    }
}

pavo_list **port_list_for(pavo_module *module, const pavo_port *port)
{
    // Any direction other than sink lands in port_list_b.
    return port->direction == PAVO_PORT_DIR_SINK ? &module->port_list_a : &module->port_list_b;
}

} // namespace

extern "C" {

pavo_module *pavo_module_create(const char *name)
{
    // Taken in the service itself: one call deeper, the address would lie in this file's code and
    // not in the caller's.
    const void *caller = __builtin_return_address(0);
    // The failure check comes first, here and in the other services, so a call with null arguments
    // is still counted and can use up an armed failure.
    if (fails(PAVO_TEST_MODULE_CREATE, caller) || name == nullptr)
        return nullptr;
    auto *module = static_cast<StandinModule *>(calloc(1, sizeof(StandinModule)));
    if (module == nullptr)
        return nullptr;
    // Cuts a long name to fit, terminator included: of 70 characters the first 63 are kept.
    snprintf(module->name, sizeof(module->name), "%s", name);
    pthread_mutex_init(&module->pub.lock, nullptr);
    g_live_modules.fetch_add(1, std::memory_order_relaxed);
    // Decided once, at creation: a module made before its library was named as a scope is never
    // listed.
    if (from_stage(caller)) {
        std::lock_guard<std::mutex> guard(g_stage_mutex);
        g_stage_modules.push_back(&module->pub);
    }
    return &module->pub;
}

void pavo_module_destroy(pavo_module *module)
{
    if (module == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(g_stage_mutex);
        std::erase(g_stage_modules, module);
    }
    // Trylock also fails when the calling thread itself holds the lock. When it succeeds the lock
    // is given back, since destroying a held mutex is undefined.
    if (pthread_mutex_trylock(&module->lock) != 0)
        g_destroyed_locked.fetch_add(1, std::memory_order_relaxed);
    else
        pthread_mutex_unlock(&module->lock);
    // The host owns the ports it lists: those still listed go with the
    // module, so that a port someone destroyed already is freed twice.
    for (pavo_list *list : {module->port_list_a, module->port_list_b}) {
        // Destroying a port frees its parent list, not this one, so node->next can still be read
        // afterwards.
        for (pavo_list *node = list; node != nullptr; node = node->next)
            pavo_port_destroy(static_cast<pavo_port *>(node->data));
        free_list(list);
    }
    pthread_mutex_destroy(&module->lock);
    free(standin_of(module));
    g_live_modules.fetch_sub(1, std::memory_order_relaxed);
}

int32_t pavo_module_add_type(pavo_module *module, uint32_t module_type, uint32_t value)
{
    if (module == nullptr) {
        g_null_module_type_calls.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    StandinModule *standin = standin_of(module);
    standin->module_type = module_type;
    standin->module_type_value = value;
    standin->module_type_calls++;
    return 1;
}

int32_t pavo_module_add_port(pavo_module *module, pavo_port *port)
{
    if (fails(PAVO_TEST_MODULE_ADD_PORT, __builtin_return_address(0)) || module == nullptr
        || port == nullptr)
        return 0;
    // The direction picks the list, so it has to be set before the port is added.
    pavo_list **list = port_list_for(module, port);
    pavo_list *head = append_node(*list, port);
    if (head == nullptr)
        return 0;
    pavo_list *parent = append_node(port->parent, module);
    // The link is kept on both sides, in the module's list and in the port's parent list, and the
    // call succeeds only with both in place.
    if (parent == nullptr) {
        // Undoes the first append. It starts from head because, if the list was empty, *list is
        // still null and the new node is reachable through head alone.
        bool found = false;
        *list = remove_node(head, port, &found);
        return 0;
    }
    *list = head;
    port->parent = parent;
    return 1;
}

int32_t pavo_module_remove_port(pavo_module *module, pavo_port *port)
{
    if (fails(PAVO_TEST_MODULE_REMOVE_PORT, __builtin_return_address(0)) || module == nullptr
        || port == nullptr)
        return 0;
    bool in_module = false;
    bool has_parent = false;
    // Looks in both lists instead of going by direction, so a port whose direction changed after
    // it was added is still found.
    module->port_list_a = remove_node(module->port_list_a, port, &in_module);
    if (!in_module)
        module->port_list_b = remove_node(module->port_list_b, port, &in_module);
    port->parent = remove_node(port->parent, module, &has_parent);
    // The two links are removed independently: 0 can also mean that just one of them was there,
    // and that one is gone now. An injected failure returns earlier, with both untouched.
    return in_module && has_parent;
}

pavo_port *pavo_port_create(const char *name)
{
    if (fails(PAVO_TEST_PORT_CREATE, __builtin_return_address(0)) || name == nullptr)
        return nullptr;
    auto *port = static_cast<StandinPort *>(calloc(1, sizeof(StandinPort)));
    if (port == nullptr)
        return nullptr;
    snprintf(port->name, sizeof(port->name), "%s", name);
    g_live_ports.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(g_stage_mutex);
        g_ports.push_back(&port->pub);
    }
    return &port->pub;
}

void pavo_port_destroy(pavo_port *port)
{
    if (port == nullptr)
        return;
    auto *dead = reinterpret_cast<StandinPort *>(port);
    {
        std::lock_guard<std::mutex> guard(g_stage_mutex);
        // A quarantined port's memory is not freed yet, so calloc cannot have reused its address
        // and a match is a second destruction. Checked before port->parent is read, which by then
        // would hold the fill pattern.
        if (std::find(g_dead_ports.begin(), g_dead_ports.end(), dead) != g_dead_ports.end()) {
            fprintf(stderr, "stand-in: port %p destroyed twice\n", static_cast<void *>(port));
            abort();
        }
        std::erase(g_ports, port);
    }
    // Has to come before the fill, which overwrites the parent pointer.
    free_list(port->parent);
    // Fills the whole private record, name included, because release_dead_port compares every byte
    // of it. Poisoning follows, as it would make this write an error.
    memset(dead, kDeadPortByte, sizeof(*dead));
    ASAN_POISON_MEMORY_REGION(dead, sizeof(*dead));
    {
        std::lock_guard<std::mutex> guard(g_stage_mutex);
        g_dead_ports.push_back(dead);
        // The 17th port makes the size exceed 16, so the oldest is checked and freed and 16
        // remain.
        if (g_dead_ports.size() > kQuarantinedPorts) {
            release_dead_port(g_dead_ports.front());
            g_dead_ports.erase(g_dead_ports.begin());
        }
    }
    g_live_ports.fetch_sub(1, std::memory_order_relaxed);
}

int32_t pavo_port_send_event_to_peer(pavo_port *port, pavo_event *event)
{
    if (fails(PAVO_TEST_SEND_EVENT_TO_PEER, __builtin_return_address(0)) || port == nullptr
        || event == nullptr)
        return 0;
    // Loaded once, and the copy is used for both the check and the call, as another thread may
    // change the peer in between.
    pavo_port *peer = __atomic_load_n(&port->peer, __ATOMIC_ACQUIRE);
    if (peer == nullptr || peer->event_func == nullptr)
        return 0;
    // The flag may be set for other reasons than a tap, so g_deliver is looked at again and a null
    // one falls through to the direct call.
    if (g_watched.load(std::memory_order_relaxed)) [[unlikely]] {
        pavo_test_deliver deliver = g_deliver.load(std::memory_order_acquire);
        if (deliver != nullptr)
            return deliver(port, peer, event, g_deliver_user.load(std::memory_order_acquire));
    }
    return peer->event_func(peer, event);
}

pavo_list *pavo_list_append(
    pavo_list *list, void *data, void * /*reserved_1*/, void * /*reserved_2*/)
{
    // Null on failure, never the old head: the list is intact, but a caller that assigns the
    // result unchecked loses it.
    if (fails(PAVO_TEST_LIST_APPEND, __builtin_return_address(0)))
        return nullptr;
    return append_node(list, data);
}

pavo_list *pavo_list_remove(pavo_list *list, void *data)
{
    // Asked directly, without g_watched, so removals are counted on the trigger either way. On a
    // hit the node stays linked and the head comes back as it was.
    if (g_keep_node.hit())
        return list;
    bool found = false;
    return remove_node(list, data, &found);
}

pavo_list *pavo_list_find_custom(pavo_list *list, void *key, pavo_list_func predicate)
{
    if (predicate == nullptr)
        return nullptr;
    for (pavo_list *node = list; node != nullptr; node = node->next) {
        // The node's data is passed first and the key second; the first non-zero answer wins.
        if (predicate(node->data, key))
            return node;
    }
    return nullptr;
}

int32_t pavo_list_traverse(pavo_list *list, pavo_list_func visitor, void *user)
{
    if (visitor == nullptr)
        return 0;
    for (pavo_list *node = list; node != nullptr; node = node->next) {
        // A visitor ends the walk by returning 0, which makes the whole call return 0; an empty
        // list gives 1. The next pointer is read after the visit, so a visitor must not free the
        // node it is on.
        if (!visitor(node->data, user))
            return 0;
    }
    return 1;
}

void pavo_test_fail(pavo_test_service service, uint32_t skip, int persistent)
{
    if (service < PAVO_TEST_SERVICE_COUNT)
        g_faults[service].test.arm(skip, persistent != 0);
    refresh_watch();
}

void pavo_test_keep_list_node(uint32_t skip, int persistent)
{
    g_keep_node.arm(skip, persistent != 0);
    refresh_watch();
}

void pavo_test_reset(void)
{
    for (auto &fault : g_faults)
        fault.test.reset();
    g_keep_node.reset();
    g_null_module_type_calls.store(0, std::memory_order_relaxed);
    // Does not necessarily clear the flag: an armed sweep failure, a scope or a tap outlives this
    // reset and keeps the services watched.
    refresh_watch();
}

uint32_t pavo_test_calls(pavo_test_service service)
{
    return service < PAVO_TEST_SERVICE_COUNT ? g_faults[service].test.calls() : 0;
}

uint32_t pavo_test_failures(void)
{
    uint32_t fired = 0;
    for (const auto &fault : g_faults)
        fired += fault.test.fired();
    return fired;
}

int pavo_test_sweep_scope(const void *stage_address)
{
    if (stage_address == nullptr) {
        // Setting the count to zero is enough to forget the slots; later scopes overwrite them
        // from the first on.
        g_scopes.store(0, std::memory_order_release);
        refresh_watch();
        return 1;
    }
    ScopeSearch search{reinterpret_cast<uintptr_t>(stage_address), 0, 0};
    dl_iterate_phdr(find_scope, &search);
    size_t scopes = g_scopes.load(std::memory_order_acquire);
    // An address found in no object leaves the search at 0, 0, which this comparison rejects.
    if (search.begin >= search.end || scopes >= kScopeSlots)
        return 0;
    for (size_t i = 0; i < scopes; ++i) {
        // Loaded objects do not overlap, so an equal start means the same library; it succeeds
        // without taking another slot.
        if (g_scope_begin[i].load(std::memory_order_relaxed) == search.begin)
            return 1;
    }
    g_scope_begin[scopes].store(search.begin, std::memory_order_relaxed);
    g_scope_end[scopes].store(search.end, std::memory_order_relaxed);
    // Published last, with release: raising the count earlier would let from_stage read a slot
    // whose bounds are not written yet.
    g_scopes.store(scopes + 1, std::memory_order_release);
    refresh_watch();
    return 1;
}

void pavo_test_sweep_fail(pavo_test_service service, uint32_t skip, int persistent)
{
    if (service < PAVO_TEST_SERVICE_COUNT)
        g_faults[service].sweep.arm(skip, persistent != 0);
    refresh_watch();
}

void pavo_test_sweep_reset(void)
{
    for (auto &fault : g_faults)
        fault.sweep.reset();
    refresh_watch();
}

uint32_t pavo_test_sweep_calls(pavo_test_service service)
{
    return service < PAVO_TEST_SERVICE_COUNT ? g_faults[service].sweep.calls() : 0;
}

uint32_t pavo_test_sweep_failures(pavo_test_service service)
{
    return service < PAVO_TEST_SERVICE_COUNT ? g_faults[service].sweep.fired() : 0;
}

void pavo_test_delivery_tap(pavo_test_deliver deliver, void *user)
{
    // User before function: the sender loads the function first, so one that sees the new function
    // does not pair it with the earlier user.
    g_deliver_user.store(user, std::memory_order_release);
    g_deliver.store(deliver, std::memory_order_release);
    refresh_watch();
}

void pavo_test_sweep_on_failure(pavo_test_notify notify, void *user)
{
    // Same order as for the tap. No refresh_watch is needed, because a notification only follows a
    // sweep failure, and arming that has refreshed the flag.
    g_notify_user.store(user, std::memory_order_release);
    g_notify.store(notify, std::memory_order_release);
}

size_t pavo_test_stage_modules(pavo_module **modules, size_t max)
{
    std::lock_guard<std::mutex> guard(g_stage_mutex);
    // Copies in order of creation and returns the full count, so a result above max tells of
    // modules left out: with three modules and a max of 2, two are copied and 3 is returned. A max
    // of 0 never touches the array.
    for (size_t i = 0; i < max && i < g_stage_modules.size(); ++i)
        modules[i] = g_stage_modules[i];
    return g_stage_modules.size();
}

int pavo_test_port_alive(const pavo_port *port)
{
    std::lock_guard<std::mutex> guard(g_stage_mutex);
    // Compares addresses without reading through the pointer, so a port long freed may be asked
    // about; if a newer port took the same address, the answer is 1.
    return std::find(g_ports.begin(), g_ports.end(), port) != g_ports.end() ? 1 : 0;
}

uint32_t pavo_test_dead_ports_written(void)
{
    std::lock_guard<std::mutex> guard(g_stage_mutex);
    for (StandinPort *port : g_dead_ports)
        release_dead_port(port);
    // The entries now point to freed memory and must go. From here on a second destruction of
    // those ports is no longer recognised.
    g_dead_ports.clear();
    return g_dead_ports_written;
}

uint32_t pavo_test_destroyed_locked(void)
{
    return g_destroyed_locked.load(std::memory_order_relaxed);
}

const char *pavo_test_service_name(pavo_test_service service)
{
    switch (service) {
    case PAVO_TEST_MODULE_CREATE:
        return "pavo_module_create";
    case PAVO_TEST_PORT_CREATE:
        return "pavo_port_create";
    case PAVO_TEST_MODULE_ADD_PORT:
        return "pavo_module_add_port";
    case PAVO_TEST_MODULE_REMOVE_PORT:
        return "pavo_module_remove_port";
    case PAVO_TEST_LIST_APPEND:
        return "pavo_list_append";
    case PAVO_TEST_SEND_EVENT_TO_PEER:
        return "pavo_port_send_event_to_peer";
    default:
        return "unknown";
    }
}

int32_t pavo_test_live_modules(void)
{
    return g_live_modules.load(std::memory_order_relaxed);
}

int32_t pavo_test_live_ports(void)
{
    return g_live_ports.load(std::memory_order_relaxed);
}

int32_t pavo_test_live_list_nodes(void)
{
    return g_live_nodes.load(std::memory_order_relaxed);
}

const char *pavo_test_module_name(const pavo_module *module)
{
    // Points into the module's own record, so it is valid only until the module is destroyed; the
    // same goes for a port's name.
    return module != nullptr ? standin_of(module)->name : nullptr;
}

const char *pavo_test_port_name(const pavo_port *port)
{
    return port != nullptr ? reinterpret_cast<const StandinPort *>(port)->name : nullptr;
}

uint32_t pavo_test_module_type(const pavo_module *module, uint32_t *value)
{
    // Leaves *value unwritten for a null module.
    if (module == nullptr)
        return 0;
    if (value != nullptr)
        *value = standin_of(module)->module_type_value;
    return standin_of(module)->module_type;
}

uint32_t pavo_test_module_type_calls(const pavo_module *module)
{
    return module != nullptr ? standin_of(module)->module_type_calls
                             : g_null_module_type_calls.load(std::memory_order_relaxed);
}

void pavo_test_free_list(pavo_list *list)
{
    // Also lowers the live node count, which freeing the nodes directly would leave too high.
    free_list(list);
}

size_t pavo_test_list_length(const pavo_list *list)
{
    size_t length = 0;
    for (; list != nullptr; list = list->next)
        ++length;
    return length;
}

} // extern "C"
