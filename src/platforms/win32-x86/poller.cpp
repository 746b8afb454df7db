// `select` rather than WSAPoll, which on older systems never reports a failed connect.

// Room for every entry and the alarm. Winsock sizes its sets by this.
#define FD_SETSIZE 1025

#include <winsock2.h>

#include <algorithm>
#include <array>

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
    /// Only a socket can end a `select`, so the alarm is one that sends to itself.
    bool open_alarm() {
        if (!alarm_.bind({loopback_ip, 0})) return false;
        const auto address = alarm_.local_endpoint();
        return address && alarm_.connect(*address);
    }

    bool wait(std::span<poll_entry> entries, uint32_t timeout_ms) override {
        entries = entries.first(std::min(entries.size(), max_entries));
        for (socket_set& set : sets_) set.sockets.fd_count = 0;
        for (poll_entry& entry : entries) {
            entry.ready = 0;
            for (socket_set& set : sets_) {
                if (entry.wanted & set.bit) set.add(entry.handle);
            }
        }
        sets_[0].add(alarm_.handle());

        timeval timeout{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000 * 1000)};
        if (select(0, &sets_[0].sockets, &sets_[1].sockets, &sets_[2].sockets, &timeout) == SOCKET_ERROR) {
            // A socket that was closed meanwhile is no failure of the wait, but it is named, or every later wait
            // would fail at once in the same way.
            if (WSAGetLastError() == WSAENOTSOCK) {
                for (poll_entry& entry : entries) {
                    if (!is_socket(entry.handle)) entry.ready = poll_invalid;
                }
                return true;
            }
            return WSAGetLastError() == WSAEINTR;
        }

        for (socket_set& set : sets_) {
            std::ranges::sort(set.members());
            for (poll_entry& entry : entries) {
                if (set.holds(entry.handle)) entry.ready |= set.bit;
            }
        }
        // A failed connect may show as readable too, depending on when the wait looks: it is an exception alone, as
        // on other systems, unless a peer's last words wait to be read.
        for (poll_entry& entry : entries) {
            if (entry.ready & poll_exception) {
                entry.ready = entry.ready & poll_read && has_unread_data(entry.handle) ? poll_read : poll_exception;
            }
        }
        if (sets_[0].holds(alarm_.handle())) silence_alarm();
        return true;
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

    socket alarm_{socket_type::udp};
    std::array<socket_set, 3> sets_{{{poll_read}, {poll_write}, {poll_exception}}};
};

}  // namespace

std::unique_ptr<poller> poller::create() {
    auto made = std::make_unique<select_poller>();
    if (!made->open_alarm()) return nullptr;
    return made;
}

}  // namespace jme::os
