/*
 * Joins a p2p link to the media channel that uses it, through a record that both can reach. `bind`
 * puts a weak reference to the record into the link's settings; the link's callbacks then go
 * through `enter`, which takes the channel's event lock before calling the user. Calls towards the
 * link are made inside a `media_event_gap`, so state such as `closed_` has to be looked at again
 * afterwards. `handle_` has its own mutex because callbacks adopt the link before they enter the
 * channel.
 */
#include "p2p_media/channel_link.h"

namespace jme::p2p_media {

std::shared_ptr<channel_link> channel_link::find(const p2p::link_get_param& param) {
    const p2p::link_ptr link = p2p::link_get(param);
    const std::any user_data = link ? p2p::link_user_data(*link) : std::any();
    // The cast has to name exactly the type that `bind` stored. No link, no user data, data of
    // another type and an expired record all end in null.
    const auto* const weak = std::any_cast<std::weak_ptr<channel_link>>(&user_data);
    auto record = weak ? weak->lock() : nullptr;
    // The peer can answer before `open` has returned.
    if (record) record->adopt(link);
    return record;
}

p2p::link_ptr channel_link::handle() const {
    const std::lock_guard lock(handle_mutex_);
    return handle_;
}

void channel_link::adopt(p2p::link_ptr link) {
    const std::lock_guard lock(handle_mutex_);
    // The first link stays. `open` and a callback may both bring it, in either order, and the
    // later call changes nothing.
    if (!handle_) handle_ = std::move(link);
}

template <class Routine>
void channel_link::enter(const std::weak_ptr<channel_link>& record, const p2p::link_ptr& link, const Routine& routine) {
    const auto self = record.lock();
    if (!self || !self->channel_->alive()) return;
    self->adopt(link);
    const auto under_lock = [&](const ctx_event& event) {
        // Tested under the lock, because `close` may have run while this callback was waiting to
        // enter.
        if (const auto user = self->user_.lock(); user && !self->closed_) routine(*self, *user, event);
        return 0;
    };
    media_channel_call(*self->channel_, under_lock, nullptr);
}

void channel_link::bind(std::weak_ptr<link_user> user, p2p::link_settings& settings) {
    user_ = std::move(user);
    // The callbacks hold the record weakly, so a link that outlives its channel does not keep the
    // record alive.
    const std::weak_ptr<channel_link> record = weak_from_this();
    settings.user_data = record;
    settings.on_data = [record](const p2p::link_ptr& link, byte_span message) {
        enter(record, link, [&](channel_link& self, link_user& to, const ctx_event& event) {
            to.on_link_data(self, message, event);
        });
    };
    settings.on_notify = [record](const p2p::link_ptr& link, const p2p::link_notify& notice) {
        enter(record, link,
              [&](channel_link& self, link_user& to, const ctx_event& event) { self.on_notify(to, notice, event); });
    };
}

void channel_link::on_notify(link_user& user, const p2p::link_notify& notice, const ctx_event& event) {
    // Updated before the user is told, so that the user finds the new state during its own
    // callback.
    if (notice.type == p2p::link_notify_overload) overloaded_ = true;
    if (notice.type == p2p::link_notify_overload_remove) overloaded_ = false;
    user.on_link_notify(*this, notice, event);
}

bool channel_link::open(std::weak_ptr<link_user> user, p2p::link_create_param param, const ctx_event& event) {
    const auto self = shared_from_this();
    bind(std::move(user), param.settings);
    {
        const media_event_gap gap(event);
        adopt(p2p::link_create(param));
    }
    // `close` may have run during the gap, before there was a handle for it to end; the new link
    // is then ended here.
    if (closed_) end_link(handle(), &event);
    return handle() != nullptr;
}

bool channel_link::accept(std::weak_ptr<link_user> user, p2p::link_settings settings, const ctx_event& event) {
    bind(std::move(user), settings);
    // A handle must have been adopted by now, as `find` does: it is dereferenced without a test.
    const p2p::link_ptr link = handle();
    const media_event_gap gap(event);
    return p2p::link_accept(*link, settings) == 0;
}

bool channel_link::send(byte_span buf1, byte_span buf2, const ctx_event& event) {
    const p2p::link_ptr link = handle();
    if (!link || closed_) return false;
    const media_event_gap gap(event);
    return p2p::link_send(*link, buf1, buf2) > 0;
}

void channel_link::close(const ctx_event& event) {
    // Set before the link is ended, so that callbacks arriving during the gap in `end_link` are
    // dropped by `enter`.
    closed_ = true;
    end_link(handle(), &event);
}

bool channel_link::connected() const {
    const p2p::link_ptr link = handle();
    return link && p2p::link_is_connected(*link);
}

void end_link(const p2p::link_ptr& link, const ctx_event* event) {
    // A null or inactive link is left alone, which lets `close` be called before a link exists or
    // after it has ended.
    if (!link || !p2p::link_is_active(*link)) return;
    const media_event_gap gap(event);
    p2p::link_destroy(*link);
}

}  // namespace jme::p2p_media
