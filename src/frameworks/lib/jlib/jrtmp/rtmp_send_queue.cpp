/*
 * Cuts RTMP messages into chunks and keeps them in sending order until they have gone out. Each
 * entry refers to a span of a chunked body, which other queues may share. `peek` lends out the
 * unsent bytes, and `consume` then books what was really sent. Audio may pass video that
 * `mark_waiting` has marked, but only between chunks. Only `insert` and `consume` change the
 * totals, so splitting an entry must keep its unsent bytes the same.
 */
#include <algorithm>
#include <utility>

#include "jrtmp/rtmp_chunk.h"

namespace jme {
namespace {

// The format takes the top two bits and the id the lower six: format 3 on chunk stream 4 gives
// 0xC4. An id above 63 would spill into the format.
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

std::optional<uint32_t> extension_of(uint32_t timestamp) {
    if (timestamp < rtmp_extended_timestamp) return std::nullopt;
    return timestamp;
}

/// The buffer is a new one on purpose. A frame usually goes out at once, so a whole audience is served from one warm
/// block of the heap; a buffer kept for each player would be cold every time, and would stay as large as a key frame.
rtmp_chunked_body_ptr cut_body(rtmp_payload payload, uint32_t chunk_size, uint32_t chunk_stream_id,
                               std::optional<uint32_t> extended, byte_span first_header = {}) {
    const size_t extension = extended ? sizeof *extended : 0;
    // The chunks after the first: 300 bytes in chunks of 128 need 299 / 128 = 2 of them, 256 bytes
    // only 1. For an empty payload the subtraction would wrap.
    const size_t continuations = payload.size() == 0 ? 0 : (payload.size() - 1) / chunk_size;

    auto body = std::make_shared<rtmp_chunked_body>(
        rtmp_chunked_body{.chunk_size = chunk_size, .chunk_stream_id = chunk_stream_id});
    body->bytes.reserve(first_header.size() + continuations * (1 + extension) + payload.size());
    byte_writer out(body->bytes);
    out.put(first_header);
    for (;;) {
        move_bytes(payload, chunk_size, out);
        // Tested before the next header is written, so a payload that exactly fills its last chunk
        // is not followed by an empty one.
        if (payload.size() == 0) return body;
        out.u8(basic_header(rtmp_chunk_format::continuation, chunk_stream_id));
        if (extended) out.be32(*extended);
    }
}

}  // namespace

rtmp_chunked_body_ptr rtmp_shared_payload::chunked(uint32_t chunk_size, uint32_t chunk_stream_id) const {
    // Held during the cut too, so sessions that want the same form at once share a single cut.
    const std::lock_guard lock(mutex_);
    for (const rtmp_chunked_body_ptr& form : forms_) {
        if (form->chunk_size == chunk_size && form->chunk_stream_id == chunk_stream_id) return form;
    }
    return forms_.emplace_back(cut_body(payload(), chunk_size, chunk_stream_id, std::nullopt));
}

/// A message of this queue's own is one piece, header and all.
void rtmp_send_queue::append_msg(const rtmp_msg_header& header, rtmp_payload payload) {
    entry message = message_entry(header, payload.size());
    // The header becomes part of the body, so its own size drops to zero lest it be sent twice.
    const byte_span first_header = byte_span(message.header).first(std::exchange(message.header_size, 0));
    message.body = cut_body(payload, chunk_size_, header.chunk_stream_id, extension_of(header.timestamp), first_header);
    message.end = message.body->bytes.size();
    insert(std::move(message));
}

void rtmp_send_queue::append_msg(const rtmp_msg_header& header, const rtmp_shared_payload& shared) {
    // Shared forms have no timestamp extension in their continuation headers, so a message that
    // needs one gets a body of its own.
    if (extension_of(header.timestamp)) return append_msg(header, shared.payload());
    entry message = message_entry(header, shared.payload().size());
    message.body = shared.chunked(chunk_size_, header.chunk_stream_id);
    message.end = message.body->bytes.size();
    insert(std::move(message));
}

void rtmp_send_queue::append_raw(byte_vector bytes) {
    // Taken first, because the initializers below run in order and the move comes before `end`.
    const size_t size = bytes.size();
    insert({.kind = lane::control,
            .body = std::make_shared<rtmp_chunked_body>(rtmp_chunked_body{.bytes = std::move(bytes)}),
            .end = size});
}

std::span<const byte_span> rtmp_send_queue::peek(std::span<byte_span> room) const {
    size_t count = 0;
    for (const entry& queued : entries_) {
        if (count == room.size()) break;
        count += queued.unsent(room.subspan(count));
    }
    return room.first(count);
}

// `count` must not exceed what is queued, or `size_` wraps and the loop runs into an empty queue.
// An entry sent in part stays in front.
void rtmp_send_queue::consume(size_t count) {
    size_ -= count;
    total_sent_ += count;
    while (count > 0) {
        entry& front = entries_.front();
        const size_t taken = std::min(count, front.unsent_size());
        front.sent += taken;
        count -= taken;
        if (front.kind == lane::control) control_size_ -= taken;
        if (front.unsent_size() == 0) entries_.pop_front();
    }
}

/// All that was queued before the last mark is marked already.
void rtmp_send_queue::mark_waiting() {
    for (auto queued = entries_.rbegin(); queued != entries_.rend() && !queued->waiting; ++queued) {
        queued->waiting = true;
    }
}

size_t rtmp_send_queue::entry::unsent(std::span<byte_span> room) const {
    size_t count = 0;
    if (sent < header_size && count < room.size()) {
        room[count++] = byte_span(header).first(header_size).subspan(sent);
    }
    const size_t body_sent = sent > header_size ? sent - header_size : 0;
    if (begin + body_sent < end && count < room.size()) {
        room[count++] = byte_span(body->bytes).subspan(begin + body_sent, end - begin - body_sent);
    }
    return count;
}

size_t rtmp_send_queue::entry::rest_of_chunk() const {
    if (sent == 0) return 0;
    if (sent <= first_chunk) return std::min(first_chunk, size()) - sent;
    // With chunks of 4096, a 12-byte header and no extension, the first chunk ends at 4108 and
    // later ones take 4097 each. At `sent` = 5000 that is 892 bytes into a chunk, with 3205 to go
    // unless the message ends sooner.
    const size_t into_chunk = (sent - first_chunk) % later_chunks;
    return into_chunk == 0 ? 0 : std::min(later_chunks - into_chunk, unsent_size());
}

/// Without its body yet.
rtmp_send_queue::entry rtmp_send_queue::message_entry(const rtmp_msg_header& header, size_t payload_size) const {
    const std::optional<uint32_t> extended = extension_of(header.timestamp);
    const size_t extension = extended ? sizeof *extended : 0;
    entry message{.kind = header.type == rtmp_msg_type::audio   ? lane::audio
                          : header.type == rtmp_msg_type::video ? lane::video
                                                                : lane::control,
                  .first_chunk = full_header_size + extension + chunk_size_,
                  .later_chunks = 1 + extension + chunk_size_};
    span_writer out(message.header);
    out.u8(basic_header(rtmp_chunk_format::full, header.chunk_stream_id))
        .be24(std::min(header.timestamp, rtmp_extended_timestamp))
        .be24(static_cast<uint32_t>(payload_size))
        .u8(static_cast<uint8_t>(header.type))
        .le32(header.msg_stream_id);
    if (extended) out.be32(*extended);
    message.header_size = static_cast<uint8_t>(out.size());
    return message;
}

/// A chunk that has begun to go out must be finished first, so its rest becomes an entry that nothing overtakes. The
/// two share the message's bytes.
void rtmp_send_queue::split_front_at_chunk() {
    entry& video = entries_.front();
    const size_t rest = video.rest_of_chunk();
    if (rest == video.unsent_size()) {
        video.kind = lane::video_remnant;
    } else if (rest > 0) {
        entry remnant = video;
        remnant.kind = lane::video_remnant;
        remnant.waiting = false;
        // The remnant keeps `sent` and ends where the chunk does. With a 12-byte header, `begin` =
        // 0, `sent` = 100 and a first chunk of 4108, `rest` is 4008 and the body is cut at 4096.
        // The video entry then resumes at 4108.
        remnant.end = remnant.begin + (video.sent + rest - video.header_size);
        video.sent += rest;
        entries_.push_front(std::move(remnant));
    }
}

void rtmp_send_queue::insert(entry added) {
    const auto is_waiting_video = [](const entry& queued) { return queued.kind == lane::video && queued.waiting; };
    auto place = entries_.end();
    if (added.kind == lane::audio && !entries_.empty() && is_waiting_video(entries_.back())) {
        // Must come before the search for a place: it may add an entry in front, and the remnant's
        // lane is what stops the search behind it.
        if (entries_.front().kind == lane::video) split_front_at_chunk();
        // The audio goes ahead of the unbroken run of waiting video at the back, so it never
        // passes control messages, earlier audio or a remnant.
        place = std::find_if_not(entries_.rbegin(), entries_.rend(), is_waiting_video).base();
    }
    const entry& queued = *entries_.insert(place, std::move(added));
    size_ += queued.size();
    if (queued.kind == lane::control) control_size_ += queued.size();
}

}  // namespace jme
