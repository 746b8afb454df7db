#include "p2p_media/p2p_channel.h"

#include "jcore/net/url.h"
#include "jmedia/token.h"
#include "p2p_media/stream_link_data.h"

namespace jme::p2p_media {
namespace {

enum create_error { invalid_src = -1, request_too_long = -2, link_failed = -3 };
enum send_error { event_not_built = -1, event_not_sent = -2 };
enum event_error { invalid_event = -1, unknown_target = -2 };

}  // namespace

p2p_channel::p2p_channel(const media_channel_origin& origin)
    : media_channel_handler(origin),
      control_(std::make_shared<channel_link>(origin.channel)),
      rates_(read_channel_rates(origin.channel.params, factory_data().rates())) {}

int p2p_channel::on_create(const ctx_event& event) {
    const int32_t token = media_params_get_int(channel().params, key_of(traits().name, offered_link::key));
    if (token == 0) return dial(event);
    const auto offer = media_token::find<offered_link>(token);
    if (!offer) {
        P2P_ERR(*this, "f@_on_media_channel_create", "failed with invalid @.link.pointer.");
        return link_failed;
    }
    control_->adopt(offer->link);
    return 0;
}

int p2p_channel::dial(const ctx_event& event) {
    const std::optional<peer_address> address = read_peer_address(traits(), channel().src);
    if (!address) {
        P2P_ERR(*this, "f@_on_media_channel_create", "failed with invalid src[%s].",
                url_mask_password(channel().src).c_str());
        return invalid_src;
    }
    const auto request = channel_request{channel().src, channel().channel_class().name()}.write(traits().name);
    if (!request) {
        P2P_ERR(*this, "f@_on_media_channel_create", "failed when build params string.");
        return request_too_long;
    }
    const p2p::link_create_param param{.cb = factory_data().node(),
                                       .remote_addr = address->host,
                                       .remote_port = address->port,
                                       .flag_confusion = factory_data().scrambles(),
                                       .settings = {.urgent = true},
                                       .data = bytes_of(*request)};
    if (control_->open(weak_self<p2p_channel>(), param, event)) return 0;
    P2P_ERR(*this, "f@_on_media_channel_create", "failed when p2pexf_create_link().");
    return link_failed;
}

int p2p_channel::accept_control_link(const ctx_event& event) {
    if (control_->accept(weak_self<p2p_channel>(), {.urgent = true}, event)) return 0;
    if (alive()) media_channel_destroy(channel(), &event);
    return -1;
}

void p2p_channel::on_destroy(const ctx_event& event) {
    control_->close(event);
}

void p2p_channel::on_link_notify(channel_link&, const p2p::link_notify& notice, const ctx_event& event) {
    if (notice.type == p2p::link_notify_connected) on_connected(event);
    if (notice.type != p2p::link_notify_released) return;
    if (p2p::link_get_state(*control_link()) == p2p::link_wait_tunnel) {
        media_params_set(channel().params, "destroy.info", "network.connect.failed");
    } else if (notice.value == p2p::link_released_unanswered) {
        media_params_set(channel().params, "destroy.info", "network.peer.timeout");
    } else if (notice.value == p2p::link_released_narrow_path) {
        media_params_set(channel().params, "destroy.info", "network.path.mtu");
    }
    media_channel_destroy(channel(), &event);
}

int p2p_channel::send_media_event(const stream_link_data* stream, std::string_view type, std::string_view sub,
                                  const media_params* params, const ctx_event& event) {
    const media_event message{std::string(type), std::string(sub), stream ? stream->peer_link_id() : std::nullopt,
                              media_params_dup(params)};
    const std::optional<std::string> text = message.write(traits().name);
    if (const p2p::link_ptr link = control_link(); !text || !link || !p2p::link_is_active(*link)) {
        P2P_ERR(*this, "f@_send_media_event", "failed when build-params-string event[%.*s]", JME_SV(sub));
        return event_not_built;
    }
    if (control_->send(bytes_of(*text), {}, event)) return 0;
    P2P_ERR(*this, "f@_send_media_event", "failed when %s_link_send() event[%.*s].", traits().transport, JME_SV(sub));
    return event_not_sent;
}

void p2p_channel::on_link_data(channel_link&, byte_span message, const ctx_event& event) {
    if (const int result = on_media_event(message, event); result != 0) {
        P2P_ERR(*this, "f@_factory_on_media_event", "%s",
                result == invalid_event ? "failed with invalid param." : "failed when p2pex_link_get().");
    }
}

int p2p_channel::on_media_event(byte_span message, const ctx_event& event) {
    const std::optional<media_params> params = read_message(message);
    std::optional<media_event> received = params ? media_event::read(traits().name, *params) : std::nullopt;
    if (!received) return invalid_event;
    const auto target = received->target_link_id ? find_stream(*received->target_link_id) : nullptr;
    if (received->target_link_id && !target) return unknown_target;

    if (received->type == "ctrl") {
        on_peer_ctrl(*received, target.get(), event);
    } else if (received->type == "link" && target && (received->sub == "linked" || received->sub == "unlinked")) {
        target->on_consumers(consumer_report::read(traits().name, *params), event);
    }
    return 0;
}

/// The tunnel may carry other channels too, whose streams are under other locks and none of this link's business.
std::shared_ptr<stream_link_data> p2p_channel::find_stream(uint32_t link_id) const {
    const auto link = channel_link::find({.manage = p2p::link_manage(*control_link()), .link_id = link_id});
    auto stream = link ? link->user<stream_link_data>() : nullptr;
    return stream && &stream->owner() == this && stream->uses(*link) ? stream : nullptr;
}

void p2p_channel::on_peer_ctrl(media_event& control, stream_link_data* target, const ctx_event& event) {
    const std::string_view name = control.sub;
    if (name == status_control) return;
    if (name == format_control) {
        if (target) target->on_format(control.params, event);
        return;
    }
    if (name == "mbw" && !(target && target->on_peer_rate(control.params))) return;
    if (name == "pause" || name == "play") peer_paused_ = name == "pause";
    // The end of the overload brings a "play" of its own.
    if (name == "play" && overloaded()) return;

    if (target) {
        target->pass_on(name, &control.params, event);
    } else {
        pass_on(name, control.params, event);
    }
}

void p2p_channel::count_sample(bool over_mirror, size_t size) {
    if (!over_mirror) {
        channel().flags &= ~uint32_t{media_channel_p2ping};
        return;
    }
    channel().flags |= media_channel_p2ping;
    ++channel().p2p_samples;
    channel().p2p_bytes += size;
}

}  // namespace jme::p2p_media
