// The thread that drives a channel which plays a file.
#pragma once

#include <cstdint>
#include <functional>

#include "jcore/sys/jevent.h"
#include "jcore/sys/jthread.h"
#include "jmedia/plugin.h"

namespace jme {

/// A member of a channel's handler, used from its hooks.
class channel_poller {
public:
    /// Runs `pass` under the channel's event lock every `period_ms`, until it returns false or the channel dies. The
    /// thread keeps `owner` allocated. False when it cannot start.
    [[nodiscard]] bool start(media_channel_handler& owner, uint32_t period_ms,
                             std::function<bool(const ctx_event&)> pass);

    /// From `on_destroy`. Waits for a running pass, unless that is the caller.
    void stop(const ctx_event& event);

private:
    jevent_obj wake_;
    jthread thread_;
};

}  // namespace jme
