// `select` rather than WSAPoll, which on older systems never reports a failed connect.

// Room for every entry and the alarm. Winsock sizes its sets by this.
#define FD_SETSIZE 1025

#include <winsock2.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platforms/api/socket.h"

namespace jme::os {
namespace {

static_assert(FD_SETSIZE > poller::max_entries);

/// The sockets that are asked, and then found, to have one kind of readiness. FD_SET and FD_ISSET would search
/// linearly.
struct socket_set {
    uint32_t bit;
    fd_set sockets{};

    std::span<SOCKET> members() { return {sockets.fd_array, sockets.fd_count}; }
    void add(socket_handle handle) { sockets.fd_array[sockets.fd_count++] = static_cast<SOCKET>(handle); }
    bool holds(socket_handle handle) { return std::ranges::binary_search(members(), static_cast<SOCKET>(handle)); }
};

class select_poller final : public poller {
public:
    select_poller() {
        watched_.reserve(max_entries);
        asked_.reserve(max_entries);
    }

    /// Only a socket can end a `select`, so the alarm is one that sends to itself.
    bool open_alarm() {
        if (!alarm_.bind({loopback_ip, 0})) return false;
        const auto address = alarm_.local_endpoint();
        return address && alarm_.connect(*address);
    }

    watch_answer watch(socket_handle handle, uint32_t was, uint32_t wanted, uint32_t token) override {
        const std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(watched_, handle, &entry::handle);
        if (wanted == 0) {
            if (found != watched_.end()) {
                *found = watched_.back();
                watched_.pop_back();
            }
            return watch_answer::watched;
        }
        if (found == watched_.end()) {
            if (watched_.size() == max_entries) return watch_answer::full;
            watched_.push_back({handle, wanted, token});
        } else {
            *found = {handle, wanted, token};
        }
        // A running select cannot see the change.
        if (waiting_ && (wanted & ~was) != 0) wake();
        return watch_answer::watched;
    }

    int wait(std::span<poll_ready> ready, uint32_t timeout_ms) override {
        {
            const std::lock_guard lock(mutex_);
            asked_.assign(watched_.begin(), watched_.end());
            waiting_ = true;
        }
        for (socket_set& set : sets_) set.sockets.fd_count = 0;
        for (const entry& asked : asked_) {
            for (socket_set& set : sets_) {
                if (asked.wanted & set.bit) set.add(asked.handle);
            }
        }
        sets_[0].add(alarm_.handle());

        timeval timeout{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000 * 1000)};
        const int answer = select(0, &sets_[0].sockets, &sets_[1].sockets, &sets_[2].sockets, &timeout);
        const int error = answer == SOCKET_ERROR ? WSAGetLastError() : 0;
        const std::lock_guard lock(mutex_);
        waiting_ = false;
        // A socket that was closed meanwhile is no failure of the wait, but it is named and left out, or every later
        // wait would fail at once in the same way.
        if (error == WSAENOTSOCK) return report_closed(ready);
        if (answer == SOCKET_ERROR) return error == WSAEINTR ? 0 : -1;

        for (socket_set& set : sets_) std::ranges::sort(set.members());
        size_t found = 0;
        for (const entry& asked : asked_) {
            if (found == ready.size()) break;
            uint32_t bits = 0;
            for (socket_set& set : sets_) {
                if (set.holds(asked.handle)) bits |= set.bit;
            }
            // A failed connect may show as readable too, depending on when the wait looks: it is an exception alone,
            // as on other systems, unless a peer's last words wait to be read.
            if (bits & poll_exception) {
                bits = bits & poll_read && has_unread_data(asked.handle) ? poll_read : poll_exception;
            }
            if (bits != 0) ready[found++] = {asked.handle, asked.token, bits};
        }
        if (sets_[0].holds(alarm_.handle())) silence_alarm();
        return static_cast<int>(found);
    }

    void wake() override { alarm_.send(std::array<uint8_t, 1>{}); }

private:
    static bool has_unread_data(socket_handle handle) {
        u_long count = 0;
        return ioctlsocket(static_cast<SOCKET>(handle), FIONREAD, &count) == 0 && count > 0;
    }

    static bool is_socket(socket_handle handle) {
        int type = 0;
        int size = sizeof type;
        return getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) ==
                   0 ||
               WSAGetLastError() != WSAENOTSOCK;
    }

    void silence_alarm() {
        std::array<uint8_t, 1> ring;
        while (alarm_.receive(ring).ok()) continue;
    }

    struct entry {
        socket_handle handle;
        uint32_t wanted;
        uint32_t token;
    };

    /// Reports the sockets of the last wait that are closed, and watches them no longer.
    int report_closed(std::span<poll_ready> ready) {
        size_t found = 0;
        for (const entry& asked : asked_) {
            if (found == ready.size() || is_socket(asked.handle)) continue;
            ready[found++] = {asked.handle, asked.token, poll_invalid};
            const auto watched = std::ranges::find(watched_, asked.handle, &entry::handle);
            if (watched != watched_.end() && watched->token == asked.token) {
                *watched = watched_.back();
                watched_.pop_back();
            }
        }
        return static_cast<int>(found);
    }

    socket alarm_{socket_type::udp};
    std::array<socket_set, 3> sets_{{{poll_read}, {poll_write}, {poll_exception}}};
    std::vector<entry> asked_;  ///< the waiting thread's own

    std::mutex mutex_;
    std::vector<entry> watched_;
    bool waiting_ = false;
};

}  // namespace

std::unique_ptr<poller> poller::create() {
    auto made = std::make_unique<select_poller>();
    if (!made->open_alarm()) return nullptr;
    return made;
}

}  // namespace jme::os
