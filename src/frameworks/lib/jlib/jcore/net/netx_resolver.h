// Host names looked up on a few threads of the process's own, so that no caller waits for a name server.
//
// A network worker starts a lookup for a connection that waits for its address, and asks it on the worker's own pace;
// no callback comes from the resolver's threads. Any thread may start and ask lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace jme {

enum class netx_lookup_state {
    waiting,
    found,
    not_found,  ///< no such name, or no name server to ask
    timed_out,  ///< no answer within the deadline
    crowded,    ///< too many lookups were waiting already
};

const char* netx_lookup_state_text(netx_lookup_state state);

/// One host name and what became of it. Dropping it abandons the lookup.
class netx_lookup {
public:
    /// A dotted address is found at once, without a thread; anything else goes to the resolver.
    explicit netx_lookup(const std::string& host);

    const std::string& host() const { return host_; }

    /// Once it is no longer `waiting`, the state stays as it is.
    netx_lookup_state state(uint32_t now_ms);

    /// The address, once found.
    std::optional<uint32_t> ip() const;

    struct request;

private:
    std::string host_;
    std::shared_ptr<request> request_;
    std::optional<netx_lookup_state> final_;
};

/// How names are looked up, and the bounds on what the lookups may hold.
struct netx_resolver_settings {
    std::function<std::optional<uint32_t>(const std::string& host)> look_up;  ///< the system's, when empty
    uint32_t deadline_ms = 10'000;
    size_t max_threads = 4;   ///< a name server that never answers holds each of them
    size_t max_waiting = 64;  ///< lookups not taken up by a thread yet
};

/// Puts other settings in place for the lookups that start from now on, and gives back those that were there. Tests
/// use it for name servers that never answer.
netx_resolver_settings netx_resolver_configure(netx_resolver_settings settings);

/// The address of a dotted text such as "10.0.0.1", without asking anyone.
std::optional<uint32_t> netx_dotted_ip(std::string_view host);

}  // namespace jme
