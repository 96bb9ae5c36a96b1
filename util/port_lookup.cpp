// Finding one of the module's ports by direction, and the configuration chain.

#include "util/log.h"
#include "util/util.h"

namespace {

// The successor of `node` in the chain as it would stand with `appended`
// linked behind `tail`.
cfg_node *next_after_append(const cfg_node *node, const cfg_node *tail, cfg_node *appended)
{
    return node == tail ? appended : node->next;
}

// Floyd's walk over the chain that the append would make: it loops exactly
// when the two walkers meet.
bool append_would_loop(cfg_node *head, cfg_node *tail, cfg_node *appended)
{
    cfg_node *slow = head != nullptr ? head : appended;
    cfg_node *fast = slow;
    for (;;) {
        for (int step = 0; step < 2; ++step) {
            fast = next_after_append(fast, tail, appended);
            if (fast == nullptr)
                return false;
        }
        slow = next_after_append(slow, tail, appended);
        if (slow == fast)
            return true;
    }
}

// The chain's last node in `*tail` (null for an empty chain), found with
// Floyd's walk so that a chain its owner looped ends the walk; false when the
// chain loops and so has no last node.
bool find_tail(cfg_node *head, cfg_node **tail)
{
    *tail = head;
    if (head == nullptr)
        return true;
    const cfg_node *slow = head;
    cfg_node *fast = head;
    for (;;) {
        for (int step = 0; step < 2; ++step) {
            if (fast->next == nullptr) {
                *tail = fast;
                return true;
            }
            fast = fast->next;
        }
        slow = slow->next;
        if (slow == fast)
            return false;
    }
}

} // namespace

extern "C" int32_t template_util_get_port_from_module(
    pavo_module *module, pavo_port **port, int32_t direction, uint32_t /*identity*/)
{
    if (module == nullptr || port == nullptr) {
        TEMPLATE_LOG("failed: module %p sink_port %p", static_cast<void *>(module),
            static_cast<void *>(port));
        return 0;
    }
    *port = nullptr;

    pavo_list *node = pavo_list_find_custom(
        module->port_list_a, &direction, template_util_compare_port_direction);
    if (node == nullptr)
        node = pavo_list_find_custom(
            module->port_list_b, &direction, template_util_compare_port_direction);
    if (node == nullptr) {
        TEMPLATE_LOG("failed: invalid direction %d", direction);
        return 0;
    }
    *port = static_cast<pavo_port *>(node->data);
    return 1;
}

int32_t template_util_compare_port_direction(void *data1, void *data2)
{
    if (data1 == nullptr || data2 == nullptr) {
        TEMPLATE_LOG("failed: data1 %p data2 %p", data1, data2);
        return 0;
    }
    return static_cast<pavo_port *>(data1)->direction == *static_cast<int32_t *>(data2);
}

extern "C" int32_t template_util_append_cfg(cfg_node **head, cfg_node *node)
{
    if (node == nullptr) {
        TEMPLATE_LOG("failed: %p", static_cast<void *>(node));
        return 0;
    }
    if (head == nullptr) {
        TEMPLATE_LOG("failed: head %p", static_cast<void *>(head));
        return 0;
    }

    cfg_node *tail = nullptr;
    if (!find_tail(*head, &tail)) {
        TEMPLATE_LOG("failed: chain at %p loops", static_cast<void *>(*head));
        return 0;
    }
    if (append_would_loop(*head, tail, node)) {
        TEMPLATE_LOG("failed: cfg_node %p would make the chain loop", static_cast<void *>(node));
        return 0;
    }

    if (tail == nullptr) {
        *head = node;
        return 1;
    }
    tail->next = node;
    tail->next_size = TEMPLATE_CFG_NEXT_SIZE;
    return 1;
}
