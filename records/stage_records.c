/* pavo-run's view of this stage's own records (pavo_run_records.h): its
 * sessions and its ports' port_data. Built from the public header beside
 * each build of the stage; it links nothing of the stage. pavo-run calls it
 * between steps, while no hook runs, so it reads without the stage's locks.
 * Fields of the stage's own go in a second export, pavo_run_inspect_fields
 * (scripts/stage-guide.md walks through one). */
#include <stddef.h>

#include "orlo_isp_template.h"
#include "pavo_run_records.h"

static uint32_t list_length(const pavo_list *list)
{
    uint32_t length = 0;
    for (; list != NULL; list = list->next)
        ++length;
    return length;
}

static int32_t inspect_port(const pavo_port *port, pavo_run_port_record *record)
{
    const port_data *data = (const port_data *)port->port_private;
    if (data == NULL)
        return 0;
    record->is_reserved = data->is_reserved;
    record->session_id = data->session_id;
    record->ref_count = data->ref_count;
    record->paired = __atomic_load_n(&data->paired_port, __ATOMIC_ACQUIRE);
    return 1;
}

static void fill_session(const session_param *session, pavo_run_session_record *record)
{
    record->session_id = session->session_id;
    record->state = session->state;
    record->stream_on_count = session->stream_on_count;
    record->streaming_mode_mask = session->streaming_mode_mask;
    record->streams = list_length(session->l_stream_info);
}

static uint32_t inspect_sessions(
    const pavo_module *module, pavo_run_session_record *records, uint32_t capacity)
{
    const template_priv *priv = (const template_priv *)module->module_private;
    if (priv == NULL)
        return 0;
    uint32_t count = 0;
    for (const pavo_list *node = priv->l_session_params; node != NULL; node = node->next) {
        const session_param *session = (const session_param *)node->data;
        if (session == NULL)
            continue;
        if (count < capacity)
            fill_session(session, &records[count]);
        ++count;
    }
    return count;
}

int32_t pavo_run_inspect_session(
    const pavo_module *module, uint32_t session_id, pavo_run_session_record *record)
{
    const template_priv *priv = (const template_priv *)module->module_private;
    if (priv == NULL)
        return 0;
    for (const pavo_list *node = priv->l_session_params; node != NULL; node = node->next) {
        const session_param *session = (const session_param *)node->data;
        if (session != NULL && session->session_id == session_id) {
            fill_session(session, record);
            return 1;
        }
    }
    return 0;
}

static const pavo_run_inspector inspector
    = {PAVO_RUN_INSPECTOR_VERSION, inspect_port, inspect_sessions};

const pavo_run_inspector *pavo_run_inspect(void)
{
    return &inspector;
}
