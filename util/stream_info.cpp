// The stream information registry: a session's l_stream_info, keyed by the
// whole identity and holding the host's descriptions by reference. Every
// operation holds the session's mutex around its search and change.

#include "util/log.h"
#include "util/lookup.h"
#include "util/mutex_guard.h"
#include "util/util.h"

extern "C" int32_t template_util_append_stream_info(
    session_param *session, pavo_stream_info *stream_info)
{
    if (session == nullptr || stream_info == nullptr) {
        TEMPLATE_LOG(
            "failed: %p %p", static_cast<void *>(session), static_cast<void *>(stream_info));
        return 0;
    }

    orlo::MutexGuard guard(session->mutex);

    if (orlo::find_stream_node(session, &stream_info->identity) != nullptr) {
        TEMPLATE_LOG("stream info ide %x already present in list", stream_info->identity);
        return 0;
    }
    pavo_list *head = pavo_list_append(session->l_stream_info, stream_info, nullptr, nullptr);
    if (head == nullptr) {
        TEMPLATE_LOG("failed: l_stream_info %p", static_cast<void *>(head));
        return 0;
    }
    session->l_stream_info = head;
    return 1;
}

extern "C" int32_t template_util_remove_stream_info(session_param *session, uint32_t identity)
{
    if (session == nullptr) {
        TEMPLATE_LOG("failed: %p", static_cast<void *>(session));
        return 0;
    }

    orlo::MutexGuard guard(session->mutex);

    pavo_list *node = orlo::find_stream_node(session, &identity);
    if (node == nullptr) {
        TEMPLATE_LOG("failed: l_stream_info %p", static_cast<void *>(node));
        return 0;
    }
    // Nothing is read from the node after its removal, which the host may
    // refuse: the description still found tells it.
    void *stream_info = node->data;
    session->l_stream_info = pavo_list_remove(session->l_stream_info, stream_info);
    if (orlo::find_stream_node(session, &identity) != nullptr) {
        TEMPLATE_LOG("failed: pavo_list_remove %p", stream_info);
        return 0;
    }
    return 1;
}

extern "C" int32_t template_util_get_stream_info(
    session_param *session, uint32_t identity, pavo_stream_info **stream_info)
{
    return orlo::get_stream_info(session, identity, stream_info);
}

int32_t template_util_compare_identity_from_stream_info(void *data1, void *data2)
{
    if (data1 == nullptr || data2 == nullptr) {
        TEMPLATE_LOG("failed: data1 %p data2 %p", data1, data2);
        return 0;
    }
    return static_cast<pavo_stream_info *>(data1)->identity == *static_cast<uint32_t *>(data2);
}
