// One decoder of libavcodec, used by one thread at a time. The library's messages go to our log.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>
#include <string>
#include <utility>

#include "jcore/container/bytes.h"

namespace jme {

class av_decoder {
public:
    /// Null when the decoder cannot be opened; the call that failed is logged under `caller`.
    static std::unique_ptr<av_decoder> open(const char* caller, AVCodecID codec, byte_span extradata = {});

    /// Decodes a packet, which must not be empty, and calls `on_frame(const AVFrame&)` for each frame that comes out
    /// for as long as it returns true. 0, or the library's negative error.
    int decode(byte_span packet, auto on_frame) {
        int result = send(packet);
        while (result == 0 && (result = avcodec_receive_frame(context_.get(), frame_.get())) == 0) {
            if (!on_frame(std::as_const(*frame_))) break;
        }
        return result == AVERROR(EAGAIN) ? 0 : result;
    }

    /// Gives up the frames that the decoder holds for reordering, as `decode` gives frames, and makes it ready for a
    /// new stream, which must begin with a key frame. 0, or the library's negative error.
    int drain(auto on_frame) {
        int result = avcodec_send_packet(context_.get(), nullptr);
        while (result == 0 && (result = avcodec_receive_frame(context_.get(), frame_.get())) == 0) {
            if (!on_frame(std::as_const(*frame_))) break;
        }
        avcodec_flush_buffers(context_.get());
        return result == AVERROR_EOF ? 0 : result;
    }

    /// What the library said about the last packet sent, for the caller's one line on it; cleared by each packet.
    const std::string& complaint() const { return complaint_; }

    /// While set, the library's complaints are only traced.
    void set_quiet(bool quiet) { context_->log_level_offset = quiet ? AV_LOG_INFO - AV_LOG_ERROR : 0; }

private:
    template <auto Free>
    struct freer {
        void operator()(auto* object) const { Free(&object); }
    };

    bool set_extradata(byte_span extradata);
    int send(byte_span packet);

    std::unique_ptr<AVCodecContext, freer<avcodec_free_context>> context_;
    std::unique_ptr<AVFrame, freer<av_frame_free>> frame_{av_frame_alloc()};
    std::unique_ptr<AVPacket, freer<av_packet_free>> packet_{av_packet_alloc()};
    std::string complaint_;
};

}  // namespace jme
