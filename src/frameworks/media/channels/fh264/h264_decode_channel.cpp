/*
 * Rewrites the NAL units of each sample as Annex B, feeds them to libavcodec and writes the
 * pictures that come back. on_write opens the decoder if there is none yet, then leaves the rest
 * to decode_sample. A sample that cannot be decoded is logged but does not fail the write; only a
 * decoder that does not open does.
 */
#include "fh264/h264_decode_channel.h"

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.fh264.h264_decode_channel");

namespace jme {
namespace {

void append_annex_b(byte_vector& out, byte_span nal) {
    byte_writer(out).put(h264_start_code).put(nal);
}

// In H.264 the types 1 to 5 carry picture data, from a plain slice to an IDR slice. Parameter
// sets, types 7 and 8, fall outside and yield no picture by themselves.
bool is_slice(byte_span nal) {
    return h264_nal_type(nal) >= h264_nal_slice && h264_nal_type(nal) <= h264_nal_idr;
}

}  // namespace

int h264_decode_channel::on_create(const ctx_event& event) {
    dump_.open(this_log_module.tag(), "decode");
    return prepare_output("h264_decode_channel_on_create", event) ? 0 : -1;
}

int h264_decode_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    // A failed opening leaves decoder_ null, so the next sample tries again with its own format
    // block.
    if (!decoder_ && !codec_open(sample.type().format)) {
        JME_ERR("h264_decode_channel::on_write(%s) failed when h264_decode__codec_open().",
                channel().describe().c_str());
        return -1;
    }
    decode_sample(sample, event);
    return 0;
}

bool h264_decode_channel::codec_open(byte_span format_block) {
    constexpr auto name = "h264_decode__codec_open";
    byte_vector extradata;
    if (const auto format = video_h264_fmt::read(format_block); format && format->has_parameter_sets()) {
        append_annex_b(extradata, format->sps);
        append_annex_b(extradata, format->pps);
    } else {
        // Not a failure: the decoder opens with empty extradata and has to find the parameter sets
        // in the stream.
        JME_WARN("%s(%s) missing sps-pps data.", name, channel().describe().c_str());
    }
    decoder_ = av_decoder::open(name, AV_CODEC_ID_H264, extradata);
    return decoder_ != nullptr;
}

void h264_decode_channel::decode_sample(const media_sample& sample, const ctx_event& event) {
    constexpr auto name = "h264_decode_1_sample";
    if (!open_output(name, event) || !check_output(name)) return;

    const h264_nal_units units(sample.data());
    // An empty or cut-off sample is turned away whole, before any of it reaches the decoder or the
    // dump.
    if (units.begin() == units.end() || !units.complete()) {
        const std::string channel_text = channel().describe();
        JME_ERR_FOR(log_subject(), "%s(%s) missing nals.", name, channel_text.c_str());
        return;
    }
    bool has_slices = false;
    annex_b_.clear();
    for (const byte_span nal : units) {
        append_annex_b(annex_b_, nal);
        // One slice among the units is enough for the sample to be expected to decode.
        has_slices |= is_slice(nal);
    }
    // Written before decoding, so that the file also holds a sample on which the decoder fails.
    dump_.write(annex_b_);

    // The library takes in parameter sets that come on their own, and then calls the lack of a picture an error.
    decoder_->set_quiet(!has_slices);
    const int error = decoder_->decode(annex_b_, [&](const AVFrame& frame) {
        write_picture("h264_decode_channel__decode_nal", frame, sample, event);
        // False ends the decoding early once a written picture has led to the channel's closing.
        return alive();
    });
    // One line says the failure and what the library found, for this channel alone.
    if ((error != 0 || !decoder_->complaint().empty()) && has_slices) {
        const std::string channel_text = channel().describe();
        JME_WARN_FOR(log_subject(), "h264_decode_channel::decode_sample(%s) avcodec_decode_video() ret[%d]: %s.",
                     channel_text.c_str(), error, decoder_->complaint().c_str());
    }
    // The last pictures of a stream with B pictures are still in the decoder, in the order in which they show.
    if ((sample.flags & media_sample_stream_end) != 0 && alive()) {
        decoder_->drain([&](const AVFrame& frame) {
            write_picture("h264_decode_channel__decode_nal", frame, sample, event);
            return alive();
        });
    }
}

}  // namespace jme
