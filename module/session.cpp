// Session start and stop: one session_param per started session.

#include "module/module.h"
#include "port/port.h"
#include "util/log.h"
#include "util/mutex_guard.h"

// Returns 1 once the session has its record, 0 otherwise. The record lasts until
// module_template_stop_session removes it or, for a session never stopped, until
// module_template_deinit does.
int32_t module_template_start_session(pavo_module *module, uint32_t session_id)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }

    // Taken before module_private is read and held until return, so starts and stops on different
    // host threads change the session records one at a time.
    orlo::MutexGuard guard(module->lock);

    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));
        TEMPLATE_LOG("failed");
        return 0;
    }

    session_param *session = nullptr;
    int32_t ret = template_util_create_session_param(priv, session_id, &session);
    if (!ret) {
        TEMPLATE_LOG(
            "failed: template_util_create_session_param %d %p", ret, static_cast<void *>(session));
        TEMPLATE_LOG("failed");
        return 0;
    }
    return 1;
}

int32_t module_template_stop_session(pavo_module *module, uint32_t session_id)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return 0;
    }

    orlo::MutexGuard guard(module->lock);

    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));
        return 0;
    }

    if (!template_util_remove_session_param(priv, session_id)) {
        TEMPLATE_LOG("failed: template_util_remove_session_param");
        return 0;
    }
    // The ports bound to the stopped session are free for the next one; a
    // port still linked keeps its neighbour until the host unlinks it.
    port_template_free_idle_ports(module, session_id, nullptr);
    return 1;
}
