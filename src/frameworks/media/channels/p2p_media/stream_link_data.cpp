#include "p2p_media/stream_link_data.h"

namespace jme::p2p_media {

std::optional<uint32_t> stream_link_data::peer_link_id() const {
    const p2p::link_ptr link = link_ ? link_->handle() : nullptr;
    if (!link || !p2p::link_is_active(*link)) return std::nullopt;
    return p2p::link_peer_link_id(*link);
}

void stream_link_data::close(const ctx_event& event) {
    // Taken first: a stream without its link gets no new mirror while the lock is open.
    std::shared_ptr<channel_link> link = std::move(link_);
    drop(mirror_, event);
    drop(link, event);
}

void stream_link_data::drop(std::shared_ptr<channel_link>& slot, const ctx_event& event) {
    const std::shared_ptr<channel_link> link = std::move(slot);
    if (!link) return;
    link->close(event);
    on_dropped(event);
}

void stream_link_data::on_released(const channel_link& link, const ctx_event& event) {
    if (&link == mirror_.get()) {
        drop(mirror_, event);
    } else {
        close(event);
        destroy_stream(event);
    }
}

bool stream_link_data::on_peer_rate(media_params& params) {
    // A relay that is bypassed no longer knows how much gets through.
    if (is_mirrored()) return false;
    peer_kbps_ = media_params_get_int(params, "kbps");
    const std::optional<int32_t> rate = next_rate();
    if (!rate) return false;
    while (media_params_get(params, "kbps")) media_params_set(params, "kbps", {});
    media_params_set_int(params, "kbps", *rate);
    return true;
}

std::optional<int32_t> stream_link_data::next_rate() {
    const bool link_decides = link_kbps_ != 0 && (peer_kbps_ == 0 || link_kbps_ < peer_kbps_);
    return steer_.follow(link_decides ? link_kbps_ : peer_kbps_);
}

std::optional<int32_t> stream_link_data::start_rate() {
    return steer_.start();
}

}  // namespace jme::p2p_media
