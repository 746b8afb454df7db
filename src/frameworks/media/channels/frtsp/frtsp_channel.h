// What the four RTSP channel classes share: a channel and a session that end together.
#pragma once

#include "jmedia/plugin.h"
#include "jrtsp/rtsp.h"

namespace jme {

/// The session's callbacks come on the plug-in's worker and enter through `media_channel_call`. Calls in the other
/// direction keep the event lock, and with it the order of the samples: the library never calls back from inside them.
class frtsp_channel : public media_channel_handler, public rtsp_session_user {
public:
    /// A client's channel opens its own session on `client_mod`. A server's has none, and is made by `create_for`.
    explicit frtsp_channel(const media_channel_origin& origin, std::shared_ptr<rtsp_mod> client_mod = nullptr)
        : media_channel_handler(origin), client_mod_(std::move(client_mod)) {}

    /// The channel for a remote client that has asked for `path`; null when the graph refuses it.
    static std::shared_ptr<rtsp_session_user> create_for(media_channel_class& channel_class,
                                                         const std::shared_ptr<rtsp_session>& session,
                                                         std::string_view path);

protected:
    /// Opens a client's session to "src", as "user" with "password" where those are given. Nothing to do for a server.
    int connect(std::string_view method);

    void on_destroy(const ctx_event& event) override;

    /// Null for a moment after a server's channel is created, and once the session has ended.
    std::shared_ptr<rtsp_session> session_;

private:
    void on_close(std::string_view reason) override;

    const std::shared_ptr<rtsp_mod> client_mod_;
};

}  // namespace jme
