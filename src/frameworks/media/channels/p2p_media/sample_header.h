// A sample as one message of a stream link: a header, then the data. docs/peer-to-peer.md has the layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "jcore/container/bytes.h"
#include "jmedia/sample.h"

namespace jme::p2p_media {

struct stream_sample_header {
    static constexpr size_t size = 20;  ///< as written; peers may send shorter and longer ones

    uint8_t flags = 0;  ///< the key flag and the producer's flag
    std::array<uint8_t, 3> producer_bytes{};
    uint32_t time_stamp = 0;
    uint32_t sequence = 0;
    int64_t wall_clock = 0;  ///< only 48 bits travel
    /// In the two bytes after the wall clock, which older peers write as zeros and do not read; it saturates there.
    int32_t composition_offset = 0;

    static stream_sample_header of(const media_sample& sample);
    void apply_to(media_sample& sample) const;

    /// Leaves the reader at the sample's data. Nothing unless there is at least one byte of that.
    static std::optional<stream_sample_header> read(byte_reader& in);
    std::array<uint8_t, size> write() const;

    bool operator==(const stream_sample_header&) const = default;
};

}  // namespace jme::p2p_media
