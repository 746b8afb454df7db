#include "jme_x/me_x.h"

#include "jcore/json/members.h"
#include "jcore/log/printf_ex.h"
#include "jme_x/channel_request.h"
#include "jme_x/instance.h"
#include "jscale/picture.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x");

namespace jme {
namespace {

void build_start_js(jmex& instance) {
    if (std::optional<std::string> frame = claim_update_frame(instance.update)) {
        instance.scripts.push_script(std::move(*frame));
    }
    instance.scripts.push_ready();
}

}  // namespace

jmex::jmex(jmex_desc& desc, const json_node& container, const json_node* params)
    : redraw(std::move(desc.redraw)),
      update(read_update_settings(container)),
      audio(audio_settings(params)),
      has_speaker(json_text(json_get_child(&container, "speaker"), "type") != "none"),
      scripts(desc.on_event),
      view(std::move(desc.screen), read_rectangle(json_get_child(&container, "canvas")),
           [this](os::extent size) { return resize_canvas(*engine, 0, size).status == mec_succeed; }),
      sound([this] { mec_chl_close_sound(*engine, device_lost); }) {}

jmex_ptr jmex_create(jmex_desc desc, std::string* failure) {
    // Neither text is logged: the page's address may hold a password.
    const auto fail = [&desc](const char* reason) {
        JME_ERR("jmex_create(desc[{container[%zu], params[%zu]}]) %s.", desc.container.size(), desc.params.size(),
                reason);
        return nullptr;
    };
    if (desc.container.empty() || desc.params.empty() || !desc.screen) return fail("failed with invalid params");
    const json_ptr container = json_decode(desc.container);
    if (!container) return fail("failed with invalid [desc->canvas]");

    jmex_ptr instance(new jmex(desc, *container, json_decode(desc.params).get()));
    if (instance->update.module.empty()) return fail("missing module name");
    jmex& self = *instance;
    self.engine = mec_create({.on_event = [&self](mec&, const mec_event& event) { jmex_on_event(self, event); },
                              .on_pack = [&self](mec&, const mec_pack& pack) { jmex_on_pack(self, pack); },
                              .json = desc.container},
                             desc.params, failure);
    if (!self.engine) return fail("failed when mec_create()");
    build_start_js(self);
    return instance;
}

void jmex_destroy::operator()(jmex* instance) const {
    const std::unique_ptr<jmex> owned(instance);
    update_forget(instance);
    owned->view.fullscreen_exit();
    owned->devices.detach_all();
    owned->sound.close_and_wait();
    owned->engine.reset();
}

int32_t jmex_chl_create(jmex& instance, std::string_view request) {
    const auto fail = [request](jmex_error error, const char* reason) {
        JME_ERR("jmex_chl_create(params[%zu]) %s", request.size(), reason);
        return error;
    };
    if (request.empty()) return fail(jmex_param_invalid, "failed with invalid param.");
    const json_ptr json = json_decode(request);
    if (!json_get_child(json.get(), "src") && !json_get_child(json.get(), "dst")) {
        return fail(jmex_request_invalid, "failed with invalid params string.");
    }
    if (!is_well_formed_request(*json)) {
        return fail(jmex_request_invalid, "failed with streams that are not a list of objects, or too many.");
    }
    request_devices devices = attach_request_devices(*json, *instance.engine, instance.audio);
    if (devices.asked_for && devices.attachments.empty()) return fail(jmex_request_invalid, "all device open failed..");

    // The device says why it does not open, and a machine without one is not asked again for every channel.
    const bool opens_speaker =
        devices.has_remote && instance.has_speaker && !instance.sound.is_open() && !instance.sound.refused();
    if (opens_speaker) instance.sound.open(instance.audio);
    const int32_t chl_id = mec_chl_create(*instance.engine, json_encode(*json));
    if (chl_id < 1) {
        if (opens_speaker) instance.sound.close();
        return fail(jmex_engine_refused, "failed when mec_chl_create().");
    }
    instance.devices.add(chl_id, std::move(devices.attachments));
    return chl_id;
}

int32_t jmex_chl_destroy(jmex& instance, int32_t chl_id) {
    instance.devices.detach(chl_id);
    return mec_chl_destroy(*instance.engine, chl_id);
}

std::optional<std::string> jmex_event_pop(jmex& instance, size_t* pending) {
    // In this order, a page that is told of a "close" finds the channel's devices free.
    std::optional<std::string> script = instance.scripts.pop(pending);
    instance.devices.detach_silenced();
    return script;
}

void jmex_msg_proc(jmex& instance, const jmex_msg& message) {
    instance.view.msg_handle(message);
}

int jmex_on_event(jmex& instance, const mec_event& event) {
    if (event.type == "close") instance.devices.silence(event.chl_id);
    if (!instance.scripts.push_event(event)) {
        JME_ERR("jmex_on_event(type[%s], chl_id[%d]) failed when build js event.", event.type.c_str(), event.chl_id);
        return -1;
    }
    if (instance.redraw) instance.redraw("event");
    return 0;
}

void jmex_on_pack(jmex& instance, const mec_pack& pack) {
    if (pack.format.major == "video" && pack.format.sub == picture_type::bgr24) {
        if (instance.view.store(pack) && instance.redraw) instance.redraw("video");
    } else if (pack.format.major == "audio" && pack.format.sub == "pcm") {
        instance.sound.play(pack);
    }
}

}  // namespace jme
