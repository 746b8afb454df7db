// One link's flow control: its range of rates, its watermarks, the data that it has in flight and the rate at which it
// sends. Plain arithmetic, without lock or clock.
#pragma once

#include <cstdint>
#include <optional>

#include "jtunnel/link.h"
#include "jtunnel/second_ring.h"

namespace jme::p2p {

/// The sums over the links of one tunnel.
struct rate_totals {
    int64_t min_kbps = 0;
    int64_t max_kbps = 0;
    int64_t measured_kbps = 0;
};

class link_flow {
public:
    link_flow() : link_flow(link_settings{}) {}
    explicit link_flow(const link_settings& settings);

    const link_watermarks& watermarks() const { return marks_; }
    uint64_t queued_bytes() const { return queued_bytes_; }

    /// Adds the link's rates to those of its tunnel.
    void add_to(rate_totals& totals) const;

    /// The link's part of `tunnel_kbps`; nothing for a link whose rate is fixed or measured.
    std::optional<uint32_t> share_of(uint32_t tunnel_kbps, bool unlimited, const rate_totals& totals) const;

    /// Whether the next message must be refused, or the user asked to slow down. Either starts an overload.
    bool check_reject() { return reaches(marks_.reject); }
    bool check_overload() { return reaches(marks_.overload); }

    /// Whether an overload ends here.
    bool check_overload_end();

    void enqueue_counts(size_t bytes, uint64_t now);
    void dequeue_counts(size_t bytes, uint64_t now);

private:
    bool reaches(uint32_t mark);
    void bw_calc(uint64_t now);

    uint32_t min_kbps_;
    uint32_t max_kbps_;
    link_watermarks marks_;
    uint64_t queued_bytes_ = 0;
    bool overloaded_ = false;

    std::optional<uint64_t> first_send_;
    second_ring<uint64_t> sent_bytes_;
    int64_t measured_kbps_ = 0;
};

}  // namespace jme::p2p
