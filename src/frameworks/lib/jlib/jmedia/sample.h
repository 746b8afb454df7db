// One unit of media on its way between channels: a coded frame, a picture, a block of sound.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "jmedia/event.h"
#include "jmedia/object.h"
#include "jmedia/type.h"

namespace jme {

class media_istream;
class media_ostream;

enum media_sample_flag : uint8_t {
    media_sample_key = 0x01,
    media_sample_producer_flag = 0x02,  ///< converters carry it from input to output
    media_sample_stream_end = 0x08,     ///< nothing follows it for now, so a decoder gives up what it holds
    media_sample_initial_flags = 0x14,
};

/// Record and data are one allocation, shared by all receivers and freed with the last reference. Its producer fills
/// it, writes it and then leaves it alone. A receiver that wants it later keeps a `media_ref<const media_sample>`.
class alignas(16) media_sample {
public:
    /// Zero bytes that follow the data and may be read.
    static constexpr size_t padding = 8;

    media_sample(const media_sample&) = delete;
    media_sample& operator=(const media_sample&) = delete;

    /// With the format block that its stream had when the sample was first written.
    const media_type& type() const { return *type_; }

    size_t size() const { return size_; }
    std::span<uint8_t> data() { return {reinterpret_cast<uint8_t*>(this + 1), size_}; }
    byte_span data() const { return {reinterpret_cast<const uint8_t*>(this + 1), size_}; }

    bool is_key() const { return (flags & media_sample_key) != 0; }
    void set_key(bool key) { flags = (flags & ~media_sample_key) | (key ? media_sample_key : 0); }

    /// Takes what a converter carries over: the times and composition offset, the sequence number, and the producer's
    /// flag and bytes.
    void inherit(const media_sample& input);

    /// "sample[{video/h264/nal, size[..], time_stamp[..]}]"
    std::string describe() const;

    uint8_t flags = media_sample_initial_flags;
    std::array<uint8_t, 3> producer_bytes{};
    uint32_t time_stamp = 0;  ///< milliseconds on the producer's clock; it wraps, so compare through `tick_diff`
    /// Milliseconds from `time_stamp` to when the picture shows. Samples go in decoding order, and with B pictures
    /// that is not the order in which they show; 0 for everything else.
    int32_t composition_offset = 0;
    uint32_t sequence = 0;
    int64_t wall_clock = 0;  ///< milliseconds

    /// The data is left for the caller to fill. Null for no type, a size outside 1 to INT32_MAX, or lack of memory.
    friend media_ref<media_sample> media_sample_create(media_type_ref type, int64_t data_size);

    /// Hands the sample to every linked input stream, in link order. Returns the result of the last delivery, 0 when
    /// there was none, or a `media_write_error`.
    friend int media_sample_write(media_ostream& ostream, const media_sample& sample, const ctx_event* event);

    /// Into one input stream, linked or not.
    friend int media_sample_write_directly(media_istream& istream, const media_sample& sample, const ctx_event* event);

private:
    template <class>
    friend class media_ref;

    media_sample(media_type_ref type, uint32_t size) : size_(size), type_(std::move(type)) {}
    ~media_sample() = default;

    void hold() const { use_count_.fetch_add(1, std::memory_order_relaxed); }
    void release() const;

    media_census_entry census_{media_kind::sample};
    mutable std::atomic<int32_t> use_count_ = 0;
    uint32_t size_;
    mutable bool written_ = false;
    mutable media_type_ref type_;
};

enum media_write_error { media_write_refused = -1, media_write_queue_full = -3 };

media_ref<media_sample> media_sample_create(media_type_ref type, int64_t data_size);

/// A sample that holds a copy of `data`.
media_ref<media_sample> media_sample_create(media_type_ref type, byte_span data);

}  // namespace jme
