// `rtmp_client_play` and `rtmp_server_publish`: RTMP media becomes samples, and controls travel back to the sender.
#pragma once

#include <vector>

#include "frtmp/rtmp_channel.h"
#include "jmedia_format/audio_aac.h"
#include "jrtmp/flv_tag.h"

namespace jme {

/// Each codec gets its output stream with its first message. An error ends the stream; a warning drops one message.
class rtmp_recv_channel final : public rtmp_channel {
public:
    using rtmp_channel::rtmp_channel;

private:
    int on_ctrl(const ctx_event& event) override;
    int on_media_data(const rtmp_recv_msg& msg, const ctx_event& event) override;

    int on_video(const rtmp_recv_msg& msg, const ctx_event& event);
    int on_avc(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event);
    int on_avc_sequence_header(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event);
    int on_audio(const rtmp_recv_msg& msg, const ctx_event& event);
    int on_aac(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event);
    int on_aac_config(media_ostream& stream, byte_span config);
    int on_aac_frame(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event);

    /// The live output stream of that type, made when there is none. Null when the class does not produce the type.
    media_ref<media_ostream> stream_for(const media_type_desc& type, const ctx_event& event);

    std::vector<media_ref<media_ostream>> streams_;
    byte_vector parameter_sets_;  ///< SPS and PPS in sample form; empty before the first sequence header
    jfmt_aac_config aac_config_;
};

}  // namespace jme
