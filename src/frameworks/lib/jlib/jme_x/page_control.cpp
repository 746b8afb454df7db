#include "jme_x/page_control.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jme_x/me_x.h"

JME_LOG_TAG("lib.jlib.jme_x.page_control");

namespace jme {
namespace {

constexpr char refusal[] = "{result:-1}";

/// No exception reaches a host, which may be called from C.
template <class Result, class Call>
Result guarded(const char* name, Result failure, const Call& call) {
    try {
        return call();
    } catch (const std::exception& error) {
        JME_ERR("page_control::%s() failed with %s.", name, error.what());
        return failure;
    }
}

}  // namespace

/// Outlives the control while a script that has destroyed it is still running.
struct page_control::page {
    std::function<void(std::string_view script)> run_script;
    jmex_ptr api;

    void pump() const {
        while (api) {
            const std::optional<std::string> script = jmex_event_pop(*api);
            if (!script) break;
            if (run_script) run_script(*script);
        }
    }

    void send(const jmex_msg& message) const {
        guarded("send", false, [&] {
            if (api) jmex_msg_proc(*api, message);
            return true;
        });
    }
};

std::string container_json(std::string_view module, std::string_view url, std::string_view host) {
    json_node root;
    json_create_int(json_create_object(&root, "canvas"), "vertical_reverse", 1);
    json_node* container = json_create_object(&root, "container");
    json_create_string(container, "module", module);
    json_create_string(container, "url", url);
    if (const json_ptr members = json_decode(host)) json_merge(root, *members);
    return json_encode(root);
}

bool page_control::activate(page_control_desc desc, std::string* failure) {
    if (page_) return true;
    return guarded("activate", false, [&] {
        jmex_ptr api = jmex_create({.container = container_json(desc.module, desc.url, desc.host),
                                    .params = desc.params.empty() ? "{}" : desc.params,
                                    .on_event = desc.on_event,
                                    .screen = std::move(desc.screen),
                                    .redraw = std::move(desc.redraw)},
                                   failure);
        if (!api) return false;
        page_ = std::make_shared<page>(page{std::move(desc.run_script), std::move(api)});
        if (area_) set_rectangle(*area_);
        return true;
    });
}

void page_control::close() {
    if (const std::shared_ptr<page> closing = std::move(page_)) closing->api.reset();
}

void page_control::set_rectangle(const os::rectangle& area) {
    area_ = area;
    if (!page_) return;
    jmex_ctrl(*page_->api, 0, "canvas.resize",
              format("{left:%d,top:%d,width:%d,height:%d}", area.left, area.top, area.width, area.height));
}

void page_control::pump() {
    if (const std::shared_ptr<page> held = page_) held->pump();
}

void page_control::paint(os::surface& target) {
    if (page_) page_->send({os::window_message::paint, &target});
}

void page_control::draw(os::surface& target) {
    if (const std::shared_ptr<page> held = page_) {
        held->pump();
        held->send({os::window_message::paint, &target});
    }
}

void page_control::send(os::window_message message) {
    if (page_) page_->send({message});
}

std::string page_control::ctrl(int32_t chl_id, std::string_view method, std::string_view params) {
    // Where the control lies is for the host to say.
    if (!page_ || method.empty() || method == "canvas.resize") return refusal;
    return guarded("ctrl", std::string(refusal),
                   [&] { return jmex_ctrl(*page_->api, chl_id, method, params).value_or(refusal); });
}

int32_t page_control::chl_create(std::string_view params) {
    if (!page_ || params.empty()) return jmex_param_invalid;
    return guarded<int32_t>("chl_create", jmex_engine_refused, [&] { return jmex_chl_create(*page_->api, params); });
}

int32_t page_control::chl_destroy(int32_t chl_id) {
    if (!page_) return jmex_param_invalid;
    return guarded<int32_t>("chl_destroy", jmex_param_invalid, [&] { return jmex_chl_destroy(*page_->api, chl_id); });
}

}  // namespace jme
