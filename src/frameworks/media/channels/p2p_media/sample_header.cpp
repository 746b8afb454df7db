#include "p2p_media/sample_header.h"

#include <algorithm>
#include <limits>

namespace jme::p2p_media {
namespace {

// The first byte holds the sample's flags, the byte order, and the number of words beyond the shortest header.
constexpr uint8_t sample_flags = media_sample_key | media_sample_producer_flag;
constexpr uint8_t little_endian_flag = 0x04;
constexpr int extra_words_shift = 3;

constexpr size_t word = sizeof(uint32_t);
constexpr size_t shortest_header = 12;
constexpr size_t wall_clock_size = 6;
constexpr size_t composition_offset_size = 2;

}  // namespace

stream_sample_header stream_sample_header::of(const media_sample& sample) {
    using limits = std::numeric_limits<int16_t>;
    return {static_cast<uint8_t>(sample.flags & sample_flags),
            sample.producer_bytes,
            sample.time_stamp,
            sample.sequence,
            sample.wall_clock,
            std::clamp<int32_t>(sample.composition_offset, limits::min(), limits::max())};
}

void stream_sample_header::apply_to(media_sample& sample) const {
    sample.flags = (sample.flags & ~sample_flags) | flags;
    sample.producer_bytes = producer_bytes;
    sample.time_stamp = time_stamp;
    sample.sequence = sequence;
    sample.wall_clock = wall_clock;
    sample.composition_offset = composition_offset;
}

std::optional<stream_sample_header> stream_sample_header::read(byte_reader& in) {
    const uint8_t first = byte_reader(in).u8();
    const size_t length = shortest_header + (first >> extra_words_shift) * word;
    if (in.remaining() <= length) return std::nullopt;

    byte_reader fields(in.take(length));
    const auto number = [&](size_t width) {
        return (first & little_endian_flag) != 0 ? fields.little_endian(width) : fields.big_endian(width);
    };
    stream_sample_header header{.flags = static_cast<uint8_t>(fields.u8() & sample_flags)};
    for (uint8_t& byte : header.producer_bytes) byte = fields.u8();
    header.time_stamp = static_cast<uint32_t>(number(word));
    header.sequence = static_cast<uint32_t>(number(word));
    if (length >= size) {
        header.wall_clock = static_cast<int64_t>(number(wall_clock_size));
        header.composition_offset = static_cast<int16_t>(number(composition_offset_size));
    }
    return header;
}

std::array<uint8_t, stream_sample_header::size> stream_sample_header::write() const {
    constexpr uint8_t extra_words = (size - shortest_header) / word;
    std::array<uint8_t, size> bytes{};
    span_writer out(bytes);
    out.u8(extra_words << extra_words_shift | little_endian_flag | flags).put(producer_bytes);
    out.le32(time_stamp).le32(sequence).little_endian(static_cast<uint64_t>(wall_clock), wall_clock_size);
    out.le16(static_cast<uint16_t>(composition_offset));
    return bytes;
}

}  // namespace jme::p2p_media
