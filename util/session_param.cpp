// The session registry: one session_param per started session, in
// template_priv.l_session_params. Callers hold the module object's lock.

#include <stdlib.h>

#include "util/log.h"
#include "util/lookup.h"
#include "util/util.h"

namespace {

// The stream descriptions are the host's; only the list's nodes go back. A
// description still listed after its removal tells that the host kept the
// node: it stays the host's, and so do the nodes behind it.
void release_stream_nodes(session_param *session)
{
    while (session->l_stream_info != nullptr) {
        void *stream = session->l_stream_info->data;
        session->l_stream_info = pavo_list_remove(session->l_stream_info, stream);
        if (pavo_list_find_custom(session->l_stream_info, stream, template_util_compare_element)
            != nullptr)
            return;
    }
}

} // namespace

extern "C" int32_t template_util_create_session_param(
    template_priv *priv, uint32_t session_id, session_param **session)
{
    if (priv == nullptr || session == nullptr) {
        TEMPLATE_LOG(
            "failed: template %p %p", static_cast<void *>(priv), static_cast<void *>(session));
        return 0;
    }
    if (priv->l_session_params != nullptr
        && orlo::find_session_node(priv, &session_id) != nullptr) {
        TEMPLATE_LOG("failed: session id %d already present", static_cast<int>(session_id));
        return 0;
    }

    auto *record = static_cast<session_param *>(calloc(1, sizeof(session_param)));
    if (record == nullptr) {
        TEMPLATE_LOG("failed: session_param %p", static_cast<void *>(record));
        return 0;
    }
    record->session_id = session_id;
    pthread_mutex_init(&record->mutex, nullptr);

    pavo_list *head = pavo_list_append(priv->l_session_params, record, nullptr, nullptr);
    if (head == nullptr) {
        TEMPLATE_LOG("failed: l_session_param %p", static_cast<void *>(head));
        pthread_mutex_destroy(&record->mutex);
        free(record);
        return 0;
    }
    priv->l_session_params = head;
    *session = record;
    return 1;
}

extern "C" int32_t template_util_get_session_param(
    template_priv *priv, uint32_t session_id, session_param **session)
{
    return orlo::get_session_param(priv, session_id, session);
}

extern "C" int32_t template_util_remove_session_param(template_priv *priv, uint32_t session_id)
{
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template %p", static_cast<void *>(priv));
        return 0;
    }
    if (priv->l_session_params == nullptr) {
        TEMPLATE_LOG(
            "failed: template->l_session_params %p", static_cast<void *>(priv->l_session_params));
        return 0;
    }
    pavo_list *node = orlo::find_session_node(priv, &session_id);
    if (node == nullptr) {
        TEMPLATE_LOG("failed: l_session_param %p", static_cast<void *>(node));
        return 0;
    }
    // The search matches no node without data.
    auto *record = static_cast<session_param *>(node->data);

    // The host may release the node here: nothing is read from it afterwards.
    // The record goes only once its node is gone, so that a node the host
    // kept never leads to freed memory; it is looked for while the record
    // still lives.
    priv->l_session_params = pavo_list_remove(priv->l_session_params, record);
    if (orlo::find_session_node(priv, &session_id) != nullptr) {
        TEMPLATE_LOG("failed: pavo_list_remove %p", static_cast<void *>(record));
        return 0;
    }
    release_stream_nodes(record);
    pthread_mutex_destroy(&record->mutex);
    free(record);
    return 1;
}

int32_t template_util_compare_identity_in_session_param(void *data1, void *data2)
{
    if (data1 == nullptr || data2 == nullptr) {
        TEMPLATE_LOG("failed: data1 %p data2 %p", data1, data2);
        return 0;
    }
    return static_cast<session_param *>(data1)->session_id == *static_cast<uint32_t *>(data2);
}

int32_t template_util_compare_element(void *data1, void *data2)
{
    return data1 == data2;
}
