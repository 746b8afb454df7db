// What Linux and Winsock have in common. Include it after the system's socket headers.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "platforms/api/socket.h"

namespace jme::os {

/// An endpoint in the form that socket calls take and fill.
struct socket_address {
    sockaddr_in value{};
    socklen_t size = sizeof value;

    socket_address() = default;
    explicit socket_address(endpoint address) {
        value.sin_family = AF_INET;
        value.sin_addr.s_addr = htonl(address.ip);
        value.sin_port = htons(address.port);
    }
    explicit socket_address(const sockaddr& address) { std::memcpy(&value, &address, sizeof value); }

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&value); }
    endpoint to_endpoint() const { return {ntohl(value.sin_addr.s_addr), ntohs(value.sin_port)}; }
};

/// `query` is `getsockname` or `getpeername`.
std::optional<endpoint> query_endpoint(auto socket, auto query) {
    socket_address address;
    if (query(socket, address.get(), &address.size) != 0) return std::nullopt;
    return address.to_endpoint();
}

bool set_option(auto socket, int level, int name, int value) {
    return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

int pending_error(auto socket) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return error;
}

inline std::optional<uint32_t> look_up(const std::string& host) {
    if (host.empty()) return std::nullopt;
    addrinfo wanted{};
    wanted.ai_family = AF_INET;
    wanted.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &wanted, &found) != 0) return std::nullopt;
    const uint32_t ip = socket_address(*found->ai_addr).to_endpoint().ip;
    freeaddrinfo(found);
    return ip;
}

inline std::string own_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace jme::os
