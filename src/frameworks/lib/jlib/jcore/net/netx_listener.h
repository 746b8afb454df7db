// A server's listening TCP socket as a member of a poll set.
#pragma once

#include <cstdint>
#include <optional>

#include "jcore/net/netx_poll.h"

namespace jme {

/// When accepting fails, as it does in a process without free descriptors, the socket stays readable and would make its
/// worker spin. So it then rests for a moment. It has no lock, and its poll set must outlive it.
class netx_listener {
public:
    static constexpr uint32_t rest_ms = 500;

    netx_listener() = default;
    netx_listener(const netx_listener&) = delete;
    netx_listener& operator=(const netx_listener&) = delete;
    ~netx_listener() { close(); }

    /// Listens on every address; the set reports waiting connections as `event`. False, and logged, on failure, when
    /// `os::last_error()` tells why.
    bool open(netx_poll& set, uint16_t port, const netx_event& event);
    void close();

    /// One waiting connection. Call it until it gives none.
    os::socket accept(endpoint* peer = nullptr);

    /// Ends a rest that has lasted long enough. Call it in every poll cycle, which is short while it rests.
    void resume();
    bool resting() const { return resting_since_.has_value(); }

private:
    netx_poll* set_ = nullptr;
    os::socket socket_;
    netx_event event_;
    std::optional<uint32_t> resting_since_;
};

}  // namespace jme
