// The event that every callback receives, and the lock under which the callbacks of one channel take turns.
//
// A callback runs under its channel's event lock. It passes its event to every graph call that takes one, and that call
// opens the lock while it lasts. In that gap any other callback of the channel may run, "destroy" included.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "jmedia/object.h"

namespace jme {

class media_params;
struct media_event_lock;

/// Lives on the graph's stack for one callback, and belongs to that callback's thread.
struct ctx_event {
    std::string_view name;  ///< "create", "destroy", "link", "ctrl", "write", "call"; "start" and "stop" for a factory
    std::string_view sub;   ///< "check", "linked", "unlinked", "active"; a control's name; "sample"; otherwise empty
    media_object* target = nullptr;  ///< what the event is about
    media_object* source = nullptr;  ///< the other end of a link, or who asks for a control
    media_params* params = nullptr;
    media_event_lock* lock = nullptr;  ///< none in a factory's commands
    mutable bool lock_open = false;

    /// Null when there is none, or one of another kind.
    template <class T>
    T* target_as() const {
        return target ? target->as<T>() : nullptr;
    }

    /// "link.check[ostream->istream]"
    std::string describe() const;
};

/// Opens and retakes the event's lock, when it has one. `media_event_gap` pairs them.
void media_event_unlock(const ctx_event& event);
void media_event_relock(const ctx_event& event);

/// Opens the event's lock for a scope: around anything that may block, take another lock or call back into the channel.
/// It does nothing for no event, or inside another gap of the same event.
class [[nodiscard]] media_event_gap {
public:
    explicit media_event_gap(const ctx_event* event) : event_(event && !event->lock_open ? event : nullptr) {
        if (event_) media_event_unlock(*event_);
    }
    explicit media_event_gap(const ctx_event& event) : media_event_gap(&event) {}
    media_event_gap(const media_event_gap&) = delete;
    media_event_gap& operator=(const media_event_gap&) = delete;
    ~media_event_gap() {
        if (event_) media_event_relock(*event_);
    }

private:
    const ctx_event* event_;
};

/// A borrowed `int(const ctx_event&)`, for use as an argument. Unlike `std::function` it never allocates.
class media_routine {
public:
    template <class Function>
    requires std::is_invocable_r_v<int, const Function&, const ctx_event&> media_routine(const Function& function)
        : function_(&function), invoke_([](const void* f, const ctx_event& event) -> int {
              return (*static_cast<const Function*>(f))(event);
          }) {}

    int operator()(const ctx_event& event) const { return invoke_(function_, event); }

private:
    const void* function_;
    int (*invoke_)(const void*, const ctx_event&);
};

}  // namespace jme
