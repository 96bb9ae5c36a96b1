// The recording's reader. Each check comes before the read it guards: the
// file is untrusted input.

#include "pavo_record_reader.h"

namespace pavo_record {

const char *hook_name(Hook hook)
{
    switch (hook) {
    case Hook::module_open:
        return "module_open";
    case Hook::init:
        return "init";
    case Hook::deinit:
        return "deinit";
    case Hook::set_mod:
        return "set_mod";
    case Hook::query_mod:
        return "query_mod";
    case Hook::start_session:
        return "start_session";
    case Hook::stop_session:
        return "stop_session";
    case Hook::event:
        return "event";
    case Hook::ext_link:
        return "ext_link";
    case Hook::un_link:
        return "un_link";
    case Hook::caps_reserve:
        return "caps_reserve";
    case Hook::caps_unreserve:
        return "caps_unreserve";
    }
    return "?";
}

const char *service_name(Service service)
{
    switch (service) {
    case Service::module_create:
        return "pavo_module_create";
    case Service::port_create:
        return "pavo_port_create";
    case Service::module_add_port:
        return "pavo_module_add_port";
    case Service::module_remove_port:
        return "pavo_module_remove_port";
    case Service::module_add_type:
        return "pavo_module_add_type";
    case Service::list_append:
        return "pavo_list_append";
    case Service::list_remove:
        return "pavo_list_remove";
    case Service::calloc:
        return "calloc";
    case Service::mutex_init:
        return "pthread_mutex_init";
    }
    return "?";
}

const char *object_kind_name(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::module:
        return "module";
    case ObjectKind::port:
        return "port";
    case ObjectKind::peer_module:
        return "peer module";
    case ObjectKind::peer_port:
        return "peer port";
    }
    return "?";
}

const Object *Recording::object(uint32_t id) const
{
    if (id == 0)
        return nullptr;
    for (const Object &o : objects) {
        if (o.id == id)
            return &o;
    }
    return nullptr;
}

std::string Recording::object_label(uint32_t id) const
{
    if (id == 0)
        return "none";
    const Object *o = object(id);
    if (o == nullptr || o->name.empty())
        return "#" + std::to_string(id);
    if (o->kind == ObjectKind::peer_port && o->parent != 0) {
        const Object *module = object(o->parent);
        if (module != nullptr && !module->name.empty())
            return module->name + "." + o->name;
    }
    return o->name;
}

bool read_recording(const std::string & /*path*/, Recording * /*out*/, std::string *error)
{
    *error = "the reader is not built yet";
    return false;
}

bool decode_recording(const uint8_t * /*data*/, size_t /*size*/, Recording * /*out*/, std::string *error)
{
    *error = "the reader is not built yet";
    return false;
}

} // namespace pavo_record
