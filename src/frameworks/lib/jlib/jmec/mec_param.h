// The two JSON texts that configure the engine, as plain records. docs/api.md lists every key. Reading never fails:
// what is missing or malformed has its default, and what is out of range is clamped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jcanvas/geometry.h"
#include "jcore/json/members.h"

namespace jme {

/// The speaker's format is fixed, whatever the settings ask for.
namespace speaker_format {
inline constexpr int32_t sample_bits = 16;
inline constexpr int32_t sample_rate = 16000;
inline constexpr int32_t channels = 1;
inline constexpr int32_t frame_samples = 1024;
}  // namespace speaker_format

/// A path under which remote clients are admitted.
struct served_path {
    std::string name;
    std::string type;  ///< "in" for publishers, "out" for viewers, "all" for both
};

struct peer_settings {
    std::string id;
    bool proxy_local = false;
    int32_t proxy_port = 0;
};

/// The RTSP plug-in's own settings; 0 leaves one to the plug-in.
struct rtsp_settings {
    int32_t max_counts = 0;
    int32_t udp_min = 0;
    int32_t udp_max = 0;
};

/// A plug-in's defaults for the video rates of its senders, "video.min_kbps" and so on; 0 leaves one to the plug-in.
struct plugin_video_rates {
    std::string_view plugin;
    int32_t min_kbps = 0;
    int32_t max_kbps = 0;
    int32_t init_kbps = 0;
};

struct module_settings {
    int32_t rtmp_port = 0;
    int32_t rtsp_port = 0;
    peer_settings rtdp, jutp;
    rtsp_settings rtsp;
    std::array<plugin_video_rates, 4> video_rates{{{"rtmp"}, {"rtsp"}, {"rtdp"}, {"jutp"}}};
};

struct engine_settings {
    std::string url;
    std::string origin;       ///< of the page: scheme, host and port; empty for a page without a host
    std::string canvas_type;  ///< empty for no canvas
    int32_t canvas_fps = 0;
    jcanvas_desc canvas;
    bool has_speaker = false;
    bool speaker_thread = false;
    std::vector<served_path> vhosts;
    module_settings module;
};

/// "http://host:80" of "http://Host/a.html"; empty for a URL without a scheme or a host.
std::string page_origin(std::string_view url);

/// "canvas.fps" and "vhosts" are the page's; everything else is the host's.
engine_settings param_for_engine_create(std::string_view host_json, std::string_view page_json);

/// `canvas` with the changes that a "canvas.resize" asks for.
jcanvas_desc param_for_canvas_resize(jcanvas_desc canvas, const json_node* params);

/// The parameter text that every factory is created with.
std::string module_parameter_text(const module_settings& settings);

enum class stream_role { converter = 0, source = 1, destination = 2 };

/// Whether `vhosts` admit a remote client, in that role, to a URL's directory such as "/live/".
bool is_served(const std::vector<served_path>& vhosts, std::string_view directory, stream_role role);

struct cam_settings {
    jcanvas_layout position = jcanvas_layout::center;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
};

struct stream_limits {
    int32_t min = 0;
    int32_t max = 0;
    int32_t init = 0;
};

/// One element of "src", "dst" or "trans". Numbers that were not given are 0.
struct param_stream {
    std::string url;
    std::vector<std::string> types;
    std::string thread;
    std::string flow_ctrl;
    stream_limits jitter;
    int32_t delay_buf_min = 0;
    stream_limits bitrates;
    cam_settings cam;
    bool pause = false;
    bool end_exit = false;  ///< a file that is played ends its channel at its end
    int32_t fps = 0;        ///< a raw H.264 file's rate, where its stream does not state one
    int32_t seg_duration = 0;
    std::string user;      ///< for the URL's server, in place of the URL's own
    std::string password;  ///< never logged

    bool is_local() const { return url.starts_with("data:"); }

    /// Whether one of its types begins so; `carries` also takes "all".
    bool names(std::string_view type) const;
    bool carries(std::string_view major) const;
};

struct chl_params {
    std::string name;
    bool too_many_streams = false;  ///< a list is longer than `mec_max_request_streams`, and nothing of it was read
    bool keep = false;
    std::vector<param_stream> sources, destinations, converters;
    jcanvas_layout pic_position = jcanvas_layout::fit;
    int32_t pic_fps = 0;
    bool speaker_mute = false;

    bool has_video() const;
    bool has_data_source() const;
};

chl_params param_for_chl_create(std::string_view json);

/// The beginning of a page's JSON for the log, without the passwords in its URLs.
std::string loggable_json(std::string_view json);

}  // namespace jme
