#include "p2p_media/recv_stream.h"

#include "p2p_media/sample_header.h"

namespace jme::p2p_media {
namespace {

enum write_error { invalid_message = -1, no_sample = -2 };

/// The peer to which a channel sends, and that peer's id of their control link. Empty while that is not settled.
remote_link receiver_of(const media_channel& channel) {
    const auto sender = media_channel_handler::of<p2p_channel>(channel);
    const p2p::link_ptr control = sender ? sender->control_link() : nullptr;
    if (!control || !p2p::link_is_active(*control) || p2p::link_get_state(*control) == p2p::link_wait_tunnel) return {};
    return {p2p::link_remote_p2pid(*control), p2p::link_peer_link_id(*control)};
}

}  // namespace

remote_link recv_stream::sender_link() const {
    return {p2p::link_remote_p2pid(*owner().control_link()), link_id_};
}

bool recv_stream::accept_link(const p2p::link_ptr& link, const ctx_event& event) {
    link_id_ = p2p::link_id(*link);
    return accept(link_, link, event);
}

bool recv_stream::accept_mirror(const p2p::link_ptr& link, const ctx_event& event) {
    return is_open() && accept(mirror_, link, event);
}

bool recv_stream::accept(std::shared_ptr<channel_link>& slot, const p2p::link_ptr& link, const ctx_event& event) {
    const auto accepted = std::make_shared<channel_link>(owner().channel());
    accepted->adopt(link);
    std::shared_ptr<channel_link> replaced = std::exchange(slot, accepted);
    drop(replaced, event);
    if (accepted->accept(weak_from_this(), {}, event)) return true;
    if (uses(*accepted)) on_released(*accepted, event);
    return false;
}

/// One thread at a time reports, and last of all the present state. A report that overtook a later one could leave the
/// sender mirroring to one consumer while there are two.
void recv_stream::report_consumers(std::string_view change, const ctx_event& event) {
    unreported_change_ = change;
    if (std::exchange(reporting_, true)) return;
    while (!unreported_change_.empty() && owner().alive() && peer_link_id()) {
        const std::string sub = std::exchange(unreported_change_, {});
        const media_params params = consumers().to_params(owner().traits().name);
        if (owner().send_media_event(this, "link", sub, &params, event) != 0) {
            P2P_ERR(owner(), "@_recv_channel_on_link", "failed when f@_send_media_event().");
        }
    }
    reporting_ = false;
}

consumer_report recv_stream::consumers() const {
    const std::vector<media_ref<media_istream>> istreams = ostream_->istreams();
    consumer_report report{.watch_counts = static_cast<int32_t>(istreams.size())};
    if (!istreams.empty() && &istreams.front()->channel().factory() == &owner().channel().factory()) {
        report.to = receiver_of(istreams.front()->channel());
    }
    return report;
}

void recv_stream::pass_on(std::string_view control, media_params* params, const ctx_event& event) {
    ctrl_consumers(control, params, aim::own_stream, event);
}

void recv_stream::ctrl_consumers(std::string_view control, media_params* params, aim target, const ctx_event& event) {
    if (!ostream_) return;
    for (const media_ref<media_istream>& istream : ostream_->istreams()) {
        media_object* to = istream.get();
        media_object* from = ostream_.get();
        if (target == aim::own_stream) std::swap(to, from);
        if (media_channel_ctrl(istream->channel(), control, to, from, params, &event) == 0) continue;
        P2P_WARN(*this, "f@_factory_on_media_event", "failed when media_channel_ctrl(event_sub[%s], %s).",
                 p2p::printable(control).c_str(), istream->describe().c_str());
    }
}

void recv_stream::on_format(media_params& params, const ctx_event& event) {
    const std::optional<std::string> block = media_params_get(params, format_data_key);
    if (!ostream_ || !block || !is_sound_format(*ostream_->type(), bytes_of(*block))) {
        P2P_ERR(*this, "f@_factory_on_media_event", "failed with invalid notify.format.data.");
    } else if (media_ostream_set_format(*ostream_, bytes_of(*block)) == 0) {
        ctrl_consumers(format_control, &params, aim::consumer, event);
    }
}

void recv_stream::on_link_data(channel_link& link, byte_span message, const ctx_event& event) {
    const bool over_mirror = &link == mirror_.get();
    // What still comes through the relay is older than what the mirror brings.
    if (!ostream_ || !ostream_->alive() || (mirror_ && !over_mirror)) return;
    if (write_sample(message, over_mirror, event) != 0) {
        P2P_ERR(*this, "f@_stream_link_push_data", "failed when f@_stream_write_sample().");
    }
}

int recv_stream::write_sample(byte_span message, bool over_mirror, const ctx_event& event) {
    byte_reader in(message);
    const std::optional<stream_sample_header> header = stream_sample_header::read(in);
    if (!header) {
        P2P_ERR(*this, "f@_stream_write_sample", "failed with invalid sample-data-size[%zu].", message.size());
        return invalid_message;
    }
    const media_ref<media_sample> sample = media_sample_create(ostream_->type(), in.rest());
    if (!sample) {
        P2P_ERR(*this, "f@_stream_write_sample", "failed when media_sample_create(%zu).", in.remaining());
        return no_sample;
    }
    header->apply_to(*sample);
    owner().count_sample(over_mirror, sample->size());
    if (media_sample_write(*ostream_, *sample, &event) != 0 && ostream_->alive()) {
        P2P_ERR(*this, "f@_stream_write_sample", "failed when media_sample_write(%zu).", sample->size());
    }
    return 0;
}

void recv_stream::on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) {
    if (notice.type == p2p::link_notify_released) on_released(link, event);
}

void recv_stream::destroy_stream(const ctx_event& event) {
    if (ostream_ && ostream_->alive()) media_ostream_destroy(*ostream_, &event);
}

}  // namespace jme::p2p_media
