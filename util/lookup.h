// The registry lookups that every event makes, inline so that the event hook
// pays no call for them. The exported template_util_get_session_param and
// template_util_get_stream_info are these same bodies, and the lines carry
// their names. Reentrant; the locking is as theirs.
#pragma once

#include <stddef.h>

#include "util/log.h"
#include "util/mutex_guard.h"
#include "util/util.h"

namespace orlo {

// The session half of an identity, read from memory on its own: GCC turns
// the shift of a loaded identity into a load and a shift on x86, but this
// into a single 16-bit load, as it does the shift on ARM.
inline uint32_t identity_session(const uint32_t *identity)
{
    constexpr size_t kSessionHalf
        = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? sizeof(uint16_t) : 0;
    uint16_t session = 0;
    __builtin_memcpy(
        &session, reinterpret_cast<const char *>(identity) + kSessionHalf, sizeof session);
    return session;
}

// A list node without data, met by an event search: reported as the
// registry's own predicate reports it. Out of line, so that the predicates
// set up nothing for it on their way.
[[gnu::cold, gnu::noinline]] static inline int32_t null_session_element(void *data1, void *data2)
{
    TEMPLATE_LOG_AS("template_util_compare_identity_in_session_param", "failed: data1 %p data2 %p",
        data1, data2);
    return 0;
}

[[gnu::cold, gnu::noinline]] static inline int32_t null_stream_element(void *data1, void *data2)
{
    TEMPLATE_LOG_AS("template_util_compare_identity_from_stream_info", "failed: data1 %p data2 %p",
        data1, data2);
    return 0;
}

} // namespace orlo

// The event hook's predicates. Their key points into the event the hook was
// handed, so only the list element can be null. Internal linkage, so that the
// hook takes their address without a load from the GOT.
extern "C" {

// The key is the event's identity: its session half is the session number.
static inline int32_t template_util_event_in_session_param(void *data1, void *data2)
{
    if (data1 == nullptr) [[unlikely]]
        return orlo::null_session_element(data1, data2);
    return static_cast<session_param *>(data1)->session_id
        == orlo::identity_session(static_cast<uint32_t *>(data2));
}

static inline int32_t template_util_event_from_stream_info(void *data1, void *data2)
{
    if (data1 == nullptr) [[unlikely]]
        return orlo::null_stream_element(data1, data2);
    return static_cast<pavo_stream_info *>(data1)->identity == *static_cast<uint32_t *>(data2);
}

} // extern "C"

namespace orlo {

inline pavo_list *find_session_node(template_priv *priv, uint32_t *session_id)
{
    return pavo_list_find_custom(
        priv->l_session_params, session_id, template_util_compare_identity_in_session_param);
}

inline pavo_list *find_stream_node(session_param *session, void *key)
{
    return pavo_list_find_custom(
        session->l_stream_info, key, template_util_compare_identity_from_stream_info);
}

// A session search's key. The registry's own functions are handed the
// session number; the event hook keys on the event's identity, whose session
// half is the number.
struct SessionNumberKey {
    static constexpr pavo_list_func kMatches = template_util_compare_identity_in_session_param;
    static uint32_t session_id(const uint32_t *key) { return *key; }
};

struct EventIdentityKey {
    static constexpr pavo_list_func kMatches = template_util_event_in_session_param;
    static uint32_t session_id(const uint32_t *key) { return PAVO_IDENTITY_SESSION(*key); }
};

// The caller holds the module object's lock. An empty list is searched too,
// as the host's search gives null for it, and told apart from a miss only
// when nothing is found.
template <typename Key>
inline int32_t get_session_param(template_priv *priv, uint32_t *key, session_param **session)
{
    constexpr const char *kFunc = "template_util_get_session_param";
    if (priv == nullptr || session == nullptr) {
        TEMPLATE_LOG_AS(
            kFunc, "failed: %p %p", static_cast<void *>(priv), static_cast<void *>(session));
        return 0;
    }
    pavo_list *node = pavo_list_find_custom(priv->l_session_params, key, Key::kMatches);
    if (node == nullptr) [[unlikely]] {
        if (priv->l_session_params == nullptr)
            TEMPLATE_LOG_AS(kFunc, "failed: template->l_session_params %p",
                static_cast<void *>(priv->l_session_params));
        else
            TEMPLATE_LOG_AS(kFunc, "failed: session_param not found for session id %d",
                static_cast<int>(Key::session_id(key)));
        return 0;
    }
    *session = static_cast<session_param *>(node->data);
    return 1;
}

// Takes the session's mutex: the caller must not hold it. `key` points to the
// whole identity.
template <pavo_list_func Matches>
inline int32_t get_stream_info(
    session_param *session, uint32_t *key, pavo_stream_info **stream_info)
{
    constexpr const char *kFunc = "template_util_get_stream_info";
    if (session == nullptr || stream_info == nullptr) {
        TEMPLATE_LOG_AS(
            kFunc, "failed: %p %p", static_cast<void *>(session), static_cast<void *>(stream_info));
        return 0;
    }

    MutexGuard guard(session->mutex);

    pavo_list *node = pavo_list_find_custom(session->l_stream_info, key, Matches);
    if (node == nullptr) [[unlikely]] {
        TEMPLATE_LOG_AS(kFunc, "failed: l_stream_info %p", static_cast<void *>(node));
        return 0;
    }
    *stream_info = static_cast<pavo_stream_info *>(node->data);
    return 1;
}

} // namespace orlo
