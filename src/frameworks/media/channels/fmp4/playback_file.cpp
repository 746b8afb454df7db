/*
 * Opens an mp4 file for playback and turns its stored samples into media samples that a viewer can
 * decode. open sets up a picture track, a sound track or both, with the format block of each, and
 * read_picture and read_sound then use those tracks. Pictures get their parameter sets in front
 * where decoding may start, and sound frames get an ADTS header.
 */
#include "fmp4/playback_file.h"

#include "jcore/log/printf_ex.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"

JME_LOG_TAG("media.channels.fmp4.mp4_read_channel");

namespace jme {
namespace {

media_ref<media_sample> allocate(const media_type_ref& type, size_t size) {
    media_ref<media_sample> sample = media_sample_create(type, static_cast<int64_t>(size));
    if (!sample) JME_ERR("mp4_read_channel_on_read() failed when alloc sample.");
    return sample;
}

/// The stored bytes, behind room for a header.
media_ref<media_sample> read(mp4_track& track, const media_type_ref& type, mp4_sample_info info, size_t header_size) {
    media_ref<media_sample> sample = allocate(type, header_size + info.size);
    // Only the part behind the header room is filled here; the caller writes the header itself.
    if (!sample || mp4_track_sample_read(track, info.sample_no, sample->data().subspan(header_size), info) != 0) {
        return nullptr;
    }
    sample->set_key(info.is_key);
    return sample;
}

media_ref<media_sample> unit_sample(const media_type_ref& type, byte_span nal) {
    media_ref<media_sample> sample = allocate(type, h264_length_size + nal.size());
    // Each unit is preceded by its length as a 32-bit big-endian number.
    if (sample) span_writer(sample->data()).be32(static_cast<uint32_t>(nal.size())).put(nal);
    return sample;
}

}  // namespace

std::optional<playback_file> playback_file::open(const std::string& path) {
    playback_file opened;
    opened.file_ = mp4_file_create(path, "rb");
    // The file and its tracks say themselves why they do not open, which a list of missing segments repeats.
    if (!opened.file_ || !opened.open_video() || !opened.open_audio()) return std::nullopt;
    if (opened.video_.track || opened.audio_.track) return opened;
    JME_ERR("playback_file::open(%s) missing valid media track.", path.c_str());
    return std::nullopt;
}

bool playback_file::open_video() {
    const mp4_h264_config& config = file_->h264;
    // Missing parameter sets are no failure: the track stays null, and open decides whether sound
    // alone is enough. Only a described track that cannot be opened gives false.
    if (config.sps.empty() || config.pps.empty()) return true;
    const video_h264_fmt format{.sps = config.sps.front().data, .pps = config.pps.front().data};
    const auto block = format.write();
    if (!block || !format.has_parameter_sets()) return true;
    video_ = {mp4_file_open_track(*file_, "h264"), to_vector(*block)};
    if (video_.track) video_.track->main_track = true;
    return video_.track != nullptr;
}

bool playback_file::open_audio() {
    if (file_->aac.empty()) return true;
    const byte_vector& config = file_->aac.front().data;
    const auto block = audio_aac_fmt{.dec_spec = config}.write();
    if (!block) return true;
    // Kept for read_sound, which builds every frame's header from these values.
    jfmt_audio_aac_config_decode(config, aac_);
    audio_ = {mp4_file_open_track(*file_, "aac"), to_vector(*block)};
    return audio_.track != nullptr;
}

std::vector<media_ref<media_sample>> playback_file::read_picture(const media_type_ref& type,
                                                                 const mp4_sample_info& info) const {
    const media_ref<media_sample> picture = read(*video_.track, type, info, 0);
    if (!picture) return {};
    const bool starts_with_idr = h264_nal_type(*h264_nal_units(picture->data()).begin()) == h264_nal_idr;
    // Parameter sets go before the first sample, a key sample and any sample that begins with an
    // IDR unit, so a viewer can start there after a seek. Other pictures go out alone.
    if (info.sample_no != 1 && !info.is_key && !starts_with_idr) return {picture};

    // A file whose pictures change their size has a sample description for each size.
    const std::vector<mp4_h264_config>& descriptions = file_->h264_descriptions;
    // Descriptions count from 1: number 2 takes element 1, while 0 or a number past the end falls
    // back to the sets of the file.
    const bool described = info.description >= 1 && info.description <= descriptions.size();
    const mp4_h264_config& sets = described ? descriptions[info.description - 1] : file_->h264;
    if (sets.sps.empty() || sets.pps.empty()) return {};
    std::vector<media_ref<media_sample>> samples;
    // Sequence sets come before the picture sets that refer to them. With one of each, the result
    // is three samples, the picture last.
    for (const std::vector<mp4_param_set>* kind : {&sets.sps, &sets.pps}) {
        for (const mp4_param_set& set : *kind) {
            samples.push_back(unit_sample(type, set.data));
            // One failed allocation drops the whole group, so a picture never goes out with part
            // of its sets.
            if (!samples.back()) return {};
        }
    }
    samples.push_back(picture);
    return samples;
}

std::vector<media_ref<media_sample>> playback_file::read_sound(const media_type_ref& type,
                                                               const mp4_sample_info& info) const {
    const media_ref<media_sample> frame = read(*audio_.track, type, info, aac_adts_header_size);
    if (!frame) return {};
    // info.size is the size of the stored frame without the header, whose room was reserved by the
    // read above.
    if (!aac_write_adts_header(frame->data(), aac_.sample_rate, aac_.channels, info.size, aac_.object_type)) {
        JME_ERR("mp4_read_channel_on_read() failed when jfmt_audio_aac_adts_header_encode().");
        return {};
    }
    return {frame};
}

}  // namespace jme
