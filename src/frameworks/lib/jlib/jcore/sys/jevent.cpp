#include "jcore/sys/jevent.h"

#include <chrono>
#include <map>
#include <string>

namespace jme {

std::shared_ptr<jevent_obj> jevent_create(std::string_view name) {
    if (name.empty()) return std::make_shared<jevent_obj>();

    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<jevent_obj>> named;
    const std::lock_guard lock(mutex);
    std::erase_if(named, [](const auto& entry) { return entry.second.expired(); });

    std::weak_ptr<jevent_obj>& entry = named[std::string(name)];
    auto event = entry.lock();
    if (!event) entry = event = std::make_shared<jevent_obj>();
    return event;
}

void jevent_set(jevent_obj& event) {
    // Notified under the lock, because the waiter may destroy the event as soon as it has seen it set.
    const std::lock_guard lock(event.mutex_);
    event.set_ = true;
    event.changed_.notify_one();
}

int jevent_wait(jevent_obj& event, uint32_t timeout_ms) {
    std::unique_lock lock(event.mutex_);
    if (!event.changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return event.set_; })) return -1;
    event.set_ = false;
    return 0;
}

}  // namespace jme
