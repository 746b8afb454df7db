// The chunk stream: messages to chunks and back. No sockets and no locks here; a session owns one of each class.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "jcore/container/bytes.h"
#include "jrtmp/rtmp_types.h"

namespace jme {

inline constexpr uint32_t rtmp_initial_chunk_size = 128;
inline constexpr uint32_t rtmp_max_msg_size = 0xffffff;

/// In a header's 24-bit time field: the real value follows in 32 bits, here and on the continuation chunks.
inline constexpr uint32_t rtmp_extended_timestamp = 0xffffff;

/// The top two bits of a chunk: how much of the header it repeats.
enum class rtmp_chunk_format : uint8_t { full = 0, same_stream = 1, time_only = 2, continuation = 3 };

/// What the readers of one module may hold together, so that many peers cannot take what one may not.
struct rtmp_held_budget {
    explicit rtmp_held_budget(size_t max_bytes) : limit(max_bytes) {}

    const size_t limit;
    std::atomic<size_t> held = 0;
};

/// Reassembles messages from bytes that may be cut anywhere. Memory follows what has arrived, not what is announced.
class rtmp_chunk_reader {
public:
    static constexpr size_t max_chunk_streams = 128;
    static constexpr size_t max_held_bytes = 24 << 20;

    /// Takes from `budget`, if there is one, what it holds; the budget must outlive it.
    explicit rtmp_chunk_reader(rtmp_held_budget* budget = nullptr) : budget_(budget) {}
    rtmp_chunk_reader(const rtmp_chunk_reader&) = delete;
    rtmp_chunk_reader& operator=(const rtmp_chunk_reader&) = delete;
    ~rtmp_chunk_reader() {
        if (budget_) budget_->held -= held_bytes_;
    }

    /// `size` is at least 1.
    void set_chunk_size(uint32_t size) { chunk_size_ = size; }

    /// Consumes `in` up to the end of the next message, which stays valid until the next call and no longer than the
    /// bytes of `in`. Gives nothing when all is consumed; a malformed stream also fails `in`, and cannot be resumed.
    std::optional<rtmp_recv_msg> get_msg(byte_reader& in);

private:
    struct chunk_header;
    struct chunk_stream {
        rtmp_msg_header header;
        uint32_t length = 0;
        uint32_t delta = 0;  ///< the last time field; a message that begins without one adds it again
        bool extended = false;
        byte_vector data;  ///< of the message under way
    };
    static constexpr size_t max_header_size = 3 + 11 + 4;

    chunk_header parse_header(byte_reader& in) const;
    std::optional<chunk_header> read_header(byte_reader& in);
    bool begin_chunk(const chunk_header& chunk);
    bool store(chunk_stream& stream, byte_span piece);
    void recycle(chunk_stream& stream);

    void hold(size_t more, size_t less);

    rtmp_held_budget* const budget_;
    uint32_t chunk_size_ = rtmp_initial_chunk_size;
    std::unordered_map<uint32_t, chunk_stream> streams_;
    size_t held_bytes_ = 0;  ///< the capacity of all their buffers

    std::array<uint8_t, max_header_size> header_{};  ///< the start of a header that was cut
    size_t header_size_ = 0;
    chunk_stream* current_ = nullptr;  ///< whose chunk is under way
    size_t chunk_left_ = 0;
    chunk_stream* delivered_ = nullptr;  ///< whose buffer the last message still views
};

/// A message in chunks, less the header of its first chunk: what every peer that takes the message in chunks of one
/// size on one chunk stream gets alike, as long as the timestamp needs no extension. Immutable, and so shared freely.
struct rtmp_chunked_body {
    uint32_t chunk_size = 0;
    uint32_t chunk_stream_id = 0;
    byte_vector bytes;
};
using rtmp_chunked_body_ptr = std::shared_ptr<const rtmp_chunked_body>;

/// The body of a message that many connections send, such as one picture for all the players of a stream. It is cut
/// once for each chunk size and chunk stream that they use, and their queues share the chunks. Thread-safe. It keeps
/// a copy of the small head of its body but only borrows the rest, which must outlive it unchanged.
class rtmp_shared_payload {
public:
    explicit rtmp_shared_payload(rtmp_payload body) : head_(to_vector(body.head)), rest_(body.rest) {}
    rtmp_shared_payload(const rtmp_shared_payload&) = delete;
    rtmp_shared_payload& operator=(const rtmp_shared_payload&) = delete;

    rtmp_payload payload() const { return {head_, rest_}; }

    rtmp_chunked_body_ptr chunked(uint32_t chunk_size, uint32_t chunk_stream_id) const;

private:
    const byte_vector head_;
    const byte_span rest_;
    mutable std::mutex mutex_;
    mutable std::vector<rtmp_chunked_body_ptr> forms_;  ///< usually the one that every player's session sets
};

/// Outgoing bytes in wire order. Audio overtakes video that waits for the peer, chunk by chunk, so that a large picture
/// does not hold up the sound; nothing else changes places. The owner bounds it through `size` and `control_size`.
class rtmp_send_queue {
public:
    bool empty() const { return entries_.empty(); }
    size_t size() const { return size_; }
    size_t control_size() const { return control_size_; }  ///< the share that is neither audio nor video
    uint64_t total_sent() const { return total_sent_; }

    /// Applies to the messages appended from now on.
    void set_chunk_size(uint32_t size) { chunk_size_ = size; }

    /// Queues all of a message or, when memory is short, none. Its chunk stream is one of 2 to 63. The bytes are
    /// copied; a shared payload's chunks are only referred to, unless this message's time needs the extension that
    /// every chunk repeats.
    void append_msg(const rtmp_msg_header& header, rtmp_payload payload);
    void append_msg(const rtmp_msg_header& header, const rtmp_shared_payload& shared);

    /// For the handshake, which is not cut into chunks.
    void append_raw(byte_vector bytes);

    /// Fills `room` with the bytes that go out next and returns the part used; `consume` then says how many went.
    std::span<const byte_span> peek(std::span<byte_span> room) const;
    void consume(size_t count);

    /// For when the peer takes no more for now: what is queued waits for it, and audio queued later may overtake it.
    /// Until then messages keep their order, as those of one read that are written together.
    void mark_waiting();

private:
    static constexpr size_t full_header_size = 12;
    static constexpr size_t max_header_size = full_header_size + 4;  ///< with an extended time

    enum class lane { control, audio, video, video_remnant };

    /// Its bytes are its own header, then a range of a body that other queues may share; `sent` counts into both.
    struct entry {
        lane kind;
        std::array<uint8_t, max_header_size> header{};
        uint8_t header_size = 0;
        rtmp_chunked_body_ptr body;
        size_t begin = 0;  ///< the range of the body's bytes
        size_t end = 0;
        size_t sent = 0;
        size_t first_chunk = 0;  ///< sizes on the wire
        size_t later_chunks = 0;
        bool waiting = false;

        size_t size() const { return header_size + end - begin; }
        size_t unsent_size() const { return size() - sent; }
        /// Up to two pieces: what is left of the header, then of the body.
        size_t unsent(std::span<byte_span> room) const;
        size_t rest_of_chunk() const;
    };

    entry message_entry(const rtmp_msg_header& header, size_t payload_size) const;
    void split_front_at_chunk();
    void insert(entry added);

    std::list<entry> entries_;
    uint32_t chunk_size_ = rtmp_initial_chunk_size;
    size_t size_ = 0;
    size_t control_size_ = 0;
    uint64_t total_sent_ = 0;
};

}  // namespace jme
