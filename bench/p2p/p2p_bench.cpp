// Goodput of the two transports: on loopback beside plain UDP, and on a simulated path beside their own limit.
#include "bench/support/measure.h"
#include "jcore/net/net_ex.h"
#include "jcore/text/string_ex.h"
#include "p2p_kit/simulated_internet.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace p2p;
using test::transport;

constexpr size_t message_size = 32 << 10;
constexpr size_t loopback_bytes = size_t{128} << 20;

/// A sender that always has data waiting, and a receiver that counts it.
class bulk_transfer {
public:
    node_create_param receiver(uint16_t port) {
        const auto count = [this](const link_ptr&, byte_span message) { received += message.size(); };
        return {
            .p2pid = "receiver",
            .proxy_local = true,
            .proxy_port = {port},
            .on_link_request = [count](const link_ptr& link, byte_span) { link_accept(*link, {.on_data = count}); }};
    }

    void dial(const node_ptr& sender, endpoint to) {
        link_ = link_create({.cb = sender, .remote_addr = ip_text(to.ip), .remote_port = to.port});
    }

    /// Keeps a little more than two windows queued.
    void top_up() {
        while (link_is_connected(*link_) && link_get_counters(*link_).queued_bytes < 5 * message_size) {
            link_send(*link_, message_);
        }
    }

    size_t received = 0;

private:
    const byte_vector message_ = test::random_bytes(message_size);
    link_ptr link_;
};

double mbit_per_second(size_t bytes, double seconds) {
    return static_cast<double>(bytes) * 8 / 1e6 / seconds;
}

/// One thread drives both ends, here and for plain UDP, so that processor time is all that counts.
void move_over_links(const transport& kind) {
    bulk_transfer transfer;
    const uint16_t port = test::free_port();
    const node_ptr receiver = kind.create(transfer.receiver(port));
    const node_ptr sender = kind.create({.p2pid = "sender"});
    transfer.dial(sender, {loopback_ip, port});
    while (transfer.received < loopback_bytes) {
        transfer.top_up();
        node_wait(*receiver);
        node_wait(*sender);
    }
}

void move_over_udp(const transport& kind) {
    const endpoint address{loopback_ip, test::free_port()};
    os::socket receiver = netx_open(os::socket_type::udp, address);
    os::socket sender(os::socket_type::udp);
    byte_vector datagram(kind.max_payload);
    endpoint from;
    for (size_t received = 0; received < loopback_bytes;) {
        for (size_t i = 0; i < kind.window; ++i) sender.send_to(datagram, address);
        while (receiver.receive_from(datagram, from).ok()) received += datagram.size();
    }
}

void report_loopback(const transport& kind) {
    const auto goodput = [&](void (*move)(const transport&)) {
        return mbit_per_second(loopback_bytes, bench::best_cpu_seconds([&] { move(kind); }, 3));
    };
    bench::report({.what = format("%s: goodput on loopback", kind.name),
                   .unit = "Mbit per CPU second",
                   .ours = goodput(move_over_links),
                   .peer = "plain UDP",
                   .theirs = goodput(move_over_udp)});
}

void report_share_of_window(const transport& kind, int loss_percent, bool paced) {
    constexpr uint32_t round_trip_ms = 50;
    constexpr uint64_t settling_ms = 60'000;
    constexpr uint64_t measured_ms = 60'000;
    constexpr endpoint address{test::public_ip(1), 8606};

    // The path is wide, but not endless: jutp's estimator needs large datagrams to take longer than small ones.
    test::simulated_internet internet;
    internet.path = {.delay_ms = round_trip_ms / 2, .loss = loss_percent / 100.0, .uplink_kbps = 102'400};
    bulk_transfer transfer;
    const node_ptr receiver = internet.add_node(kind, transfer.receiver(address.port), {.ip = address.ip});
    const node_ptr sender =
        internet.add_node(kind, {.p2pid = "sender", .send_uniform = paced}, {.ip = test::public_ip(2)});
    transfer.dial(sender, address);

    const auto run_for = [&](uint64_t ms) {
        transfer.received = 0;
        for (const uint64_t end = internet.now_ms() + ms; internet.now_ms() < end; internet.run_for(1)) {
            transfer.top_up();
        }
    };
    run_for(settling_ms);
    run_for(measured_ms);
    bench::report(
        {.what = format("%s%s: goodput at 50 ms and %d%% loss", kind.name, paced ? ", paced" : "", loss_percent),
         .unit = "Mbit/s",
         .ours = mbit_per_second(transfer.received, measured_ms / 1000.0),
         .peer = "one window each round trip",
         .theirs = mbit_per_second(kind.window * kind.max_payload, round_trip_ms / 1000.0),
         .goal = loss_percent == 0 ? ">= 0.8" : ""});
}

}  // namespace
}  // namespace jme

int main() {
    for (const auto& kind : jme::test::transports) {
        jme::report_loopback(kind);
        for (const bool paced : {false, true}) {
            for (const int loss_percent : {0, 1, 5, 10}) jme::report_share_of_window(kind, loss_percent, paced);
        }
    }
}
