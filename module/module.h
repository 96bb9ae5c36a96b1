// Module entry, lifecycle and the module hooks. Internal to the library: the
// host reaches these only through the entry table and the module's hook slots.
//
// Thread model: init and deinit run while no other thread knows the module;
// the hooks may run on any host thread at once and take the module's lock
// where they touch module state.
#pragma once

#include "orlo_isp_template.h"
#include "pavo.h"

// The host calls all of these through C function pointers.
extern "C" {

pavo_module *module_template_init(const char *name);
void module_template_deinit(pavo_module *module);

void module_template_set_mod(pavo_module *module, uint32_t module_type, uint32_t value);
int32_t module_template_query_mod(pavo_module *module, void *query, uint32_t identity);

int32_t module_template_start_session(pavo_module *module, uint32_t session_id);
int32_t module_template_stop_session(pavo_module *module, uint32_t session_id);

} // extern "C"
