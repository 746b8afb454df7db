#include "jmedia/event.h"

#include <exception>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"
#include "jmedia/graph_lock.h"

JME_LOG_TAG("lib.jlib.jmedia.media_channel");

namespace jme {
namespace {

thread_local int callback_depth = 0;

/// Holds the event's lock while a callback runs.
class callback_frame {
public:
    explicit callback_frame(const ctx_event& event) : event_(event) {
        event_.lock_open = true;
        media_event_relock(event_);
        ++callback_depth;
    }
    callback_frame(const callback_frame&) = delete;
    callback_frame& operator=(const callback_frame&) = delete;
    ~callback_frame() {
        --callback_depth;
        media_event_unlock(event_);
    }

private:
    const ctx_event& event_;
};

}  // namespace

std::string ctx_event::describe() const {
    return format("%.*s.%.*s[%s->%s]", JME_SV(name), JME_SV(sub), source ? source->kind_name() : "",
                  target ? target->kind_name() : "");
}

void media_event_unlock(const ctx_event& event) {
    if (!event.lock || event.lock_open) return;
    event.lock_open = true;
    --event.lock->count;
    event.lock->mutex.unlock();
}

void media_event_relock(const ctx_event& event) {
    if (!event.lock || !event.lock_open) return;
    event.lock->mutex.lock();
    event.lock_open = false;
    if (++event.lock->count != 1) {
        JME_ERR("event[%s] relock lockcounts[%d].", event.describe().c_str(), event.lock->count);
    }
}

int run_callback(const ctx_event& event, media_routine routine) {
    const graph_gap gap;
    const callback_frame frame(event);
    try {
        return routine(event);
    } catch (const std::exception& error) {
        JME_ERR("event[%s] failed with exception[%s].", event.describe().c_str(), error.what());
        return -1;
    }
}

bool inside_callback() {
    return callback_depth > 0;
}

}  // namespace jme
