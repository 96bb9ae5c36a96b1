// The stand-in host framework: modules, ports and singly linked lists, with
// injectable failures and counts of what it holds.
//
// Thread model as the host's: the list services take no lock (their callers
// serialise each list), module and port creation and destruction are
// thread-safe, and pavo_port_send_event_to_peer may run on any thread while
// a port's peer changes.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pavo_test.h"
#include "standin/fault_point.h"

namespace {

// Serves modules, ports and lists from zeroed heap blocks that are larger than the public records
// callers see; the public part comes first, so one pointer serves for both. A module and a port
// are joined from both sides: a node in one of the module's port lists carries the port, and a
// node in the port's parent list carries the module. Services that can be made to fail ask their
// fault point before they look at their arguments. The internal list helpers ask none, so a
// failure armed for the list append service leaves adding a port to a module alone.
constexpr size_t kModuleNameSize = 64;

// The host's own parts of its records live behind the public ones.
struct StandinModule {
    // Must stay the first member: standin_of casts the public pointer straight to the whole
    // record, and destruction frees the block through that same address.
    pavo_module pub;
    // A copy cut to 63 characters plus the terminator, so the caller's string need not outlive the
    // create call.
    char name[kModuleNameSize];
    uint32_t module_type;
    uint32_t module_type_value;
    uint32_t module_type_calls;
};

// Laid out like StandinModule, with the public record first, because destruction and the name
// lookup cast a pavo_port pointer back to this type.
struct StandinPort {
    pavo_port pub;
    char name[PAVO_PORT_NAME_SIZE];
};

// Indexed by service number; the test entry points check the number against the count before they
// index.
standin::FaultPoint g_faults[PAVO_TEST_SERVICE_COUNT];
standin::FaultPoint g_keep_node; // pavo_list_remove keeps its node when it hits
std::atomic<int32_t> g_live_modules{0};
std::atomic<int32_t> g_live_ports{0};
// Covers nodes in module port lists, port parent lists and callers' own lists alike, since all of
// them are made by new_node and released by free_node.
std::atomic<int32_t> g_live_nodes{0};

// Stands first in its callers' conditions, so a call that would be refused for a null argument
// still reaches the fault point.
bool fails(pavo_test_service service)
{
    return g_faults[service].hit();
}

StandinModule *standin_of(pavo_module *module)
{
    return reinterpret_cast<StandinModule *>(module);
}

const StandinModule *standin_of(const pavo_module *module)
{
    return reinterpret_cast<const StandinModule *>(module);
}

// The zeroed block leaves next null, which is the end mark that append_node and the list walks
// rely on. A failed allocation leaves the live count as it was.
pavo_list *new_node(void *data)
{
    auto *node = static_cast<pavo_list *>(calloc(1, sizeof(pavo_list)));
    if (node == nullptr)
        return nullptr;
    node->data = data;
    g_live_nodes.fetch_add(1, std::memory_order_relaxed);
    return node;
}

// Releases the node alone; what data points to stays with its owner.
void free_node(pavo_list *node)
{
    free(node);
    g_live_nodes.fetch_sub(1, std::memory_order_relaxed);
}

// Returns the head to store: the new node for an empty list, otherwise the list passed in. Null
// means no node could be made and the list is unchanged, so a caller must test the result before
// it overwrites its own head. Data already in the list is added again.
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
    // link holds the address of the pointer that leads to the current node, so the head needs no
    // special case. With A then B, removing A writes B into the local list, which is returned as
    // the new head; removing B writes null into A's next.
    pavo_list **link = &list;
    while (*link != nullptr) {
        if ((*link)->data == data) {
            pavo_list *node = *link;
            *link = node->next;
            // Freed after the unlinking, which still reads the node's next.
            free_node(node);
            *found = true;
            break;
        }
        link = &(*link)->next;
    }
    return list;
}

void free_list(pavo_list *list)
{
    while (list != nullptr) {
        // Read before the node is freed, since next lies inside it.
        pavo_list *next = list->next;
        free_node(list);
        list = next;
    }
}

// Any direction other than sink selects port_list_b, so a port's direction has to be set before
// the port is added.
pavo_list **port_list_for(pavo_module *module, const pavo_port *port)
{
    return port->direction == PAVO_PORT_DIR_SINK ? &module->port_list_a : &module->port_list_b;
}

} // namespace

extern "C" {

pavo_module *pavo_module_create(const char *name)
{
    if (fails(PAVO_TEST_MODULE_CREATE) || name == nullptr)
        return nullptr;
    auto *module = static_cast<StandinModule *>(calloc(1, sizeof(StandinModule)));
    if (module == nullptr)
        return nullptr;
    snprintf(module->name, sizeof(module->name), "%s", name);
    pthread_mutex_init(&module->pub.lock, nullptr);
    g_live_modules.fetch_add(1, std::memory_order_relaxed);
    return &module->pub;
}

void pavo_module_destroy(pavo_module *module)
{
    if (module == nullptr)
        return;
    // Ports the module still lists stay their owners' to destroy.
    free_list(module->port_list_a);
    free_list(module->port_list_b);
    // The mutex lies inside the block, so it goes before the block does, and no thread may still
    // hold it.
    pthread_mutex_destroy(&module->lock);
    free(standin_of(module));
    g_live_modules.fetch_sub(1, std::memory_order_relaxed);
}

// A module keeps one type and value: a second call replaces both, while the call count goes on
// rising.
int32_t pavo_module_add_type(pavo_module *module, uint32_t module_type, uint32_t value)
{
    if (module == nullptr)
        return 0;
    StandinModule *standin = standin_of(module);
    standin->module_type = module_type;
    standin->module_type_value = value;
    standin->module_type_calls++;
    return 1;
}

// Makes both links or neither, and returns 1 only when both nodes exist.
int32_t pavo_module_add_port(pavo_module *module, pavo_port *port)
{
    if (fails(PAVO_TEST_MODULE_ADD_PORT) || module == nullptr || port == nullptr)
        return 0;
    pavo_list **list = port_list_for(module, port);
    pavo_list *head = append_node(*list, port);
    if (head == nullptr)
        return 0;
    // If this second node can't be made, the first is taken out again. For a module without ports,
    // *list is still null here and the removal hands back null; for a longer list the new tail is
    // cut off.
    pavo_list *parent = append_node(port->parent, module);
    if (parent == nullptr) {
        bool found = false;
        *list = remove_node(head, port, &found);
        return 0;
    }
    *list = head;
    port->parent = parent;
    return 1;
}

// Removes whichever of the two links it finds, but returns 1 only if both were there.
int32_t pavo_module_remove_port(pavo_module *module, pavo_port *port)
{
    if (fails(PAVO_TEST_MODULE_REMOVE_PORT) || module == nullptr || port == nullptr)
        return 0;
    bool in_module = false;
    bool has_parent = false;
    module->port_list_a = remove_node(module->port_list_a, port, &in_module);
    // Searches both lists instead of asking port_list_for, so a port is found even if its
    // direction changed after it was added.
    if (!in_module)
        module->port_list_b = remove_node(module->port_list_b, port, &in_module);
    port->parent = remove_node(port->parent, module, &has_parent);
    return in_module && has_parent;
}

pavo_port *pavo_port_create(const char *name)
{
    if (fails(PAVO_TEST_PORT_CREATE) || name == nullptr)
        return nullptr;
    auto *port = static_cast<StandinPort *>(calloc(1, sizeof(StandinPort)));
    if (port == nullptr)
        return nullptr;
    snprintf(port->name, sizeof(port->name), "%s", name);
    g_live_ports.fetch_add(1, std::memory_order_relaxed);
    return &port->pub;
}

// Frees the port's parent nodes but not the node a module's port list holds for it, so
// pavo_module_remove_port has to come first or the module keeps a pointer to freed memory.
void pavo_port_destroy(pavo_port *port)
{
    if (port == nullptr)
        return;
    free_list(port->parent);
    free(reinterpret_cast<StandinPort *>(port));
    g_live_ports.fetch_sub(1, std::memory_order_relaxed);
}

int32_t pavo_port_send_event_to_peer(pavo_port *port, pavo_event *event)
{
    if (fails(PAVO_TEST_SEND_EVENT_TO_PEER) || port == nullptr || event == nullptr)
        return 0;
    // Loaded once into a local, so the null test and the call below use the same peer even if
    // another thread changes the field in between.
    pavo_port *peer = __atomic_load_n(&port->peer, __ATOMIC_ACQUIRE);
    if (peer == nullptr || peer->event_func == nullptr)
        return 0;
    // Runs the peer's handler on the caller's thread. Its result is passed through, so a 0 can
    // come from the handler as well as from a missing peer.
    return peer->event_func(peer, event);
}

pavo_list *pavo_list_append(
    pavo_list *list, void *data, void * /*reserved_1*/, void * /*reserved_2*/)
{
    if (fails(PAVO_TEST_LIST_APPEND))
        return nullptr;
    return append_node(list, data);
}

// Returns the head to store. A kept node and data that was not in the list look the same to the
// caller: the list comes back unchanged.
pavo_list *pavo_list_remove(pavo_list *list, void *data)
{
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
        if (predicate(node->data, key))
            return node;
    }
    return nullptr;
}

// Stops at the first visitor that returns 0. An empty list gives 1 without a call. next is read
// after the visitor returns, so a visitor must not free the node it is on.
int32_t pavo_list_traverse(pavo_list *list, pavo_list_func visitor, void *user)
{
    if (visitor == nullptr)
        return 0;
    for (pavo_list *node = list; node != nullptr; node = node->next) {
        if (!visitor(node->data, user))
            return 0;
    }
    return 1;
}

void pavo_test_fail(pavo_test_service service, uint32_t skip, int persistent)
{
    if (service < PAVO_TEST_SERVICE_COUNT)
        g_faults[service].arm(skip, persistent != 0);
}

void pavo_test_keep_list_node(uint32_t skip, int persistent)
{
    g_keep_node.arm(skip, persistent != 0);
}

// Clears the fault points but not the live counts, which follow objects that still exist.
void pavo_test_reset(void)
{
    for (auto &fault : g_faults)
        fault.reset();
    g_keep_node.reset();
}

uint32_t pavo_test_calls(pavo_test_service service)
{
    return service < PAVO_TEST_SERVICE_COUNT ? g_faults[service].calls() : 0;
}

// Sums the per-service points; removals that kept their node are not included.
uint32_t pavo_test_failures(void)
{
    uint32_t fired = 0;
    for (const auto &fault : g_faults)
        fired += fault.fired();
    return fired;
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

// Points into the module's record, so the result is valid until the module is destroyed.
const char *pavo_test_module_name(const pavo_module *module)
{
    return module != nullptr ? standin_of(module)->name : nullptr;
}

const char *pavo_test_port_name(const pavo_port *port)
{
    return port != nullptr ? reinterpret_cast<const StandinPort *>(port)->name : nullptr;
}

// For a null module, *value is left unwritten.
uint32_t pavo_test_module_type(const pavo_module *module, uint32_t *value)
{
    if (module == nullptr)
        return 0;
    if (value != nullptr)
        *value = standin_of(module)->module_type_value;
    return standin_of(module)->module_type;
}

uint32_t pavo_test_module_type_calls(const pavo_module *module)
{
    return module != nullptr ? standin_of(module)->module_type_calls : 0;
}

void pavo_test_free_list(pavo_list *list)
{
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
