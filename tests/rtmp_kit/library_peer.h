// The RTMP library with a worker of its own, as a peer whose every message a test can choose and see.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "jcore/sys/jthread.h"
#include "jrtmp/rtmp_mod.h"

namespace jme::test {

/// "rtmp://127.0.0.1:port/path"
std::string local_rtmp_url(uint16_t port, std::string_view path = "live/cam");

/// Accepts every "open" and records what it is told. Thread-safe; a failure throws.
class library_peer {
public:
    /// `settings` without the callbacks.
    explicit library_peer(uint16_t port = 0, rtmp_params settings = {});
    ~library_peer() { stop(); }

    /// While it is stopped it reads nothing.
    void start();
    void stop();

    rtmp_conn_ptr connect(uint16_t port, rtmp_conn_type type = rtmp_conn_type::play,
                          std::string_view path = "live/cam");

    /// The server's side of the next peer to open a stream.
    rtmp_conn_ptr next_opened();

    /// How often "open", "close" or a control of that name has come.
    size_t count(const std::string& request);

    size_t message_count() const { return message_count_; }

    /// Each as "time stamp:" and its first 64 bytes in hexadecimal, as soon as there are `count`.
    std::vector<std::string> wait_for_messages(size_t count);

private:
    int on_data(const rtmp_recv_msg& msg);
    int on_req(rtmp_conn& conn, const rtmp_req_params& request);

    const std::shared_ptr<int> user_ = std::make_shared<int>();
    std::mutex mutex_;
    std::map<std::string, size_t> requests_;
    std::vector<std::string> messages_;
    std::atomic<size_t> message_count_ = 0;
    std::vector<rtmp_conn_ptr> opened_;
    size_t taken_ = 0;
    std::unique_ptr<rtmp_mod> mod_;
    std::atomic<bool> running_ = false;
    jthread worker_;
};

}  // namespace jme::test
