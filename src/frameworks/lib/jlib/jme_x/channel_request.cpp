#include "jme_x/channel_request.h"

#include <algorithm>
#include <optional>

#include "jcore/json/members.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"
#include "jscale/picture.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x");

namespace jme {
namespace {

constexpr std::string_view data_url = "data://";
constexpr int32_t default_cam_width = 640;
constexpr int32_t default_cam_fps = 15;

/// "cam:1", "cam:/1" and "cam://1" name camera 1, "cam:" camera 0. `scheme` includes the colon.
std::optional<int32_t> url_dev_index(std::string_view url, std::string_view scheme) {
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    for (int slashes = 0; slashes < 2 && url.starts_with('/'); ++slashes) url.remove_prefix(1);
    return static_cast<int32_t>(str_to_int64(url).value_or(0));
}

cam_format camera_wish(const json_node& source) {
    const json_node* cam = json_get_child(&source, "cam");
    const int32_t width = json_int(cam, "width", default_cam_width);
    return {.type = picture_type::yuv420p,
            .width = width,
            .height = json_int(cam, "height", static_cast<int32_t>(int64_t{width} * 9 / 16)),
            .fps = json_int(cam, "fps", default_cam_fps)};
}

/// The member that holds a request's streams; it is made where there is none.
json_node& stream_list(json_node& request, std::string_view name) {
    json_node* list = json_get_child(&request, name);
    if (list && list->type == json_type::array) return *list;
    if (list) json_destroy(list);
    return *json_create_array(&request, name);
}

void set_text(json_node& stream, std::string_view name, std::string_view text) {
    if (json_node* old = json_get_child(&stream, name)) json_destroy(old);
    stream.type = json_type::object;
    json_create_string(&stream, name, text);
}

class request_rewriter {
public:
    request_rewriter(mec& engine, const jdsp_desc& audio) : engine_(engine), audio_(audio) {}

    request_devices rewrite(json_node& request) {
        json_node& sources = stream_list(request, "src");
        if (sources.children.empty()) json_create_object(&sources, "");
        std::erase_if(sources.children, [this](const json_ptr& source) { return !rewrite_source(*source); });
        if (has_cam_ || result_.has_remote) {
            json_node& screen = *json_create_object(&stream_list(request, "dst"), "");
            set_text(screen, "url", data_url);
            set_text(screen, "type", has_cam_ ? "video" : "all");
        }
        return std::move(result_);
    }

private:
    /// A "data:" source of coded frames, such as a relay's, is fed by the host and wants no camera.
    static bool is_coded_feed(const json_node& source) {
        return json_text(&source, "type").find('/') != std::string_view::npos;
    }

    /// False for a source that must be left out, because the engine would take its URL for a peer's.
    bool rewrite_source(json_node& source) {
        const std::string_view url = json_text(&source, "url");
        const bool is_data = url.empty() || url.starts_with("data:");
        const bool is_local = is_data && !is_coded_feed(source);
        const std::optional<int32_t> mic = is_local ? 0 : url_dev_index(url, "mic:");
        const std::optional<int32_t> cam = is_local ? 0 : url_dev_index(url, "cam:");
        if (!mic && !cam) {
            result_.has_remote |= !is_data;
            return true;
        }
        result_.asked_for = true;
        const bool got_mic =
            mic && attach("mic", *mic, has_mic_, [&] { return jmex_dev_create_mic(engine_, *mic, audio_); });
        const bool got_cam = cam && attach("cam", *cam, has_cam_,
                                           [&] { return jmex_dev_create_cam(engine_, *cam, camera_wish(source)); });
        if (!got_mic && !got_cam) return is_local;

        set_text(source, "url", data_url);
        // The engine's default, "all", would let a microphone's source decide the size of the picture.
        if (got_mic != got_cam && json_text(&source, "type").empty()) {
            set_text(source, "type", got_cam ? "video" : "audio");
        }
        return true;
    }

    template <class Create>
    bool attach(const char* kind, int32_t index, bool& has_one, const Create& create) {
        std::unique_ptr<device_attachment> attachment = has_one ? nullptr : create();
        if (!attachment) {
            JME_ERR("jmex_chl_create() %s when open %s[%d].", has_one ? "meet exist device" : "failed", kind, index);
            return false;
        }
        result_.attachments.push_back(std::move(attachment));
        has_one = true;
        return true;
    }

    mec& engine_;
    const jdsp_desc& audio_;
    request_devices result_;
    bool has_mic_ = false;
    bool has_cam_ = false;
};

}  // namespace

bool is_well_formed_request(const json_node& request) {
    if (request.type != json_type::object) return false;
    const auto is_stream_list = [&](const char* name) {
        const json_node* list = json_get_child(&request, name);
        return !list || (list->type == json_type::array && list->children.size() <= mec_max_request_streams &&
                         std::ranges::all_of(list->children,
                                             [](const json_ptr& stream) { return stream->type == json_type::object; }));
    };
    return is_stream_list("src") && is_stream_list("dst");
}

request_devices attach_request_devices(json_node& request, mec& engine, const jdsp_desc& audio) {
    return request_rewriter(engine, audio).rewrite(request);
}

}  // namespace jme
