/* Stage libraries that break the entry protocol, one way each, so that
 * pavo-run's tests can show what it says about each; and two that mishandle
 * a host failure, for the fault sweep to find: one leaks, one crashes. */
#include <signal.h>
#include <stddef.h>

#include "orlo_isp_template.h"
#include "pavo.h"

#if defined(STUB_NO_TABLE)
const template_entry_table *module_open(void)
{
    return NULL;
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
