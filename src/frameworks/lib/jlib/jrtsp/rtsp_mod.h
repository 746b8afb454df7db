// The inside of the RTSP module: its poll set, its own sockets and its sessions.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "jcore/net/netx_listener.h"
#include "jrtsp/rtsp.h"
#include "jrtsp/rtsp_sockets.h"

namespace jme {

/// The public members are what its sessions share; they use them under the lock and only while they are open.
class rtsp_mod {
public:
    explicit rtsp_mod(rtsp_mod_params given);
    ~rtsp_mod() { rtsp_mod_destroy(*this); }

    /// The session that holds the GET half of the tunnel `cookie`, or null.
    rtsp_session* find_tunnel(std::string_view cookie) const;

    void forget(uintptr_t session_id) { sessions_.erase(session_id); }

    const rtsp_mod_params params;

    /// Shared with the sessions, whose handles may outlive the module.
    const std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

    std::unique_ptr<netx_poll> poll;
    rtp_port_range ports;
    rtp_sender sender;
    rtp_sender reporter;  ///< RTCP, from the port after the sender's, where the peers' reports arrive
    uint16_t sending_port = 0;

    /// The waiting thread's own.
    byte_vector datagram_buffer;

    /// The waiting thread's own too: what a connection receives is read here, and only a unit cut short stays with it.
    byte_vector connection_buffer;

private:
    friend std::shared_ptr<rtsp_mod> rtsp_mod_create(rtsp_mod_params params);
    friend void rtsp_mod_destroy(rtsp_mod& mod);
    friend int rtsp_mod_wait(rtsp_mod& mod, uint32_t timeout_ms, uint32_t idle_timeout_ms);
    friend std::shared_ptr<rtsp_session> rtsp_session_create(rtsp_mod& mod, const rtsp_session_desc& desc);

    void open_listener();
    bool open_sender();
    void dispatch(const netx_event& event);
    void accept_connections();
    void receive_reports();
    bool make_room(bool client);
    /// `full`: for a server's connection that is only told that there is no room.
    std::shared_ptr<rtsp_session> open_session(os::socket connection, endpoint peer, bool connecting,
                                               bool full = false);
    /// Without a connection yet.
    std::shared_ptr<rtsp_session> add_session(endpoint peer, bool client, bool full = false);
    void tick_sessions();
    bool idle() const { return sessions_.empty() && !listener_.resting(); }

    const size_t max_sessions_;
    std::vector<netx_event> events_;
    netx_listener listener_;

    /// By an id that is not used again, so a report for a session that has closed finds nothing.
    std::map<uintptr_t, std::shared_ptr<rtsp_session>> sessions_;
    uintptr_t last_id_ = 0;
    bool destroyed_ = false;
};

}  // namespace jme
