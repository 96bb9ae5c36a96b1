/*
 * An integrator's program in plain C: it includes the public header and the
 * host framework's own, links the shipped library (exported names only) and
 * drives the entry table and every exported operation once. Exit status 0 when each call did what
 * the header promises.
 */
#include <stdio.h>
#include <string.h>

#include "orlo_isp_template.h"
/* The host framework's own header, for the fields of its records. */
#include "pavo.h"

/* Walks one module through its whole life: open the table, refuse a wrong name, init, use the
   ports, registries and configuration chain, run the session hooks, deinit. A failed check adds to
   one shared tally and the run goes on, so a single run can report several faults; main turns the
   tally into the exit status. Where a later step would dereference a missing result, the code
   returns early instead. */
static int failures;

/* Carries on after a failure, so it is no guard: a pointer checked here still needs its own test
   before use. The do-while makes the macro a single statement, usable under an if without braces. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "c_consumer: line %d: %s\n", __LINE__, #cond);                         \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

enum { SESSION = 7, STREAM = 1 };

/* Expects init to have made at least one sink and one source, each found at index 0 of its
   direction. */
static void use_ports(pavo_module *module)
{
    pavo_port *sink = NULL;
    pavo_port *source = NULL;
    CHECK(template_util_get_port_from_module(module, &sink, PAVO_PORT_DIR_SINK, 0) == 1);
    CHECK(template_util_get_port_from_module(module, &source, PAVO_PORT_DIR_SOURCE, 0) == 1);
    CHECK(sink != NULL && sink->direction == PAVO_PORT_DIR_SINK);
    CHECK(source != NULL && source->direction == PAVO_PORT_DIR_SOURCE);

    /* Deleting and recreating leaves the module as init made it. */
    port_template_delete_ports(module);
    /* From here on the pointers fetched before the delete are not dereferenced; the later lookups
       just write to them. */
    CHECK(template_util_get_port_from_module(module, &sink, PAVO_PORT_DIR_SINK, 0) == 0);
    CHECK(port_template_create(module) != 0);
    CHECK(template_util_get_port_from_module(module, &sink, PAVO_PORT_DIR_SINK, 0) == 1);
    CHECK(template_util_get_port_from_module(module, &source, PAVO_PORT_DIR_SOURCE, 0) == 1);
}

static void use_registries(pavo_module *module)
{
    template_priv *priv = (template_priv *)module->module_private;
    session_param *created = NULL;
    session_param *found = NULL;

    /* The session registry calls run under the module's lock, on creation, lookup and removal
       alike. It is released before the early return below, so that exit can't leave it held. */
    pthread_mutex_lock(&module->lock);
    CHECK(template_util_create_session_param(priv, SESSION, &created) == 1);
    CHECK(template_util_get_session_param(priv, SESSION, &found) == 1);
    pthread_mutex_unlock(&module->lock);
    CHECK(created != NULL && created == found && found->session_id == SESSION);
    if (found == NULL)
        return;

    pavo_stream_info stream;
    memset(&stream, 0, sizeof(stream));
    stream.identity = PAVO_IDENTITY(SESSION, STREAM);
    pavo_stream_info *got = NULL;
    CHECK(template_util_append_stream_info(found, &stream) == 1);
    CHECK(template_util_get_stream_info(found, stream.identity, &got) == 1);
    /* The registry hands back the caller's own record, not a copy. As stream lives on this
       function's stack, it has to be removed before the function returns. */
    CHECK(got == &stream);
    CHECK(template_util_remove_stream_info(found, stream.identity) == 1);
    CHECK(template_util_get_stream_info(found, stream.identity, &got) == 0);

    pthread_mutex_lock(&module->lock);
    CHECK(template_util_remove_session_param(priv, SESSION) == 1);
    CHECK(template_util_get_session_param(priv, SESSION, &found) == 0);
    pthread_mutex_unlock(&module->lock);
}

/* The nodes belong to the caller and are linked in place, so zeroing them first gives each a null
   next. */
static void use_cfg_chain(void)
{
    cfg_node first;
    cfg_node second;
    memset(&first, 0, sizeof(first));
    memset(&second, 0, sizeof(second));
    cfg_node *head = NULL;
    CHECK(template_util_append_cfg(&head, &first) == 1);
    CHECK(template_util_append_cfg(&head, &second) == 1);
    CHECK(head == &first && first.next == &second && first.next_size == TEMPLATE_CFG_NEXT_SIZE);
    /* A node already in the chain must be refused: linked again behind second, first would close a
       loop. */
    CHECK(template_util_append_cfg(&head, &first) == 0);
}

int main(void)
{
    const template_entry_table *table = module_open();
    CHECK(table != NULL && table == module_open());
    if (table == NULL || table->init == NULL || table->deinit == NULL)
        return 1;

    /* The name cut short by its last character. */
    char cut[sizeof TEMPLATE_MODULE_NAME - 1];
    /* sizeof the literal counts its terminator. For a four-letter name it is 5, so cut has 4
       bytes: 3 letters are copied and cut[3] ends the string. A prefix of the right name must not
       pass for the name. */
    memcpy(cut, TEMPLATE_MODULE_NAME, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    CHECK(table->init(cut) == NULL);
    pavo_module *module = table->init(TEMPLATE_MODULE_NAME);
    CHECK(module != NULL);
    if (module == NULL)
        return 1;
    CHECK(module->module_private != NULL);
    CHECK(module->start_session != NULL && module->stop_session != NULL);
    CHECK(module->query_mod != NULL && module->query_mod(module, NULL, 0) == 1);

    use_ports(module);
    use_registries(module);
    use_cfg_chain();

    /* The session hooks go through the same registry. */
    CHECK(module->start_session(module, SESSION) == 1);
    CHECK(module->stop_session(module, SESSION) == 1);

    /* Comes last, since module and whatever was reached through it must not be used afterwards. */
    table->deinit(module);

    if (failures != 0)
        return 1;
    printf("c_consumer: ok\n");
    return 0;
}
