#include "jmedia/module.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia/nodes.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

std::string_view base_name(std::string_view file) {
    const size_t separator = file.rfind(file.find('/') != std::string_view::npos ? '/' : '\\');
    if (separator != std::string_view::npos) file.remove_prefix(separator + 1);
    return file.substr(0, file.rfind('.'));
}

/// The library's entry, or null.
media_factory_function* load_entry(const std::string& file, std::unique_ptr<os::library>& library) {
    std::string error;
    library = os::library::open(file, error);
    if (!library) {
        JME_ERR("media_factory_create(factory_file[%s]) failed when shl_load() with syserr[%s].", file.c_str(),
                error.c_str());
        return nullptr;
    }
    auto* const entry = library->function<media_factory_function>("media_factory_entry");
    if (!entry) {
        JME_ERR("media_factory_create(factory_file[%s]) failed when shl_get_proc() media_factory_entry.", file.c_str());
    }
    return entry;
}

}  // namespace

media_module::media_module(media_module_desc description)
    : media_object(object_kind), desc(std::move(description)), params(media_params_create(desc.conf)) {}

void module_node::destroy() {
    alive_ = false;
    queue.stop();
    destroy_all(factories);
    if (!inside_callback()) worker_ended.wait(graph_mutex::instance(), [this] { return workers == 0; });
    close_state(*this);
}

media_ref<media_module> media_module_create(media_module_desc desc) {
    return media_ref(new module_node(std::move(desc)));
}

int media_module_destroy(media_module& module) {
    const graph_lock lock;
    if (!module.alive()) {
        JME_ERR("media_module_destroy(mod[%s]) invalid param.", module.magic());
        return -1;
    }
    media_ref(&node_of(module))->destroy();
    return 0;
}

media_factory::media_factory(media_module& module, std::string_view factory_file)
    : media_object(object_kind), file(factory_file), name(base_name(factory_file)), module_(&module) {}

std::string media_factory::describe() const {
    return format("factory[{[%s]%s}]", magic(), name.c_str());
}

factory_node::factory_node(media_module& module, std::string_view factory_file, media_factory_function& function,
                           std::unique_ptr<os::library> loaded)
    : media_factory(module, factory_file), library(std::move(loaded)), entry(function) {
    node_of(module).factories.push_back(this);
}

factory_node::~factory_node() {
    std::erase(node_of(module()).factories, this);
}

int factory_node::command(std::string_view command_name, media_params* params) {
    return run_callback({.name = command_name, .target = this, .params = params},
                        [this](const ctx_event& event) { return entry(*this, event); });
}

void factory_node::destroy() {
    alive_ = false;
    queue.stop();
    command("stop", nullptr);
    destroy_all(classes);
    command("destroy", nullptr);
    close_state(*this);
}

media_ref<media_factory> media_factory_create(media_module& module, std::string_view factory_file,
                                              media_factory_function* entry, const ctx_event* event,
                                              std::string* failure) {
    const media_event_gap gap(event);
    std::unique_ptr<os::library> library;
    if (!entry && !factory_file.empty()) {
        entry = load_entry(std::string(factory_file), library);
        if (!entry) return nullptr;
    }

    const graph_lock lock;
    if (!module.alive() || factory_file.empty()) {
        JME_ERR("media_factory_create(mod[%s], factory_file[%.*s]) invalid param.", module.magic(),
                JME_SV(factory_file));
        return nullptr;
    }
    media_ref factory(new factory_node(module, factory_file, *entry, std::move(library)));
    const auto obeys = [&](std::string_view command) {
        return factory->command(command, &module.params) == 0 && factory->alive();
    };
    if (obeys("create") && obeys("start")) return factory;

    JME_ERR("media_factory_create(factory_file[%s]) failed when factory->entry(%s).", factory->file.c_str(),
            factory->describe().c_str());
    if (failure) *failure = factory->failure;
    if (factory->alive()) factory->destroy();
    return nullptr;
}

int media_factory_destroy(media_factory& factory, const ctx_event* event) {
    return destroy_on_request(node_of(factory), event);
}

}  // namespace jme
