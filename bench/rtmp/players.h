// Players of an RTMP stream that are nothing but sockets: each handshakes, connects, plays, acknowledges what it has
// read and answers pings, as a viewer's program does, and counts the pictures it gets. One thread waits for all of
// them with epoll, so that they cost the server what independent viewers cost it. Linux only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jme::bench {

class players {
public:
    /// `url` is rtmp://127.0.0.1:port/app/stream.
    explicit players(std::string url, size_t fps);
    ~players();
    players(const players&) = delete;
    players& operator=(const players&) = delete;

    /// Returns when `count` of them have each had a picture.
    void grow_to(size_t count);

    /// Lets `count` more join at once, and gives the pictures that each of them had in its first `seconds`.
    std::vector<size_t> first_seconds(size_t count, size_t seconds);

    /// Returns when every one has had `seconds` of pictures from now on.
    void watch(size_t seconds);

    struct player;

private:
    void join();
    void wait_for(const char* what, const std::function<bool()>& condition);
    void pump(int timeout_ms);

    const std::string url_;
    const size_t fps_;
    int epoll_;
    std::vector<std::unique_ptr<player>> players_;
};

}  // namespace jme::bench
