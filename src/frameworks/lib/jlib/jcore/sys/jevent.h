// Auto-reset events, with which one thread wakes another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace jme {

/// Thread-safe. It does not count: setting it twice ends one wait.
class jevent_obj {
public:
    friend void jevent_set(jevent_obj& event);

    /// 0 when the event was set, which resets it; -1 after the time-out.
    friend int jevent_wait(jevent_obj& event, uint32_t timeout_ms);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

/// Events of the same name are one event for as long as anyone in the process holds it. One without a name is private.
std::shared_ptr<jevent_obj> jevent_create(std::string_view name = {});

}  // namespace jme
