// An RTSP/1.0 client and server for H.264 and AAC. This is the only header that a user of the library needs.
//
// One thread calls `rtsp_mod_wait` in a loop; any thread may create, feed and destroy sessions. Callbacks run on the
// waiting thread with the module's lock released, so they may call everything here but `rtsp_mod_wait` and
// `rtsp_mod_destroy`. No other call runs a callback, except that `rtsp_mod_destroy` reports the sessions it closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jcore/container/bytes.h"

namespace jme {

class rtsp_mod;

/// A handle stays safe to use after its session has closed, and even after the module has gone; calls then give -1.
class rtsp_session;

enum class rtsp_kind { client_play = 1, client_record = 2, server_play = 3, server_record = 4 };

enum class rtsp_state { init = 0, ready = 1, playing = 2, recording = 3 };

/// The request that a client waits to have answered, or that a server has handled last.
enum class rtsp_pending {
    accepted = 1,
    options = 2,
    describe = 3,
    announce = 4,
    setup = 5,
    play = 6,
    record = 8,
    teardown = 10,
};

enum class rtsp_media { video = 0, audio = 1, other };

enum class rtsp_format {
    video_nal,  ///< the NAL units of one picture, each behind its 4-byte big-endian length
    video_rtp,  ///< one video packet as it arrived, header included
    audio,      ///< one AAC access unit without header
};

/// A received unit. The bytes last for the callback only.
struct rtsp_media_data {
    rtsp_format format;
    byte_span data;
    uint32_t timestamp = 0;  ///< milliseconds, on one clock for all tracks of the session; a picture's decoding time
    bool key = false;        ///< an IDR picture, or the packet that starts one
    /// Milliseconds from `timestamp` to when a picture shows, which is the time that its packets carry. Pictures come
    /// in decoding order; only where B pictures make that another order than the one in which they show is this not 0.
    int32_t composition_offset = 0;
};

/// What a receiver asks of the sender's source, such as "idr".
struct rtsp_ctrl_req {
    std::string_view method;
    std::string_view params;  ///< lines joined by CR LF
};

/// The owner's side of a session, which holds it until it closes. Results are 0 for success.
class rtsp_session_user {
public:
    virtual ~rtsp_session_user() = default;

    /// For a session that receives. A failure is only logged.
    virtual int on_media_data(const rtsp_media_data& unit) = 0;

    /// For a session that sends: the peer's CTRL, and "idr" when the media starts. Failing a CTRL closes the session.
    virtual int on_ctrl(const rtsp_ctrl_req& ctrl) = 0;

    /// The session has ended, and not by `rtsp_session_destroy`. Nothing follows. `reason` is one of the codes below.
    virtual void on_close(std::string_view reason) = 0;
};

/// Why a session has ended, as the page is told.
namespace rtsp_reason {
inline constexpr char connect_failed[] = "network.connect.failed";  ///< no connection, or none that answered
inline constexpr char closed[] = "network.closed";                  ///< the peer closed the connection
inline constexpr char timeout[] = "network.timeout";                ///< nothing heard for the session's time-out
inline constexpr char udp_blocked[] = "network.udp.blocked";        ///< no UDP came, and the server takes no TCP
inline constexpr char unauthorized[] = "rtsp.unauthorized";         ///< 401 or 403: the credentials were refused
inline constexpr char not_found[] = "rtsp.not_found";               ///< 404
inline constexpr char unavailable[] = "rtsp.unavailable";           ///< 503: the stream is not ready yet
inline constexpr char unsupported_transport[] = "rtsp.transport.unsupported";  ///< 461, for UDP and TCP alike
inline constexpr char refused[] = "rtsp.refused";                              ///< another status than 200
inline constexpr char ended[] = "rtsp.stream.ended";                           ///< the sender said goodbye
}  // namespace rtsp_reason

/// Accepts a remote client's request for `path` by returning the session's user; null makes the server answer 404.
using rtsp_on_req = std::function<std::shared_ptr<rtsp_session_user>(const std::shared_ptr<rtsp_session>& session,
                                                                     std::string_view path)>;

struct rtsp_mod_params {
    uint16_t udp_min = 0;              ///< the lowest local port for RTP; 0 means 10000
    uint16_t udp_max = 0;              ///< the end of that range; unless it lies above `udp_min` + 4, 20000
    uint16_t port = 0;                 ///< where the server listens; 0 for no server
    uint32_t max_counts = 0;           ///< connections at a time, for the server and the clients each; 0 means 48
    rtsp_on_req server_play_on_req;    ///< DESCRIBE, which is answered once `rtsp_session_update` gives the SDP
    rtsp_on_req server_record_on_req;  ///< ANNOUNCE
};

/// Null without both callbacks or without a free pair of UDP ports. If it cannot listen, it serves as a client only.
std::shared_ptr<rtsp_mod> rtsp_mod_create(rtsp_mod_params params);

/// Closes every session and socket, as dropping the module does. The waiting thread must have stopped.
void rtsp_mod_destroy(rtsp_mod& mod);

/// Waits for the sockets, serves them and closes the sessions that were idle for 30 s. 0, or -6 once destroyed. It
/// waits at most `timeout_ms` while the module has a session or a listener at rest, which the clock paces, and up to
/// `idle_timeout_ms` when it has neither, as a new session or `rtsp_mod_wake` ends that wait.
int rtsp_mod_wait(rtsp_mod& mod, uint32_t timeout_ms, uint32_t idle_timeout_ms);

/// Ends the wait that is running, or else the next one. Any thread, until `rtsp_mod_destroy`.
void rtsp_mod_wake(rtsp_mod& mod);

/// What is empty is not given.
struct rtsp_session_desc {
    std::string_view method;     ///< "record"; anything else plays
    std::string_view url;        ///< "rtsp://" offers UDP first, "trtsp://" keeps the media in the connection
    std::string_view user_name;  ///< replaces the URL's
    std::string_view password;   ///< likewise
    std::shared_ptr<rtsp_session_user> user;
};

/// Starts a client session without waiting: a host name is looked up in the background, and one that is not found
/// closes the session with `rtsp_reason::connect_failed`. Null for an invalid URL or a full module.
std::shared_ptr<rtsp_session> rtsp_session_create(rtsp_mod& mod, const rtsp_session_desc& desc);

/// Closes the session without `on_close`. A callback that is running may finish; no other starts. A client that has
/// set up a session ends it with TEARDOWN, and a server that sends says goodbye in RTCP, before the connection closes.
void rtsp_session_destroy(rtsp_session& session);

struct rtsp_session_status {
    rtsp_kind kind;
    rtsp_state state;
    rtsp_pending pending;

    bool started() const { return state == rtsp_state::playing || state == rtsp_state::recording; }
};

rtsp_session_status rtsp_session_get_status(const rtsp_session& session);

/// The session's description; empty while it has none.
std::string rtsp_session_get_sdp(const rtsp_session& session);

/// Gives a sending session its description, once: a server then answers DESCRIBE, a client announces. 0 or -1.
int rtsp_session_update(rtsp_session& session, std::string_view sdp);

/// Sends one sample: NAL units behind 4-byte lengths, a whole video RTP packet, or an AAC frame with its ADTS header.
/// It is dropped, with the result 0, when the peer has not asked for that track; with 1 when the peer is too far
/// behind, and then video must go on at a key picture. -1 for no data.
int rtsp_session_send_media_data(rtsp_session& session, byte_span data, uint32_t timestamp, rtsp_media media);

/// Tells a sending session of a picture that it is not given, as video waits for a key picture. Sound waits for the
/// first picture while pictures come, and only then. -1 for a session that has closed.
int rtsp_session_skip_picture(rtsp_session& session, uint32_t timestamp);

/// Passes a request to the source at the other end of a receiving session, if the peer speaks CTRL. -1 without a
/// method, or when it does not fit into a message.
int rtsp_session_ctrl(rtsp_session& session, std::string_view method, std::string_view params);

}  // namespace jme
