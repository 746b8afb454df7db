/*
 * Sets up one RTSP module for the whole plug-in and registers four channel classes around it. The
 * two client classes are handed the module so that their channels can open sessions; the two
 * server classes are kept in members, from which the module's request callbacks make a channel for
 * each remote client. A worker drives the module by calling `rtsp_mod_wait`. The order matters:
 * the module comes before the worker and the classes that use it, and goes before the class
 * references are dropped.
 */
#include "frtsp/frtsp_init.h"

#include "frtsp/frtsp_recv_channel.h"
#include "frtsp/frtsp_send_channel.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.frtsp.frtsp_init");

namespace jme {
namespace {

constexpr uint32_t wait_ms = 10;

constexpr char wire_types[] = "rtsp:video/h264/rtp,audio/aac/adts";
constexpr char sent_types[] = "pack:video/h264/nal,video/h264/rtp,audio/aac/adts";
constexpr char received_types[] = "pack:video/h264/nal,video/h264/rtp,audio/aac/adts,audio/pcm";

// The value is checked as 32 bits before it is narrowed. A setting of 70000 is logged and replaced
// by the fallback; a plain cast would have turned it into 4464.
uint16_t read_setting(const media_params& params, const char* key, uint16_t fallback) {
    const int32_t value = media_params_get_int(params, key, fallback);
    if (value >= 0 && value <= UINT16_MAX) return static_cast<uint16_t>(value);
    JME_ERR("read_setting() ignores %s[%d], which is out of range.", key, value);
    return fallback;
}

/// Makes a channel of `channel_class` for each remote client. The class must outlast the module's worker.
rtsp_on_req serve_with(const media_ref<media_channel_class>& channel_class) {
    // Captured by reference because the member is still null when the callback is made:
    // `register_classes` fills it later, and a copy would keep the null.
    return [&channel_class](const std::shared_ptr<rtsp_session>& session, std::string_view path) {
        return frtsp_channel::create_for(*channel_class, session, path);
    };
}

class frtsp final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params& params) override {
        rates_ = read_plugin_video_rates(params, "rtsp");
        const uint16_t port = read_setting(params, "rtsp.net.port", 0);
        mod_ = rtsp_mod_create({.udp_min = read_setting(params, "rtsp.net.udp_min", port != 0 ? 7980 : 7970),
                                .udp_max = read_setting(params, "rtsp.net.udp_max", 20'000),
                                .port = port,
                                .max_counts = read_setting(params, "rtsp.net.max_counts", 32),
                                .server_play_on_req = serve_with(server_play_),
                                .server_record_on_req = serve_with(server_record_)});
        if (!mod_) {
            JME_ERR("serve_with() failed when rtsp_mod_create().");
            return -1;
        }
        set_worker(
            "rtsp_mod_wait", [this] { return rtsp_mod_wait(*mod_, wait_ms, idle_wait_ms); },
            [this] { rtsp_mod_wake(*mod_); });
        return register_classes() ? 0 : -1;
    }

    // Passing `mod_` is what makes a class a client's. Channels of the two server classes get no
    // module, so their `connect` returns 0 without opening a session.
    bool register_classes() {
        const auto client_play = add_class<frtsp_recv_channel>("rtsp_client_play", wire_types, received_types, mod_);
        server_play_ = add_class<frtsp_send_channel>("rtsp_server_play", sent_types, wire_types, rates_);
        const auto client_record =
            add_class<frtsp_send_channel>("rtsp_client_record", sent_types, wire_types, rates_, mod_);
        server_record_ = add_class<frtsp_recv_channel>("rtsp_server_record", wire_types, received_types);
        return client_play && server_play_ && client_record && server_record_;
    }

    void on_destroy() override {
        // The module goes first, since its request callbacks dereference the two class references
        // cleared below. It is null when `on_create` failed to make it.
        if (mod_) rtsp_mod_destroy(*mod_);
        server_play_ = server_record_ = nullptr;
    }

    std::shared_ptr<rtsp_mod> mod_;
    video_rates rates_;
    media_ref<media_channel_class> server_play_;
    media_ref<media_channel_class> server_record_;
};

}  // namespace

int frtsp_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<frtsp>(factory, event);
}

}  // namespace jme
