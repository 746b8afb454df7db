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

    /// A change takes effect at once, also on a wait that is running. 0; -1 for invalid arguments; -2 (modify) or -3
    /// (delete) for a socket that is not there, -4 (add) for one that is, -5 for a full set.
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
        size_t polled_at;     ///< its place in `polled_`, if it was there when the wait began
        bool closed = false;  ///< closed while still in the set: it would end every wait at once
    };

    void list_sockets();
    size_t collect(std::span<netx_event> events);

    const size_t max_counts_;
    const int handle_;
    const std::unique_ptr<os::poller> poller_;
    std::vector<os::poll_entry> polled_;  ///< the waiting thread's own

    std::mutex mutex_;
    std::list<item> items_;  ///< in the order of the next scan
    std::unordered_map<os::socket_handle, std::list<item>::iterator> by_socket_;
    bool waiting_ = false;
};

inline int netx_ctl(netx_poll& set, netx_operation operation, os::socket_handle socket) {
    return netx_ctl(set, operation, socket, netx_event{});
}

/// A set for up to `max_counts` sockets, at most 1024. Null for 0 or when the system refuses.
std::unique_ptr<netx_poll> netx_create(size_t max_counts);

}  // namespace jme
