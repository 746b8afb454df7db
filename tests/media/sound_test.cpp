// The mixer, the resampler, the equaliser and processing sessions.
#include <gmock/gmock.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <future>
#include <map>
#include <numbers>

#include "jaud_mixer/aud_mixer.h"
#include "jaud_process/aud_resampler.h"
#include "jaud_process/echo_reference.h"
#include "jaud_process/equaliser.h"
#include "jaud_process/jaud_process.h"
#include "sound_tools.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;

class mixer : public testing::Test {
protected:
    static aud_mixer_result add(aud_mixer_line& line, uint32_t stamp, size_t size, uint8_t value = 0) {
        return aud_mixer_line_add_data(line, stamp, {1, 16000, 16}, byte_vector(size, value));
    }

    std::vector<uint32_t> take_all() {
        std::vector<uint32_t> stamps;
        while (aud_mixer_get_frame(*sum, 0, buffer, frame) == aud_mixer_ok && frame.data_size == 2048) {
            stamps.push_back(frame.time_stamp);
        }
        return stamps;
    }

    std::shared_ptr<aud_mixer> sum = aud_mixer_create(16, 16000, 1, 1024);
    std::unique_ptr<aud_mixer_line> line = aud_mixer_line_create(sum);
    byte_vector buffer = byte_vector(2048);
    aud_mixer_frame frame;
};

TEST_F(mixer, sums_the_lines_each_from_its_own_queue) {
    const auto other = aud_mixer_line_create(sum);
    const auto samples = [](size_t count, int16_t value) {
        byte_vector bytes;
        for (size_t i = 0; i < count; ++i) byte_writer(bytes).le16(static_cast<uint16_t>(value));
        return bytes;
    };
    const auto put = [&](aud_mixer_line& to, uint32_t stamp, size_t count, int16_t value) {
        return aud_mixer_line_add_data(to, stamp, {1, 16000, 16}, samples(count, value));
    };

    // Pieces of either line fill only its own frame; a line that has not played waits for nobody.
    put(*line, 1, 500, 1000);
    put(*other, 2, 500, 2000);
    EXPECT_EQ(add(*other, 2, 999), aud_mixer_invalid);
    put(*line, 3, 524, 1000);
    EXPECT_THAT(take_all(), testing::ElementsAre(3));
    EXPECT_EQ(buffer, samples(1024, 1000));

    // The other line's early piece is summed from its own start, not cut off where the first line's frame began.
    put(*other, 4, 524, -3000);
    put(*line, 5, 1024, 1000);
    EXPECT_THAT(take_all(), testing::ElementsAre(5));
    byte_vector expected = samples(500, 3000);
    byte_writer(expected).put(samples(524, -2000));
    EXPECT_EQ(buffer, expected);

    for (const auto& [a, b, both] : {std::tuple{30000, 10000, 32767}, {-30000, -10000, -32768}, {-5, 5, 0}}) {
        put(*other, 5, 1024, static_cast<int16_t>(b));
        put(*line, 5, 1024, static_cast<int16_t>(a));
        EXPECT_THAT(take_all(), testing::ElementsAre(5));
        EXPECT_EQ(buffer, samples(1024, static_cast<int16_t>(both))) << a << " + " << b;
    }

    // A line that played and then stopped delays the others by a moment only.
    put(*line, 6, 1024, 7);
    EXPECT_THAT(take_all(), testing::ElementsAre(6));
    EXPECT_EQ(buffer, samples(1024, 7));
}

TEST_F(mixer, cuts_a_backlog_to_its_newest_frames) {
    for (const auto& [queued, kept] : {std::pair{32U, 32U}, {40, 16}, {1000, 16}}) {
        for (uint32_t i = 0; i < queued; ++i) add(*line, i, 2048, static_cast<uint8_t>(i));
        const std::vector<uint32_t> stamps = take_all();
        ASSERT_EQ(stamps.size(), kept);
        EXPECT_EQ(stamps.front(), queued - kept);
        EXPECT_EQ(buffer.front(), static_cast<uint8_t>(queued - 1));
    }
}

TEST_F(mixer, wakes_a_taker_for_a_frame_and_for_its_end) {
    const auto take = [&] { return aud_mixer_get_frame(*sum, 1'000'000, buffer, frame); };
    auto taker = std::async(std::launch::async, take);
    add(*line, 7, 2048);
    EXPECT_EQ(taker.get(), aud_mixer_ok);
    EXPECT_EQ(frame.time_stamp, 7);

    taker = std::async(std::launch::async, take);
    EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(aud_mixer_destroy(*sum), aud_mixer_ok);
    EXPECT_NE(taker.get(), aud_mixer_ok);
    EXPECT_EQ(aud_mixer_destroy(*sum), aud_mixer_invalid);
    EXPECT_EQ(add(*line, 8, 2), aud_mixer_invalid);
    EXPECT_FALSE(aud_mixer_line_create(sum));
}

TEST_F(mixer, refuses_other_formats_and_a_small_buffer) {
    EXPECT_FALSE(aud_mixer_create(8, 16000, 1, 1024));
    EXPECT_FALSE(aud_mixer_create(16, 44100, 1, 1024));
    EXPECT_FALSE(aud_mixer_create(16, 16000, 1, 0));
    EXPECT_EQ(aud_mixer_get_frame(*sum, 0, std::span(buffer).first(2047), frame), aud_mixer_invalid);
}

TEST(resampler, keeps_pitch_and_length_and_drops_what_would_alias) {
    aud_resampler resampler;
    const auto one_second = [&](double frequency, uint32_t rate) {
        const sound input = sine(frequency, rate, rate);
        byte_vector output;
        for (byte_reader in(pcm_bytes(input)); !in.empty();) {
            byte_writer(output).put(resampler.convert(in.take(std::min<size_t>(2048, in.remaining())), rate).value());
        }
        return samples_of(output);
    };
    for (const uint32_t rate : {44100, 8000, 16000, 96000}) {
        const sound output = one_second(1000, rate);
        EXPECT_NEAR(output.size(), 16000, 1) << rate;
        EXPECT_NEAR(amplitude_at(output, 1000, 16000), sine_amplitude, sine_amplitude / 50) << rate;
    }
    EXPECT_LT(level_db(one_second(12000, 44100)), level_db(sine(12000, 44100, 44100)) - 40);
    // Doubling the rate leaves no mirror of a tone above the old half rate.
    const sound doubled = one_second(440, 8000);
    EXPECT_LT(20 * std::log10(amplitude_at(doubled, 8000 - 440, 16000) / amplitude_at(doubled, 440, 16000)), -50);
    EXPECT_FALSE(resampler.convert(byte_vector(3), 44100));
    EXPECT_FALSE(resampler.convert(byte_vector(4), 1));
}

TEST(equaliser, has_filters_that_pass_their_centre_and_halve_the_power_at_their_edge) {
    const eq_coeffs known = eq_calc_coeffs(1000, 1, 44100);
    EXPECT_NEAR(known.alpha, 0.0479185, 1e-6);
    EXPECT_NEAR(known.beta, 0.904163, 1e-6);
    EXPECT_NEAR(known.gamma, 1.884869, 1e-6);

    for (const double centre : {62, 500, 4000, 16000}) {
        const eq_coeffs c = eq_calc_coeffs(centre, 1, 44100);
        const auto gain = [&](double frequency) {
            const auto z = std::polar(1.0, -2 * std::numbers::pi * frequency / 44100);
            return std::abs(double{c.alpha} * (1.0 - z * z) / (1.0 - double{c.gamma} * z + double{c.beta} * z * z));
        };
        EXPECT_NEAR(gain(centre), 1, 0.002) << centre;
        EXPECT_NEAR(gain(centre / std::sqrt(2)), 0.707, 0.002) << centre;
    }
}

TEST(equaliser, is_flat_until_a_band_of_a_channel_is_raised) {
    const std::tuple<size_t, uint32_t, size_t> cases[] = {{0, 16000, 10},  {40, 44100, 10}, {15, 44100, 15},
                                                          {25, 48000, 25}, {31, 48000, 31}, {31, 22050, 10}};
    equaliser eq;
    for (const auto& [asked, rate, bands] : cases) {
        eq_init(eq, asked);
        const sound input = samples_of(random_bytes(4000));
        sound output = input;
        eq_process(eq, output, rate, 2);
        EXPECT_EQ(eq_band_count(eq), bands);
        EXPECT_THAT(output, testing::Pointwise(testing::FloatNear(1), input));
    }

    // At its centre a band gives (1 + 4 g (1 + g)) times the input; 10 dB make g 0.3101.
    const auto gain_at = [&](double frequency, size_t raised_channel) {
        eq_init(eq, 10);
        eq_set_gain(eq, 10, 5, raised_channel);
        sound output = sine(frequency, 44100, 44100);
        eq_process(eq, output, 44100, 1);
        return amplitude_at(output, frequency, 44100) / sine_amplitude;
    };
    EXPECT_NEAR(gain_at(1000, 0), 2.625, 0.01);
    EXPECT_NEAR(gain_at(50, 0), 1, 0.01);
    EXPECT_NEAR(gain_at(1000, 1), 1, 0.01);
}

jaud_process_desc session_of(uint32_t flag, std::string name = {}) {
    return {.flag = flag, .sample_rate = 16000, .frame_samples = 320, .sample_bits = 16, .session = std::move(name)};
}

TEST(processing, shares_a_session_by_name_while_it_lives) {
    jaud_process_desc desc = session_of(jaud_process_aec, "room");
    auto first = jaud_process_create(desc);
    desc.frame_samples = 160;
    auto second = jaud_process_create(desc);
    EXPECT_EQ(first, second);
    sound frame(160);
    EXPECT_EQ(jaud_process_push(*second, true, frame, 0), -1) << "the first creator's settings hold";

    first = second = nullptr;
    EXPECT_EQ(jaud_process_push(*jaud_process_create(desc), true, frame, 0), 0);
    EXPECT_NE(jaud_process_create(session_of(jaud_process_ans)), jaud_process_create(session_of(jaud_process_ans)));
    EXPECT_FALSE(jaud_process_create(session_of(0)));
    desc.sample_bits = 8;
    EXPECT_FALSE(jaud_process_create(desc));
}

TEST(processing, applies_the_stages_that_its_flags_name) {
    // Bursts of a low tone, like syllables, over a faint hiss; the last second is measured.
    const auto levels_with = [](uint32_t flag) {
        sound input = sine(150, 16000, 6 * 16000);
        const sound hiss = samples_of(random_bytes(2 * input.size()));
        for (size_t i = 0; i < input.size(); ++i) input[i] = (i / 4000 % 2 ? input[i] / 4 : 0) + hiss[i] / 400;
        const auto session = jaud_process_create(session_of(flag));
        for (size_t i = 0; i < input.size(); i += 320) jaud_process_push(*session, true, {&input[i], 320}, 0);
        const auto end = std::span(input).last(8000);
        return std::pair(level_db(end.last(2000)), level_db(end.subspan(2000, 1600)));
    };
    const auto [voice, pause] = levels_with(jaud_process_aec);
    EXPECT_GT(levels_with(jaud_process_agc).first, voice + 6);
    EXPECT_LT(levels_with(jaud_process_eq).first, voice - 4);
    EXPECT_LT(levels_with(jaud_process_ans).second, pause - 3);
}

TEST(processing, never_pairs_the_microphone_with_a_stale_reference) {
    echo_reference reference(1);
    const auto after_playing = [&](int16_t frames) {
        for (int16_t i = 1; i <= frames; ++i) reference.add(sound{i});
        return sound{reference.take()[0], reference.take()[0], reference.take()[0]};
    };
    EXPECT_EQ(after_playing(2), sound(3)) << "played before the microphone started";
    EXPECT_EQ(after_playing(2), (sound{1, 2, 0}));
    EXPECT_EQ(after_playing(20), sound(3)) << "played while the microphone stood still";
    EXPECT_EQ(after_playing(3), (sound{1, 2, 3}));
}

TEST(processing, dumps_each_stage) {
    const temp_dir dir;
    jaud_process_desc desc = session_of(jaud_process_dump_play_raw | jaud_process_dump_capt_raw |
                                        jaud_process_dump_capt_aec | jaud_process_dump_capt_eq);
    desc.debug_path = dir.path();
    auto session = jaud_process_create(desc);
    sound frame(320);
    for (const bool is_capture : {true, false, true}) jaud_process_push(*session, is_capture, frame, 0);
    session = nullptr;

    std::map<std::string, size_t> frames;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        ASSERT_THAT(name, testing::MatchesRegex("aud\\.proc\\.[0-9]{14}\\..*"));
        frames[name.substr(24)] = entry.file_size() / 640;
    }
    EXPECT_EQ(frames,
              (decltype(frames){{"play.raw.wav", 1}, {"capt.raw.wav", 2}, {"capt.aec.wav", 2}, {"capt.eq.wav", 2}}));
}

}  // namespace
}  // namespace jme
