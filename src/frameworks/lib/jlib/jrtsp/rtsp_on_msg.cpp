/*
 * Sorts each whole RTSP message that a session hands over and answers it through the host, which
 * does the sending. `on_rtsp_msg_data` sends requests to `on_request`, replies before the media
 * starts to the virtual `on_session_reply`, and after that recognises only the reply to its own
 * OPTIONS probe. Requests that set up or end a session go to the virtual `on_session_request`; the
 * others are answered here. Outgoing requests share the counter `cseq_`, which also ties the
 * probe's reply to the probe. CTRL requests wait on that probe, since a peer gets them only after
 * listing the method.
 */
#include "jrtsp/rtsp_on_msg.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jrtsp.rtsp_on_msg");

namespace jme {
namespace {

// Further tracks of an SDP are dropped, and the SDP is still accepted.
constexpr size_t max_channels = 16;
constexpr std::string_view key_frame_method = "idr";
constexpr std::string_view session_methods[] = {"DESCRIBE", "ANNOUNCE", "SETUP", "PLAY", "RECORD", "TEARDOWN"};

// `on_ctrl` unfolds Params again on the receiving side, but takes Method as it arrives.
std::string ctrl_fields(std::string_view method, std::string_view params) {
    return "Method: " + rtsp_fold_lines(method) + "\r\nParams: " + rtsp_fold_lines(params) + "\r\n";
}

}  // namespace

rtsp_dialog::rtsp_dialog(rtsp_dialog_host& host, rtsp_kind kind, rtsp_pending pending)
    : host_(host), status_{kind, rtsp_state::init, pending} {}

std::string rtsp_dialog::describe() const {
    const std::string text = "session[url[" + log_bytes(url_mask_password(url_)) + "]]";
    return peer_text_.empty() ? text : text + " from " + peer_text_;
}

// `on_sdp` also uses this to notice a second track of the same media. Several tracks may be
// `other`, and then the first is found.
rtsp_rtp_channel* rtsp_dialog::channel(rtsp_media media) {
    const auto found = std::ranges::find(channels_, media, &rtsp_rtp_channel::media);
    return found == channels_.end() ? nullptr : &*found;
}

// Matches the RTP and the RTCP number alike, so the caller still has to tell which of the two it
// was. Tracks without a route, or with one that is not interleaved, are passed over.
rtsp_rtp_channel* rtsp_dialog::interleaved_channel(uint8_t number) {
    for (rtsp_rtp_channel& candidate : channels_) {
        const auto& route = candidate.route;
        if (route && route->interleaved && (route->rtp_id == number || route->rtcp_id == number)) return &candidate;
    }
    return nullptr;
}

rtsp_dialog::outcome rtsp_dialog::on_rtsp_msg_data(const http_msg& message) {
    const http_header& header = message.header();
    // Without a readable CSeq no answer is sent, for it could not name the message that it
    // answers.
    const auto cseq = parse_unsigned<uint32_t>(header.field(ehmht_cseq));
    if (!cseq) {
        JME_ERR_FOR(log_subject(), "rtsp_dialog::on_rtsp_msg_data(%s) missing Creq field.", describe().c_str());
        return outcome::ignored;
    }
    // The request only borrows the header and body of `message`, so it must not be kept beyond
    // this call.
    if (!header.response) return on_request({header, text_of(message.body()), *cseq});
    if (!status_.started()) return on_session_reply(message, *cseq);

    // Once the media flows, replies answer only probes, keep-alives and CTRL. Refusing those does the stream no harm.
    if (peer_ctrl_ == ctrl_support::asked && *cseq == probe_cseq_) on_probe_reply(header);
    return outcome::ignored;
}

rtsp_dialog::outcome rtsp_dialog::on_request(const request& req) {
    const std::string_view method = req.header.request.method;
    if (method == "CTRL") return on_ctrl(req);

    // The comparison is exact: "play" in lower case ends up in the last branch as an unknown
    // request.
    if (std::ranges::count(session_methods, method) > 0) {
        on_session_request(req);
    } else if (method == "OPTIONS") {
        send_ok(format("Cseq: %u\r\n%sPublic: %s\r\n", req.cseq, rtsp_server_line, public_methods()));
    } else if (method == "GET_PARAMETER" || method == "SET_PARAMETER") {
        // Players keep their sessions alive with these. There is no parameter to tell or to change.
        if (!is_this_session(req.header)) {
            refuse(req, rtsp_status::session_not_found, "unknown session");
            return outcome::ignored;
        }
        send_ok(format("%sCSeq: %u\r\nSession: %s\r\n", rtsp_server_line, req.cseq, session_id_.c_str()));
    } else if (method == "GET") {
        reply_to_get();
    } else if (method == "POST") {
        host_.send_text(format("HTTP/1.0 200 OK\r\n%sContent-Type: %s\r\n\r\n", rtsp_server_line, rtsp_tunnel_type));
    } else if (method == "PAUSE") {
        refuse(req, rtsp_status::method_not_allowed, "current not support pause now");
    } else {
        // The refusal goes to the host before the close is asked for, so that the peer still gets
        // it. PAUSE, by contrast, leaves the connection open.
        refuse(req, rtsp_status::method_not_allowed, "unknown req");
        host_.close_when_sent();
    }
    return outcome::handled;
}

bool rtsp_dialog::is_this_session(const http_header& header) const {
    // Before there is a session id, an absent Session field could compare equal to the empty one,
    // hence the first test.
    return !session_id_.empty() && rtsp_parse_session(header.field(ehmht_session)).id == session_id_;
}

void rtsp_dialog::on_session_request(const request& req) {
    refuse(req, rtsp_status::not_valid_in_state, "is no request for a client");
}

rtsp_dialog::outcome rtsp_dialog::on_session_reply(const http_msg&, uint32_t cseq) {
    JME_ERR("rtsp_dialog::on_session_reply(%s) invalid sequence session cseq [%u], need seq [%u].", describe().c_str(),
            cseq, cseq_);
    return outcome::ignored;
}

void rtsp_dialog::reply_to_get() {
    // No Content-Length is given, so by the rules of HTTP all that follows on this connection
    // counts as the body until it closes.
    host_.send_text(
        format("HTTP/1.0 200 OK\r\n%sConnection: close\r\nDate: %s\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
               "Content-Type: %s\r\n\r\n",
               rtsp_server_line, rtsp_date_text(wall_clock_ms() / 1000).c_str(), rtsp_tunnel_type));
}

rtsp_dialog::outcome rtsp_dialog::on_ctrl(const request& req) {
    const std::string_view method = req.header.field(ehmht_method);
    if (method.empty()) {
        refuse(req, rtsp_status::bad_request, "missing method");
    } else if (!sends() || !status_.started()) {
        // The peer is not answered here, and the session goes on; only the owner's disagreement
        // below makes it fail.
        JME_WARN_FOR(log_subject(), "rtsp_dialog::on_ctrl(%s) CTRL method is not supported for this session.",
                     describe().c_str());
    } else if (!host_.on_ctrl({method, rtsp_unfold_lines(req.header.field(ehmht_params))})) {
        return outcome::failed;
    }
    return outcome::handled;
}

// False only when the request would be too large. A session that does not receive, or a peer
// without CTRL, drops the request and still yields true.
bool rtsp_dialog::req_ctrl(std::string_view method, std::string_view params) {
    if (sends() || !status_.started()) {
        JME_WARN("rtsp_dialog::req_ctrl(%s) is not receiving.", describe().c_str());
        return true;
    }
    std::string fields = ctrl_fields(method, params);
    // Measures the whole request, with its Session and credentials, before anything is sent or
    // held, so a refusal uses up no CSeq.
    if (request_text("CTRL", url_, fields).size() > http_header::max_size) {
        JME_ERR("rtsp_dialog::req_ctrl(%s) failed with params of %zu bytes.", describe().c_str(), params.size());
        return false;
    }
    switch (peer_ctrl_) {
        case ctrl_support::unknown:
            send_request("OPTIONS", url_);
            // Must follow the sending, which advances `cseq_`: with 7 before, the OPTIONS carries
            // 8, and 8 is the reply to look for.
            probe_cseq_ = cseq_;
            peer_ctrl_ = ctrl_support::asked;
            [[fallthrough]];
        case ctrl_support::asked:
            // One request is held, and a later one replaces it. A key frame request need not be
            // held, because `on_probe_reply` sends one anyway.
            if (method != key_frame_method) held_ctrl_ = std::move(fields);
            break;
        case ctrl_support::yes: send_request("CTRL", url_, fields); break;
        case ctrl_support::no: JME_TRACE("rtsp__req_ctrl(%s) remote support method: no CTRL.", describe().c_str());
    }
    return true;
}

// Runs for one reply only, since `read_public` moves `peer_ctrl_` on from `asked`. The held
// request goes out first, so the key frame is asked for after it.
void rtsp_dialog::on_probe_reply(const http_header& reply) {
    read_public(reply);
    if (peer_ctrl_ != ctrl_support::yes) return;
    if (!held_ctrl_.empty()) send_request("CTRL", url_, held_ctrl_);
    send_request("CTRL", url_, ctrl_fields(key_frame_method, ""));
}

void rtsp_dialog::read_public(const http_header& reply) {
    const auto methods = split(reply.field(ehmht_public), ", \t\r\n");
    if (methods.empty()) JME_WARN("rtsp_dialog::read_public(%s) failed when get public field.", describe().c_str());
    // Compares whole names without regard to case: "OPTIONS, ctrl" counts as support. A reply that
    // lists nothing counts as none.
    const bool listed = std::ranges::any_of(methods, [](std::string_view name) { return equals_nocase(name, "CTRL"); });
    peer_ctrl_ = listed ? ctrl_support::yes : ctrl_support::no;
}

void rtsp_dialog::start_media(rtsp_state state) {
    // Set before the callback, during which other threads may call the dialog and should find it
    // started.
    status_.state = state;
    // A sender asks its own owner for a key frame as the media starts; the owner's answer is not
    // looked at.
    if (sends()) host_.on_ctrl({key_frame_method, ""});
}

rtsp_rtp_channel* rtsp_dialog::find_channel(std::string_view url) {
    // A URL that cannot be parsed leaves `file` empty, so it matches by the whole URL or a track
    // whose control is empty too.
    const std::string_view file = url_parse(url).value_or(url_parts{}).file;
    for (rtsp_rtp_channel& track : channels_) {
        if (track.control == file || track.control_url == url) return &track;
    }
    return nullptr;
}

bool rtsp_dialog::on_sdp(std::string_view text, std::string_view base) {
    const auto description = sdp_create(text);
    if (!description || description->medias.empty()) {
        JME_ERR("rtsp__on_sdp(%s) have no any media stream.", describe().c_str());
        return false;
    }
    for (const sdp_media& track : description->medias) {
        if (channels_.size() == max_channels) break;
        rtsp_media media = rtsp_rtp_channel::media_of(track);
        // A repeated media becomes `other` but keeps its channel and control URL: video, audio,
        // video gives video, audio, other.
        if (media == rtsp_media::other || channel(media)) {
            JME_WARN("rtsp__on_sdp(%s) meet unknown media type[%.*s %.*s].", describe().c_str(), JME_SV(track.media),
                     JME_SV(track.format));
            media = rtsp_media::other;
        }
        rtsp_rtp_channel& added = channels_.emplace_back(track, media);
        added.control_url = rtsp_control_url(base, added.control);
    }
    // Sought in the description itself, not in its medias, as the aggregate URL stands for all
    // tracks.
    const sdp_attribute* control = sdp_media_find_attr(*description, "control");
    aggregate_url_ = rtsp_control_url(base, control ? trim(control->value) : "");
    sdp_ = text;
    return true;
}

// Changes nothing, so `req_ctrl` can build a request just to measure it. `authorization_` must be
// empty or end its own line, for only the blank line that closes the header follows it. A body's
// length has to be among `fields`.
std::string rtsp_dialog::request_text(const char* method, const std::string& url, const std::string& fields) const {
    const std::string session = session_id_.empty() ? "" : "Session: " + session_id_ + "\r\n";
    return format("%s %s RTSP/1.0\r\nCSeq: %u\r\n", method, url.c_str(), cseq_ + 1) + session + fields +
           authorization_ + "\r\n";
}

void rtsp_dialog::send_request(const char* method, const std::string& url, const std::string& fields,
                               std::string_view body) {
    host_.send_text(request_text(method, url, fields).append(body));
    // Counted after the text is built with `cseq_ + 1`, so the first request carries 1 and `cseq_`
    // then names the one just sent.
    ++cseq_;
}

void rtsp_dialog::send_status(rtsp_status status, uint32_t cseq) {
    const int code = static_cast<int>(status);
    host_.send_text(format("RTSP/1.0 %d %s\r\nCSeq: %u\r\n\r\n", code, rtsp_status_text(code), cseq));
}

// Unlike `send_status`, this adds no CSeq; the caller puts it into `fields`, along with the length
// of a body.
void rtsp_dialog::send_ok(const std::string& fields, std::string_view body) {
    host_.send_text(("RTSP/1.0 200 OK\r\n" + fields + "\r\n").append(body));
}

// Only logs and answers; closing the connection is left to the caller.
void rtsp_dialog::refuse(const request& req, rtsp_status status, const char* reason) {
    JME_ERR_FOR(log_subject(), "rtsp_dialog::refuse(%s, method[%s]) %s.", describe().c_str(),
                log_bytes(req.header.request.method, 32).c_str(), reason);
    send_status(status, req.cseq);
}

}  // namespace jme
