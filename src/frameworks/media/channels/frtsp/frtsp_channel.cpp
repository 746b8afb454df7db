/*
 * Ties one media channel to one RTSP session, from its opening to the end of either. A client's
 * channel opens the session in `connect`, while `create_for` makes a server's channel around a
 * session that already exists. Both leave it in `session_`, which is emptied on either way out:
 * `on_destroy` ends the session when the channel goes first, and `on_close` destroys the channel
 * when the session goes first.
 */
#include "frtsp/frtsp_channel.h"

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.frtsp.frtsp");

namespace jme {

std::shared_ptr<rtsp_session_user> frtsp_channel::create_for(media_channel_class& channel_class,
                                                             const std::shared_ptr<rtsp_session>& session,
                                                             std::string_view path) {
    media_params params;
    media_params_set(params, "src", path);
    const auto channel = media_channel_create(channel_class, &params, nullptr);
    auto handler = channel ? of<frtsp_channel>(*channel) : nullptr;
    // `connect` opens nothing for a server's channel, so its session is put in from here, inside a
    // channel call like the session's own callbacks.
    const auto bind = [&](const ctx_event&) {
        handler->session_ = session;
        return 0;
    };
    if (handler && media_channel_call(*channel, bind, nullptr) == 0) return handler;
    // Whoever refused the channel has said why.
    if (handler) JME_ERR("create media channel failed when %s_on_req( ).", channel_class.name().c_str());
    return nullptr;
}

int frtsp_channel::connect(std::string_view method) {
    if (!client_mod_) return 0;
    if (channel().src.empty()) {
        JME_ERR("frtsp_channel::connect(%s) %s", channel().describe().c_str(),
                method == "play" ? "missing src url." : "failed when media_params_get() url.");
        return -1;
    }
    const std::string user_name = media_params_get(channel().params, "user").value_or("");
    const std::string password = media_params_get(channel().params, "password").value_or("");
    session_ = rtsp_session_create(*client_mod_, {method, channel().src, user_name, password, self<frtsp_channel>()});
    if (session_) return 0;
    JME_ERR("frtsp_channel::connect(%s) failed when rtsp_client_play().", channel().describe().c_str());
    return -1;
}

void frtsp_channel::on_destroy(const ctx_event&) {
    // The member is emptied before the session is destroyed, so a repeated call finds null and
    // does nothing.
    if (const auto session = std::exchange(session_, nullptr)) rtsp_session_destroy(*session);
}

/// The reason reaches the page with the channel's end.
void frtsp_channel::on_close(std::string_view reason) {
    const auto end = [this, reason](const ctx_event& event) {
        // Dropped first, so that `on_destroy` finds nothing to destroy if the call below leads to
        // it: this session has already ended.
        session_ = nullptr;
        media_params_set(channel().params, "destroy.info", reason);
        return media_channel_destroy(channel(), &event);
    };
    media_channel_call(channel(), end, nullptr);
}

}  // namespace jme
