/*
 * Answers the RTSP requests of a player or recorder on one connection and leads the session from a
 * description through SETUP to PLAY or RECORD. A player's DESCRIBE is put to the owner and
 * answered later, by update when the SDP comes or by on_tick when it takes too long; a recorder
 * brings its SDP in ANNOUNCE. Either way the SDP creates the channels, to which SETUP then gives
 * routes. status_ carries the progress between requests, and handlers refuse what comes out of
 * order.
 */
#include "jrtsp/rtsp_server.h"

#include <algorithm>
#include <random>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/net/net_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_on_msg.server");

namespace jme {
namespace {

using enum rtsp_status;

/// 8 to 19 digits.
std::string new_session_id() {
    std::random_device random;
    // RTSP requires session identifiers of at least eight characters.
    std::string id(8 + random() % 12, '0');
    for (char& digit : id) digit += static_cast<char>(random() % 10);
    return id;
}

std::string date_now() {
    return rtsp_date_text(wall_clock_ms() / 1000);
}

/// What the owner knows a stream by: its directory and file, whatever the host is called.
std::string path_of(std::string_view url) {
    const url_parts parts = url_parse(url).value_or(url_parts{});
    return std::string(parts.path).append(parts.file);
}

// An expiry equal to the date marks the reply as stale at once, so that caches do not keep it.
std::string date_fields() {
    const std::string date = date_now();
    return "Date: " + date + "\r\nExpires: " + date + "\r\n";
}

}  // namespace

// Whatever matches no name here is treated as TEARDOWN, so the caller may pass on only these
// methods, and a new one needs its own line before the last.
void rtsp_server::on_session_request(const request& req) {
    const std::string_view method = req.header.request.method;
    if (method == "DESCRIBE") return on_describe(req);
    if (method == "ANNOUNCE") return on_announce(req);
    if (method == "SETUP") return on_setup(req);
    if (method == "PLAY") return on_play(req);
    if (method == "RECORD") return on_record(req);
    on_teardown(req);
}

/// A DESCRIBE without Accept asks for the only description there is.
void rtsp_server::on_describe(const request& req) {
    const std::string_view accept = req.header.field(ehmht_accept);
    const bool takes_sdp = accept.empty() || rtsp_names_sdp(accept);
    const std::string_view url = req.header.request.uri;
    // Any state but accepted means that a stream has been asked for on this connection already.
    if (status_.pending != rtsp_pending::accepted) {
        // The connection is bound to the stream that it asked for first; another one's tracks cannot be set up here.
        if (path_of(url) != path_of(url_)) return refuse(req, not_valid_in_state, "session serves another stream");
        if (!takes_sdp) return refuse(req, option_not_supported, "accept is not application/sdp");
        // A repeated DESCRIBE is answered from the stored SDP. While the first still waits there
        // are no channels, so a second one is refused.
        if (sends() && has_channels()) return send_description(req.cseq);
        return refuse(req, not_valid_in_state, "session has a stream");
    }

    // Set before the owner is asked, because ask_owner takes the path from url_.
    url_ = url;
    status_.pending = rtsp_pending::describe;
    if (takes_sdp) {
        // Has to be in place before ask_owner: the session releases its lock around the owner's
        // callback, so update may come in before that call returns. When SDP is not accepted it
        // stays unset, and a later update sends nothing.
        describe_cseq_ = req.cseq;
        describe_ms_ = tick_ms32();
    }
    if (!ask_owner(req)) {
        // The 404 has gone out by now. Going back to accepted lets the player ask for another path
        // on the same connection.
        status_.pending = rtsp_pending::accepted;
        describe_cseq_.reset();
        return;
    }
    // The path is known, so the player hears what it asked wrongly; the stream it found goes with the connection.
    if (!takes_sdp) {
        refuse(req, option_not_supported, "accept is not application/sdp");
        host_.close_when_sent();
    }
}

bool rtsp_server::update(std::string_view sdp) {
    // Taking the number out ensures a single reply to each DESCRIBE. An update that nobody waits
    // for returns false and leaves the stored description alone.
    const auto cseq = std::exchange(describe_cseq_, std::nullopt);
    if (!cseq) return false;
    // The request is long gone at this point, so the failure is reported with the saved CSeq.
    if (!on_sdp(sdp, url_)) {
        JME_ERR("rtsp_session_update(%s) dealwith sdp failed.", describe().c_str());
        send_status(internal_error, *cseq);
        host_.close_when_sent();
        return false;
    }
    send_description(*cseq);
    return true;
}

/// A source that has nothing to describe yet may be starting; the player is asked to try again, on a new connection.
void rtsp_server::on_tick(uint32_t now) {
    // Runs on each tick but acts only while a DESCRIBE waits, and only once more than 3,000 ms
    // have passed.
    if (!describe_cseq_ || tick_diff(now, describe_ms_) <= describe_wait_ms) return;
    JME_WARN("rtsp_server::on_tick(%s) has no description of the stream yet.", describe().c_str());
    // The exchange clears the waiting number while the reply is written, so the 503 goes out once
    // and an SDP that comes later is not sent after it.
    host_.send_text(format("RTSP/1.0 503 %s\r\nCSeq: %u\r\nRetry-After: 2\r\n\r\n",
                           rtsp_status_text(static_cast<int>(unavailable)),
                           *std::exchange(describe_cseq_, std::nullopt)));
    host_.close_when_sent();
}

// The slash at the end of Content-Base matters: relative control names resolve below the stream's
// URL, so "track1" is appended instead of replacing the last path segment.
void rtsp_server::send_description(uint32_t cseq) {
    send_ok(format("%sCseq: %u\r\nDate: %s\r\nContent-Length: %zu\r\nContent-Type: %s\r\nContent-Base: %s/\r\n",
                   rtsp_server_line, cseq, date_now().c_str(), sdp_.size(), rtsp_sdp_type, url_.c_str()),
            sdp_);
}

void rtsp_server::on_announce(const request& req) {
    if (status_.pending != rtsp_pending::accepted) return refuse(req, not_valid_in_state, "session has a stream");
    if (!rtsp_names_sdp(req.header.field(ehmht_content_type))) {
        return refuse(req, option_not_supported, "just support content-type: application/sdp");
    }
    if (req.body.empty()) return refuse(req, bad_request, "missing content");
    url_ = req.header.request.uri;
    // Comes before the owner is asked, so a description that cannot be used never reaches the
    // owner.
    if (!on_sdp(req.body, url_)) return refuse(req, internal_error, "failed when rtsp_do_sdp()");

    // The kind must change before ask_owner, which uses it to choose between the play and the
    // record callback.
    status_.kind = rtsp_kind::server_record;
    status_.pending = rtsp_pending::announce;
    // Unlike a refused DESCRIBE, this ends the connection: kind and channels are already a
    // recorder's and are not rolled back.
    if (!ask_owner(req)) return host_.close_when_sent();
    send_ok(format("%sCSeq: %u\r\n", rtsp_server_line, req.cseq));
}

// On false the 404 has already been sent, so callers must not answer again. The session's lock is
// released during the callback, so other calls on the session may run meanwhile.
bool rtsp_server::ask_owner(const request& req) {
    if (host_.on_req(status_.kind, path_of(url_))) return true;
    refuse(req, not_found, "failed when invoke on_req() callback");
    return false;
}

void rtsp_server::on_setup(const request& req) {
    // Channels exist only after a DESCRIBE has been answered or an ANNOUNCE taken, so SETUP cannot
    // come first.
    if (!has_channels()) return refuse(req, bad_request, "missing sdp");
    const std::string_view offered = req.header.field(ehmht_transport);
    if (offered.empty()) return refuse(req, bad_request, "missing valid tarnsport field");
    // The player lists what it takes, the one it likes best first; UDP goes to the ports that it names.
    const std::vector<rtsp_transport> offers = rtsp_parse_transports(offered);
    // Takes the first offer that can work. TCP always can; UDP needs client ports only when this
    // side sends. Given UDP without ports and then TCP, a player gets TCP and a recorder UDP.
    const auto wanted = std::ranges::find_if(
        offers, [&](const rtsp_transport& offer) { return offer.tcp || !sends() || offer.client_port; });
    if (wanted == offers.end()) return refuse(req, unsupported_transport, "offers no transport that is served");
    rtsp_rtp_channel* track = find_channel(req.header.request.uri);
    if (!track) return refuse(req, bad_request, "have not matched rtp-channel");
    if (track->is_latm_sound()) return refuse(req, unsupported_media_type, "takes no MP4A-LATM sound");
    auto transport = set_up(*track, *wanted);
    if (!transport) return refuse(req, internal_error, "failed when rtsp_rtp_get_port_pair()");
    // The SSRC is this side's own, so it is stated only when this side sends the packets.
    if (sends()) *transport += format(";ssrc=%08X", track->ssrc());
    // Kept as the peer wrote it, because RTP-Info repeats it in the reply to PLAY or RECORD.
    track->control_url = req.header.request.uri;

    // SETUP comes once for each track. The id from the first reply returns with the second, and
    // keeping it puts both tracks in one session.
    const std::string_view given_id = rtsp_parse_session(req.header.field(ehmht_session)).id;
    session_id_ = given_id.empty() ? new_session_id() : std::string(given_id);
    // One track is enough to be ready; the peer need not set up the others before it plays.
    status_.state = rtsp_state::ready;
    status_.pending = rtsp_pending::setup;
    send_ok(format("%sCseq: %u\r\nSession: %s;timeout=%d\r\n", rtsp_server_line, req.cseq, session_id_.c_str(),
                   session_timeout_s) +
            date_fields() + "Transport: " + *transport + "\r\n");
}

/// Gives the track its route, and returns how the reply states it.
std::optional<std::string> rtsp_server::set_up(rtsp_rtp_channel& track, const rtsp_transport& wanted) {
    const char* mode = sends() ? "play" : "record";
    if (wanted.tcp) {
        // Channel numbers follow the track's position and not the peer's wish: the first track
        // gets 0 and 1, the second 2 and 3. The pointer arithmetic requires that track be an
        // element of channels_.
        const auto number = static_cast<uint16_t>(2 * (&track - channels_.data()));
        track.route = {true, number, static_cast<uint16_t>(number + 1)};
        return format("RTP/AVP/TCP;UNICAST;mode=%s;interleaved=%d-%d", mode, number, number + 1);
    }
    // Only a recorder's audio or video track needs ports of its own. In other cases the reply
    // names the shared sending port.
    const bool receives = !sends() && track.media() != rtsp_media::other;
    const auto port = receives ? host_.open_ports(track.media()) : host_.sending_port();
    if (!port) return std::nullopt;
    // A recorder may leave out its ports, and its route then holds zeros.
    const rtp_pair client = wanted.client_port.value_or(rtp_pair{});
    track.route = {false, client.rtp, client.rtcp};
    return format("RTP/AVP;UNICAST;mode=%s;source=%s;client_port=%d-%d;server_port=%d-%d", mode,
                  ip_text(host_.local_ip()).c_str(), client.rtp, client.rtcp, *port, *port + 1);
}

void rtsp_server::on_play(const request& req) {
    // The state is init before the first successful SETUP.
    if (status_.state == rtsp_state::init) return refuse(req, bad_request, "session state is not ready");
    if (!sends()) return refuse(req, not_valid_in_state, "session is for recording");
    if (!take_session_id(req)) return;

    status_.pending = rtsp_pending::play;
    // Done before any media flows, so that the first burst already finds the larger buffer.
    host_.enlarge_send_buffer();
    // The reply goes first: players skip the packets that overtake it, and those would be the key frame.
    send_ok(session_fields(req.cseq) + date_fields() + "Range: npt=now-\r\n" + rtp_info_field());
    start_media(rtsp_state::playing);
}

// Mirrors on_play for a session that ANNOUNCE has turned into a recorder's. The reply again
// precedes start_media, but the send buffer stays as it is, since the media comes from the peer.
void rtsp_server::on_record(const request& req) {
    if (status_.state == rtsp_state::init) {
        return refuse(req, bad_request, "session state not match, already over setup status");
    }
    if (sends()) return refuse(req, not_valid_in_state, "session is for playing");
    if (!take_session_id(req)) return;

    status_.pending = rtsp_pending::record;
    send_ok(session_fields(req.cseq) + rtp_info_field());
    start_media(rtsp_state::recording);
}

// Allowed in any state, as long as the request names a session. The connection closes only after
// the reply has been sent, so the peer still gets its answer.
void rtsp_server::on_teardown(const request& req) {
    if (!take_session_id(req)) return;
    status_.pending = rtsp_pending::teardown;
    status_.state = rtsp_state::init;
    send_ok(
        format("%sCSeq: %u\r\nSession: %s\r\nConnection: Close\r\n", rtsp_server_line, req.cseq, session_id_.c_str()));
    host_.close_when_sent();
}

/// The connection is what identifies a session here, so any id will do; but there must be one.
bool rtsp_server::take_session_id(const request& req) {
    const std::string_view id = rtsp_parse_session(req.header.field(ehmht_session)).id;
    if (id.empty()) {
        refuse(req, session_not_found, "reqeust missing session field");
        return false;
    }
    // The id is replaced by the one given, so that the reply repeats what the peer sent.
    session_id_ = id;
    return true;
}

std::string rtsp_server::session_fields(uint32_t cseq) const {
    return format("%sCseq: %u\r\nSession: %s\r\n", rtsp_server_line, cseq, session_id_.c_str());
}

// Lists only tracks that have a route, separated by commas: two of them give "url=A,url=B". Tracks
// that were described but never set up are left out.
std::string rtsp_server::rtp_info_field() const {
    std::string urls;
    for (const rtsp_rtp_channel& track : channels_) {
        if (track.route) urls += (urls.empty() ? "url=" : ",url=") + track.control_url;
    }
    return "RTP-Info: " + urls + "\r\n";
}

}  // namespace jme
