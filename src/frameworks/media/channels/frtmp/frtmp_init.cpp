/*
 * Connects the RTMP library to the media graph: it turns parameters into library settings,
 * registers a receiving and a sending class for both the client and the server role, and runs the
 * library's wait on a worker. Requests from the library arrive in one callback. An "open" request
 * creates a server channel here, with a token to carry the connection into it, and other requests
 * go to the channel that already owns the connection. Publishers are remembered by stream name, so
 * that a newcomer can be refused while the holder is still heard from.
 */
#include "frtmp/frtmp_init.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frtmp/rtmp_recv_channel.h"
#include "frtmp/rtmp_send_channel.h"
#include "jcore/log/printf_ex.h"
#include "jmedia/plugin.h"
#include "jmedia/token.h"
#include "jmedia/video_rates.h"
#include "jrtmp/rtmp_mod.h"

JME_LOG_TAG("media.channels.frtmp.frtmp_init");

namespace jme {
namespace {

constexpr const char* sample_types = "pack:video/h264/nal,video/flv1,audio/aac/adts,audio/nellymoser";
// Playing as a client also takes FLV1 and Nellymoser from the RTMP side; the other three classes
// are limited to wire_types there.
constexpr const char* played_types = "rtmp:video/h264,video/flv1,audio/aac/adts,audio/nellymoser";
constexpr const char* wire_types = "rtmp:video/h264,audio/aac/adts";

class frtmp final : public media_plugin {
public:
    using media_plugin::media_plugin;

private:
    int on_create(const media_params& params) override {
        rtmp_params settings = frtmp_read_params(params);
        // The callbacks have to be in the settings before rtmp_create() is given them.
        settings.on_data = rtmp_channel::route_data;
        settings.on_req = [this](rtmp_conn& conn, const rtmp_req_params& request) {
            // An "open" request is for a connection that has no channel yet, so route_request()
            // would find nobody to pass it to.
            return request.type == "open" ? open_channel(conn, request) : rtmp_channel::route_request(conn, request);
        };
        mod_ = rtmp_create(settings, &factory().failure);
        if (!mod_) {
            JME_ERR("frtmp::on_create() failed when rtmp_create().");
            return -1;
        }
        // Set only after mod_ is known to exist, since both functions dereference it. The second
        // one wakes a wait that is in progress.
        set_worker(
            "rtmp_wait",
            [this] {
                rtmp_wait(*mod_, rtmp_check_interval_ms, idle_wait_ms);
                return 0;
            },
            [this] { rtmp_wake(*mod_); });
        return add_classes() ? 0 : -1;
    }

    void on_destroy() override {
        // Ends the module but does not free it, because the channels hold a plain reference to it.
        // It is null when rtmp_create() failed.
        if (mod_) rtmp_destroy(*mod_);
        shared_->clear();
        server_play_ = server_publish_ = nullptr;
        publishers_.clear();
    }

    bool add_classes() {
        using enum rtmp_conn_type;
        rtmp_mod* mod = mod_.get();
        const auto client_play =
            add_class<rtmp_recv_channel>("rtmp_client_play", played_types, sample_types, mod, play);
        // The server classes are kept in members because open_channel() creates channels from
        // them. Both sending classes are given the same shared_messages object.
        server_play_ = add_class<rtmp_send_channel>("rtmp_server_play", sample_types, wire_types, mod, server, shared_);
        const auto client_publish =
            add_class<rtmp_send_channel>("rtmp_client_publish", sample_types, wire_types, mod, publish_live, shared_);
        server_publish_ = add_class<rtmp_recv_channel>("rtmp_server_publish", wire_types, sample_types, mod, server);
        // Tested after all four attempts, so one failure does not keep the later classes from
        // being tried.
        return client_play && server_play_ && client_publish && server_publish_;
    }

    /// The module's owner sees the new channel first: it names it after "src", or refuses it.
    int open_channel(rtmp_conn& conn, const rtmp_req_params& request) {
        std::string_view url;
        json_get_string(json_get_child(request.params, "url"), url);
        // Parameters carry text and numbers, so the connection travels as a token. The token stays
        // in scope until the channel is created, as its on_create() looks the connection up by
        // this number.
        const media_token token(conn.shared_from_this());
        media_params params;
        media_params_set(params, "src", url);
        media_params_set_int(params, rtmp_channel::conn_key, token.value());

        // Whatever is not "play" is handled as publishing.
        const bool publish = request.sub_type != "play";
        // Comes before the channel is created, because this call may first have to destroy the
        // channel that holds the name.
        if (publish && !name_is_free(url)) {
            JME_WARN("frtmp::open_channel(url[%s]) refused: another peer publishes it.", json_escape(url).c_str());
            return -1;
        }
        media_channel_class& channel_class = publish ? *server_publish_ : *server_play_;
        if (media_ref<media_channel> channel = media_channel_create(channel_class, &params, nullptr)) {
            // Players are not recorded, since any number of them may share a name.
            if (publish)
                publishers_.push_back({std::string(stream_name(url)), std::move(channel), conn.weak_from_this()});
            return 0;
        }
        return -1;  // whoever refused the channel has said why
    }

    /// Its query, which a publisher may use for a password, names no other stream.
    static std::string_view stream_name(std::string_view url) { return url.substr(0, url.find('?')); }

    /// A second publisher of a name would take its viewers' media from under the first, for as long as that one is
    /// there. One whose connection has ended or gone silent gives way.
    bool name_is_free(std::string_view url) {
        // Forgets publishers whose channel has ended, so that they do not block their name.
        std::erase_if(publishers_, [](const publisher& held) { return !held.channel->alive(); });
        // Compared without the query: "live/a?key=1" and "live/a?key=2" are the same stream.
        const auto holder = std::ranges::find(publishers_, stream_name(url), &publisher::name);
        if (holder == publishers_.end()) return true;
        const rtmp_conn_ptr conn = holder->conn.lock();
        // Empty when the connection is gone, which lets the name be taken just as a long silence
        // does.
        const std::optional<uint32_t> quiet_ms = conn ? rtmp_conn_quiet_ms(*conn) : std::nullopt;
        // A publisher that has said nothing, not even to a ping, has lost its link, and one that asks for its name is
        // taken to be it, connecting again.
        if (quiet_ms && *quiet_ms < rtmp_publisher_lost_after_ms) return false;

        JME_INFO("frtmp::name_is_free(url[%s]) takes the name from a publisher %s.", json_escape(url).c_str(),
                 quiet_ms ? "that has gone silent" : "whose connection has ended");
        // Moved out first, because erasing the entry would drop the reference that the destroy
        // call still needs.
        const media_ref<media_channel> channel = std::move(holder->channel);
        publishers_.erase(holder);
        media_channel_destroy(*channel, nullptr);
        return true;
    }

    std::unique_ptr<rtmp_mod> mod_;
    const std::shared_ptr<shared_messages> shared_ = std::make_shared<shared_messages>();
    media_ref<media_channel_class> server_play_;
    media_ref<media_channel_class> server_publish_;
    struct publisher {
        // Without the query, as stream_name() returns it.
        std::string name;
        media_ref<media_channel> channel;
        // Weak, so that this list does not keep a connection that has ended.
        std::weak_ptr<rtmp_conn> conn;
    };
    std::vector<publisher> publishers_;  ///< on the worker only
};

}  // namespace

int frtmp_factory_entry(media_factory& factory, const ctx_event& event) {
    return media_plugin::entry<frtmp>(factory, event);
}

rtmp_params frtmp_read_params(const media_params& params) {
    // Not the same as leaving them to the library: a stated `max_left_bytes` also moves the overload warning.
    const auto threshold = [&](std::string_view key, int32_t without_parameters) {
        // The fixed figure applies only when there are no parameters at all. With none,
        // "rtmp.max_left_bytes" is 524288; as soon as one parameter is given, even just the port,
        // the key itself is looked up.
        return params.size() == 0 ? without_parameters : media_params_get_int(params, key);
    };
    const video_rates rates = read_plugin_video_rates(params, "rtmp");
    return {.port = media_params_get_int(params, "rtmp.net.port"),
            .max_counts = media_params_get_int(params, "rtmp.net.max_counts"),
            .min_video_in_second = threshold("rtmp.min_video_in_second", 3),
            .max_video_in_second = threshold("rtmp.max_video_in_second", 10),
            .min_left_bytes = threshold("rtmp.min_left_bytes", 65'536),
            .max_left_bytes = threshold("rtmp.max_left_bytes", 524'288),
            .min_kbps = rates.min_kbps,
            .max_kbps = rates.max_kbps,
            .init_kbps = rates.init_kbps,
            .setup_timeout_ms = media_params_get_int(params, "rtmp.setup_timeout_ms"),
            .idle_timeout_ms = media_params_get_int(params, "rtmp.idle_timeout_ms"),
            .max_held_bytes = media_params_get_int(params, "rtmp.max_held_bytes"),
            .swf_url = media_params_get(params, "rtmp.swf_url").value_or("")};
}

}  // namespace jme
