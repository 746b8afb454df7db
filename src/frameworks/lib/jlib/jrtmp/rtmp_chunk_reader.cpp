#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jrtmp/rtmp_chunk.h"

JME_LOG_TAG("lib.jlib.jrtmp.rtmp_chunk");

namespace jme {
namespace {

/// A buffer that an outsize message has grown beyond this is given back rather than reused.
constexpr size_t max_reused_capacity = 1 << 20;

/// Ids 0 and 1 announce that the real one follows, in one byte or two.
uint32_t read_chunk_stream_id(uint8_t first_byte, byte_reader& in) {
    constexpr uint32_t first_long_id = 64;
    const uint32_t id = first_byte % first_long_id;
    return id == 0 ? first_long_id + in.u8() : id == 1 ? first_long_id + in.le16() : id;
}

}  // namespace

struct rtmp_chunk_reader::chunk_header {
    rtmp_chunk_format format{};
    uint32_t chunk_stream_id = 0;
    std::optional<uint32_t> time;
    bool extended = false;
    uint32_t length = 0;
    rtmp_msg_type type{};
    uint32_t msg_stream_id = 0;
};

std::optional<rtmp_recv_msg> rtmp_chunk_reader::get_msg(byte_reader& in) {
    if (delivered_) recycle(*std::exchange(delivered_, nullptr));

    while (!in.empty()) {
        if (!current_) {
            const auto chunk = read_header(in);
            if (!chunk) break;
            if (!begin_chunk(*chunk)) {
                in.fail();
                break;
            }
        }
        chunk_stream& stream = *current_;
        const byte_span piece = in.take(std::min(chunk_left_, in.remaining()));
        chunk_left_ -= piece.size();
        if (chunk_left_ == 0) current_ = nullptr;

        // A message that arrived in one piece needs no copy.
        if (piece.size() == stream.length) return rtmp_recv_msg{stream.header, piece};

        if (!store(stream, piece)) {
            in.fail();
        } else if (stream.data.size() == stream.length) {
            delivered_ = &stream;
            return rtmp_recv_msg{stream.header, stream.data};
        }
    }
    return std::nullopt;
}

rtmp_chunk_reader::chunk_header rtmp_chunk_reader::parse_header(byte_reader& in) const {
    const uint8_t first_byte = in.u8();
    chunk_header chunk{.format = static_cast<rtmp_chunk_format>(first_byte >> 6),
                       .chunk_stream_id = read_chunk_stream_id(first_byte, in)};
    if (chunk.format == rtmp_chunk_format::continuation) {
        const auto stream = streams_.find(chunk.chunk_stream_id);
        chunk.extended = stream != streams_.end() && stream->second.extended;
    } else {
        chunk.time = in.be24();
        chunk.extended = chunk.time == rtmp_extended_timestamp;
    }
    if (chunk.format <= rtmp_chunk_format::same_stream) {
        chunk.length = in.be24();
        chunk.type = static_cast<rtmp_msg_type>(in.u8());
    }
    if (chunk.format == rtmp_chunk_format::full) chunk.msg_stream_id = in.le32();
    if (chunk.extended) chunk.time = in.be32();
    return chunk;
}

std::optional<rtmp_chunk_reader::chunk_header> rtmp_chunk_reader::read_header(byte_reader& in) {
    const size_t held = header_size_;
    const byte_span fresh = in.rest().first(std::min(in.remaining(), header_.size() - held));
    std::ranges::copy(fresh, header_.begin() + held);

    byte_reader joined(byte_span(header_).first(held + fresh.size()));
    const chunk_header chunk = parse_header(joined);
    in.skip(joined.position() - held);
    header_size_ = joined.ok() ? 0 : joined.position();
    return joined.ok() ? std::optional(chunk) : std::nullopt;
}

bool rtmp_chunk_reader::begin_chunk(const chunk_header& chunk) {
    const bool describes_message = chunk.format <= rtmp_chunk_format::same_stream;
    if (!streams_.contains(chunk.chunk_stream_id) && (!describes_message || streams_.size() == max_chunk_streams)) {
        JME_ERR("rtmp__chunk_get_msg() failed with channel[%u] %s.", chunk.chunk_stream_id,
                describes_message ? "being one too many" : "continued before it began");
        return false;
    }

    chunk_stream& stream = streams_[chunk.chunk_stream_id];
    stream.header.chunk_stream_id = chunk.chunk_stream_id;
    stream.extended = chunk.extended;
    if (describes_message) {
        stream.length = chunk.length;
        stream.header.type = chunk.type;
        stream.data.clear();
    }
    if (chunk.format == rtmp_chunk_format::full) {
        stream.header.msg_stream_id = chunk.msg_stream_id;
        stream.header.timestamp = 0;
    }
    if (chunk.format != rtmp_chunk_format::continuation || stream.data.empty()) {
        stream.delta = chunk.time.value_or(stream.delta);
        stream.header.timestamp += stream.delta;
    }

    current_ = &stream;
    chunk_left_ = std::min<size_t>(stream.length - stream.data.size(), chunk_size_);
    return true;
}

bool rtmp_chunk_reader::store(chunk_stream& stream, byte_span piece) {
    const size_t capacity = stream.data.capacity();
    if (const size_t needed = stream.data.size() + piece.size(); needed > capacity) {
        const size_t wanted = std::min<size_t>(std::max(needed, 2 * capacity), stream.length);
        if (held_bytes_ - capacity + wanted > max_held_bytes) {
            JME_ERR("rtmp__chunk_get_msg() failed with more than %zu bytes of unfinished messages.", max_held_bytes);
            return false;
        }
        if (budget_ && budget_->held - capacity + wanted > budget_->limit) {
            JME_ERR(
                "rtmp__chunk_get_msg() failed with more than %zu bytes of unfinished messages from all "
                "peers.",
                budget_->limit);
            return false;
        }
        stream.data.reserve(wanted);
        hold(stream.data.capacity(), capacity);
    }
    byte_writer(stream.data).put(piece);
    return true;
}

void rtmp_chunk_reader::recycle(chunk_stream& stream) {
    stream.data.clear();
    if (stream.data.capacity() > max_reused_capacity) hold(0, std::exchange(stream.data, {}).capacity());
}

void rtmp_chunk_reader::hold(size_t more, size_t less) {
    held_bytes_ = held_bytes_ + more - less;
    if (!budget_) return;
    budget_->held += more;
    budget_->held -= less;
}

}  // namespace jme
