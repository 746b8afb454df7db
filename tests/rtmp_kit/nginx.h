// nginx as an RTMP server on a port of its own, for tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "support/peer.h"

namespace jme::test {

/// Relays live streams. The application "live" only relays; "kept" also records each stream.
class nginx_rtmp {
public:
    /// `settings` go into the server block, such as "chunk_size 60000;".
    explicit nginx_rtmp(std::string_view settings = {});

    /// For "live/cam".
    std::string url(std::string_view path) const;
    std::string recording(std::string_view stream) const { return prefix_ / (std::string(stream) + ".flv"); }

    /// Waits until it has taken a "publish" or "play" of that stream. Throws when none comes.
    void wait_for(std::string_view command, std::string_view stream);

    peer& process() { return process_; }

private:
    temp_dir prefix_;
    uint16_t port_ = free_port();
    peer process_;
};

}  // namespace jme::test
