/* Stage libraries that break the entry protocol, one way each, so that
 * pavo-run's tests can show what it says about each; two that mishandle a
 * host failure, for the fault sweep to find: one leaks, one crashes; and a
 * stage not built from this template. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "orlo_isp_template.h"
#include "pavo.h"

/* An address no loaded object holds. */
#define STUB_NOWHERE ((uintptr_t)0x1000)

#if defined(STUB_NO_TABLE)
const template_entry_table *module_open(void)
{
    return NULL;
}
#elif defined(STUB_TABLE_OUTSIDE)
const template_entry_table *module_open(void)
{
    return (const template_entry_table *)STUB_NOWHERE;
}
#elif defined(STUB_INIT_OUTSIDE)
/* The C library's abort as init: a host that calls it dies. */
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
static const template_entry_table stub_table
    = {(pavo_module * (*)(const char *))(void (*)(void))abort, stub_deinit};
const template_entry_table *module_open(void)
{
    return &stub_table;
}
#elif defined(STUB_FOREIGN)
/* A stage of its own making: a module and two ports whose private records
 * are not this project's (a session list that is no list). */
static uintptr_t stub_priv[1] = {STUB_NOWHERE};
static int32_t stub_port_private[1] = {7};
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    module->module_private = stub_priv;
    for (int32_t direction = 0; direction < 2; ++direction) {
        pavo_port *port = pavo_port_create(direction ? "foreign_src" : "foreign_sink");
        if (port == NULL)
            continue;
        port->direction = direction ? PAVO_PORT_DIR_SOURCE : PAVO_PORT_DIR_SINK;
        port->port_private = stub_port_private;
        if (!pavo_module_add_port(module, port))
            pavo_port_destroy(port);
    }
    return module;
}
static void stub_deinit(pavo_module *module)
{
    while (module->port_list_a != NULL || module->port_list_b != NULL) {
        pavo_list *list = module->port_list_a != NULL ? module->port_list_a : module->port_list_b;
        pavo_port *port = (pavo_port *)list->data;
        if (!pavo_module_remove_port(module, port))
            break;
        pavo_port_destroy(port);
    }
    pavo_module_destroy(module);
}
static const template_entry_table stub_table = {stub_init, stub_deinit};
const template_entry_table *module_open(void)
{
    return &stub_table;
}
#else
#if defined(STUB_LEAKY) || defined(STUB_CRASHY)
static pavo_port *stub_port;
static void stub_deinit(pavo_module *module)
{
    pavo_port_destroy(stub_port);
    stub_port = NULL;
    pavo_module_destroy(module);
}
#else
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
#endif
#if defined(STUB_INIT_REFUSES)
static pavo_module *stub_init(const char *name)
{
    (void)name;
    return NULL;
}
static const template_entry_table stub_table = {stub_init, stub_deinit};
#elif defined(STUB_LEAKY)
/* A refused port leaves the module made and says nothing; deinit would
 * have destroyed both. */
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    stub_port = pavo_port_create("stub");
    if (stub_port == NULL)
        return NULL;
    return module;
}
static const template_entry_table stub_table = {stub_init, stub_deinit};
#elif defined(STUB_CRASHY)
/* A refused port is taken for a made one. */
static pavo_module *stub_init(const char *name)
{
    pavo_module *module = pavo_module_create(name);
    if (module == NULL)
        return NULL;
    stub_port = pavo_port_create("stub");
    if (stub_port == NULL)
        raise(SIGSEGV);
    return module;
}
static const template_entry_table stub_table = {stub_init, stub_deinit};
#else
static const template_entry_table stub_table = {NULL, stub_deinit};
#endif
const template_entry_table *module_open(void)
{
    return &stub_table;
}
#endif
