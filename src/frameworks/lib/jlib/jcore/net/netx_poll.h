// Poll sets: the sockets that one network worker waits for.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platforms/api/socket.h"

namespace jme {

struct netx_event {
    uint32_t events = 0;  ///< `os::poll_read`, `os::poll_write`, `os::poll_exception`
    uintptr_t user1 = 0;  ///< the caller's; an id serves better than an address, since a report may outlive its record
    uintptr_t user2 = 0;
};

enum netx_operation { netx_event_add = 1, netx_event_del = 2, netx_event_mod = 3 };

/// One thread waits; any thread may change the set meanwhile. It does not own the sockets: remove one before closing
/// it.
class netx_poll {
public:
    netx_poll(size_t max_counts, std::unique_ptr<os::poller> poller);
    ~netx_poll();

    /// The set's number in logs: the lowest free one, from 1.
    int handle() const { return handle_; }

    /// A change takes effect at once, also on a wait that is running. 0; -1 for invalid arguments or a handle that the
    /// system does not know as an open socket; -2 (modify) or -3 (delete) for a socket that is not there, -4 (add) for
    /// one that is, -5 for a full set. A refused add leaves nothing behind; a refused change leaves the socket
    /// unwatched.
    friend int netx_ctl(netx_poll& set, netx_operation operation, os::socket_handle socket, const netx_event& event);

    /// Fills `events` with ready sockets, each once, and returns their number; 0 after the time-out or when woken, -1
    /// for no room, -2 on failure. Sockets take turns when more are ready than fit. Allocates nothing.
    friend int netx_wait(netx_poll& set, std::span<netx_event> events, uint32_t timeout_ms);

    /// Ends the wait that is running, or else the next one.
    void wake() { poller_->wake(); }

private:
    struct item {
        os::socket_handle socket;
        netx_event event;
        uint32_t token;        ///< tells its reports from those of an earlier socket of the same number
        uint64_t order;        ///< its place in the scan: items_ runs from the lowest
        bool watched = false;  ///< the poller took it; a socket closed before a change is left out
    };

    /// A ready item, found by the waiting thread.
    struct found {
        uint64_t order;
        std::list<item>::iterator entry;
        uint32_t ready;
    };

    uint32_t watched_events(const item& entry) const { return entry.watched ? entry.event.events : 0; }
    os::poller::watch_answer watch(item& entry, uint32_t was);
    size_t collect(std::span<const os::poll_ready> answers, std::span<netx_event> events);
    void move_to_end(std::list<item>::iterator first, std::list<item>::iterator last);

    const size_t max_counts_;
    const int handle_;
    const std::unique_ptr<os::poller> poller_;
    std::vector<os::poll_ready> answers_;  ///< the waiting thread's own
    std::vector<found> found_;             ///< likewise

    std::mutex mutex_;
    std::list<item> items_;  ///< in the order of the next scan
    std::unordered_map<os::socket_handle, std::list<item>::iterator> by_socket_;
    uint32_t last_token_ = 0;
    uint64_t last_order_ = 0;
};

inline int netx_ctl(netx_poll& set, netx_operation operation, os::socket_handle socket) {
    return netx_ctl(set, operation, socket, netx_event{});
}

/// A set for up to `max_counts` sockets, at most 1024. Null for 0 or when the system refuses.
std::unique_ptr<netx_poll> netx_create(size_t max_counts);

}  // namespace jme
