// Whatever block is accepted can be written again.
#include "jmedia_format/format_blocks.h"

#include "fuzz.h"

void jme::fuzz(byte_span input) {
    // `value()` throws if an accepted block cannot be written, which ends the run as a failure. A
    // block that cannot be read back gives an empty result, which differs from `fmt` and fails
    // too.
    if (const auto fmt = video_h264_fmt::read(input)) FUZZ_CHECK(video_h264_fmt::read(fmt->write().value()) == fmt);
    if (const auto fmt = audio_aac_fmt::read(input)) FUZZ_CHECK(audio_aac_fmt::read(fmt->write().value()) == fmt);
    if (const auto fmt = video_yuv_fmt::read(input)) FUZZ_CHECK(video_yuv_fmt::read(fmt->write()) == fmt);
    if (const auto fmt = audio_pcm_fmt::read(input)) FUZZ_CHECK(audio_pcm_fmt::read(fmt->write()) == fmt);
}
