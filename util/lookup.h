// The registries' searches. get_session_param and get_stream_info are the
// bodies of the exported template_util_get_session_param and
// template_util_get_stream_info, whose names their lines carry, and what the
// event hook calls: internal linkage, so that the hook's call goes through
// no PLT and may be inlined. Reentrant.
#pragma once

#include "util/log.h"
#include "util/mutex_guard.h"
#include "util/util.h"

namespace orlo {

// The caller holds the module object's lock.
static inline pavo_list *find_session_node(template_priv *priv, uint32_t *session_id)
{
    return pavo_list_find_custom(
        priv->l_session_params, session_id, template_util_compare_identity_in_session_param);
}

// The caller holds the session's mutex. `key` points to a whole identity.
static inline pavo_list *find_stream_node(session_param *session, void *key)
{
    return pavo_list_find_custom(
        session->l_stream_info, key, template_util_compare_identity_from_stream_info);
}

// The caller holds the module object's lock. An empty list is searched too,
// as the host's search gives null for it, and told apart from a miss only
// when nothing is found.
static inline int32_t get_session_param(
    template_priv *priv, uint32_t session_id, session_param **session)
{
    constexpr const char *kFunc = "template_util_get_session_param";
    if (priv == nullptr || session == nullptr) {
        TEMPLATE_LOG_AS(
            kFunc, "failed: %p %p", static_cast<void *>(priv), static_cast<void *>(session));
        return 0;
    }
    pavo_list *node = find_session_node(priv, &session_id);
    if (node == nullptr) {
        if (priv->l_session_params == nullptr)
            TEMPLATE_LOG_AS(kFunc, "failed: template->l_session_params %p",
                static_cast<void *>(priv->l_session_params));
        else
            TEMPLATE_LOG_AS(kFunc, "failed: session_param not found for session id %d",
                static_cast<int>(session_id));
        return 0;
    }
    *session = static_cast<session_param *>(node->data);
    return 1;
}

// Whether the session holds a stream. Takes the session's mutex, since an
// integrator may change the list under that mutex alone: the caller must not
// hold it.
static inline bool holds_streams(session_param *session)
{
    MutexGuard guard(session->mutex);
    return session->l_stream_info != nullptr;
}

// Takes the session's mutex: the caller must not hold it.
static inline int32_t get_stream_info(
    session_param *session, uint32_t identity, pavo_stream_info **stream_info)
{
    constexpr const char *kFunc = "template_util_get_stream_info";
    if (session == nullptr || stream_info == nullptr) {
        TEMPLATE_LOG_AS(
            kFunc, "failed: %p %p", static_cast<void *>(session), static_cast<void *>(stream_info));
        return 0;
    }

    MutexGuard guard(session->mutex);

    pavo_list *node = find_stream_node(session, &identity);
    if (node == nullptr) {
        TEMPLATE_LOG_AS(kFunc, "failed: l_stream_info %p", static_cast<void *>(node));
        return 0;
    }
    *stream_info = static_cast<pavo_stream_info *>(node->data);
    return 1;
}

} // namespace orlo
