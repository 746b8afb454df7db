/*
 * Turns the JSON text handed to an engine into typed settings for the engine, its channels and its
 * canvas, and turns the plug-in settings into the key=value text that starts the graph. The entry
 * points decode the text and pass nodes of the tree to small readers, where `range` objects supply
 * many of the defaults and limits. What the settings keep is copied, because the tree ends with
 * the function that decoded it. Other functions mask passwords for the log, reduce a URL to its
 * origin and answer questions about settings already read.
 */
#include "jmec/mec_param.h"

#include <algorithm>
#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/string_ex.h"
#include "jmec/mec.h"
#include "jmedia/params.h"

JME_LOG_TAG("lib.jlib.jmec.mec_param");

namespace jme {
namespace {

/// 0 stands for "not given", and so for the default.
struct range {
    int32_t fallback, min, max;

    int32_t operator()(int32_t value) const { return value == 0 ? fallback : std::clamp(value, min, max); }
};

constexpr range flag_range{0, 0, 1};
constexpr range port_range{0, 0, 65535};
constexpr range connections_range{0, 0, 4096};
constexpr range drawing_fps_range{25, 1, 60};
// With a fallback of 0, a width of 0 stays 0 and is not raised to the minimum: 5 gives 16 and 5000
// gives 1920, but 0 gives 0.
constexpr range canvas_width_range{0, 16, 1920};
constexpr range canvas_height_range{0, 16, 1280};
constexpr range align_range{0, 0, 1024};
constexpr range origin_range{1, 0, 1};
constexpr range cam_width_range{640, 16, 1920};
constexpr range cam_height_range{360, 16, 1280};
constexpr range cam_fps_range{10, 1, 60};
constexpr range seg_duration_range{300, 1, 0x0fffffff};
constexpr double max_aspect = 1024;
constexpr size_t logged_json_length = 128;

// A member that cannot be read as a number leaves the value as it was, while a given 0 sets the
// fallback. For a canvas 640 wide, no "width" keeps 640, 0 gives 0 and 5 gives 16.
template <class Value>
void update(Value& value, const json_node* object, std::string_view name, range allowed) {
    if (int32_t given = 0; json_get_int(json_get_child(object, name), given) == 0) value = allowed(given);
}

// Changes only what the JSON gives, so the same code fills a new canvas and alters a present one.
// The key for the origin is a parameter because the two callers look for different spellings.
void update_canvas(jcanvas_desc& canvas, const json_node* json, std::string_view origin_key) {
    update(canvas.width, json, "width", canvas_width_range);
    update(canvas.height, json, "height", canvas_height_range);
    update(canvas.vertical_reverse, json, "vertical_reverse", flag_range);
    if (double aspect = 0; json_get_double(json_get_child(json, "aspect_tatio"), aspect) == 0) {
        canvas.aspect_tatio = aspect > 0 ? std::min(aspect, max_aspect) : 0;
    }
    const json_node* padding = json_get_child(json, "padding");
    update(canvas.padding.align, padding, "align", align_range);
    update(canvas.padding.power_2, padding, "power_2", flag_range);
    update(canvas.padding.origin, padding, origin_key, origin_range);
}

std::string_view canvas_type(std::string_view wanted) {
    using namespace picture_type;
    constexpr std::array<std::string_view, 6> known = {bgr24, rgb24, bgr565, bgra32, rgba32, yuv420p};
    // "none" gives an empty type, while an unknown one falls back to bgr24. The result may be a
    // view of `wanted`, so the caller has to copy it before the JSON goes.
    if (wanted == "none") return {};
    return std::ranges::find(known, wanted) != known.end() ? wanted : bgr24;
}

/// The elements of a list. An object is no list, though its members are children too.
std::span<const json_ptr> elements(const json_node* object, std::string_view name) {
    const json_node* list = json_get_child(object, name);
    return list && list->type == json_type::array ? std::span(list->children) : std::span<const json_ptr>();
}

// Keeps the order of the page, since is_served lets the first matching path decide. An entry
// without a name is dropped; one without a type becomes "out".
std::vector<served_path> read_vhosts(const json_node* page) {
    std::vector<served_path> vhosts;
    for (const json_ptr& element : elements(page, "vhosts")) {
        const std::string_view name = json_text(element.get(), "name");
        const std::string_view type = json_text(element.get(), "type");
        if (!name.empty()) vhosts.push_back({std::string(name), std::string(type.empty() ? "out" : type)});
    }
    return vhosts;
}

peer_settings read_peer(const json_node* json) {
    const json_node* proxy = json_get_child(json, "proxy");
    // A port above the range is cut to its end and not refused: 70000 becomes 65535.
    return {std::string(json_text(json, "id")), json_int(proxy, "local") > 0, port_range(json_int(proxy, "port"))};
}

rtsp_settings read_rtsp(const json_node* net) {
    // A 0 here means not given, and module_parameter_text then writes no line for it.
    return {connections_range(json_int(net, "max_counts")), port_range(json_int(net, "udp_min")),
            port_range(json_int(net, "udp_max"))};
}

module_settings read_module(const json_node* json) {
    const auto net = [json](std::string_view server) { return json_get_child(json_get_child(json, server), "net"); };
    module_settings settings{port_range(json_int(net("rtmp"), "port")), port_range(json_int(net("rtsp"), "port")),
                             read_peer(json_get_child(json, "rtdp")), read_peer(json_get_child(json, "jutp")),
                             read_rtsp(net("rtsp"))};
    for (plugin_video_rates& rates : settings.video_rates) {
        const json_node* video = json_get_child(json_get_child(json, rates.plugin), "video");
        rates.min_kbps = std::max(json_int(video, "min_kbps"), 0);
        rates.max_kbps = std::max(json_int(video, "max_kbps"), 0);
        rates.init_kbps = std::max(json_int(video, "init_kbps"), 0);
    }
    return settings;
}

stream_limits read_limits(const json_node* json) {
    return {json_int(json, "min"), json_int(json, "max"), json_int(json, "init")};
}

// The sides are made even after the limits are applied: 641 becomes 640, and 10 is first raised to
// 16. Both limits are even, so rounding down cannot leave the range.
cam_settings read_cam(const json_node* json) {
    // 4:2:0 pictures have even sides.
    return {.position = jcanvas_layout_parse(json_text(json, "position"), jcanvas_layout::center),
            .width = cam_width_range(json_int(json, "width")) & ~1,
            .height = cam_height_range(json_int(json, "height")) & ~1,
            .fps = cam_fps_range(json_int(json, "fps"))};
}

param_stream read_stream(const json_node* json) {
    const std::string_view type = json_text(json, "type");
    // These are views, and the result takes copies of them as strings. "video;audio" gives two
    // types, and a stream without a type gets "all".
    const std::vector<std::string_view> types = split(type.empty() ? "all" : type, ",;");
    return {.url = std::string(json_text(json, "url")),
            .types = {types.begin(), types.end()},
            .thread = std::string(json_text(json, "thread")),
            .flow_ctrl = std::string(json_text(json, "flow_ctrl")),
            .jitter = read_limits(json_get_child(json, "jitter")),
            .delay_buf_min = json_int(json_get_child(json_get_child(json, "delay"), "buf"), "min"),
            .bitrates = read_limits(json_get_child(json, "bitrates")),
            .cam = read_cam(json_get_child(json, "cam")),
            .pause = json_int(json, "pause") > 0,
            .end_exit = json_int(json_get_child(json, "end"), "exit") != 0,
            .fps = std::max(json_int(json, "fps"), 0),
            .seg_duration = seg_duration_range(json_int(json_get_child(json, "seg"), "duration")),
            .user = std::string(json_text(json, "user")),
            .password = std::string(json_text(json, "password"))};
}

/// A stream's members that anything reads. A page that misspells "url" gets a camera where it wanted a peer, so the
/// others are named in the log.
constexpr std::array<std::string_view, 14> stream_keys = {"url",   "type",     "thread", "flow_ctrl", "jitter",
                                                          "delay", "bitrates", "cam",    "pause",     "end",
                                                          "fps",   "seg",      "user",   "password"};

/// The members of one stream that nothing reads, as "src[0] [URL,urll]"; empty when there are none.
std::string unknown_keys(const json_node& stream, const char* list, size_t index) {
    // An element that is not an object has no named members to check. The comparison below minds
    // case, which is why "URL" is reported.
    if (stream.type != json_type::object) return {};
    std::string unknown;
    for (const json_ptr& member : stream.children) {
        if (std::ranges::find(stream_keys, member->name) != stream_keys.end()) continue;
        if (!unknown.empty()) unknown += ',';
        unknown += member->name;
    }
    return unknown.empty() ? std::string() : format("%s[%zu] [%s]", list, index, unknown.c_str());
}

/// One line a request, so that each of its streams is named however often pages ask.
void warn_unknown_keys(const json_node* request) {
    std::string unknown;
    for (const char* list : {"src", "dst", "trans"}) {
        const std::span<const json_ptr> given = elements(request, list);
        for (size_t i = 0; i < given.size(); ++i) {
            const std::string keys = unknown_keys(*given[i], list, i);
            if (keys.empty()) continue;
            if (!unknown.empty()) unknown += ", ";
            unknown += keys;
        }
    }
    if (unknown.empty()) return;
    // Cut before it is escaped, so that the cut cannot split an escape sequence.
    JME_WARN("mec__param_for_engine_create() streams have unknown keys: %s.",
             json_escape(unknown.substr(0, logged_json_length)).c_str());
}

// A stream dropped for want of a URL moves later ones forward in the result, while the warning
// counts positions in the request. Converters are read with needs_url false, so one without a URL
// is kept.
std::vector<param_stream> read_streams(const json_node* request, const char* list, bool needs_url) {
    std::vector<param_stream> streams;
    const std::span<const json_ptr> given = elements(request, list);
    for (size_t i = 0; i < given.size(); ++i) {
        param_stream stream = read_stream(given[i].get());
        if (needs_url && stream.url.empty()) {
            JME_WARN("mec__param_for_engine_create() stream miss %s[%zu].url.", list, i);
        } else {
            streams.push_back(std::move(stream));
        }
    }
    return streams;
}

// Rewrites the tree in place and at every depth, so it is meant for a decoded copy that serves the
// log alone. Other values go through url_mask_password, because a URL can carry a password too.
void mask_passwords(json_node& node) {
    node.value = node.name == "password" && !node.value.empty() ? "***" : url_mask_password(node.value);
    for (const json_ptr& child : node.children) mask_passwords(*child);
}

}  // namespace

// Passwords are masked before the text is cut, since a URL cut in half might no longer be
// recognised. Text that does not parse is reported by its length alone, because nothing in it
// could be masked.
std::string loggable_json(std::string_view json) {
    const json_ptr root = json_decode(json);
    if (!root) return format("%zu bytes, not JSON", json.size());
    mask_passwords(*root);
    return json_encode(*root).substr(0, logged_json_length);
}

// Gives scheme, host and port in lower case, so that origins can be compared as text. The port is
// written even if the URL has none: https then gives 443, http gives 80 and another scheme gives
// 0. Without a scheme or a host the result is empty.
std::string page_origin(std::string_view url) {
    const std::optional<url_parts> parts = url_parse(url);
    if (!parts || parts->scheme.empty() || parts->host.empty()) return {};
    // A colon inside the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the port.
    const bool bracketed = parts->host.find(':') != std::string_view::npos;
    std::string origin =
        std::string(parts->scheme) + "://" + (bracketed ? "[" : "") + std::string(parts->host) + (bracketed ? "]" : "");
    std::ranges::transform(origin, origin.begin(), to_lower);
    uint32_t port = parts->port;
    if (parts->port_text.empty()) port = origin.starts_with("https:") ? 443 : origin.starts_with("http:") ? 80 : 0;
    return origin + ':' + std::to_string(port);
}

// The page chooses only the drawing rate and the served paths; the rest comes from the JSON of the
// host.
engine_settings param_for_engine_create(std::string_view host_json, std::string_view page_json) {
    const json_ptr host = json_decode(host_json);
    const json_ptr page = json_decode(page_json);
    const json_node* canvas = json_get_child(host.get(), "canvas");
    const json_node* speaker = json_get_child(host.get(), "speaker");

    engine_settings settings{
        .url = std::string(json_text(json_get_child(host.get(), "container"), "url")),
        .canvas_type = std::string(canvas_type(json_text(canvas, "type"))),
        .canvas_fps = drawing_fps_range(json_int(json_get_child(page.get(), "canvas"), "fps")),
        .canvas = {.padding = {.origin = true}},
        .has_speaker = json_text(speaker, "type") != "none",
        .speaker_thread = json_int(speaker, "thread", 1) != 0,
        .vhosts = read_vhosts(page.get()),
        .module = read_module(json_get_child(host.get(), "module")),
    };
    // Done before page_origin parses the URL, so that backslashes are read as slashes there.
    std::ranges::replace(settings.url, '\\', '/');
    settings.origin = page_origin(settings.url);
    update_canvas(settings.canvas, canvas, "origin");
    return settings;
}

// Works on a copy of the given canvas, so what `params` leaves out keeps its present value and the
// caller decides whether to adopt the result.
jcanvas_desc param_for_canvas_resize(jcanvas_desc canvas, const json_node* params) {
    update_canvas(canvas, params, "orgin");  // as pages spell it here
    return canvas;
}

// Writes one key=value pair a line. The ports and proxy settings are written even as 0; the RTSP
// limits and video rates are left out when they are 0.
std::string module_parameter_text(const module_settings& settings) {
    std::string text = format(
        "rtdp.send.uniform=1\njutp.send.uniform=1\nrtmp.net.port=%d\nrtsp.net.port=%d\n"
        "rtdp.proxy.local=%d\nrtdp.proxy.port=%d\njutp.proxy.local=%d\njutp.proxy.port=%d",
        settings.rtmp_port, settings.rtsp_port, settings.rtdp.proxy_local, settings.rtdp.proxy_port,
        settings.jutp.proxy_local, settings.jutp.proxy_port);
    for (const auto& [key, value] :
         {std::pair("rtsp.net.max_counts", settings.rtsp.max_counts),
          std::pair("rtsp.net.udp_min", settings.rtsp.udp_min), std::pair("rtsp.net.udp_max", settings.rtsp.udp_max)}) {
        if (value != 0) text += format("\n%s=%d", key, value);
    }
    for (const plugin_video_rates& rates : settings.video_rates) {
        for (const auto& [name, value] : {std::pair("min_kbps", rates.min_kbps), std::pair("max_kbps", rates.max_kbps),
                                          std::pair("init_kbps", rates.init_kbps)}) {
            if (value != 0) text += format("\n%.*s.video.%s=%d", JME_SV(rates.plugin), name, value);
        }
    }

    // The ids go through the parameter writer, so that none can add a line of its own.
    for (const auto& [key, id] : {std::pair("rtdp.id", settings.rtdp.id), std::pair("jutp.id", settings.jutp.id)}) {
        if (id.empty()) continue;
        constexpr size_t room_for_key = 16;
        media_params pair;
        media_params_set(pair, key, id);
        // Room for an id that doubles in length when written, plus 16 bytes for the 7-byte key and
        // what goes around it: an id of 10 bytes gets 36.
        std::string line(2 * id.size() + room_for_key, '\0');
        // The writer's answer is taken as the length used; a negative one leaves the line empty.
        line.resize(std::max(media_params_2_desc(pair, line), 0));
        text += '\n' + line;
    }
    return text;
}

// The first path that covers the directory decides, even if a later one would allow the role, and
// no match means not served. A name has to end at a slash: "live" covers "live/room" but not
// "lively/room".
bool is_served(const std::vector<served_path>& vhosts, std::string_view directory, stream_role role) {
    const auto deciding = std::ranges::find_if(vhosts, [directory](const served_path& path) {
        return directory.starts_with(path.name) &&
               (path.name.ends_with('/') || directory.substr(path.name.size()).starts_with('/'));
    });
    if (deciding == vhosts.end()) return false;
    return deciding->type == "all" || deciding->type == (role == stream_role::source ? "in" : "out");
}

// Matches by prefix: asking for "video" finds "video" and also a longer item that begins with it.
bool param_stream::names(std::string_view type) const {
    return std::ranges::any_of(types, [type](std::string_view item) { return item.starts_with(type); });
}

// read_stream turns a missing type into "all", so such a stream carries whatever is asked for.
bool param_stream::carries(std::string_view major) const {
    return std::ranges::find(types, "all") != types.end() || names(major);
}

bool chl_params::has_video() const {
    const auto any_video = [](const std::vector<param_stream>& streams) {
        return std::ranges::any_of(streams, [](const param_stream& s) { return s.names("all") || s.names("video"); });
    };
    return any_video(sources) || any_video(destinations) || any_video(converters);
}

bool chl_params::has_data_source() const {
    return std::ranges::any_of(sources, [](const param_stream& s) { return starts_with_nocase(s.url, "data:/"); });
}

chl_params param_for_chl_create(std::string_view json) {
    const json_ptr root = json_decode(json);
    const json_node* request = root.get();
    // One list over the limit empties all three, while a list of exactly the limit passes. The
    // rest of the request is still read, and too_many_streams tells the caller why there are no
    // streams.
    const bool too_many_streams = std::ranges::any_of(std::array{"src", "dst", "trans"}, [&](const char* list) {
        return elements(request, list).size() > mec_max_request_streams;
    });
    const json_node* streams = too_many_streams ? nullptr : request;
    warn_unknown_keys(streams);
    const json_node* pic = json_get_child(request, "pic");
    return {.name = std::string(json_text(request, "name")),
            .too_many_streams = too_many_streams,
            .keep = json_int(request, "keep") > 0,
            .sources = read_streams(streams, "src", true),
            .destinations = read_streams(streams, "dst", true),
            .converters = read_streams(streams, "trans", false),
            .pic_position = jcanvas_layout_parse(json_text(pic, "position"), jcanvas_layout::fit),
            .pic_fps = drawing_fps_range(json_int(pic, "fps")),
            .speaker_mute = json_int(json_get_child(request, "speaker"), "mute") != 0};
}

}  // namespace jme
