/*
 * Ties a channel to its RTMP connection for the life of both. The connection refers weakly to the
 * channel, and the library's callbacks follow that reference and run the handler through
 * media_channel_call(). A client channel opens its connection on creation, whereas a server
 * channel finds an existing one by its token. A close request destroys the channel, and destroying
 * the channel destroys the connection.
 */
#include "frtmp/rtmp_channel.h"

#include "jcore/log/printf_ex.h"
#include "jmedia/token.h"

JME_LOG_TAG("media.channels.frtmp.frtmp_util");

namespace jme {
namespace {

std::shared_ptr<rtmp_channel> channel_of(const rtmp_conn& conn) {
    return std::static_pointer_cast<rtmp_channel>(rtmp_conn_get_user(conn));
}

}  // namespace

int rtmp_channel::route_data(rtmp_conn& conn, const rtmp_recv_msg& msg) {
    // Holds the channel for the length of the call. It is null when the connection has no channel,
    // so it is tested before the routine, which dereferences it, can run.
    const auto owner = channel_of(conn);
    const auto routine = [&](const ctx_event& event) { return owner->on_media_data(msg, event); };
    return owner && media_channel_call(owner->channel(), routine, nullptr) == 0 ? 0 : -1;
}

int rtmp_channel::route_request(rtmp_conn& conn, const rtmp_req_params& request) {
    const auto owner = channel_of(conn);
    const auto routine = [&](const ctx_event& event) {
        return request.type == "close" ? owner->on_conn_close(event) : owner->on_conn_ctrl(request, event);
    };
    if (!owner || media_channel_call(owner->channel(), routine, nullptr) != 0) {
        JME_WARN("rtmp_channel::route_request(type[%.*s], sub_type[%s]) failed when call %s.", JME_SV(request.type),
                 json_escape(request.sub_type).c_str(), owner ? owner->channel().describe().c_str() : "no channel");
    }
    // A request that could not be delivered is only logged; unlike route_data(), this does not
    // report the failure to the library.
    return 0;
}

int rtmp_channel::on_create(const ctx_event&) {
    return conn_type_ == rtmp_conn_type::server ? adopt_conn() : connect();
}

void rtmp_channel::on_destroy(const ctx_event&) {
    // Null when on_create() failed before it had a connection.
    if (conn_) rtmp_destroy_conn(*conn_);
}

int rtmp_channel::connect() {
    const auto url = media_params_get(channel().params, "src");
    if (url) conn_ = rtmp_create_conn(mod_, conn_type_, *url, weak_self<rtmp_channel>());
    if (conn_) return 0;
    const char* step = conn_type_ == rtmp_conn_type::play ? "rtmp_play()" : "rtmp_publish()";
    JME_ERR("%s_channel_on_create() failed when %s.", channel().channel_class().name().c_str(),
            url ? step : "media_params_get() url");
    return -1;
}

int rtmp_channel::adopt_conn() {
    conn_ = media_token::find<rtmp_conn>(media_params_get_int(channel().params, conn_key));
    if (!conn_) {
        JME_ERR("%s_channel_on_create() failed when get connection.", channel().channel_class().name().c_str());
        return -2;
    }
    // From here on the library's callbacks can find this channel.
    rtmp_conn_set_user(*conn_, weak_self<rtmp_channel>());
    return 0;
}

int rtmp_channel::on_conn_close(const ctx_event& event) {
    // Read before the channel is destroyed, which ends the connection. A connection still waiting
    // for S1 never finished its handshake, so the reason is left in the parameters as a failed
    // connect.
    if (rtmp_conn_get_state(*conn_) == rtmp_state::awaiting_s1) {
        media_params_set(channel().params, "destroy.info", "network.connect.failed");
    }
    if (media_channel_destroy(channel(), &event) == 0) return 0;
    JME_WARN("rtmp_channel::on_conn_close() failed when media_channel_destroy().");
    return -2;
}

}  // namespace jme
