#include <algorithm>
#include <utility>

#include "jrtmp/rtmp_chunk.h"

namespace jme {
namespace {

constexpr size_t full_header_size = 12;

uint8_t basic_header(rtmp_chunk_format format, uint32_t chunk_stream_id) {
    return static_cast<uint8_t>(static_cast<uint32_t>(format) << 6 | chunk_stream_id);
}

/// Moves up to `count` bytes from the front of `payload`.
void move_bytes(rtmp_payload& payload, size_t count, byte_writer& out) {
    for (byte_span* piece : {&payload.head, &payload.rest}) {
        const size_t taken = std::min(count, piece->size());
        out.put(piece->first(taken));
        *piece = piece->subspan(taken);
        count -= taken;
    }
}

}  // namespace

void rtmp_send_queue::append_msg(const rtmp_msg_header& header, rtmp_payload payload) {
    insert(cut_into_chunks(header, payload));
}

void rtmp_send_queue::append_raw(byte_vector bytes) {
    insert({.kind = lane::control, .bytes = std::move(bytes)});
}

std::span<const byte_span> rtmp_send_queue::peek(std::span<byte_span> room) const {
    size_t count = 0;
    for (const entry& queued : entries_) {
        if (count == room.size()) break;
        room[count++] = queued.unsent();
    }
    return room.first(count);
}

void rtmp_send_queue::consume(size_t count) {
    size_ -= count;
    total_sent_ += count;
    while (count > 0) {
        entry& front = entries_.front();
        const size_t taken = std::min(count, front.unsent().size());
        front.sent += taken;
        count -= taken;
        if (front.kind == lane::control) control_size_ -= taken;
        if (front.unsent().empty()) entries_.pop_front();
    }
}

/// All that was queued before the last mark is marked already.
void rtmp_send_queue::mark_waiting() {
    for (auto queued = entries_.rbegin(); queued != entries_.rend() && !queued->waiting; ++queued) {
        queued->waiting = true;
    }
}

size_t rtmp_send_queue::entry::rest_of_chunk() const {
    if (sent == 0) return 0;
    if (sent <= first_chunk) return std::min(first_chunk, bytes.size()) - sent;
    const size_t into_chunk = (sent - first_chunk) % later_chunks;
    return into_chunk == 0 ? 0 : std::min(later_chunks - into_chunk, unsent().size());
}

/// The buffer is a new one on purpose. A frame usually goes out at once, so a whole audience is served from one warm
/// block of the heap; a buffer kept for each player would be cold every time, and would stay as large as a key frame.
rtmp_send_queue::entry rtmp_send_queue::cut_into_chunks(const rtmp_msg_header& header, rtmp_payload payload) const {
    const bool extended = header.timestamp >= rtmp_extended_timestamp;
    const size_t extension = extended ? sizeof header.timestamp : 0;
    const size_t continuations = payload.size() == 0 ? 0 : (payload.size() - 1) / chunk_size_;

    entry message{.kind = header.type == rtmp_msg_type::audio   ? lane::audio
                          : header.type == rtmp_msg_type::video ? lane::video
                                                                : lane::control,
                  .first_chunk = full_header_size + extension + chunk_size_,
                  .later_chunks = 1 + extension + chunk_size_};
    message.bytes.reserve(full_header_size + extension + continuations * (1 + extension) + payload.size());

    byte_writer out(message.bytes);
    out.u8(basic_header(rtmp_chunk_format::full, header.chunk_stream_id))
        .be24(std::min(header.timestamp, rtmp_extended_timestamp))
        .be24(static_cast<uint32_t>(payload.size()))
        .u8(static_cast<uint8_t>(header.type))
        .le32(header.msg_stream_id);
    for (;;) {
        if (extended) out.be32(header.timestamp);
        move_bytes(payload, chunk_size_, out);
        if (payload.size() == 0) return message;
        out.u8(basic_header(rtmp_chunk_format::continuation, header.chunk_stream_id));
    }
}

/// A chunk that has begun to go out must be finished first, so its rest becomes an entry that nothing overtakes.
void rtmp_send_queue::split_front_at_chunk() {
    entry& video = entries_.front();
    const size_t rest = video.rest_of_chunk();
    if (rest == video.unsent().size()) {
        video.kind = lane::video_remnant;
    } else if (rest > 0) {
        entries_.push_front({.kind = lane::video_remnant, .bytes = to_vector(video.unsent().first(rest))});
        video.sent += rest;
    }
}

void rtmp_send_queue::insert(entry added) {
    const auto is_waiting_video = [](const entry& queued) { return queued.kind == lane::video && queued.waiting; };
    auto place = entries_.end();
    if (added.kind == lane::audio && !entries_.empty() && is_waiting_video(entries_.back())) {
        if (entries_.front().kind == lane::video) split_front_at_chunk();
        place = std::find_if_not(entries_.rbegin(), entries_.rend(), is_waiting_video).base();
    }
    const entry& queued = *entries_.insert(place, std::move(added));
    size_ += queued.bytes.size();
    if (queued.kind == lane::control) control_size_ += queued.bytes.size();
}

}  // namespace jme
