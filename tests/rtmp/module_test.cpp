// The library on real sockets, with itself or a misbehaving socket at the other end.
#include <gmock/gmock.h>

#include <atomic>

#include "jcore/net/net_ex.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "jrtmp/rtmp_mod.h"
#include "support/support.h"

namespace jme::test {
namespace {

/// A module that accepts every "open" and counts what it is told.
class counting_module {
public:
    explicit counting_module(uint16_t port = 0)
        : mod_(rtmp_create(
              {.port = port,
               .on_data = [this](rtmp_conn&, const rtmp_recv_msg&) { return ++messages, 0; },
               .on_req = [this](rtmp_conn& conn, const rtmp_req_params& request) { return note(conn, request); }})) {
        if (!mod_) throw std::runtime_error("no module");
        start();
    }
    ~counting_module() { stop(); }

    void start() {
        running_ = true;
        worker_ = jthread_create([this] {
            while (running_) rtmp_wait(*mod_, 5);
        });
    }
    void stop() {
        running_ = false;
        worker_.join();
    }

    rtmp_conn_ptr connect(uint16_t port, rtmp_conn_type type = rtmp_conn_type::play) {
        return rtmp_create_conn(*mod_, type, format("rtmp://127.0.0.1:%d/live/cam", port), user_);
    }

    /// The server's side of the next peer to open a stream.
    rtmp_conn_ptr next_opened() {
        if (!wait_until([&] { return count("open") > taken_; })) throw std::runtime_error("nobody came");
        const std::lock_guard lock(mutex_);
        return opened_[taken_++];
    }

    size_t count(const std::string& request) {
        const std::lock_guard lock(mutex_);
        return requests_[request];
    }

    std::atomic<size_t> messages = 0;

private:
    int note(rtmp_conn& conn, const rtmp_req_params& request) {
        const std::lock_guard lock(mutex_);
        ++requests_[std::string(request.type == "ctrl" ? request.sub_type : request.type)];
        if (request.type == "open") {
            rtmp_conn_set_user(conn, user_);
            opened_.push_back(conn.shared_from_this());
        }
        return 0;
    }

    const std::shared_ptr<int> user_ = std::make_shared<int>();
    std::mutex mutex_;
    std::map<std::string, size_t> requests_;
    std::vector<rtmp_conn_ptr> opened_;
    size_t taken_ = 0;
    std::unique_ptr<rtmp_mod> mod_;
    std::atomic<bool> running_ = false;
    jthread worker_;
};

os::socket connect_and_send(uint16_t port, byte_span bytes) {
    os::socket socket = netx_connect_by_addr({loopback_ip, port});
    EXPECT_TRUE(wait_until([&] { return socket.send(bytes).ok(); }));
    return socket;
}

bool is_closed_by_peer(os::socket& socket) {
    std::array<uint8_t, 4096> ignored;
    const os::io_status status = socket.receive(ignored).status;
    return status == os::io_status::closed || status == os::io_status::reset;
}

TEST(rtmp_module, bad_peers_cost_only_their_own_connection) {
    const uint16_t port = free_port();
    counting_module server(port), reading, deaf;
    reading.connect(port);
    const rtmp_conn_ptr to_reading = server.next_opened();
    deaf.connect(port);
    const rtmp_conn_ptr to_deaf = server.next_opened();
    deaf.stop();

    byte_vector garbage = random_bytes(8000);
    garbage[0] = 'G';
    os::socket no_handshake = connect_and_send(port, garbage);
    garbage[0] = 3;
    garbage[handshakes::greeting_size + handshakes::block_size] = 0xff;
    os::socket no_chunks = connect_and_send(port, garbage);
    const os::socket half_handshake = connect_and_send(port, byte_span(garbage).first(700));

    const byte_vector picture = random_bytes(60'000);
    size_t sent = 0;
    while (server.count("overload_discard") < 20) {
        ASSERT_LT(sent++, 2000u) << "the queue has no bound";
        for (const rtmp_conn_ptr& player : {to_deaf, to_reading})
            ASSERT_EQ(rtmp_send_media(*player, false, {picture}, 0), 0);
        ASSERT_TRUE(wait_until([&] { return reading.messages == sent; }));
    }
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(no_handshake); }));
    EXPECT_TRUE(wait_until([&] { return is_closed_by_peer(no_chunks); }));
    EXPECT_EQ(server.count("close"), 0u);

    deaf.start();
    EXPECT_TRUE(wait_until([&] { return deaf.messages == sent - 20; })) << "what was not discarded arrives whole";
}

TEST(rtmp_module, an_overload_ends_although_the_paused_source_sends_nothing_more) {
    test_clock clock;
    const uint16_t port = free_port();
    counting_module server(port), client;
    client.connect(port);
    const rtmp_conn_ptr player = server.next_opened();
    for (int i = 0; i < 2; ++i) rtmp_send_media(*player, false, {byte_vector(70'000)}, 0);
    EXPECT_EQ(server.count("overload_warn"), 1u);
    ASSERT_TRUE(wait_until([&] { return client.messages == 2; }));

    clock.advance_ms(1000);
    EXPECT_TRUE(wait_until([&] { return server.count("overload_remove") == 1; }));
}

TEST(rtmp_module, a_server_that_refuses_or_hangs_up_closes_the_client_in_its_first_state) {
    counting_module client;
    const rtmp_conn_ptr refused = client.connect(free_port());
    ASSERT_TRUE(wait_until([&] { return client.count("close") == 1; }));
    EXPECT_EQ(rtmp_conn_get_state(*refused), rtmp_state::awaiting_s1);

    const uint16_t port = free_port();
    os::socket listener = netx_open(os::socket_type::tcp, {loopback_ip, port});
    const rtmp_conn_ptr dropped = client.connect(port);
    EXPECT_EQ(rtmp_send_ctrl(*dropped, {"ctrl", "idr"}), rtmp_ctrl_not_queued) << "it would land in the handshake";
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(netx_accept(listener)); }));
    ASSERT_TRUE(wait_until([&] { return client.count("close") == 2; }));
    EXPECT_EQ(rtmp_conn_get_state(*dropped), rtmp_state::awaiting_s1);
}

TEST(rtmp_module, destroying_it_frees_the_port_and_leaves_its_connections_safe_to_call) {
    const uint16_t port = free_port();
    counting_module client;
    for (size_t round = 1; round <= 2; ++round) {
        auto server = std::make_unique<counting_module>(port);
        client.connect(port);
        const rtmp_conn_ptr player = server->next_opened();
        server.reset();
        EXPECT_EQ(rtmp_send_media(*player, true, {hex("af")}, 0), -1);
        EXPECT_EQ(rtmp_destroy_conn(*player), -1);
        EXPECT_TRUE(wait_until([&] { return client.count("close") == round; }));
    }
}

TEST(rtmp_module, either_end_may_be_destroyed_in_the_middle_of_sending) {
    const uint16_t port = free_port();
    counting_module server(port), client;
    const byte_vector picture(70'000);
    for (size_t round = 1; round <= 20; ++round) {
        const rtmp_conn_ptr sending = client.connect(port, rtmp_conn_type::publish_live);
        const rtmp_conn_ptr receiving = server.next_opened();
        const size_t before = server.messages;
        const jthread sender = jthread_create([&] {
            while (rtmp_send_media(*sending, false, {picture}, 0) == 0) std::this_thread::yield();
        });
        EXPECT_TRUE(wait_until([&] { return server.messages > before + 1; }));
        EXPECT_EQ(rtmp_destroy_conn(round % 2 ? *sending : *receiving), 0);
        EXPECT_TRUE(wait_until([&] { return server.count("close") + client.count("close") == round; }));
    }
    EXPECT_EQ(server.count("close"), 10u) << "only the other end is told";
}

}  // namespace
}  // namespace jme::test
