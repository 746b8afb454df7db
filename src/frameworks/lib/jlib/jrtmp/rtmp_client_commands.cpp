// The client's conversation: connect, createStream, then play or publish.
#include "jcore/log/printf_ex.h"
#include "jrtmp/rtmp_session.h"

// Walks a client through the opening of a session, one command at a time, with state_ remembering
// which reply is due. send_connect starts it, the first result leads to createStream, and the
// second brings the stream id that start_stream needs to play or publish. Replies are matched by
// state_ alone, not by their transaction number, so the order of sending and of state changes
// matters. The returned step tells the caller whether the connection goes on or has failed.
JME_LOG_TAG("lib.jlib.jrtmp.rtmp_ctl");

namespace jme {
namespace {

constexpr int connect_transaction = 1;
constexpr int create_stream_transaction = 2;
constexpr uint32_t buffer_length_ms = 2000;
constexpr int start_live_or_recorded = -2;
constexpr int until_the_end = -1;

// Serves the log line in on_error, which takes the refused command from the state and not from the
// reply.
const char* pending_command(rtmp_state state) {
    switch (state) {
        case rtmp_state::connect_sent: return "connect";
        case rtmp_state::create_stream_sent: return "createStream";
        case rtmp_state::playing: return "play";
        case rtmp_state::publishing: return "Publish";
        default: return "un-expected";
    }
}

/// A member of a reply's information object, which is its fourth value.
std::string_view information(const amf_root& reply, std::string_view name) {
    // Children count from 1 here: name, transaction, null, information. A missing object or member
    // reads as empty text, so callers can compare without a null check.
    return amf_get_str(amf_get_obj_child(amf_get_kchild(reply, 4), name)).value_or("");
}

}  // namespace

rtmp_step rtmp_session::send_connect() {
    // Drops one leading slash: "/live" becomes "live", while "live" stays as it is.
    const std::string app = url_info_.app.substr(url_info_.app.starts_with('/') ? 1 : 0);
    amf_root connect{"connect", connect_transaction};
    if (type_ == rtmp_conn_type::play) {
        connect.push_back(amf_object({{"app", app},
                                      {"flashVer", "WIN 10,0,2,54"},
                                      {"developer", rtmp_developer},
                                      {"swfUrl", swf_url_},
                                      {"tcUrl", url_info_.tc_url},
                                      {"fpad", false},
                                      {"capabilities", 15},
                                      {"audioCodecs", 4095},
                                      {"videoCodecs", 255},
                                      {"videoFunction", 1},
                                      {"pageUrl", amf_kind::undefined},
                                      {"objectEncoding", 0}}));
    } else {
        // A publisher describes less of itself, but both forms name the developer, the member that
        // is_ours looks for in a peer's properties.
        connect.push_back(amf_object({{"app", app},
                                      {"developer", rtmp_developer},
                                      {"tcUrl", url_info_.tc_url},
                                      {"audioCodecs", 4095},
                                      {"videoFunction", 255},
                                      {"objectEncoding", 0}}));
    }
    state_ = rtmp_state::connect_sent;
    return send_amf(connect) ? rtmp_step::going : rtmp_step::failed;
}

rtmp_step rtmp_session::on_result(const amf_root& command) {
    // One result makes one step. The connect result moves the state to create_stream_sent, so the
    // next result comes in here. A result in another state is logged and otherwise ignored.
    if (state_ == rtmp_state::create_stream_sent) return start_stream(command);
    if (state_ == rtmp_state::connect_sent) {
        // The third value of the connect result holds the server's properties. send_ctrl later
        // relies on this flag.
        peer_takes_ctrl_ = is_ours(amf_get_kchild(command, 3));
        send_amf({"createStream", create_stream_transaction, amf_kind::null});
        state_ = rtmp_state::create_stream_sent;
    } else {
        JME_WARN("rtmp__ctl_on_result() failed with un-supported cmd[%d] return value.", static_cast<int>(state_));
    }
    return rtmp_step::going;
}

/// Media follows "publish" at once; a server that refuses it says so with an error status.
rtmp_step rtmp_session::start_stream(const amf_root& result) {
    // The reply is name, transaction, null, id. The range given here makes the cast below
    // lossless, and a missing or out-of-range id ends the connection.
    const auto id = amf_get_int(amf_get_kchild(result, 4), 0, UINT32_MAX);
    if (!id) {
        JME_ERR("rtmp__ctl_on_result() failed when get info from recv msg.");
        return rtmp_step::failed;
    }
    stream_id_ = static_cast<uint32_t>(*id);
    send_user_ctl(user_event::set_buffer_length, {0, buffer_length_ms});

    bool sent = false;
    if (type_ == rtmp_conn_type::play) {
        // Transaction 0 asks for no result. The server's verdict comes as a status message, which
        // on_status accepts because the state is now playing.
        sent = send_amf({"play", 0, amf_kind::null, url_info_.stream, start_live_or_recorded, until_the_end, false},
                        play_chunks, stream_id_);
        state_ = rtmp_state::playing;
    } else {
        // Whatever is neither play nor publish_record is published as "live".
        const char* publishing_type = type_ == rtmp_conn_type::publish_record ? "record" : "live";
        sent = send_amf({"publish", 0, amf_kind::null, url_info_.stream, publishing_type}, command_chunks, stream_id_);
        send_user_ctl(user_event::stream_begin, {stream_id_});
        state_ = rtmp_state::publishing;
    }
    return sent ? rtmp_step::going : rtmp_step::failed;
}

rtmp_step rtmp_session::on_error(const amf_root& command) {
    // The code is the peer's own text, so it is escaped before it reaches the log.
    JME_ERR("rtmp__ctl_on_error(code[%s]) failed with [%s] error response.",
            json_escape(information(command, "code")).c_str(), pending_command(state_));
    return rtmp_step::failed;
}

rtmp_step rtmp_session::on_status(const amf_root& command) {
    // Stricter than on_result: a status before play or publish has been sent ends the connection.
    if (state_ != rtmp_state::playing && state_ != rtmp_state::publishing) {
        JME_WARN("rtmp__ctl_on_onstatus() failed with un-supported state[%d] return value.", static_cast<int>(state_));
        return rtmp_step::failed;
    }
    // A status with no level reads as "" and counts as good news, as do the other levels besides
    // "error".
    return information(command, "level") == "error" ? on_error(command) : rtmp_step::going;
}

}  // namespace jme
