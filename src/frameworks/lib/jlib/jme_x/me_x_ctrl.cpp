// The methods that the page API answers itself.
#include "jcam/cam_base.h"
#include "jcore/json/members.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/process.h"
#include "jcore/text/string_ex.h"
#include "jme_x/instance.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x");

namespace jme {
namespace {

enum query_flag { query_version = 0x1, query_cameras = 0x10, query_microphones = 0x20, query_rights = 0x80 };

std::string reply(std::string_view method, bool succeeded) {
    return succeeded ? "{status:0,code:'succeed'}" : format("{status:-1,code:'%.*s.failed'}", JME_SV(method));
}

/// `name_of` gives nothing for a device that cannot be asked.
template <class Name>
void list_devices(json_node* list, int count, const Name& name_of) {
    for (int index = 0; index < count; ++index) {
        if (const std::optional<std::string> name = name_of(static_cast<uint32_t>(index))) {
            json_node* device = json_create_object(list, "");
            json_create_int(device, "index", index);
            json_create_string(device, "name", *name);
        }
    }
}

std::optional<std::string> camera_name(uint32_t index) {
    const std::unique_ptr<cam_dev> camera = cam_create(index);
    return camera ? std::optional(camera->info().name) : std::nullopt;
}

std::optional<std::string> microphone_name(uint32_t index) {
    const std::optional<jdsp_info> info = jdsp_info_query(index);
    return info ? std::optional(info->name) : std::nullopt;
}

std::string query(int32_t flag) {
    json_node answer;
    json_create_int(&answer, "status", 0);
    json_create_string(&answer, "code", "succeed");
    if (flag & query_version) json_create_string(&answer, "version", jmex_version);
    if (flag & query_cameras) list_devices(json_create_array(&answer, "cam"), cam_get_counts(), camera_name);
    if (flag & query_microphones) list_devices(json_create_array(&answer, "dsp"), jdsp_get_counts(), microphone_name);
    if (flag & query_rights) {
        json_create_string(json_create_object(&answer, "rights"), "user", process_check_root() == 0 ? "root" : "user");
    }
    return json_encode(answer);
}

bool set_update(const jmex& instance, const json_node* params) {
    int64_t index = 0;
    return json_get_int64(json_get_child(params, "index"), index) == 0 &&
           update_set(&instance, json_text(params, "ver"), index, json_text(params, "data")) == 0;
}

bool run_update(const update_settings& settings, const json_node* params) {
    return json_get_child(params, "xpcom") && json_get_child(params, "activex") &&
           update_run(settings, json_text(params, "ver"), json_text(params, "xpcom"), json_text(params, "activex")) ==
               0;
}

std::string move_control(jmex& instance, int32_t chl_id, std::string_view method, const json_node* params) {
    if (!params) return reply(method, false);
    const os::rectangle area = read_rectangle(params);
    if (instance.view.is_fullscreen() || area == instance.view.area()) {
        instance.view.set_area(area);
        return reply(method, true);
    }
    const mec_event result = resize_canvas(*instance.engine, chl_id, canvas_size_of(area));
    if (result.status == mec_succeed) instance.view.set_area(area);
    return mec_event_2_json(result);
}

std::string run_method(jmex& instance, int32_t chl_id, std::string_view method, std::string_view params) {
    if (method == "query" && chl_id == 0) return query(json_int(json_decode(params).get(), "flag"));
    if (method == "update.set") return reply(method, set_update(instance, json_decode(params).get()));
    if (method == "update.run") return reply(method, run_update(instance.update, json_decode(params).get()));
    if (method == "fullscreen") return reply(method, instance.view.fullscreen_enter());
    if (method == "canvas.resize") return move_control(instance, chl_id, method, json_decode(params).get());
    return mec_event_2_json(mec_ctrl(*instance.engine, chl_id, method, params));
}

std::string reply_without_memory(int32_t chl_id, std::string_view method) {
    if (method == "query" && chl_id == 0) {
        return format(R"({status:-1,type:"result",code:"failed", version:"%s"})", jmex_version);
    }
    const bool is_own = method.starts_with("update.") || method == "fullscreen";
    return reply(is_own ? method : "mec.ctrl", false);
}

}  // namespace

os::rectangle read_rectangle(const json_node* json) {
    return {json_int(json, "left"), json_int(json, "top"), json_int(json, "width"), json_int(json, "height")};
}

mec_event resize_canvas(mec& engine, int32_t chl_id, os::extent size) {
    return mec_ctrl(engine, chl_id, "canvas.resize", format("{width:%d,height:%d}", size.width, size.height));
}

std::optional<std::string> jmex_ctrl(jmex& instance, int32_t chl_id, std::string_view method, std::string_view params) {
    if (method.empty()) {
        JME_ERR("jmex_ctrl(chl_id[%d]) failed with invalid param.", chl_id);
        return std::nullopt;
    }
    try {
        return valid_utf8(run_method(instance, chl_id, method, params));
    } catch (const std::bad_alloc&) {
        JME_ERR("jmex_ctrl(chl_id[%d], method[%.*s]) failed when malloc().", chl_id, JME_SV(method));
        return reply_without_memory(chl_id, method);
    }
}

}  // namespace jme
