// The ends through which channels exchange samples. An output stream feeds any number of input streams.
//
// Among channels of one "name", streams are made and linked automatically; most classes only create output streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jmedia/event.h"
#include "jmedia/object.h"
#include "jmedia/params.h"
#include "jmedia/type.h"

namespace jme {

class media_channel;
class media_istream;

struct media_traffic {
    uint64_t samples = 0;
    uint64_t sample_bytes = 0;
};

class media_stream : public media_object {
public:
    media_channel& channel() const { return *channel_; }

    /// An output stream's current type. An input stream keeps the one it was made with, so a receiver takes the format
    /// block from each sample instead.
    media_type_ref type() const;

    media_traffic traffic() const;

    /// "ostream[{[most]class[name].video/h264/nal}]"
    std::string describe() const;

protected:
    media_stream(media_kind kind, media_channel& channel, media_type_ref type);
    ~media_stream() override;

    const media_ref<media_channel> channel_;
    media_type_ref type_;
    media_traffic traffic_;
};

class media_ostream : public media_stream {
public:
    static constexpr media_kind object_kind = media_kind::ostream;

    /// The live input streams that it feeds, in link order.
    std::vector<media_ref<media_istream>> istreams() const;

protected:
    using media_stream::media_stream;
};

/// Times are in milliseconds.
struct media_istream_status {
    uint32_t first_time_stamp = 0;
    uint32_t first_arrival_tick = 0;
    uint32_t last_written_time_stamp = 0;
    uint32_t last_delivered_time_stamp = 0;

    // Of the queue that its samples pass, which other streams may share.
    size_t queue_samples = 0;
    uint64_t queue_bytes = 0;
    int32_t queue_span = 0;          ///< from the oldest time stamp to the newest
    std::optional<uint32_t> jitter;  ///< with "jitter" flow control, the present delay
    std::optional<int32_t> delay;    ///< with "delay" flow control, the span that starts delivery
    bool buffering = false;          ///< and whether it waits for that span
};

class media_istream : public media_stream {
public:
    static constexpr media_kind object_kind = media_kind::istream;

    /// What it is linked to, or null.
    media_ref<media_ostream> ostream() const;

    media_istream_status status() const;

protected:
    using media_stream::media_stream;
};

/// Sends "create" with `params` and offers the stream to the other channels of the name. Null when the class does not
/// produce the type or the channel is dead, also when it died during the call.
media_ref<media_ostream> media_ostream_create(media_channel& channel, const media_type_desc& type, media_params* params,
                                              const ctx_event* event);

/// Replaces the format block, for the samples written from now on. Runs no callback, and costs little when the block is
/// the same. 0, or -1 for a block above the capacity.
int media_ostream_set_format(media_ostream& ostream, byte_span block);

/// Sends no event and links nothing.
media_ref<media_istream> media_istream_create(media_channel& channel, const media_type_desc& type,
                                              const media_params* params, const ctx_event* event);

/// Sends "destroy", then unlinks. 0, or -1 for a dead stream.
int media_ostream_destroy(media_ostream& ostream, const ctx_event* event);
int media_istream_destroy(media_istream& istream, const ctx_event* event);

/// 0 when linked. -1: invalid, or refused on the output side. -2: the input stream is taken, or refused on its side.
/// -3: the types differ. -3 to -6 also report which "linked" callback failed, and then the link stays.
int media_stream_link(media_ostream& ostream, media_istream& istream, const ctx_event* event);

/// 0, or -1 unless both are alive and linked to each other.
int media_stream_unlink(media_ostream& ostream, media_istream& istream, const ctx_event* event);

}  // namespace jme
