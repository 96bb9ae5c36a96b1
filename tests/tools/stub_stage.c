/* Stage libraries that break the entry protocol, one way each, so that
 * pavo-run's tests can show what it says about each. */
#include <stddef.h>

#include "orlo_isp_template.h"

#if defined(STUB_NO_TABLE)
const template_entry_table *module_open(void)
{
    return NULL;
}
#else
static void stub_deinit(pavo_module *module)
{
    (void)module;
}
#if defined(STUB_INIT_REFUSES)
static pavo_module *stub_init(const char *name)
{
    (void)name;
    return NULL;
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
