#include "file_common/channel_poller.h"

namespace jme {

bool channel_poller::start(media_channel_handler& owner, uint32_t period_ms,
                           std::function<bool(const ctx_event&)> pass) {
    thread_ = jthread_create([this, handler = owner.shared_from_this(), period_ms, pass = std::move(pass)] {
        const auto routine = [&](const ctx_event& event) { return pass(event) ? 0 : -1; };
        while (media_channel_call(handler->channel(), routine, nullptr) == 0) jevent_wait(wake_, period_ms);
    });
    return static_cast<bool>(thread_);
}

void channel_poller::stop(const ctx_event& event) {
    jevent_set(wake_);
    const media_event_gap gap(event);
    thread_.join();
}

}  // namespace jme
