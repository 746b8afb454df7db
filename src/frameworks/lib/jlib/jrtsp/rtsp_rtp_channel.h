// One track of a session: samples to packets, packets to units. It knows no socket.
#pragma once

#include <functional>
#include <string>

#include "jrtsp/rtp_aac.h"
#include "jrtsp/rtp_clock.h"
#include "jrtsp/rtp_decode_times.h"
#include "jrtsp/rtp_h264.h"
#include "jrtsp/rtsp.h"
#include "jsdp/sdp.h"

namespace jme {

/// The way that a SETUP has agreed on for a track's packets.
struct rtp_route {
    bool interleaved = false;
    uint16_t rtp_id = 0;  ///< the peer's UDP port, or the channel number in the connection
    uint16_t rtcp_id = 0;
};

/// Owned by its session and used under the module's lock; the receiving half belongs to the waiting thread alone.
class rtsp_rtp_channel {
public:
    using receiver = std::function<void(const rtsp_media_data&)>;

    /// `video` only for H.264 and `audio` only for AAC.
    static rtsp_media media_of(const sdp_media& description);

    /// A channel of `rtsp_media::other` can be set up, but drops what it gets.
    rtsp_rtp_channel(const sdp_media& description, rtsp_media media);

    rtsp_media media() const { return media_; }

    /// AAC in the other payload format, which a recorder would think recorded if its track were taken and dropped.
    bool is_latm_sound() const { return latm_sound_; }
    uint32_t ssrc() const { return next_.ssrc; }

    /// Hands on the units that `data` completes. `now` is the tick of its arrival.
    void receive(byte_span data, rtp_timeline& timeline, uint32_t now, const receiver& deliver);

    /// The packets of a sample. They last as long as `sample` does, and until the next call. Video units that come
    /// without a picture, such as parameter sets, give none: they go with the next picture.
    const rtp_packet_list& packetize(byte_span sample, uint32_t timestamp);

    /// Counts what `packetize` gave, once it has gone out.
    void note_sent(const rtp_packet_list& packets);
    bool has_sent() const { return sent_packets_ > 0; }

    /// What the sender says of the track: that `media_ms` is the time `now` on the wall clock.
    byte_vector sender_report(uint32_t media_ms, ntp_time now) const;

    /// What the server says of the track when it starts to play: the RTP time of the moment at which it starts.
    void starts_at(uint32_t rtp_time) { clock_.starts_at(rtp_time); }

    /// Takes a report from the other end; true when it says goodbye. `now` is the tick of its arrival.
    bool receive_rtcp(byte_span data, rtp_timeline& timeline, uint32_t now);

    /// What the receiver says of the track, `now` being a tick.
    byte_vector receiver_report(uint32_t now);
    bool has_received() const { return received_ > 0; }

    std::string control;  ///< as the SDP gives it
    std::string control_url;
    std::optional<rtp_route> route;

private:
    /// What turns the numbers of another sender's packets into this channel's.
    struct forwarding {
        uint32_t source;
        uint16_t seq_shift;
        uint32_t time_shift;
    };

    void forward(byte_span data, uint32_t timestamp);

    rtsp_media media_;
    rtp_header next_;  ///< of the next packet to be sent
    rtp_clock clock_;

    rtp_packet_list packets_;
    byte_vector units_ahead_;        ///< of the next picture, which came before it on their own
    bool units_ahead_sent_ = false;  ///< in the packets of the last call
    std::optional<forwarding> forwarding_;

    void note_received(const rtp_header& header);

    /// The decoding time of the picture that `video_` holds, as an offset from the time at which it shows.
    int32_t composition_offset();
    void read_sps(byte_span sps);

    rtp_h264_decoder video_;
    rtp_decode_times decode_times_;
    byte_vector sps_;  ///< the last one read
    rtp_aac_decoder audio_;
    bool mismatch_logged_ = false;
    bool latm_sound_ = false;

    uint32_t sent_packets_ = 0;
    uint32_t sent_octets_ = 0;

    /// Of the source that sends to us.
    uint32_t source_ = 0;
    uint32_t first_seq_ = 0;
    uint32_t highest_seq_ = 0;  ///< extended by the wrap-arounds
    uint32_t received_ = 0;
    uint32_t expected_reported_ = 0;
    uint32_t received_reported_ = 0;
    uint32_t last_sr_ = 0;
    uint32_t last_sr_tick_ = 0;
};

}  // namespace jme
