// One track of a session: samples to packets, packets to units. It knows no socket.
#pragma once

#include <functional>
#include <string>

#include "jrtsp/rtp_aac.h"
#include "jrtsp/rtp_clock.h"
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
    uint32_t ssrc() const { return next_.ssrc; }

    /// Hands on the units that `data` completes. `now` is the tick of its arrival.
    void receive(byte_span data, rtp_timeline& timeline, uint32_t now, const receiver& deliver);

    /// The packets of a sample. They last as long as `sample` does, and until the next call.
    const rtp_packet_list& packetize(byte_span sample, uint32_t timestamp);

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
    std::optional<forwarding> forwarding_;

    rtp_h264_decoder video_;
    rtp_aac_decoder audio_;
    bool mismatch_logged_ = false;
};

}  // namespace jme
