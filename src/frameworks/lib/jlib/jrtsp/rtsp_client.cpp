/*
 * Leads a client session through its requests, each sent when the reply to the one before has
 * come. `status_.pending` names the awaited step, and `on_success` picks the next one by it:
 * OPTIONS, DESCRIBE or ANNOUNCE, one SETUP per track, then PLAY or RECORD. A track counts as set
 * up once it has a `route`, which is how `next_to_set_up` finds its way. After the start,
 * `on_tick` keeps the session alive.
 */
#include "jrtsp/rtsp_client.h"

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jrtsp/rtsp_transport.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_on_msg.client");

namespace jme {

rtsp_client::rtsp_client(rtsp_dialog_host& host, rtsp_kind kind, const rtsp_target& target)
    : rtsp_dialog(host, kind, rtsp_pending::options), interleaved_(target.interleaved) {
    url_ = target.url;
    authorization_ = target.authorization;
    send_request("OPTIONS", url_);
}

// Refuses a session that receives, and one that has its tracks already. While OPTIONS is
// unanswered the description just waits, and `on_success` announces it; if ANNOUNCE is already
// pending, it was held back for want of an SDP and goes out now.
bool rtsp_client::update(std::string_view sdp) {
    if (!sends() || has_channels() || !on_sdp(sdp, url_)) return false;
    if (status_.pending == rtsp_pending::announce) req_announce();
    return true;
}

/// Servers end a session that they do not hear from, whatever flows over UDP.
void rtsp_client::on_tick(uint32_t now) {
    if (!status_.started()) return;
    // The first tick after the start only sets the clock going. The unsigned difference stays
    // right when the clock wraps: from 4294967000 to 704 is 1000.
    if (kept_alive_at_) {
        if (now - *kept_alive_at_ < keep_alive_ms_) return;
        send_request("OPTIONS", aggregate_url_);
    }
    kept_alive_at_ = now;
}

rtsp_dialog::outcome rtsp_client::on_session_reply(const http_msg& reply, uint32_t cseq) {
    // Only replies to the latest numbers drive the steps below; the base class deals with the
    // others.
    if (cseq != cseq_ && cseq != cseq_ - 1) return rtsp_dialog::on_session_reply(reply, cseq);
    const int code = reply.header().status.status;
    // A refusal need not be the end: `on_refusal` returns true when it has sent another SETUP
    // instead.
    if (code == static_cast<int>(rtsp_status::ok) ? on_success(reply) : on_refusal(code)) return outcome::handled;
    JME_ERR_FOR(
        log_subject(),
        "rtsp_client::on_session_reply(%s, status[%d %s]) the server response not { RTSP/1.0 200 OK } or deal with "
        "reply meet "
        "err.",
        describe().c_str(), code, rtsp_status_text(code));
    return outcome::failed;
}

/// A server that takes no UDP gets the track asked for again in the connection; any other refusal ends the session.
bool rtsp_client::on_refusal(int code) {
    using enum rtsp_status;
    if (code == static_cast<int>(unsupported_transport) && status_.pending == rtsp_pending::setup && !interleaved_) {
        JME_WARN("rtsp_client::on_refusal(%s) the server takes no UDP: asking for TCP.", describe().c_str());
        // Stays set, so the later tracks ask for TCP at once, and a second refusal of this kind
        // ends the session.
        interleaved_ = true;
        // Never null here: the refused track still has no route, so the search finds it again.
        rtsp_rtp_channel& track = *next_to_set_up();
        host_.close_ports(track.media());
        return req_setup(track);
    }
    switch (static_cast<rtsp_status>(code)) {
        case unauthorized:
        case forbidden: close_reason_ = rtsp_reason::unauthorized; break;
        case not_found: close_reason_ = rtsp_reason::not_found; break;
        case unavailable: close_reason_ = rtsp_reason::unavailable; break;
        case unsupported_transport: close_reason_ = rtsp_reason::unsupported_transport; break;
        default: close_reason_ = rtsp_reason::refused;
    }
    return false;
}

/// A server forgets a session only when told, or when it stops hearing from it.
bool rtsp_client::end() {
    // Without an id, no SETUP has succeeded and the server has no session to end. False tells the
    // caller that no request went out.
    if (session_id_.empty()) return false;
    status_.pending = rtsp_pending::teardown;
    send_request("TEARDOWN", aggregate_url_);
    return true;
}

bool rtsp_client::on_success(const http_msg& reply) {
    switch (status_.pending) {
        case rtsp_pending::options:
            read_public(reply.header());
            sends() ? req_announce() : req_describe();
            return true;
        case rtsp_pending::describe: return on_describe_reply(reply);
        case rtsp_pending::announce: return req_next();
        case rtsp_pending::setup: return on_setup_reply(reply.header());
        case rtsp_pending::play:
            // The start times must reach the tracks before the session counts as playing.
            read_rtp_info(reply.header());
            start_media(rtsp_state::playing);
            return true;
        case rtsp_pending::record: start_media(rtsp_state::recording); return true;
        default: return false;
    }
}

/// Until the first sender reports, this is what lines the tracks up, as the server started them.
void rtsp_client::read_rtp_info(const http_header& reply) {
    for (const rtsp_rtp_info& info : rtsp_parse_rtp_info(reply.field("RTP-Info"))) {
        rtsp_rtp_channel* track = find_channel(info.url);
        // An entry that names no known track, or that gives no time, is passed over without
        // failing the session.
        if (track && info.rtptime) track->starts_at(*info.rtptime);
    }
}

void rtsp_client::req_describe() {
    status_.pending = rtsp_pending::describe;
    send_request("DESCRIBE", url_, format("Accept: %s\r\n", rtsp_sdp_type));
}

/// Without an SDP the request stays pending, which tells the owner that it is time to give one.
void rtsp_client::req_announce() {
    status_.pending = rtsp_pending::announce;
    // `update` calls this again once it has the description.
    if (sdp_.empty()) return;
    send_request("ANNOUNCE", url_, format("Content-Type: %s\r\nContent-Length: %zu\r\n", rtsp_sdp_type, sdp_.size()),
                 sdp_);
}

bool rtsp_client::on_describe_reply(const http_msg& reply) {
    if (reply.body().empty()) {
        JME_ERR("rtsp_client::on_describe_reply(%s) missing sdp.", describe().c_str());
        return false;
    }
    const std::string_view base = reply.header().field("Content-Base");
    // SETUP is sent only if the description was accepted.
    return on_sdp(text_of(reply.body()), rtsp_control_url(url_, base)) && req_next();
}

rtsp_rtp_channel* rtsp_client::next_to_set_up() {
    for (rtsp_rtp_channel& track : channels_) {
        // Tracks that are neither video nor audio are never asked for, and do not keep the session
        // from starting.
        if (!track.route && track.media() != rtsp_media::other) return &track;
    }
    return nullptr;
}

/// Sets up the next track or, after the last, starts them all.
bool rtsp_client::req_next() {
    if (rtsp_rtp_channel* track = next_to_set_up()) return req_setup(*track);
    // Only a successful SETUP makes the state ready, so any other state here means that the
    // description had no track to set up.
    if (status_.state != rtsp_state::ready) {
        JME_ERR("rtsp_client::req_next(%s) missing rtp channel.", describe().c_str());
        return false;
    }
    status_.pending = sends() ? rtsp_pending::record : rtsp_pending::play;
    send_request(sends() ? "RECORD" : "PLAY", aggregate_url_, "Range: npt=0.000-\r\n");
    return true;
}

bool rtsp_client::req_setup(rtsp_rtp_channel& track) {
    const char* mode = sends() ? "record" : "play";
    std::string transport;
    if (interleaved_) {
        // The first track proposes channels 0-1 and, if the server agrees, the second 2-3.
        transport = format("RTP/AVP/TCP;interleaved=%d-%d;unicast;mode=%s;", next_number_, next_number_ + 1, mode);
    } else if (const auto port = sends() ? host_.sending_port() : host_.open_ports(track.media())) {
        transport = format("RTP/AVP;unicast;client_port=%d-%d;mode=%s,RTP/AVP/TCP;unicast;mode=%s;", *port, *port + 1,
                           mode, mode);
    } else {
        JME_ERR("rtsp_client::req_setup(%s) failed when rtsp_rtp_get_port_pair().", describe().c_str());
        send_status(rtsp_status::internal_error, cseq_);
        return false;
    }
    status_.pending = rtsp_pending::setup;
    send_request("SETUP", track.control_url, "Transport: " + transport + "\r\n");
    return true;
}

bool rtsp_client::on_setup_reply(const http_header& reply) {
    const std::string_view field = reply.field(ehmht_transport);
    const auto transport = rtsp_parse_transport(field);
    // Nothing would ever flow over UDP that was not offered, or towards a server that names no port.
    if (!transport || (!transport->tcp && (interleaved_ || (sends() && !transport->server_port)))) {
        JME_ERR("rtsp_client::on_setup_reply(%s) %s transport info.", describe().c_str(),
                field.empty() ? "missing" : "invalid");
        return false;
    }
    // Only the first reply sets these, as the tracks share one session. Half the time-out leaves
    // room for a late request: 60000 ms gives a keep-alive every 30000.
    if (const rtsp_session_field session = rtsp_parse_session(reply.field(ehmht_session)); session_id_.empty()) {
        session_id_ = session.id;
        keep_alive_ms_ = session.timeout_ms / 2;
    }

    // The reply belongs to the track that `req_setup` asked for, which is still the first one
    // without a route. Setting `route` below is what moves the search on.
    rtsp_rtp_channel& track = *next_to_set_up();
    const rtp_pair proposed{next_number_, static_cast<uint8_t>(next_number_ + 1)};
    // The server may choose other channels than the proposed ones, and its choice wins. A receiver
    // over UDP can do without the server's ports, which then stay at their defaults.
    const rtp_pair ids =
        transport->tcp ? transport->interleaved.value_or(proposed) : transport->server_port.value_or(rtp_pair{});
    track.route = {transport->tcp, ids.rtp, ids.rtcp};
    if (transport->tcp) {
        // Counts on from the server's numbers: after an answer of 4-5 the next proposal is 6-7.
        next_number_ = static_cast<uint8_t>(ids.rtcp + 1);
        // The server took the TCP half of the offer, so ports that were opened for UDP have no
        // more use.
        host_.close_ports(track.media());
    }
    status_.state = rtsp_state::ready;
    return req_next();
}

}  // namespace jme
