/*
 * Drives the AAC and Nellymoser codec channels through a codec_rig and compares what comes out
 * with ffmpeg's result for the same sound. The encode tests write PCM in and let ffmpeg decode the
 * collected frames. The decode tests take a stream that ffmpeg coded, write it frame by frame, and
 * hold the output against ffmpeg's own decoding of that stream, so that coding losses cancel out.
 * AAC frames mostly go to two rigs side by side, one fed whole ADTS frames and the other bare
 * payloads plus a format block. Negative results are matched exactly, because each number tells
 * one kind of refusal from another.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/codec_rig.h"
#include "codecs/sound.h"
#include "faacx/faacx_init.h"
#include "fnellymoser/fnellymoser_init.h"
#include "jmedia_format/audio_aac.h"
#include "jmedia_format/format_blocks.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme::test {
namespace {

constexpr size_t frame_values = 1024;

// Picks one channel of interleaved stereo: 0 as `first` gives the left values, 1 the right ones.
pcm every_other(const pcm& sound, size_t first) {
    pcm picked;
    for (size_t i = first; i < sound.size(); i += 2) picked.push_back(sound[i]);
    return picked;
}

TEST(aac_encode, codes_all_of_the_sound_however_it_is_cut_and_stamps_each_frame_with_the_time_of_its_sound) {
    const pcm sound = busy_sound(16 * frame_values, 1, 16000);
    std::optional<byte_vector> first_stream;
    // Cuts of 1008 and 160 values do not divide a frame of 1024, so the encoder has to carry a
    // remainder from one write to the next. All cuts are multiples of 16, which keeps the stamp at
    // / 16 a whole number of milliseconds at 16000 Hz.
    for (const size_t cut : {1024, 2048, 1008, 160}) {
        SCOPED_TRACE(cut);
        codec_rig rig(faacx_factory_entry, "aac_encode", "audio/pcm");
        rig.set_format(audio_pcm_fmt{16000}.write());
        for (size_t at = 0; at < sound.size(); at += cut) {
            const auto part = std::span(sound).subspan(at, std::min(cut, sound.size() - at));
            ASSERT_EQ(rig.write(bytes_of_pcm(part), 5000 + at / 16), 0);
        }

        // The sound comes out 1600 values late. The two frames that begin before the first value are left out.
        ASSERT_EQ(rig.outputs.size(), 14U);
        // Frame 2 of the coder begins at value 2 * 1024 - 1600 = 448 of the sound, which is 28 ms
        // in. Each further frame adds 1024 values, or 64 ms, whatever stamps the writes between
        // them had.
        for (size_t i = 0; i < rig.outputs.size(); ++i) EXPECT_EQ(rig.outputs[i]->time_stamp, 5000 + 28 + 64 * i);
        EXPECT_EQ(audio_aac_fmt::read(rig.outputs[0]->type().format), (audio_aac_fmt{16000, 16, hex("14 08")}));
        if (!first_stream) first_stream = rig.joined();
        EXPECT_TRUE(rig.joined() == first_stream);
    }

    // What is decoded begins with the value of the first frame's stamp, after the frame that a decoder needs first.
    const pcm heard = ffmpeg_decode_sound(*first_stream);
    ASSERT_EQ(heard.size(), 14 * frame_values);
    // The place in the source of the first value of the first kept frame: 448, the same 28 ms that
    // its stamp says.
    constexpr size_t first = 2 * frame_values - 1600;
    // Thirteen frames are compared. The last index read from the source is 448 + 14 * 1024 - 1 =
    // 14783, inside its 16384 values.
    pcm error(heard.size() - frame_values);
    for (size_t i = 0; i < error.size(); ++i) {
        error[i] = static_cast<int16_t>(heard[frame_values + i] - sound[first + frame_values + i]);
    }
    // The coding is lossy, so the error is bounded by its energy and not value by value.
    EXPECT_LT(energy(error), energy(sound) / 10);
}

TEST(aac_encode, refuses_sound_until_it_has_a_rate_that_it_can_code) {
    codec_rig rig(faacx_factory_entry, "aac_encode", "audio/pcm", "ostream_create_on_data=1");
    EXPECT_TRUE(rig.codec->ostreams().empty());
    const byte_vector silence(2 * frame_values);
    EXPECT_EQ(rig.write(silence), -1);
    rig.set_format(audio_pcm_fmt{7350}.write());
    EXPECT_EQ(rig.write(silence), -2);
    rig.set_format(audio_pcm_fmt{44100}.write());
    // Each write holds 2048 bytes, or 1024 values, which is one frame. Three frames less the two
    // that are left out at the start give one output, so the refused writes must not have added
    // sound.
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(rig.write(silence), 0);
    EXPECT_EQ(rig.outputs.size(), 1U);
}

TEST(aac_encode, stops_within_a_sample_when_its_receiver_destroys_it) {
    codec_rig rig(faacx_factory_entry, "aac_encode", "audio/pcm");
    rig.set_format(audio_pcm_fmt{16000}.write());
    // Runs inside the encoder's own delivery of an output, so the channel is destroyed while its
    // write is still on the stack.
    rig.after_output = [&](const ctx_event& event) { media_channel_destroy(*rig.codec, &event); };
    // These 8192 bytes are four frames, enough for two outputs from one sample. A count of one
    // shows that the encoder stopped after the first.
    rig.write(byte_vector(8 * frame_values));
    EXPECT_EQ(rig.outputs.size(), 1U);
}

TEST(aac_decode, gives_the_left_channel_of_adts_and_of_raw_frames_at_their_own_rate) {
    const temp_dir dir;
    // Noise substitution is switched off because a decoder fills such bands with random values of
    // its own, and two decoders would then not agree.
    const byte_vector stream = ffmpeg_encode_aac(busy_sound(8 * frame_values, 2, 44100), 2, 44100, "-aac_pns 0");
    write_file(dir / "in.aac", text_of(stream));
    const auto frames = read_adts(dir / "in.aac");
    const pcm left = every_other(ffmpeg_decode_sound(stream), 0);

    codec_rig adts(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    codec_rig raw(faacx_factory_entry, "aac_decode", "audio/aac/raw");
    EXPECT_EQ(adts.write(byte_vector(20)), -2);
    // Without a configuration the raw channel takes the write but gives nothing out, while the
    // ADTS channel reports bytes that hold no header.
    EXPECT_EQ(raw.write(byte_vector(20)), 0);
    raw.set_format(*audio_aac_fmt{44100, 16, hex("12 10")}.write());
    for (const byte_span frame : frames) {
        EXPECT_EQ(adts.write(frame), 0);
        EXPECT_EQ(raw.write(frame.subspan(aac_adts_header_size)), 0);
    }
    // A frame cut short is reported and adds no output, or the lengths compared below would
    // differ.
    EXPECT_EQ(adts.write(byte_span(frames[2]).first(20)), -3);

    for (const codec_rig* rig : {&adts, &raw}) {
        // The assertion also guards the lines after it: with no outputs the difference is INT_MAX,
        // and outputs[0] is not reached.
        ASSERT_LE(largest_difference(pcm_of(rig->joined()), left), 4);
        EXPECT_EQ(audio_pcm_fmt::read(rig->outputs[0]->type().format), audio_pcm_fmt{44100});
        // The junk was write 1, so the first output belongs to write 2 and carries its number.
        EXPECT_EQ(rig->outputs[0]->sequence, 2U);
    }
}

// Goes through a file because read_adts takes a path. The frames own their bytes and outlive the
// directory.
std::vector<byte_vector> adts_frames(byte_span stream) {
    const temp_dir dir;
    write_file(dir / "in.aac", text_of(stream));
    return read_adts(dir / "in.aac");
}

byte_vector config_of(uint32_t sample_rate, int channels) {
    byte_vector config(2);
    jfmt_audio_aac_config_encode(config, aac_object_type_lc, sample_rate, channels);
    return config;
}

/// Writes each frame to one rig as it is and to the other without its header, under the format block of its stream.
void write_both_ways(codec_rig& adts, codec_rig& raw, const std::vector<byte_vector>& frames, uint32_t sample_rate,
                     int channels) {
    // Only the raw rig is told of the stream's rate and channels. The ADTS rig has to learn them
    // from the frame headers.
    raw.set_format(*audio_aac_fmt{sample_rate, 16, config_of(sample_rate, channels)}.write());
    for (const byte_span frame : frames) {
        EXPECT_EQ(adts.write(frame), 0);
        EXPECT_EQ(raw.write(frame.subspan(aac_adts_header_size)), 0);
    }
}

// The mix of ITU-R BS.775, with ffmpeg's order of the channels: front pair, centre, then LFE or the surround channels.
pcm mix_to_mono(const pcm& sound, int channels) {
    const double front = std::sqrt(0.5);
    // Only 3 to 6 channels have weights; for another count `at` throws. LFE has the weight 0, so
    // it is left out of the mix.
    const std::map<int, std::vector<double>> weights = {
        {3, {front, front, 1}},
        {4, {front, front, 1, front}},
        {5, {front, front, 1, 0.5, 0.5}},
        {6, {front, front, 1, 0, 0.5, 0.5}},
    };
    pcm mono;
    for (size_t at = 0; at < sound.size(); at += channels) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += weights.at(channels)[c] * sound[at + c];
        // Six channels at 32767 sum to about 3.41 times that, some 111,900, so the sum is clamped
        // before the cast, which is undefined for a value out of range.
        mono.push_back(static_cast<int16_t>(std::clamp(std::round(sum), -32768.0, 32767.0)));
    }
    return mono;
}

TEST(aac_decode, mixes_three_to_six_channels_down_to_the_mono_that_it_gives) {
    // Full scale on every channel is well beyond what the mix can give.
    pcm loud(8 * frame_values * 6);
    // All six channels swing together between the extremes every 100 frames, a square wave of 240
    // Hz at 48000 Hz.
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = i / 6 / 100 % 2 ? INT16_MAX : INT16_MIN;
    const std::tuple<int, pcm, std::string> cases[] = {
        {3, busy_sound(8 * frame_values, 3, 48000), "-channel_layout 3.0"},
        {4, busy_sound(8 * frame_values, 4, 48000), ""},
        {5, busy_sound(8 * frame_values, 5, 48000), ""},
        {6, busy_sound(8 * frame_values, 6, 48000), ""},
        {6, loud, ""},
    };
    for (const auto& [channels, sound, options] : cases) {
        SCOPED_TRACE(channels);
        const byte_vector stream = ffmpeg_encode_aac(sound, channels, 48000, "-aac_pns 0 " + options);
        codec_rig adts(faacx_factory_entry, "aac_decode", "audio/aac/adts");
        codec_rig raw(faacx_factory_entry, "aac_decode", "audio/aac/raw");
        write_both_ways(adts, raw, adts_frames(stream), 48000, channels);
        const pcm expected = mix_to_mono(ffmpeg_decode_sound(stream), channels);
        for (const codec_rig* rig : {&adts, &raw}) EXPECT_LE(largest_difference(pcm_of(rig->joined()), expected), 4);
    }
}

TEST(aac_decode, opens_again_for_a_new_rate_or_channel_count_and_says_the_new_rate) {
    // The steps change the channel count alone, then the rate alone, then both.
    const std::pair<uint32_t, int> parts[] = {{44100, 1}, {44100, 2}, {32000, 2}, {48000, 1}};
    codec_rig adts(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    codec_rig raw(faacx_factory_entry, "aac_decode", "audio/aac/raw");
    pcm expected;
    std::vector<uint32_t> rates;
    for (const auto& [rate, channels] : parts) {
        const byte_vector stream =
            ffmpeg_encode_aac(busy_sound(6 * frame_values, channels, rate), channels, rate, "-aac_pns 0");
        const auto frames = adts_frames(stream);
        write_both_ways(adts, raw, frames, rate, channels);
        // Each part is decoded by a fresh run of ffmpeg, so the channel matches at the joins only
        // if it starts anew there too.
        const pcm first = channels == 1 ? ffmpeg_decode_sound(stream) : every_other(ffmpeg_decode_sound(stream), 0);
        expected.insert(expected.end(), first.begin(), first.end());
        // One entry for each frame, since every frame has to give one output at its part's rate.
        rates.insert(rates.end(), frames.size(), rate);
    }
    for (const codec_rig* rig : {&adts, &raw}) {
        ASSERT_EQ(rig->outputs.size(), rates.size());
        for (size_t i = 0; i < rates.size(); ++i) {
            EXPECT_EQ(audio_pcm_fmt::read(rig->outputs[i]->type().format), audio_pcm_fmt{rates[i]}) << i;
        }
        EXPECT_LE(largest_difference(pcm_of(rig->joined()), expected), 4);
    }
}

TEST(aac_decode, says_a_failure_that_repeats_with_the_units_once) {
    const auto frames = adts_frames(ffmpeg_encode_aac(busy_sound(2 * frame_values, 1, 16000), 1, 16000, ""));
    codec_rig decoding(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    codec_rig opening(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    codec_rig other(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    // A good frame first opens the decoder, so that the cut frames below fail in decoding with -3.
    // The channel named `opening` never gets one and fails earlier, with -2.
    ASSERT_EQ(decoding.write(frames[0]), 0);
    ASSERT_EQ(other.write(frames[0]), 0);

    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(decoding.write(byte_span(frames[1]).first(20)), -3);
        EXPECT_EQ(opening.write(byte_vector(20)), -2);
    }
    // Another channel's failure, at the same place while the first one's repeats.
    EXPECT_EQ(other.write(byte_span(frames[1]).first(20)), -3);
    std::istringstream log(testing::internal::GetCapturedStdout());
    size_t lines = 0;
    std::vector<std::string> decode_failures;
    for (std::string line; std::getline(log, line);) {
        // Adds 1 for a line that names either source file. The 41 failing writes may leave no more
        // than five such lines.
        lines +=
            line.find("jaacd.cpp") != std::string::npos || line.find("aac_decode_channel.cpp") != std::string::npos;
        if (line.find("decode aac failed") != std::string::npos) decode_failures.push_back(line);
    }
    // Each of the places that fail says so once.
    EXPECT_LE(lines, 5U);
    // A broken frame is said once, by the channel, and each channel's first time is said.
    ASSERT_EQ(decode_failures.size(), 2u) << testing::PrintToString(decode_failures);
    for (const std::string& line : decode_failures) EXPECT_THAT(line, testing::HasSubstr("aac_decode_channel.cpp:"));
}

TEST(aac_decode, refuses_what_it_cannot_decode_alike_in_both_framings) {
    constexpr int refused = -5;
    const auto adts = [](int profile, int channels) {
        // The byte after the header is the same 0xe0 that the raw channel is given, so both
        // framings carry equal payloads.
        byte_vector frame(aac_adts_header_size + 1, 0xe0);
        jfmt_audio_aac_adts_header_encode(frame, 1, 0, profile, 44100, channels, 1);
        return frame;
    };
    // Main profile, and 7.1, whose eight channels are more than the decoder has room for.
    for (const auto& [configuration, frame] : {std::pair{hex("0a 10"), adts(0, 2)}, {hex("12 38"), adts(1, 7)}}) {
        codec_rig raw(faacx_factory_entry, "aac_decode", "audio/aac/raw");
        raw.set_format(*audio_aac_fmt{44100, 16, configuration}.write());
        codec_rig framed(faacx_factory_entry, "aac_decode", "audio/aac/adts");
        // Repeats the write because a refusal must hold for later frames and not just for the
        // first.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(raw.write(hex("e0")), refused);
            EXPECT_EQ(framed.write(frame), refused);
        }
        EXPECT_TRUE(raw.outputs.empty());
        EXPECT_TRUE(framed.outputs.empty());
    }

    // A relay's ADTS header may say LC where the configuration that came with the stream says Main.
    codec_rig relayed(faacx_factory_entry, "aac_decode", "audio/aac/adts");
    relayed.set_format(*audio_aac_fmt{44100, 16, hex("0a 10")}.write());
    EXPECT_EQ(relayed.write(adts(1, 2)), refused);
}

TEST(nellymoser_decode, writes_ffmpegs_values_at_their_own_rate_and_refuses_packets_of_the_wrong_size) {
    const temp_dir dir;
    // ffmpeg's sine has an amplitude of one eighth, so a volume of 8 brings it to full scale.
    ffmpeg("-f lavfi -i sine=r=8000:d=0.5 -af volume=8 -c:a nellymoser " + dir / "in.flv");
    const byte_vector file = to_vector(bytes_of(read_file(dir / "in.flv")));

    codec_rig rig(fnellymoser_factory_entry, "nellymoser_decode", "audio/nellymoser");
    for (const byte_vector& packet : flv_packets(file)) EXPECT_EQ(rig.write(packet), 0);
    const pcm theirs = ffmpeg_decode_sound(file);
    ASSERT_EQ(largest_difference(pcm_of(rig.joined()), theirs), 0);
    EXPECT_EQ(audio_pcm_fmt::read(rig.outputs[0]->type().format), audio_pcm_fmt{8000});

    // Emptied so that joined() below counts only what the last three writes give.
    rig.outputs.clear();
    EXPECT_EQ(rig.write(random_bytes(63)), -1);
    // A whole number of 64-byte blocks is not enough: five are refused and four are taken. Each
    // block gives 256 values, so four give 1024 values, or 2048 bytes.
    EXPECT_EQ(rig.write(random_bytes(5 * 64)), -1);
    EXPECT_EQ(rig.write(random_bytes(4 * 64)), 0);
    EXPECT_EQ(rig.joined().size(), 2048U);
}

}  // namespace
}  // namespace jme::test
