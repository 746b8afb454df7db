/*
 * Encodes raw 4:2:0 pictures with x264 at one size, fixed when the channel is constructed.
 * on_create opens the encoder, builds the format block from its parameter sets and only then makes
 * the output stream, whose type views that block. on_write fits a picture to the encoder's size,
 * encodes it and pairs what comes out with the oldest input still waiting in inputs_, as the
 * encoder may hold pictures back. Between writes, on_ctrl notes a wish for a key picture or
 * changes the bit rate.
 */
#include "fh264/h264_encode_channel.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.fh264.h264_encode_channel");

namespace jme {
namespace {

constexpr auto create_name = "h264_encode_channel_on_create";
constexpr auto write_name = "h264_encode_channel_on_write";

enum create_error { no_encoder = -2, no_parameter_sets = -3, no_output = -4 };
enum write_error { output_refused = -1, picture_dropped = -2 };

h264_encoder_settings read_settings(const media_params& params) {
    const h264_encoder_settings defaults;
    return {.preset = media_params_get(params, "preset").value_or(defaults.preset),
            .tune = media_params_get(params, "tune").value_or(defaults.tune),
            .kbps = media_params_get_int(params, "kbps", defaults.kbps),
            .max_kbps = media_params_get_int(params, "max_kbps", defaults.max_kbps),
            .fps = media_params_get_int(params, "fps", defaults.fps),
            .width = media_params_get_int(params, "width", defaults.width),
            .height = media_params_get_int(params, "height", defaults.height),
            .sliced_threads = media_params_get_int(params, "sliced.thread") != 0};
}

}  // namespace

// The parameters are read once, here. A later change of rate goes to the encoder and leaves
// settings_ as it was.
h264_encode_channel::h264_encode_channel(const media_channel_origin& origin, h264_dump::counter& channel_count)
    : codec_channel(origin), settings_(read_settings(origin.channel.params)), dump_(channel_count) {}

media_type_desc h264_encode_channel::output_type() const {
    return {"video", "h264/nal", format_.size(), format_};
}

int h264_encode_channel::on_create(const ctx_event& event) {
    encoder_ = h264_encoder::open(settings_);
    if (!encoder_) {
        JME_ERR("%s(%s, size[%dx%d], kbps[%d], fps[%d], preset[%s], tune[%s]) failed when x264_encoder_open().",
                create_name, channel().describe().c_str(), settings_.width, settings_.height, settings_.kbps,
                settings_.fps, settings_.preset.c_str(), settings_.tune.c_str());
        return no_encoder;
    }
    if (!fill_format()) {
        JME_ERR("%s(%s) failed when get sps/pps by x264_encoder_headers().", create_name, channel().describe().c_str());
        return no_parameter_sets;
    }
    dump_.open(this_log_module.tag(), "encode");
    return prepare_output(create_name, event) ? 0 : no_output;
}

bool h264_encode_channel::fill_format() {
    const auto headers = encoder_->headers();
    // x264 gives the SPS first and the PPS second; units after these are not put in the format
    // block.
    if (!headers || headers->units.size() < 2) return false;
    // The block holds bits per second, so 500 kbps is written as 500000.
    const video_h264_fmt format{.fps = static_cast<uint32_t>(settings_.fps),
                                .bit_rate = static_cast<uint32_t>(settings_.kbps) * 1000,
                                .width = static_cast<uint32_t>(settings_.width),
                                .height = static_cast<uint32_t>(settings_.height),
                                .sps = to_vector(headers->units[0]),
                                .pps = to_vector(headers->units[1])};
    // A set of exactly max_parameter_set bytes is already too long. The test comes before write(),
    // whose result is used without another.
    if (std::max(format.sps.size(), format.pps.size()) >= video_h264_fmt::max_parameter_set) return false;
    format_ = *format.write();
    return true;
}

int h264_encode_channel::on_ctrl(const ctx_event& event) {
    if (event.sub == "idr") {
        // Only a flag, so several requests before the next key picture are met by one.
        force_idr_ = true;
    } else if (event.sub == "mbw" && encoder_) {
        // A request without "kbps" asks for the default rate, and zero or less changes nothing. A
        // rate that the encoder rejects is logged, and the control still returns 0.
        const int32_t kbps = media_params_get_int(event.params, "kbps", h264_encoder_settings().kbps);
        if (kbps > 0 && !encoder_->set_rate(kbps)) {
            JME_ERR("h264_encode_channel::on_ctrl(%s) x264_encoder_reconfig() for rate change failed.",
                    channel().describe().c_str());
        }
    }
    return 0;
}

int h264_encode_channel::on_write(media_istream&, const media_sample& sample, const ctx_event& event) {
    if (!open_output(write_name, event)) return output_refused;
    if (!check_output(write_name)) return picture_dropped;

    const auto picture = fit_picture(sample);
    if (!picture) {
        JME_ERR("%s(%s, %s) failed with invalid picture.", write_name, channel().describe().c_str(),
                sample.describe().c_str());
        return picture_dropped;
    }
    // Every player that joins asks for a key picture, and each costs several others: a request waits until a second's
    // pictures have passed since the last key picture.
    const bool forced = force_idr_ && pictures_since_key_ >= std::max(settings_.fps, 1);
    const auto encoded = encoder_->encode(*picture, sample.time_stamp, forced);
    if (!encoded) {
        JME_ERR("%s(%s) failed when x264_encoder_encode().", write_name, channel().describe().c_str());
        return picture_dropped;
    }
    // With fps at 25, a request made 10 pictures after a forced key picture lets 15 more go by,
    // and the one after those is forced.
    ++pictures_since_key_;
    if (forced) {
        // Cleared only after the encoder has taken the picture, so a failed encoding leaves the
        // request standing.
        force_idr_ = false;
        pictures_since_key_ = 0;
    }
    // Queued only once the encoder has accepted the picture, and held by reference until its turn.
    // If the encoder keeps two pictures back, the third write brings out the first coded one,
    // which gets the times of the first sample.
    inputs_.emplace_back(&sample);
    if (encoded->units.empty()) return 0;

    dump_.write(encoded->annex_b);
    const auto coded = pack(*encoded, *inputs_.front());
    // Taken off even when packing failed; otherwise each later picture would get the times of the
    // one before it.
    inputs_.pop_front();
    if (!coded) return picture_dropped;
    // Senders refuse pictures in the ordinary course of things, so that is not logged.
    media_sample_write(output(), *coded, &event);
    return 0;
}

/// The sample as a picture of the encoder's size: itself, or a scaled copy that lasts until the next call.
std::optional<scale_source> h264_encode_channel::fit_picture(const media_sample& sample) {
    const auto size = video_yuv_fmt::read(sample.type().format);
    // The size in the format is not enough by itself: a sample with fewer bytes than its picture
    // needs would be read past its end.
    if (!size || sample.size() < size->picture_bytes()) return std::nullopt;
    auto picture =
        yuv420p_picture(sample.data().data(), static_cast<int32_t>(size->width), static_cast<int32_t>(size->height));
    // At the right size the picture views the sample's own bytes and nothing is copied.
    if (picture.rect == picture_rect{0, 0, settings_.width, settings_.height}) return picture;

    // Resized before the scaler is given its address, because growing the buffer can move it.
    scaled_.resize(static_cast<size_t>(yuv420p_size(settings_.width, settings_.height)));
    scaler_.src = picture;
    scaler_.dst = yuv420p_picture(scaled_.data(), settings_.width, settings_.height);
    if (scale_init(scaler_) != scale_ok || scale_transform(scaler_) != scale_ok) return std::nullopt;
    return scaler_.dst;
}

media_ref<media_sample> h264_encode_channel::pack(const h264_encoder_output& encoded, const media_sample& input) const {
    size_t size = 0;
    // Each unit is preceded by its length in four bytes, so units of 10 and 200 bytes need 4 + 10
    // + 4 + 200 = 218. The loop below must write exactly what is counted here.
    for (const byte_span nal : encoded.units) size += h264_length_size + nal.size();
    auto coded = make_sample(write_name, size, input);
    if (!coded) return nullptr;

    coded->set_key(encoded.is_idr);
    span_writer out(coded->data());
    for (const byte_span nal : encoded.units) out.be32(static_cast<uint32_t>(nal.size())).put(nal);
    return coded;
}

}  // namespace jme
