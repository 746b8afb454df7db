// A link of the transport as a channel uses it: its callbacks run under the channel's event lock, and every call that
// may call back opens that lock.
//
// The record exists before its link does. So it can be stored before the lock is opened, and a notice or a `close`
// that overtakes `open` is not lost.
#pragma once

#include <memory>
#include <mutex>

#include "jmedia/channel.h"
#include "jtunnel/link.h"

namespace jme::p2p_media {

class channel_link;

/// Called under the event lock of a live channel, and never for a link that has been closed.
class link_user {
public:
    virtual ~link_user() = default;
    virtual void on_link_data(channel_link& link, byte_span message, const ctx_event& event) = 0;
    virtual void on_link_notify(channel_link& link, const p2p::link_notify& notice, const ctx_event& event) = 0;
};

/// Owned by its user. Any thread may call `find`, `user` and `handle`; the rest needs the event lock.
class channel_link : public std::enable_shared_from_this<channel_link> {
public:
    explicit channel_link(media_channel& channel) : channel_(&channel) {}

    /// The record of a link that a peer has named, or null.
    static std::shared_ptr<channel_link> find(const p2p::link_get_param& param);

    /// Null unless the link is used by a `User`.
    template <class User>
    std::shared_ptr<User> user() const {
        return std::dynamic_pointer_cast<User>(user_.lock());
    }

    /// Null until there is a link. It stays after the link has ended.
    p2p::link_ptr handle() const;

    /// These two fill in the callbacks.
    bool open(std::weak_ptr<link_user> user, p2p::link_create_param param, const ctx_event& event);
    bool accept(std::weak_ptr<link_user> user, p2p::link_settings settings, const ctx_event& event);

    /// Takes a link that a peer has opened, for `accept`.
    void adopt(p2p::link_ptr link);

    bool send(byte_span buf1, byte_span buf2, const ctx_event& event);
    void close(const ctx_event& event);

    bool connected() const;
    bool overloaded() const { return overloaded_; }

private:
    void bind(std::weak_ptr<link_user> user, p2p::link_settings& settings);
    void on_notify(link_user& user, const p2p::link_notify& notice, const ctx_event& event);

    template <class Routine>
    static void enter(const std::weak_ptr<channel_link>& record, const p2p::link_ptr& link, const Routine& routine);

    const media_ref<media_channel> channel_;
    std::weak_ptr<link_user> user_;  ///< set before any other thread can find the record
    bool closed_ = false;
    bool overloaded_ = false;

    mutable std::mutex handle_mutex_;
    p2p::link_ptr handle_;
};

/// Ends a link unless its peer already has. The event's lock is open meanwhile.
void end_link(const p2p::link_ptr& link, const ctx_event* event);

}  // namespace jme::p2p_media
