// Module entry and lifecycle, and the module hooks that keep no bookkeeping.

#include "module/module.h"

#include <stdlib.h>
#include <string.h>

#include "port/port.h"
#include "util/log.h"

namespace {

// The comparison runs one past the name's length, so that both a prefix of
// the name and the name with more characters behind it are refused.
bool is_module_name(const char *name)
{
    return strncmp(name, TEMPLATE_MODULE_NAME, sizeof(TEMPLATE_MODULE_NAME)) == 0;
}

// Sessions the host never stopped still own their records when the module
// goes away. A removal that fails leaves its record listed, in its place (a
// host that keeps the node), and the host's: the walk passes over it to the
// sessions behind it. Each look either removes a session or passes over one
// more, so the walk ends.
void release_sessions(template_priv *priv)
{
    size_t kept = 0;
    for (;;) {
        pavo_list *node = port_template_find_element(priv->l_session_params, kept);
        if (node == nullptr)
            return;
        auto *session = static_cast<session_param *>(node->data);
        if (!template_util_remove_session_param(priv, session->session_id)) {
            TEMPLATE_LOG_AS("module_template_deinit",
                "failed: template_util_remove_session_param %p", static_cast<void *>(session));
            ++kept;
        }
    }
}

constexpr template_entry_table entry_table = {
    module_template_init,
    module_template_deinit,
};

} // namespace

extern "C" const template_entry_table *module_open(void)
{
    return &entry_table;
}

pavo_module *module_template_init(const char *name)
{
    if (name == nullptr) {
        TEMPLATE_LOG("failed: name %p", static_cast<const void *>(name));
        return nullptr;
    }
    if (!is_module_name(name)) {
        TEMPLATE_LOG("failed: invalid name %s expected %s", name, TEMPLATE_MODULE_NAME);
        return nullptr;
    }

    pavo_module *module = pavo_module_create(name);
    if (module == nullptr) {
        TEMPLATE_LOG("failed: pavo_module_create");
        return nullptr;
    }

    if (!port_template_create(module)) {
        TEMPLATE_LOG("failed: port_template_create");
        pavo_module_destroy(module);
        TEMPLATE_LOG("failed");
        return nullptr;
    }

    module->set_mod = module_template_set_mod;
    module->query_mod = module_template_query_mod;
    module->start_session = module_template_start_session;
    module->stop_session = module_template_stop_session;

    auto *priv = static_cast<template_priv *>(calloc(1, sizeof(template_priv)));
    if (priv == nullptr) {
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));
        port_template_delete_ports(module);
        pavo_module_destroy(module);
        TEMPLATE_LOG("failed");
        return nullptr;
    }

    module->module_private = priv;
    return module;
}

void module_template_deinit(pavo_module *module)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return;
    }

    auto *priv = static_cast<template_priv *>(module->module_private);
    if (priv == nullptr)
        TEMPLATE_LOG("failed: template_priv %p", static_cast<void *>(priv));

    port_template_delete_ports(module);
    pavo_module_destroy(module);

    if (priv != nullptr) {
        release_sessions(priv);
        free(priv);
    }
}

void module_template_set_mod(pavo_module *module, uint32_t module_type, uint32_t value)
{
    if (module == nullptr) {
        TEMPLATE_LOG("failed: module %p", static_cast<void *>(module));
        return;
    }
    pavo_module_add_type(module, module_type, value);
}

int32_t module_template_query_mod(pavo_module * /*module*/, void * /*query*/, uint32_t /*identity*/)
{
    return 1;
}
