// Our AAC decoder beside libavcodec's fixed-point one, and the H.264 channels beside the bare library calls.

#include <cstdint>

#include <x264.h>

#include "av_base/av_decoder.h"
#include "bench/support/measure.h"
#include "codecs/codec_rig.h"
#include "codecs/sound.h"
#include "fh264/fh264_init.h"
#include "jaacd/jaacd.h"
#include "jmedia_format/format_blocks.h"
#include "jmedia_format/video_h264.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme {
namespace {

// Times AAC decoding, H.264 encoding and H.264 decoding, each against a bare library doing the
// same work. Each measurement prepares its input once, untimed, and hands two closures to compare,
// which keeps the lowest CPU time of both. The closures set their codec up anew on every run, so
// set-up counts on both sides. The pictures must go through the channel's encoder before decoding
// is measured, because both decoders are fed that output.
constexpr int rounds = 9;
constexpr video_yuv_fmt picture_size{640, 360};
constexpr int picture_count = 150;

/// The two take turns, so that a change in the machine's load meets both.
void compare(bench::figure figure, double scale, const std::function<void()>& ours,
             const std::function<void()>& theirs) {
    // Infinity lets the first round's time win both minimums, whatever the caller left in the
    // figure.
    figure.ours = figure.theirs = HUGE_VAL;
    for (int round = 0; round < rounds; ++round) {
        figure.ours = std::min(figure.ours, scale * bench::best_cpu_seconds(ours, 1));
        figure.theirs = std::min(figure.theirs, scale * bench::best_cpu_seconds(theirs, 1));
    }
    bench::report(figure);
}

void decode_bare(const char* decoder, std::vector<byte_vector>& packets) {
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (byte_vector& data : packets) {
        // The packet only borrows the vector's bytes and holds no buffer reference to them, so
        // av_packet_free leaves them alone and the same packets serve every round.
        packet->data = data.data();
        packet->size = static_cast<int>(data.size());
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0) benchmark::DoNotOptimize(frame->data[0]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

void measure_aac() {
    constexpr size_t seconds = 30;
    const test::temp_dir dir;
    const auto stream = test::ffmpeg_encode_aac(test::busy_sound(seconds * 44100, 2, 44100), 2, 44100, "-b:a 128k");
    test::write_file(dir / "in.aac", text_of(stream));
    auto frames = test::read_adts(dir / "in.aac");

    const auto ours = [&] {
        jaacd_info info;
        const auto decoder = jaacd_create({true, frames[0]}, info);
        std::array<int16_t, 2 * aacdec_state::block_samples> pcm;
        for (const byte_vector& frame : frames) {
            // A new span over the whole buffer for each frame, so nothing the decoder does to out
            // carries into the next call.
            std::span<int16_t> out = pcm;
            if (jaacd_decode(*decoder, frame, out) != jaacd_ok) throw std::runtime_error("a frame did not decode");
        }
    };
    // Only 30 s are decoded; the scale of 600 / 30 = 20 turns a run of 0.05 s into a reported 1 s.
    compare({.what = "aac: decoding 600 s of 128 kbit/s stereo", .unit = "s", .peer = "aac_fixed", .goal = "<= 1"},
            600.0 / seconds, ours, [&] { decode_bare("aac_fixed", frames); });
}

void encode_bare(std::span<uint8_t> pictures) {
    constexpr int width = picture_size.width;
    constexpr int luma = width * picture_size.height;
    x264_param_t params;
    // zerolatency turns off B-frames and lookahead, so no picture stays queued in the encoder and
    // the loop needs no flush at its end.
    x264_param_default_preset(&params, "veryfast", "zerolatency");
    params.i_log_level = X264_LOG_ERROR;
    params.i_width = width;
    params.i_height = picture_size.height;
    params.i_fps_num = 15;
    params.i_keyint_max = 150;
    params.i_threads = 1;
    params.rc.i_rc_method = X264_RC_ABR;
    // The same 800 kbit/s that encode_in_channel asks for; a buffer equal to the rate holds one
    // second.
    params.rc.i_bitrate = params.rc.i_vbv_max_bitrate = params.rc.i_vbv_buffer_size = 800;

    x264_t* encoder = x264_encoder_open(&params);
    for (int i = 0; i < picture_count; ++i) {
        uint8_t* const y = &pictures[i * picture_size.picture_bytes()];
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.i_pts = i;
        // The planes lie one behind the other in the raw picture: luma from 0, U from 640 * 360 =
        // 230400, V from 230400 + 57600 = 288000.
        in.img = {X264_CSP_I420, 3, {width, width / 2, width / 2}, {y, y + luma, y + luma + luma / 4}};
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_encoder_encode(encoder, &nals, &count, &in, &out);
    }
    x264_encoder_close(encoder);
}

using samples = std::vector<media_ref<const media_sample>>;

samples encode_in_channel(const samples& pictures) {
    test::codec_rig rig(fh264_factory_entry, "h264_encode", "video/yuv/420p", "kbps=800");
    for (const auto& picture : pictures) rig.write(*picture);
    return rig.outputs;
}

void decode_in_channel(const samples& coded) {
    test::codec_rig rig(fh264_factory_entry, "h264_decode", "video/h264/nal");
    size_t decoded = 0;
    rig.after_output = [&](const ctx_event&) {
        ++decoded;
        // Dropping the decoded pictures at once keeps 150 of them, about 52 MB, from piling up in
        // the rig.
        rig.outputs.clear();
    };
    for (const auto& sample : coded) rig.write(*sample);
    if (decoded != picture_count) throw std::runtime_error("pictures are missing");
}

void measure_h264() {
    // The pictures and what they encode to outlive each run's graph, and go while this one lives.
    const test::test_graph keeper;
    const test::temp_dir dir;
    // 15 pictures a second for 10 s give the 150 of picture_count, on which encode_bare, the check
    // in decode_in_channel and both scales rely.
    test::ffmpeg("-f lavfi -i testsrc2=r=15:s=640x360:d=10 -f rawvideo " + dir / "in.yuv");
    byte_vector raw = to_vector(bytes_of(test::read_file(dir / "in.yuv")));
    const auto type = media_type_create({"video", "yuv/420p", video_yuv_fmt::size, picture_size.write()});
    samples pictures;
    for (byte_reader in(raw); !in.empty();) {
        pictures.emplace_back(media_sample_create(type, in.take(picture_size.picture_bytes())));
    }
    compare(
        {.what = "h264: encoding a 640x360 picture", .unit = "ms", .peer = "bare x264", .goal = "<= 1.1"},
        1000.0 / picture_count, [&] { encode_in_channel(pictures); }, [&] { encode_bare(raw); });

    const samples coded = encode_in_channel(pictures);
    std::vector<byte_vector> annex_b;
    for (const auto& sample : coded) {
        byte_writer out(annex_b.emplace_back());
        // decode_bare gives the codec no extradata, so the stream itself must carry start codes
        // for libavcodec to find the NAL units.
        for (const byte_span nal : h264_nal_units(sample->data())) out.put(h264_start_code).put(nal);
    }
    compare(
        {.what = "h264: decoding a 640x360 picture", .unit = "ms", .peer = "bare libavcodec", .goal = "<= 1.1"},
        1000.0 / picture_count, [&] { decode_in_channel(coded); }, [&] { decode_bare("h264", annex_b); });
}

}  // namespace
}  // namespace jme

int main() {
    jme::measure_aac();
    jme::measure_h264();
}
