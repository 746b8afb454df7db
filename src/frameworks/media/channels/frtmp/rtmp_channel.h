// What the four channel classes share: a channel and its connection begin together and end together.
#pragma once

#include <string_view>

#include "jmedia/plugin.h"
#include "jrtmp/rtmp_mod.h"

namespace jme {

/// The library never calls back with its own lock held, so a channel may call it under the event lock. Only a call
/// that can raise a request for the same channel has to open that lock.
class rtmp_channel : public media_channel_handler {
public:
    /// The parameter in which a server channel finds the token of its connection.
    static constexpr std::string_view conn_key = "rtmp.conn.pointer";

    /// A client channel connects to its "src"; one of type `server` is given a connection. The plug-in owns `mod`.
    rtmp_channel(const media_channel_origin& origin, rtmp_mod* mod, rtmp_conn_type conn_type)
        : media_channel_handler(origin), mod_(*mod), conn_type_(conn_type) {}

    /// The library's callbacks. They pass on to the connection's channel, under its event lock.
    static int route_data(rtmp_conn& conn, const rtmp_recv_msg& msg);
    static int route_request(rtmp_conn& conn, const rtmp_req_params& request);

protected:
    int on_create(const ctx_event& event) override;
    void on_destroy(const ctx_event& event) override;

    /// Non-zero ends the connection.
    virtual int on_media_data(const rtmp_recv_msg&, const ctx_event&) { return 0; }
    virtual int on_conn_ctrl(const rtmp_req_params&, const ctx_event&) { return 0; }

    /// Null only when `on_create` failed. It stays safe to call after it has ended.
    const rtmp_conn_ptr& conn() const { return conn_; }

private:
    int connect();
    int adopt_conn();
    int on_conn_close(const ctx_event& event);

    rtmp_mod& mod_;
    const rtmp_conn_type conn_type_;
    rtmp_conn_ptr conn_;
};

}  // namespace jme
