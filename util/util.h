// List predicates of the registries. Internal; each runs inside
// pavo_list_find_custom on the caller's thread, under the caller's locks.
#pragma once

#include "orlo_isp_template.h"
#include "pavo.h"

// Handed to the host's list services as C function pointers.
extern "C" {

int32_t template_util_compare_identity_in_session_param(void *data1, void *data2);
int32_t template_util_compare_identity_from_stream_info(void *data1, void *data2);
int32_t template_util_compare_port_direction(void *data1, void *data2);
// Matches the element that is the key itself.
int32_t template_util_compare_element(void *data1, void *data2);

} // extern "C"
