#include "frtmp/shared_messages.h"

#include <algorithm>
#include <utility>

namespace jme {
namespace {

bool same(byte_span a, byte_span b) {
    return a.data() == b.data() && a.size() == b.size();
}

}  // namespace

std::shared_ptr<const shared_message> shared_messages::find(const media_sample& sample, rtmp_payload body) {
    // The sample that a message keeps cannot be freed, so no other sample can take its address meanwhile.
    const auto is_it = [&](const std::shared_ptr<const shared_message>& message) {
        if (!message || message->sample.get() != &sample) return false;
        const rtmp_payload held = message->payload.payload();
        return std::ranges::equal(held.head, body.head) && same(held.rest, body.rest);
    };
    std::shared_ptr<const shared_message> discarded;  // let go of outside the lock
    const std::lock_guard lock(mutex_);
    if (const auto found = std::ranges::find_if(recent_, is_it); found != recent_.end()) return *found;
    auto made = std::make_shared<const shared_message>(sample, body);
    discarded = std::exchange(recent_[next_], made);
    next_ = (next_ + 1) % kept;
    return made;
}

void shared_messages::clear() {
    std::array<std::shared_ptr<const shared_message>, kept> discarded;
    const std::lock_guard lock(mutex_);
    discarded.swap(recent_);
}

}  // namespace jme
