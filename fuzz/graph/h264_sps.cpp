/*
 * Decodes the input as an SPS, whose accepted values must be in range, and then as a single ue
 * value.
 */
#include "fuzz.h"
#include "jmedia_format/video_h264.h"

void jme::fuzz(byte_span input) {
    jfmt_h264_sps sps;
    if (jfmt_video_h264_decode_sps(input, sps) == 0) {
        FUZZ_CHECK(sps.width > 0 && sps.height > 0 && sps.frame_us >= 0 && sps.max_ref_frames >= 0);
    }
    uint32_t value = 0;
    jfmt_video_h264_read_ue(input, value);
}
