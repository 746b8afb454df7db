/*
 * Turns the FLV-framed messages of an RTMP connection into samples. The first byte of a message
 * tells the codec, which picks an output stream that is made when first needed. H.264 and AAC
 * messages are either configuration, which is kept, or frames, which are refused until it has
 * come. H.264 parameter sets travel as samples of their own, while the AAC configuration is turned
 * into an ADTS header before each frame. Handlers return 0 for what they merely skip, because a
 * non-zero result ends the connection.
 */
#include "frtmp/rtmp_recv_channel.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"

JME_LOG_TAG("media.channels.frtmp.rtmp_recv_channel");

namespace jme {
namespace {

// Shorter messages are dropped in on_media_data(), so the handlers read bytes 0 and 1 without a
// check of their own.
constexpr size_t min_payload_size = 3;
constexpr size_t nellymoser_format_size = 4;

const char* video_sub_type(flv_video_codec codec) {
    switch (codec) {
        case flv_video_codec::sorenson: return "flv1";
        case flv_video_codec::vp6: return "vp6";
        case flv_video_codec::vp6a: return "vp6a";
        case flv_video_codec::avc: return "h264/nal";
    }
    // Reached for a codec value outside the four above, and means unsupported to on_video().
    return nullptr;
}

int fail(const char* handler, const char* reason) {
    JME_ERR("frtmp_recv_channel_on_%s() failed %s.", handler, reason);
    return -1;
}

/// What goes wrong downstream is no reason to end the connection.
int deliver(media_ostream& stream, const media_ref<media_sample>& sample, uint32_t time_stamp, bool key,
            const ctx_event& event) {
    // Callers pass on the result of media_sample_create() unchecked, as null is dealt with here.
    if (!sample) return fail("media_data", "when media_sample_create()");
    sample->time_stamp = time_stamp;
    sample->set_key(key);
    media_sample_write(stream, *sample, &event);  // a receiver that refuses it says why
    return 0;
}

int deliver(media_ostream& stream, byte_span data, uint32_t time_stamp, bool key, const ctx_event& event) {
    return deliver(stream, media_sample_create(stream.type(), data), time_stamp, key, event);
}

}  // namespace

int rtmp_recv_channel::on_ctrl(const ctx_event& event) {
    // Other events are not for the remote peer and count as handled.
    if (!media_ctrl_is_for_sender(event.sub)) return 0;
    const json_ptr data = json_create_object();
    if (event.params) {
        for (const auto& [key, value] : event.params->pairs()) json_create_string(data.get(), key, value);
    }
    if (conn() && rtmp_send_ctrl(*conn(), {"ctrl", event.sub, data.get()}) == 0) return 0;
    JME_ERR("rtmp_recv_channel::on_ctrl(%.*s) failed when rtmp_send_ctrl().", JME_SV(event.sub));
    return -2;
}

int rtmp_recv_channel::on_media_data(const rtmp_recv_msg& msg, const ctx_event& event) {
    if (msg.data.size() < min_payload_size) {
        JME_WARN("frtmp_recv_channel_on_media_data(type[%d]) failed with empty payload.", static_cast<int>(msg.type));
        return 0;
    }
    // Whatever is not video is read as audio.
    return msg.type == rtmp_msg_type::video ? on_video(msg, event) : on_audio(msg, event);
}

int rtmp_recv_channel::on_video(const rtmp_recv_msg& msg, const ctx_event& event) {
    const flv_video_codec codec = flv_video_codec_of(msg.data[0]);
    const char* sub_type = video_sub_type(codec);
    if (!sub_type) {
        JME_WARN("rtmp_recv_channel::on_video() failed with unsupported[%d].", static_cast<int>(codec));
        return 0;
    }
    const auto stream = stream_for({"video", sub_type, video_h264_fmt::size}, event);
    if (!stream) return fail("video", "when media_ostream_create()");
    if (codec == flv_video_codec::avc) return on_avc(*stream, msg, event);
    // Drops the one byte that holds the codec and the frame kind; the rest is the picture.
    return deliver(*stream, msg.data.subspan(1), msg.timestamp, flv_is_key_frame(msg.data[0]), event);
}

int rtmp_recv_channel::on_avc(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event) {
    const auto packet = static_cast<flv_packet>(msg.data[1]);
    // Handled before the check for parameter sets, because this is the packet that brings them.
    if (packet == flv_packet::sequence_header) return on_avc_sequence_header(stream, msg, event);
    if (packet == flv_packet::end_of_sequence) return 0;
    if (parameter_sets_.empty()) return fail("video", "with not start with sps/pps");
    // Nothing follows the head, so there is no picture to pass on.
    if (msg.data.size() <= flv_avc_head_size) return 0;

    // A consumer may join at any key frame, and needs the parameter sets when it does.
    const bool key = flv_is_key_frame(msg.data[0]);
    // Sent ahead of the picture with the same time but no key flag, so that the picture alone is
    // marked as the key frame.
    if (key && deliver(stream, parameter_sets_, msg.timestamp, false, event) != 0) return -1;
    const auto sample = media_sample_create(stream.type(), msg.data.subspan(flv_avc_head_size));
    if (sample) sample->composition_offset = flv_avc_composition_time(msg.data);
    return deliver(stream, sample, msg.timestamp, key, event);
}

int rtmp_recv_channel::on_avc_sequence_header(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event) {
    // Read into a local, so that a header that fails to parse leaves the earlier parameter sets in
    // place.
    h264_refer sets;
    if (const auto status = flv_read_avc_sequence_header(msg.data, sets); status != flv_header_status::ok) {
        // A header that is cut short is skipped; any other fault in it ends the connection.
        return status == flv_header_status::cut_short ? 0 : -1;
    }

    // Filled before the format block is built, since that moves the two units out of `sets`.
    parameter_sets_.clear();
    for (const byte_vector* unit : {&sets.sps, &sets.pps}) {
        // Each unit follows its length in four big-endian bytes, so a 25-byte SPS starts with 00
        // 00 00 19. With a 4-byte PPS the whole is 4 + 25 + 4 + 4 = 37 bytes.
        byte_writer(parameter_sets_).be32(static_cast<uint32_t>(unit->size())).put(*unit);
    }

    // Sets that are too long for the format block travel in the samples only.
    const auto block = video_h264_fmt{.sps = std::move(sets.sps), .pps = std::move(sets.pps)}.write();
    media_ostream_set_format(stream, block ? byte_span(*block) : byte_span());
    return deliver(stream, parameter_sets_, msg.timestamp, false, event);
}

int rtmp_recv_channel::on_audio(const rtmp_recv_msg& msg, const ctx_event& event) {
    const flv_sound_format format = flv_sound_format_of(msg.data[0]);
    if (format == flv_sound_format::aac) {
        const auto stream = stream_for({"audio", "aac/adts", audio_aac_fmt::size}, event);
        return stream ? on_aac(*stream, msg, event) : fail("audio_aac", "when media_ostream_create()");
    }
    if (format == flv_sound_format::nellymoser_8k_mono) {
        const auto stream = stream_for({"audio", "nellymoser", nellymoser_format_size}, event);
        return stream ? deliver(*stream, msg.data.subspan(1), msg.timestamp, false, event)
                      : fail("audio_nellymoser", "when media_ostream_create()");
    }
    JME_WARN("rtmp_recv_channel::on_audio() can't support sound format[0x%02X:%s].", static_cast<unsigned>(format),
             flv_sound_format_name(format));
    // The message is dropped, but the connection goes on, so that video can still arrive.
    return 0;
}

/// The rate, size and channel bits of the first byte are not read: some encoders write 0xAE for mono, and the
/// AudioSpecificConfig says what the stream is.
int rtmp_recv_channel::on_aac(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event) {
    switch (static_cast<flv_packet>(msg.data[1])) {
        case flv_packet::sequence_header: return on_aac_config(stream, msg.data.subspan(flv_aac_head_size));
        case flv_packet::frame: return on_aac_frame(stream, msg, event);
        default: return fail("audio_aac", "with un-supported header");
    }
}

int rtmp_recv_channel::on_aac_config(media_ostream& stream, byte_span config) {
    // Decoded into the member, from which on_aac_frame() takes the rate, channels and object type
    // for its headers.
    if (jfmt_audio_aac_config_decode(config, aac_config_) != 0) {
        return fail("audio_aac", "when jfmt_audio_aac_config_decode()");
    }
    const auto block = audio_aac_fmt{.sample_rate = aac_config_.sample_rate, .dec_spec = to_vector(config)}.write();
    if (!block) {
        JME_ERR("frtmp_recv_channel_on_audio_aac() failed with aac-header length[%zu].", config.size());
        return -1;
    }
    // The format also serves as the sign that a configuration has come: on_aac_frame() refuses
    // frames while it is empty.
    media_ostream_set_format(stream, *block);
    return 0;
}

int rtmp_recv_channel::on_aac_frame(media_ostream& stream, const rtmp_recv_msg& msg, const ctx_event& event) {
    const media_type_ref type = stream.type();
    if (type->format.empty()) return fail("audio_aac", "with missing aac config data");

    const byte_span frame = msg.data.subspan(flv_aac_head_size);
    // Sized for the header and the frame together, so the copy below fills it exactly.
    const auto sample = media_sample_create(type, static_cast<int64_t>(aac_adts_header_size + frame.size()));
    if (!sample) return fail("audio_aac", "when media_sample_create()");
    if (!aac_write_adts_header(sample->data(), aac_config_.sample_rate, aac_config_.channels, frame.size(),
                               aac_config_.object_type)) {
        return fail("audio_aac", "when jfmt_audio_aac_adts_header_encode()");
    }
    std::ranges::copy(frame, sample->data().begin() + aac_adts_header_size);
    return deliver(stream, sample, msg.timestamp, false, event);
}

media_ref<media_ostream> rtmp_recv_channel::stream_for(const media_type_desc& type, const ctx_event& event) {
    // Done before the search, so that a stream that has ended is not found but made anew.
    std::erase_if(streams_, [](const auto& stream) { return !stream->alive(); });
    for (const auto& stream : streams_) {
        // Only the two type names are compared; a stream keeps matching after its format has
        // changed.
        if (stream->type()->is(type.major, type.sub)) return stream;
    }

    auto stream = media_ostream_create(channel(), type, nullptr, &event);
    // Null is not kept, as the loop above dereferences each entry.
    if (stream) streams_.push_back(stream);
    return stream;
}

}  // namespace jme
