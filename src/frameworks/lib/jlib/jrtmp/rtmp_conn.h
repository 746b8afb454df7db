// One RTMP connection: a session on a socket. See rtmp_mod.h for the threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "jcore/net/netx_poll.h"
#include "jcore/net/netx_resolver.h"
#include "jrtmp/rtmp_session.h"

namespace jme {

class rtmp_mod;
using rtmp_conn_ptr = std::shared_ptr<rtmp_conn>;

/// What a connection still needs of its module when a user holds it for longer than the module lives.
struct rtmp_shared {
    explicit rtmp_shared(rtmp_params module_params);

    const rtmp_params params;
    std::mutex mutex;
    rtmp_held_budget held_budget;
};

/// Shared by its module, until it is destroyed, and by whoever calls it: hold a pointer for the length of each call.
/// On a destroyed connection the operations that return a code give -1.
class rtmp_conn final : public std::enable_shared_from_this<rtmp_conn>, private rtmp_session::listener {
public:
    /// For the module; users call `rtmp_create_conn`.
    rtmp_conn(rtmp_mod& mod, uintptr_t id, os::socket socket, rtmp_conn_type conn_type, rtmp_url_info url_info,
              std::weak_ptr<void> user);

    /// A client that has no socket until its server's name is found.
    rtmp_conn(rtmp_mod& mod, uintptr_t id, netx_lookup lookup, rtmp_conn_type conn_type, rtmp_url_info url_info,
              std::weak_ptr<void> user);

    /// Closes the socket and drops what is queued. Raises no "close".
    friend int rtmp_destroy_conn(rtmp_conn& conn);

    /// Sends the body of one FLV tag. Also 0 when it is dropped, because the connection takes no media yet or after
    /// "overload_discard"; -1 when it is empty or too long, or when the user fails an overload notice.
    friend int rtmp_send_media(rtmp_conn& conn, bool is_audio, rtmp_payload data, uint32_t timestamp);
    /// The same for a body that many connections send: it is cut into chunks once for all that use one chunk size.
    friend int rtmp_send_media(rtmp_conn& conn, bool is_audio, const rtmp_shared_payload& data, uint32_t timestamp);

    /// Sends the private "ctrl" command with the string members of `request.params`. 0 or an `rtmp_ctrl_error`.
    friend int rtmp_send_ctrl(rtmp_conn& conn, const rtmp_req_params& request);

    /// Tells a player that the stream is complete.
    friend int rtmp_close_stream(rtmp_conn& conn, double duration, double bytes);

    /// A 0 selects the module's value.
    friend int rtmp_conn_set_speed(rtmp_conn& conn, int32_t init_kbps, int32_t min_kbps, int32_t max_kbps);

    /// The start rate and the bounds that the connection keeps to, once 0s have been replaced.
    friend rtmp_rate_control::speed rtmp_conn_get_speed(const rtmp_conn& conn);

    /// A -1 leaves the value as it is.
    friend void rtmp_conn_set_thresholds(rtmp_conn& conn, int32_t min_video_in_second, int32_t min_left_bytes);

    /// 0 when media may be sent, else 1.
    friend int rtmp_conn_not_ready(const rtmp_conn& conn);

    /// After its end, the state in which it ended.
    friend rtmp_state rtmp_conn_get_state(const rtmp_conn& conn);

    /// How long the peer has sent nothing; nothing once the connection has ended.
    friend std::optional<uint32_t> rtmp_conn_quiet_ms(const rtmp_conn& conn);

    /// Null once destroyed.
    friend rtmp_mod* rtmp_conn_get_mod(const rtmp_conn& conn);

    /// The user's object, which the connection does not keep alive. Without one there is no "close".
    friend void rtmp_conn_set_user(rtmp_conn& conn, std::weak_ptr<void> user);
    friend std::shared_ptr<void> rtmp_conn_get_user(const rtmp_conn& conn);

private:
    friend class rtmp_mod;

    // All of these run with the module locked.
    bool alive() const { return mod_ != nullptr; }
    bool on_data(const rtmp_recv_msg& msg) override;
    bool on_req(const rtmp_req_params& request) override;
    size_t held_on_the_way() const override;
    template <class Callback, class Argument>
    bool call_user(const Callback& callback, const Argument& argument);
    rtmp_step run(uint32_t events, std::span<uint8_t> buffer);
    bool resolving() const { return lookup_.has_value(); }
    /// Connects once the address has come. False when there is none, or the connect failed at once.
    bool connect_when_found(uint32_t now);
    os::io_result flush();
    bool watch(netx_operation operation);
    void check_rate();
    void detach();
    void end();

    /// Takes the lock, lets `queue` add to the session's output and sends that.
    template <class Queue>
    int send(const char* operation, Queue queue);

    const std::shared_ptr<rtmp_shared> shared_;
    rtmp_mod* mod_;
    const uintptr_t id_;
    os::socket socket_;
    std::optional<netx_lookup> lookup_;  ///< until the server's address is known; there is no socket till then
    bool awaiting_room_ = false;         ///< whether the poll set watches for the socket to become writable
    bool hung_up_ = false;               ///< on our side, after a refusal
    bool flush_pending_ = false;         ///< until the module's waiting thread has served its events
    std::weak_ptr<void> user_;
    rtmp_session session_;
};

}  // namespace jme
