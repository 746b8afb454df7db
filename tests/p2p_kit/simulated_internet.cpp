/*
 * Runs nodes on a network held in memory, whose clock moves only in step(). A port hands each
 * datagram to send(), which applies the NAT mapping, the fault and filter hooks and the path
 * conditions, then files it in under_way_ by arrival time. step() moves what is due into the
 * inboxes and gives each live node a pass, in which host::wait() reports the ports that have
 * something to read. The path's random choices come from one seeded generator. The simulation must
 * outlive its ports and hosts, which hold references to it.
 */
#include "p2p_kit/simulated_internet.h"

#include <algorithm>
#include <deque>

namespace jme::test {
namespace {

constexpr uint64_t idle_pass_interval_us = 10'000;
constexpr uint32_t max_reordering_us = 50'000;
constexpr size_t header_bytes = 50;

}  // namespace

class simulated_internet::port final : public p2p::udp_port {
public:
    port(simulated_internet& internet, endpoint address, uintptr_t id)
        : internet_(internet), address_(address), id_(id) {
        // The map holds a bare pointer, so the port must stay where it is in memory and take
        // itself out when destroyed.
        internet_.ports_[address_] = this;
    }
    ~port() override { internet_.ports_.erase(address_); }

    uint16_t number() const override { return address_.port; }

    os::io_result send_to(byte_span bytes, endpoint peer) override {
        if (peer.port == 0) return {os::io_status::failed};
        return {internet_.send({address_, peer, to_vector(bytes)}), bytes.size()};
    }

    os::io_result receive_from(std::span<uint8_t> buffer, endpoint& peer) override {
        if (inbox.empty()) return {os::io_status::would_block};
        // As with a UDP socket, bytes beyond the buffer are lost, because the whole datagram
        // leaves the inbox.
        const size_t size = std::min(buffer.size(), inbox.front().bytes.size());
        std::copy_n(inbox.front().bytes.begin(), size, buffer.begin());
        peer = inbox.front().from;
        inbox.pop_front();
        return {os::io_status::ok, size};
    }

    bool watch_writable(bool wanted) override {
        writable_watched_ = wanted;
        return true;
    }

    netx_event event() const {
        return {.events = (inbox.empty() ? 0 : os::poll_read) | (writable_watched_ ? os::poll_write : 0), .user1 = id_};
    }

    std::deque<datagram> inbox;

private:
    simulated_internet& internet_;
    const endpoint address_;
    const uintptr_t id_;
    bool writable_watched_ = false;
};

class simulated_internet::host final : public p2p::network {
public:
    host(simulated_internet& internet, const host_setup& setup) : internet_(internet), setup_(setup) {}

    std::unique_ptr<p2p::udp_port> open(endpoint local, uintptr_t id) override {
        // Only the port of local counts. Port 0 takes the next of 40000, 40010, 40020 and so on.
        const endpoint address{setup_.ip, local.port != 0 ? local.port : std::exchange(next_port_, next_port_ + 10)};
        if (internet_.ports_.contains(address)) return nullptr;
        return std::make_unique<port>(internet_, address, id);
    }

    // Never sleeps, since simulated time stands still during a node's pass. Ports are picked by
    // ip, so hosts need different ones to keep their events apart.
    int wait(std::span<netx_event> events, uint32_t /*timeout_ms*/) override {
        size_t count = 0;
        for (const auto& [address, open_port] : internet_.ports_) {
            const netx_event event = open_port->event();
            if (address.ip == setup_.ip && event.events != 0 && count < events.size()) events[count++] = event;
        }
        return static_cast<int>(count);
    }

    void wake() override {}

    std::optional<uint32_t> local_ip(endpoint /*peer*/) override {
        return setup_.private_ip != 0 ? setup_.private_ip : setup_.ip;
    }

    uint64_t now_us() const override { return setup_.clock_start_ms * 1000 + internet_.now_us_; }
    uint32_t draw() override { return internet_.draw(); }

private:
    simulated_internet& internet_;
    const host_setup setup_;
    uint16_t next_port_ = 40'000;
};

p2p::node_ptr simulated_internet::add_node(const transport& kind, p2p::node_create_param param,
                                           const host_setup& where) {
    param.network = std::make_shared<host>(*this, where);
    p2p::node_ptr node = kind.create(param);
    nodes_.push_back(node);
    return node;
}

// Bypasses send(), and with it the filter and the path conditions: the datagram is due at once, in
// the next step().
void simulated_internet::inject(endpoint from, endpoint to, byte_span bytes) {
    under_way_.emplace(now_us_, datagram{from, to, to_vector(bytes)});
}

bool simulated_internet::chance(double share) {
    // A share of 0 draws no number, so a condition that is off leaves the random sequence as it
    // was.
    return share > 0 && static_cast<double>(random_()) < share * std::mt19937::max();
}

void simulated_internet::rebind(endpoint inside, endpoint outside) {
    if (const auto old = outside_of_.find(inside); old != outside_of_.end()) inside_of_.erase(old->second);
    outside_of_[inside] = outside;
    inside_of_[outside] = inside;
}

os::io_status simulated_internet::send(datagram outgoing) {
    outgoing.sent_ms = now_ms();
    if (const auto mapped = outside_of_.find(outgoing.from); mapped != outside_of_.end())
        outgoing.from = mapped->second;
    const os::io_status status = socket_fault ? socket_fault(outgoing) : os::io_status::ok;
    // A datagram that the filter stops still counts as sent, since a sender cannot see a loss on
    // the way.
    if (status != os::io_status::ok || (filter && !filter(outgoing))) return status;

    uint64_t leaves = now_us_;
    if (path.uplink_kbps != 0) {
        uint64_t& free_at = uplink_free_us_[outgoing.from.ip];
        if (free_at > now_us_ + path.queue_ms * 1000) return status;
        // One kbps is 128 bytes a second. A datagram of 1200 bytes counts as 1250, which at 100
        // kbps keeps the uplink busy for 97,656 us.
        free_at =
            std::max(free_at, now_us_) + (outgoing.bytes.size() + header_bytes) * 1'000'000 / 128 / path.uplink_kbps;
        leaves = free_at;
    }
    // Loss comes after the uplink, so a lost datagram has still used up its share of the rate.
    if (chance(path.loss)) return status;
    const auto arrival = [&] {
        const uint64_t jitter_us = path.jitter_ms == 0 ? 0 : random_() % (path.jitter_ms * 1000 + 1);
        return leaves + path.delay_ms * 1000 + jitter_us +
               (chance(path.reordering) ? random_() % max_reordering_us : 0);
    };
    // The duplicate draws an arrival time of its own and may overtake the original.
    if (chance(path.duplication)) under_way_.emplace(arrival(), outgoing);
    under_way_.emplace(arrival(), std::move(outgoing));
    return status;
}

/// Moves to the next arrival, or to when an idle node's wait would run out, and gives every node a pass.
void simulated_internet::step(uint64_t until_us) {
    now_us_ = std::min({until_us, next_idle_pass_us_, under_way_.empty() ? until_us : under_way_.begin()->first});
    if (now_us_ == next_idle_pass_us_) next_idle_pass_us_ += idle_pass_interval_us;
    while (!under_way_.empty() && under_way_.begin()->first <= now_us_) {
        datagram arrived = std::move(under_way_.extract(under_way_.begin()).mapped());
        // Mappings are looked up on arrival, so a rebind also affects what is already under way.
        // The inside address of a rebound port no longer works from outside.
        if (const auto mapped = inside_of_.find(arrived.to); mapped != inside_of_.end()) {
            arrived.to = mapped->second;
        } else if (outside_of_.contains(arrived.to)) {
            continue;
        }
        if (const auto found = ports_.find(arrived.to); found != ports_.end()) {
            found->second->inbox.push_back(std::move(arrived));
        }
    }
    for (const auto& handle : nodes_) {
        // lock() keeps the node alive during its pass; a node whose handles are gone is passed
        // over.
        if (const p2p::node_ptr node = handle.lock()) p2p::node_wait(*node);
    }
}

void simulated_internet::run_for(uint64_t ms) {
    const uint64_t end = now_us_ + ms * 1000;
    // Takes at least one step, so run_for(0) still delivers what is due and gives the nodes a
    // pass.
    do {
        step(end);
    } while (now_us_ < end);
}

bool simulated_internet::run_until(const std::function<bool()>& condition, uint64_t limit_ms) {
    const uint64_t end = now_us_ + limit_ms * 1000;
    while (!condition()) {
        // The limit is tested after the condition, so one that the last step fulfilled still
        // counts.
        if (now_us_ >= end) return false;
        step(end);
    }
    return true;
}

}  // namespace jme::test
