#include "jrtsp/rtp_decode_times.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <span>

namespace jme {

void rtp_decode_times::set_declared(std::optional<int32_t> depth, int32_t frame_ms) {
    declared_.reset();
    if (depth) declared_ = depth_ = std::min<size_t>(std::max(*depth, 0), max_depth);
    step_ = std::max(frame_ms, 1);
}

int32_t rtp_decode_times::composition_offset(int64_t shown, bool key) {
    if (starts_over(shown, key)) {
        recent_count_ = pending_count_ = 0;
        depth_ = declared_.value_or(0);
        last_decode_.reset();
        key_shown_.reset();
    }
    learn_depth(shown);
    add_pending(shown);
    const int64_t decode = next_decode_time(shown);
    last_decode_ = decode;
    if (key) key_shown_ = shown;
    using limits = std::numeric_limits<int32_t>;
    return static_cast<int32_t>(std::clamp<int64_t>(shown - decode, limits::min(), limits::max()));
}

bool rtp_decode_times::starts_over(int64_t shown, bool key) const {
    if (key) return last_decode_ && shown <= *last_decode_;
    return key_shown_ && shown < *key_shown_;
}

/// From the pictures that came before this one and show after it. A stream that declares its depth is taken at its
/// word: where one that declares none reorders pictures, one that does may only have jittery stamps.
void rtp_decode_times::learn_depth(int64_t shown) {
    if (declared_) return;
    const auto later =
        std::ranges::count_if(std::span(recent_).first(recent_count_), [&](int64_t other) { return other > shown; });
    depth_ = std::max(depth_, static_cast<size_t>(later));
    recent_[recent_next_] = shown;
    recent_next_ = (recent_next_ + 1) % recent_.size();
    recent_count_ = std::min(recent_count_ + 1, recent_.size());
}

/// There is room, since at most `depth_` wait between two pictures.
void rtp_decode_times::add_pending(int64_t shown) {
    assert(pending_count_ < pending_.size());
    const auto end = pending_.begin() + static_cast<ptrdiff_t>(pending_count_);
    const auto at = std::upper_bound(pending_.begin(), end, shown);
    std::move_backward(at, end, end + 1);
    *at = shown;
    ++pending_count_;
}

/// The earliest display time waiting, once `depth_` pictures wait behind it. Until then the stream has just begun,
/// or has turned out to be deeper than thought, and decoding times only need to rise.
int64_t rtp_decode_times::next_decode_time(int64_t shown) {
    if (pending_count_ > depth_) {
        const int64_t earliest = pending_[0];
        std::move(pending_.begin() + 1, pending_.begin() + static_cast<ptrdiff_t>(pending_count_), pending_.begin());
        --pending_count_;
        return last_decode_ ? std::max(earliest, *last_decode_ + 1) : earliest;
    }
    return last_decode_ ? *last_decode_ + step_ : shown - static_cast<int64_t>(depth_) * step_;
}

}  // namespace jme
