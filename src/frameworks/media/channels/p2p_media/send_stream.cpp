#include "p2p_media/send_stream.h"

#include "jcore/net/net_ex.h"
#include "jmedia_format/video_h264.h"
#include "p2p_media/recv_stream.h"
#include "p2p_media/sample_header.h"

namespace jme::p2p_media {
namespace {

constexpr uint32_t samples_between_key_requests = 32;
constexpr int link_not_made = -2;

}  // namespace

send_stream::send_stream(std::shared_ptr<p2p_channel> owner, media_istream& istream, media_ref<media_ostream> source)
    : stream_link_data(std::move(owner)),
      istream_(&istream),
      source_(std::move(source)),
      type_(source_->type()),
      format_length_(type_->format.size()) {}

std::shared_ptr<channel_link> send_stream::active_link() const {
    if (is_mirrored()) return mirror_;
    return link_ && link_->connected() ? link_ : nullptr;
}

int send_stream::open(const ctx_event& event) {
    const p2p::link_ptr control = owner().control_link();
    return link_create(link_, {.type = type_, .ctrl_link_id = p2p::link_peer_link_id(*control)},
                       {.manage = p2p::link_manage(*control)}, event);
}

/// The relay that reported the receiver also passes on the connects to it.
int send_stream::open_mirror(const remote_link& receiver, const ctx_event& event) {
    const std::optional<uint32_t> bypassed = peer_link_id();
    if (!bypassed || mirror_) return -1;
    const p2p::link_ptr control = owner().control_link();
    const endpoint relay = p2p::link_remote_addr(*control);
    return link_create(mirror_,
                       {.type = source_->type(),
                        .mirror_control = {p2p::link_remote_p2pid(*control), receiver.link_id},
                        .mirror_link_id = *bypassed},
                       {.cb = owner().factory_data().node(),
                        .remote_p2pid = receiver.peer_id,
                        .proxy_addr = ip_text(relay.ip),
                        .proxy_port = relay.port},
                       event);
}

int send_stream::link_create(std::shared_ptr<channel_link>& slot, stream_request request, p2p::link_create_param param,
                             const ctx_event& event) {
    if (&source_->channel().factory() == &owner().channel().factory()) {
        if (const auto relayed = source_->state.get<recv_stream>()) request.from = relayed->sender_link();
    }
    const std::optional<std::string> text = request.write(owner().traits().name);
    if (!text) {
        P2P_ERR(*this, "f@_stream_link_create", "failed when prepare-param-text.");
        return link_not_made;
    }
    param.data = bytes_of(*text);
    param.flag_confusion = owner().factory_data().scrambles();
    if (is_video()) {
        param.settings.min_kbps = static_cast<uint32_t>(std::max(owner().rates().min_kbps, 0));
        param.settings.max_kbps = static_cast<uint32_t>(std::max(owner().rates().max_kbps, 0));
    } else {
        param.settings.urgent = true;
    }

    const auto link = std::make_shared<channel_link>(owner().channel());
    slot = link;
    if (link->open(weak_from_this(), std::move(param), event)) return 0;
    if (slot == link) slot = nullptr;
    P2P_ERR(*this, "f@_stream_link_create", "failed when p2pexf_create_link().");
    return link_not_made;
}

void send_stream::write(const media_sample& sample, const ctx_event& event) {
    const std::shared_ptr<channel_link> link = active_link();
    if (!link) return;
    const bool over_mirror = link == mirror_;
    if (!key_seen_ && type_->sub == "h264/nal") await_key_frame(sample, event);
    if (sample.type().format.size() != format_length_) announce_format(sample.type(), event);

    // A refusal comes back as a notice.
    link->send(stream_sample_header::of(sample).write(), sample.data(), event);
    owner().count_sample(over_mirror, sample.size());
}

void send_stream::await_key_frame(const media_sample& sample, const ctx_event& event) {
    key_seen_ = !h264_nal_units(sample.data()).find(h264_nal_idr).empty();
    if (key_seen_ || sample_counter_++ % samples_between_key_requests != 0) return;
    if (ctrl_source("idr", nullptr, event) != 0) {
        P2P_ERR(owner(), "@_send_channel_on_write", "failed when media_channel_ctrl(idr).");
    }
}

void send_stream::announce_format(const media_type& type, const ctx_event& event) {
    if (!link_ || type.format.size() > type_->format_capacity) return;
    format_length_ = type.format.size();
    media_params params;
    media_params_set(params, format_data_key, text_of(type.format));
    owner().send_media_event(this, "ctrl", format_control, &params, event);
}

void send_stream::on_consumers(const consumer_report& report, const ctx_event& event) {
    drop(mirror_, event);
    if (report.watch_counts != 0) peer_kbps_ = 0;
    if (report.watch_counts != 1 || !report.to || open_mirror(report.to, event) == 0) return;
    P2P_ERR(*this, "f@_factory_on_media_event", "failed when f@_stream_link_create(peer_id[%s], link_id[%d]}).",
            p2p::printable(report.to.peer_id).c_str(), static_cast<int>(report.to.link_id));
}

void send_stream::on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) {
    switch (notice.type) {
        case p2p::link_notify_connected:
            if (&link == mirror_.get()) peer_kbps_ = 0;
            ask_source("idr", "send-ready", event);
            if (is_video() && &link == link_.get()) ask_rate(start_rate(), event);
            break;
        case p2p::link_notify_released: on_released(link, event); break;
        case p2p::link_notify_bandwidth: on_bandwidth(link, notice.value, event); break;
        case p2p::link_notify_overload: pause_source(event); break;
        case p2p::link_notify_overload_remove: resume_source(event); break;
        case p2p::link_notify_rejected: ask_source("idr", "send-failed", event); break;
    }
}

void send_stream::on_bandwidth(const channel_link& link, uint32_t kbps, const ctx_event& event) {
    if (!is_video() || &link != active_link().get()) return;
    link_kbps_ = static_cast<int32_t>(kbps);
    ask_rate(next_rate(), event);
}

void send_stream::ask_rate(std::optional<int32_t> kbps, const ctx_event& event) {
    if (!kbps) return;
    media_params params;
    media_params_set_int(params, "kbps", *kbps);
    if (ctrl_source("mbw", &params, event) != 0) {
        P2P_ERR(*this, "f@_stream_link_on_notify_routine", "failed when media_channel_ctrl(mbw, %s).",
                source_->describe().c_str());
    }
}

void send_stream::destroy_stream(const ctx_event& event) {
    if (istream_->alive()) media_istream_destroy(*istream_, &event);
}

void send_stream::pause_source(const ctx_event& event) {
    ask_source("pause", "overload", event);
    source_paused_ = true;
    // The overload may have ended while the "pause" was on its way.
    resume_source(event);
}

void send_stream::resume_source(const ctx_event& event) {
    if (overloaded() || !std::exchange(source_paused_, false) || owner().peer_paused()) return;
    ask_source("play", "overload-remove", event);
}

/// Sound is never held back, and has no key frames.
void send_stream::ask_source(std::string_view control, const char* reason, const ctx_event& event) {
    if (!is_video() || ctrl_source(control, nullptr, event) == 0) return;
    P2P_ERR(*this, "f@_stream_link_on_notify_routine", "failed when media_channel_ctrl(%.*s, %s) when %s.",
            JME_SV(control), source_->describe().c_str(), reason);
}

void send_stream::pass_on(std::string_view control, media_params* params, const ctx_event& event) {
    if (ctrl_source(control, params, event) == 0) return;
    P2P_WARN(*this, "f@_factory_on_media_event", "failed when media_channel_ctrl(event_sub[%s], %s).",
             p2p::printable(control).c_str(), source_->describe().c_str());
}

/// Reaches the source also after it has been unlinked, when it may still be waiting for its "play".
int send_stream::ctrl_source(std::string_view control, media_params* params, const ctx_event& event) {
    if (!source_->alive() || !source_->channel().alive()) return 0;
    return media_channel_ctrl(source_->channel(), control, source_.get(), istream_.get(), params, &event);
}

}  // namespace jme::p2p_media
