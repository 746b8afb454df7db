#include "rtmp_kit/library_peer.h"

#include <stdexcept>

#include "jcore/text/numbers.h"
#include "support/support.h"

namespace jme::test {

std::string local_rtmp_url(uint16_t port, std::string_view path) {
    return "rtmp://127.0.0.1:" + std::to_string(port) + '/' + std::string(path);
}

library_peer::library_peer(uint16_t port, rtmp_params settings) {
    settings.port = port;
    settings.on_data = [this](rtmp_conn&, const rtmp_recv_msg& msg) { return on_data(msg); };
    settings.on_req = [this](rtmp_conn& conn, const rtmp_req_params& request) { return on_req(conn, request); };
    mod_ = rtmp_create(settings);
    if (!mod_) throw std::runtime_error("no RTMP module");
    start();
}

void library_peer::start() {
    // An idle module waits far longer than any test, so that a wake that it misses fails the test.
    running_ = true;
    worker_ = jthread_create([this] {
        while (running_) rtmp_wait(*mod_, 5, patience.count());
    });
}

void library_peer::stop() {
    running_ = false;
    rtmp_wake(*mod_);
    worker_.join();
}

rtmp_conn_ptr library_peer::connect(uint16_t port, rtmp_conn_type type, std::string_view path) {
    return rtmp_create_conn(*mod_, type, local_rtmp_url(port, path), user_);
}

rtmp_conn_ptr library_peer::next_opened() {
    if (!wait_until([&] { return count("open") > taken_; })) throw std::runtime_error("nobody opened a stream");
    const std::lock_guard lock(mutex_);
    return opened_[taken_++];
}

size_t library_peer::count(const std::string& request) {
    const std::lock_guard lock(mutex_);
    return requests_[request];
}

std::vector<std::string> library_peer::wait_for_messages(size_t count) {
    if (!wait_until([&] { return message_count_ >= count; })) throw std::runtime_error("too few messages came");
    const std::lock_guard lock(mutex_);
    return messages_;
}

int library_peer::on_data(const rtmp_recv_msg& msg) {
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::to_string(msg.timestamp) + ':' +
                        pack_bin2hex(msg.data.first(std::min<size_t>(msg.data.size(), 64))));
    ++message_count_;
    return 0;
}

int library_peer::on_req(rtmp_conn& conn, const rtmp_req_params& request) {
    const std::lock_guard lock(mutex_);
    ++requests_[std::string(request.type == "ctrl" ? request.sub_type : request.type)];
    if (request.type == "open") {
        rtmp_conn_set_user(conn, user_);
        opened_.push_back(conn.shared_from_this());
    }
    return 0;
}

}  // namespace jme::test
