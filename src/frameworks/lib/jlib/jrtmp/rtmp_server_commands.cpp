// The server's answers to a player or publisher.
#include "jcore/log/printf_ex.h"
#include "jcore/time/tick.h"
#include "jrtmp/rtmp_session.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_ctl");

namespace jme {
namespace {

constexpr uint32_t window_size = 2'500'000;
/// Our own chunks carry this much. A publisher that matches its chunks to the server's, as many do, then sends a big
/// stream in a few large writes rather than one per 128 bytes, and both sides are woken that much less often.
constexpr uint32_t own_chunk_size = 4096;
constexpr const char* publisher_id = "abcdefgh";

/// Only a label in the peer's log.
std::string draw_player_id() {
    std::string id;
    for (uint32_t i = 0; i < 8; ++i) id += static_cast<char>('a' + tick_ms32() % (1023 + 5 * i) % 26);
    return id;
}

/// The AMF version that the peer prefers. It is echoed, but our own messages stay AMF0, which every peer reads.
std::optional<int> object_encoding(const amf_node* properties) {
    const amf_node* member = amf_get_obj_child(properties, "objectEncoding");
    const auto version = member ? amf_get_int(member, 0, 3) : 0;
    return version == 0 || version == 3 ? std::optional(static_cast<int>(*version)) : std::nullopt;
}

amf_root connect_result(int encoding) {
    return {"_result", 1,
            amf_object({{"fmsVer", "FMS/3,5,1,516"}, {"developer", rtmp_developer}, {"capabilities", 31}, {"mode", 1}}),
            amf_object({{"level", "status"},
                        {"code", "NetConnection.Connect.Success"},
                        {"description", "Connection succeeded."},
                        {"objectEncoding", encoding},
                        {"data", amf_ecma_array({{"version", "3,5,1,516"}})}})};
}

rtmp_step refuse(const char* command, const char* reason) {
    JME_ERR("rtmp__ctl_on_%s() failed %s.", command, reason);
    return rtmp_step::failed;
}

}  // namespace

rtmp_step rtmp_session::on_connect(const amf_root& command) {
    if (state_ != rtmp_state::handshake_done) return refuse("connect", "with need [c_hand2] state");
    const amf_node* properties = amf_get_kchild(command, 3);
    const auto tc_url = amf_get_str(amf_get_obj_child(properties, "tcUrl"));
    if (!tc_url) return refuse("connect", "when get [tcUrl] info");
    auto app = amf_get_str(amf_get_obj_child(properties, "app"));
    if (!app) return refuse("connect", "when get [app] info");
    const auto encoding = object_encoding(properties);
    if (!encoding) return refuse("connect", "with un-supported amf-version");

    if (app->ends_with('/') || app->ends_with('\\')) app->remove_suffix(1);
    url_info_.app = *app;
    url_info_.tc_url = *tc_url;
    peer_takes_ctrl_ = is_ours(properties);

    send_win_ack_size(window_size);
    send_set_peer_bw(window_size);
    send_user_ctl(user_event::stream_begin, {0});
    send_amf(connect_result(*encoding));
    send_amf({"onBWDone", 0, amf_kind::null});
    state_ = rtmp_state::connect_answered;
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_create_stream(const amf_root& command) {
    if (state_ != rtmp_state::connect_answered) {
        return refuse("create_stream", "because [createStream] msg must follow [result -- connect]");
    }
    const auto transaction = amf_get_num(amf_get_kchild(command, 2));
    if (!transaction) return refuse("create_stream", "when get the transaction id");

    send_amf({"_result", *transaction, amf_kind::null, static_cast<double>(stream_id_)});
    state_ = rtmp_state::create_stream_answered;
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_play(const amf_root& command) {
    if (opened_) return refuse("play", "because the connection has a stream already");
    if (state_ != rtmp_state::create_stream_answered) {
        JME_WARN("rtmp__ctl_on_play() [play] msg should follow [result -- createStream].");
    }
    if (!take_stream_name(command)) return refuse("play", "with get [stream name] from [play] tree");
    if (!open("play")) return rtmp_step::going;

    send_user_ctl(user_event::stream_begin, {stream_id_});
    send_set_chunk_size(own_chunk_size);
    send_status("status", "NetStream.Play.Start", "Started playing " + url_info_.stream + '.',
                {{"details", url_info_.stream}, {"clientid", draw_player_id()}});
    send_amf({"|RtmpSampleAccess", false, false}, video_chunks, stream_id_, rtmp_msg_type::amf0_data);
    state_ = rtmp_state::playing;
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_publish(const amf_root& command) {
    if (state_ != rtmp_state::create_stream_answered) {
        return refuse("publish", "because [publish] msg must follow [result -- createStream]");
    }
    if (!take_stream_name(command)) return refuse("publish", "with get [Publishing Name] node from [publish] msg");
    if (!open("publish")) return rtmp_step::going;

    send_user_ctl(user_event::stream_begin, {stream_id_});
    send_set_chunk_size(own_chunk_size);
    send_status("status", "NetStream.Publish.Start", url_info_.stream + " is now published.",
                {{"clientid", publisher_id}});
    state_ = rtmp_state::publishing;
    return rtmp_step::going;
}

rtmp_step rtmp_session::on_delete_stream(const amf_root&) {
    // Without a prefix such as "mp4:", `find` gives npos and the name stays whole.
    const std::string name = url_info_.stream.substr(url_info_.stream.find(':') + 1);
    send_status("status", "NetStream.Record.Stop", "Stopped recording " + name, {{"clientid", publisher_id}});
    send_status("status", "NetStream.Unpublish.Success", name + " is now unpublished.", {{"clientid", publisher_id}});
    // Peers take a connection that ends under them for a failure, so the one who said goodbye hangs up.
    state_ = rtmp_state::stream_deleted;
    farewell_ = tick_ms32();
    return rtmp_step::going;
}

int rtmp_session::close_stream(double duration, double bytes) {
    if (in_handshake()) {
        JME_ERR("rtmp_close_stream(duration[%f], bytes[%f]) failed with invalid param.", duration, bytes);
        return -1;
    }
    const amf_node status = amf_object(
        {{"code", "NetStream.Play.Complete"}, {"level", "status"}, {"duration", duration}, {"bytes", bytes}});
    send_amf({"onPlayStatus", status}, play_status_chunks, stream_id_, rtmp_msg_type::amf0_data);
    send_user_ctl(user_event::stream_eof, {stream_id_});
    state_ = rtmp_state::play_completed;
    return 0;
}

bool rtmp_session::take_stream_name(const amf_root& command) {
    const std::string_view name = amf_get_str(amf_get_kchild(command, 4)).value_or("");
    auto url = name.empty() ? std::nullopt : rtmp_full_url(url_info_.app, name);
    if (!url) return false;
    url_info_.stream = name;
    url_info_.url = std::move(*url);
    return true;
}

void rtmp_session::send_status(const char* level, const char* code, const std::string& description,
                               amf_members further) {
    amf_node information = amf_object({{"level", level}, {"code", code}, {"description", description}});
    for (const auto& [name, value] : further) information.add_member(name, value);
    send_amf({"onStatus", 0, amf_kind::null, information}, video_chunks, stream_id_);
}

/// A peer that heard its stream start would take the refusal that follows for a broken stream, so it hears of the start
/// only from its caller, once the user has taken the stream. Until then the session takes no media either way.
bool rtmp_session::open(const char* purpose) {
    const json_ptr params = json_create_object();
    json_create_string(params.get(), "url", url_info_.url);
    opened_ = owner_.on_req({"open", purpose, params.get()});
    if (opened_) return true;

    // A peer that is told why reports a refusal rather than a broken connection. The user that refused says why.
    const bool play = std::string_view(purpose) == "play";
    send_status("error", play ? "NetStream.Play.StreamNotFound" : "NetStream.Publish.BadName",
                url_info_.stream + (play ? " is not served here." : " cannot be published here."), {});
    state_ = rtmp_state::refused;
    farewell_ = tick_ms32();
    return false;
}

}  // namespace jme
