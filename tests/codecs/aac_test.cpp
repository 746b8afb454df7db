/*
 * Checks the AAC decoder against ffmpeg's decoder and against rules of the format, then the jaacd
 * and jaace wrappers around the codec. Streams come from ffmpeg's encoder, from jaace or from
 * hand-written fields. For the last kind, small functions that write bits are combined into
 * elements, run by bytes into a raw block, and wrapped by adts or adif. decode_stream turns a
 * whole stream into sound, which is compared sample by sample, or by its energy where noise is
 * random.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <set>

#include "codecs/sound.h"
#include "jaacd/jaacd.h"
#include "jaacd/spectrum.h"
#include "jaace/jaace.h"
#include "support/support.h"

namespace jme::test {
namespace {

using enum aacdec_result;

// Counts the samples of one channel, so buffers of interleaved sound hold this times the channels.
constexpr size_t block = aacdec_state::block_samples;
// The largest difference from ffmpeg, in steps of a 16-bit sample, that still passes as rounding.
constexpr int tolerance = 4;

// The sound of all frames together; each flag is set if at least one frame used the tool.
struct decoded {
    pcm sound;
    bool tns_used = false;
    bool pns_used = false;
};

// Decodes frame after frame. aacdec_decode takes what it has read off the front of stream, which
// is what ends the loop.
decoded decode_stream(byte_span stream) {
    const auto decoder = aacdec_open();
    pcm out(aacdec_state::max_channels * block);
    decoded all;
    while (!stream.empty()) {
        const auto result = aacdec_decode(*decoder, stream, out);
        EXPECT_EQ(result, ok);
        // A failed call consumes nothing, so going on would repeat it for ever.
        if (result != ok) break;
        const aac_frame_info info = aacdec_get_frame_info(*decoder);
        // out has room for the most channels possible; only the first output_samples of it belong
        // to this frame.
        all.sound.insert(all.sound.end(), out.begin(), out.begin() + info.output_samples);
        all.tns_used |= info.tns_used;
        all.pns_used |= info.pns_used;
    }
    return all;
}

// Encodes each block into an ADTS frame of its own. The sound must be a whole number of blocks,
// since subspan may not reach past its end. The rate is about one bit per sample: 44100 Hz in
// stereo gives 44 * 2 = 88 kbps.
std::vector<byte_vector> encode_frames(const pcm& sound, uint32_t channels, uint32_t sample_rate) {
    byte_span config;
    const auto encoder = jaace_create(
        {.kbps = sample_rate / 1000 * channels, .channels = channels, .sample_rate = sample_rate, .adts = true},
        config);
    std::vector<byte_vector> frames;
    // Without an encoder the loop does not run and the result is empty.
    for (size_t at = 0; encoder && at < sound.size(); at += block * channels) {
        std::array<uint8_t, 4096> buffer;
        // Set to the whole buffer in every round, because jaace_encode shrinks it to the bytes
        // written.
        std::span<uint8_t> out = buffer;
        EXPECT_EQ(jaace_encode(*encoder, std::span(sound).subspan(at, block * channels), out), jaace_ok);
        frames.push_back(to_vector(out));
    }
    return frames;
}

byte_vector join(const std::vector<byte_vector>& parts) {
    byte_vector whole;
    for (const byte_vector& part : parts) byte_writer(whole).put(part);
    return whole;
}

/// ffmpeg's encoder writes only the sine shape. A mono frame begins with its channel's window, which is changed here in
/// place to the other shape in every other frame. Returns the window sequences that the frames have.
std::set<aac::window_sequence> alternate_window_shapes(byte_vector& stream) {
    std::set<aac::window_sequence> sequences;
    for (size_t at = 0, frame = 0; at + 10 < stream.size(); ++frame) {
        // The lowest bit of the second byte is set when there is no CRC. The header then has 7
        // bytes, otherwise 9.
        const size_t payload = at + (stream[at + 1] & 1 ? 7 : 9);
        // The frame's length has 13 bits spread over three bytes, and includes the header. With
        // low bits 0 in the first, 0x20 and 0x1f, it is 32 * 8 + 0 = 256.
        const size_t length = (stream[at + 3] & 3) << 11 | stream[at + 4] << 3 | stream[at + 5] >> 5;
        // A length that does not even cover the header ends the walk; a length of 0 would
        // otherwise keep it in place for ever.
        if (length <= payload - at) break;
        // Bits 16 to 18, after the element's identifier, its tag, the global gain and a reserved bit: sequence and
        // shape.
        if (stream[payload] >> 5 == 0) {
            // The third byte of the payload holds bits 16 to 23, so the sequence is in its top two
            // bits and the shape in the next. In an odd frame 0x80 becomes 0xa0: the sequence
            // stays 2 and only the shape turns.
            uint8_t& info = stream[payload + 2];
            sequences.insert(static_cast<aac::window_sequence>(info >> 6 & 3));
            info ^= frame % 2 << 5;
        }
        at += length;
    }
    return sequences;
}

class aac_at_each_rate : public testing::TestWithParam<uint32_t> {};

TEST_P(aac_at_each_rate, decodes_as_ffmpeg_does_what_two_encoders_make_with_either_window_shape) {
    const uint32_t rate = GetParam();
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const pcm sound = busy_sound(16 * block, channels, rate);
        // Noise substitution is switched off, as two decoders need not draw the same random
        // numbers.
        byte_vector theirs = ffmpeg_encode_aac(sound, channels, rate, "-aac_pns 0");
        // Only in a mono frame is the window at the place that alternate_window_shapes changes.
        if (channels == 1) {
            const auto sequences = alternate_window_shapes(theirs);
            // Proves that the test sound makes the encoder switch to short windows; without that
            // the comparison would pass over them.
            EXPECT_TRUE(sequences.contains(aac::window_sequence::long_start));
            EXPECT_TRUE(sequences.contains(aac::window_sequence::eight_short));
        }
        for (const byte_vector& stream : {theirs, join(encode_frames(sound, channels, rate))}) {
            EXPECT_LE(largest_difference(decode_stream(stream).sound, ffmpeg_decode_sound(stream)), tolerance);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(hertz, aac_at_each_rate,
                         testing::Values(8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200,
                                         96000),
                         testing::PrintToStringParamName());

TEST(aac_decoder, agrees_with_ffmpeg_on_each_tool_and_clips_at_full_scale) {
    const pcm sound = busy_sound(24 * block, 2, 44100);
    pcm square(sound.size());
    // Runs of 200 interleaved samples, which are 100 per channel, at either extreme. Lossy coding
    // overshoots such edges, so the decoder has to clip.
    for (size_t i = 0; i < square.size(); ++i) square[i] = i / 200 % 2 ? INT16_MAX : INT16_MIN;

    // Intensity stereo and mid/side are met alone and together, at low rates and high ones.
    const std::pair<const pcm&, std::string> cases[] = {
        {sound, "-b:a 32k -aac_is 1 -aac_ms 0"},
        {sound, "-b:a 96k -aac_is 0 -aac_ms 1"},
        {sound, "-b:a 48k -aac_is 1 -aac_ms 1"},
        {sound, "-b:a 32k -aac_is 1 -aac_ms 1 -aac_pns 1"},
        {sound, "-b:a 500k"},
        {square, "-b:a 256k"},
    };
    // Gathered over the cases, since it is enough that one of them makes the encoder use TNS.
    bool tns_used = false;
    for (const auto& [input, options] : cases) {
        const byte_vector stream = ffmpeg_encode_aac(input, 2, 44100, "-aac_pns 0 " + options);
        const decoded ours = decode_stream(stream);
        EXPECT_LE(largest_difference(ours.sound, ffmpeg_decode_sound(stream)), tolerance) << options;
        tns_used |= ours.tns_used;
    }
    EXPECT_TRUE(tns_used);
}

TEST(aac_decoder, gives_six_channels_in_the_order_of_their_elements) {
    const byte_vector stream = ffmpeg_encode_aac(busy_sound(8 * block, 6, 48000), 6, 48000, "-aac_pns 0");
    const pcm theirs = ffmpeg_decode_sound(stream);
    // The stream has centre, front pair, rear pair, LFE.
    constexpr size_t place_in_wav[] = {2, 0, 1, 4, 5, 3};
    pcm expected(theirs.size());
    // i - i % 6 is the start of the sample's group of six. For i = 9 that is 6, and place 3 maps
    // to 4, so the value comes from theirs[10].
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = theirs[i - i % 6 + place_in_wav[i % 6]];
    EXPECT_LE(largest_difference(decode_stream(stream).sound, expected), tolerance);
}

TEST(aac_decoder, substitutes_noise_of_the_energy_that_ffmpeg_does) {
    // Two bytes for each sample of two channels, 40 blocks long.
    pcm hiss = pcm_of(random_bytes(2 * 2 * 40 * block));
    // Made quieter by 18 dB, so that clipping does not disturb the energies.
    for (int16_t& sample : hiss) sample /= 8;
    const byte_vector stream = ffmpeg_encode_aac(hiss, 2, 44100, "-b:a 64k -aac_pns 1");
    const decoded ours = decode_stream(stream);
    EXPECT_TRUE(ours.pns_used);
    // The noise itself differs between the decoders, so only the energies are compared, to within
    // 2 percent.
    EXPECT_NEAR(energy(ours.sound) / energy(ffmpeg_decode_sound(stream)), 1, 0.02);
}

TEST(aac_decoder, dequantises_every_magnitude_as_pow_does) {
    // The greatest escape value is 8191, and four pulses of at most 15 each may be added on the
    // same line.
    constexpr int largest = 8191 + 4 * 15;
    std::vector<int32_t> values(largest + 1);
    // Steps of 3 pass through all four remainders of a division by 4, so each fractional power of
    // two is met.
    for (int scale_factor = -40; scale_factor < 320; scale_factor += 3) {
        // Filled again for each scale factor, because dequant_band works in place. Odd magnitudes
        // are negative, so both signs are covered.
        for (int m = 0; m <= largest; ++m) values[m] = m % 2 ? -m : m;
        aac::dequant_band(aacdec_tables_init(), values, scale_factor);
        // The result has five fraction bits, hence the 32. At scale factor 100 the power is 1, so
        // a magnitude of 8 gives 8 * 2 * 32 = 512.
        const double gain = 32 * std::exp2((scale_factor - 100) / 4.0);
        for (int m = 0; m <= largest; ++m) {
            // Values beyond the range of int32_t are expected to saturate.
            const double exact = std::min<double>(m * std::cbrt(m) * gain, INT32_MAX);
            ASSERT_NEAR(m % 2 ? -values[m] : values[m], exact, 1 + 2e-7 * exact) << m << " at " << scale_factor;
        }
    }
}

// What no encoder at hand produces is written by hand, for a 16000 Hz stream: 43 long bands, the first ones 8 wide.

using bits = std::function<void(bit_writer&)>;
using fields = std::vector<std::pair<uint32_t, unsigned>>;

// Pairs of value and width in bits. The values are captured by copy, so the function may outlive
// the list it was made from.
bits of(const fields& values) {
    return [=](bit_writer& out) {
        for (const auto& [value, width] : values) out.write(value, width);
    };
}

// Nothing is written until the result is called; then the parts write one after the other into the
// same bit_writer, with no padding between them.
bits all(const std::vector<bits>& parts) {
    return [=](bit_writer& out) {
        for (const bits& part : parts) part(out);
    };
}

// The Huffman code for a symbol, which is its index in the codebook's table.
bits word(unsigned codebook, unsigned symbol) {
    return of({{aac::codewords[codebook][symbol].bits, aac::codewords[codebook][symbol].length}});
}

bits times(size_t count, const bits& part) {
    return all(std::vector(count, part));
}

// Four zero bits are the reserved bit, a long window sequence and the sine shape. Then come the
// number of bands and a zero for no prediction.
bits long_window(unsigned max_sfb) {
    return of({{0, 4}, {max_sfb, 6}, {0, 1}});
}

// A function object can hold a member function; calling it with a bit_writer aligns that writer to
// a whole byte.
const bits align = &bit_writer::align;
const bits absent = of({{0, 1}});
// The identifier of a single channel and its tag, both 0.
const bits single_channel = of({{0, 3}, {0, 4}});
const bits end = of({{7, 3}});

/// A channel with one band of eight values.
struct one_band {
    // Each member can be replaced by a test to bend just one part of a channel that is otherwise
    // valid.
    bits info = long_window(1);
    // One section: codebook 11 for a length of one band.
    bits section = of({{11, 4}, {1, 5}});
    // Scale factors are coded as differences with 60 added, so symbol 60 means no change from the
    // global gain of 160.
    bits scale_factors = word(aac::scale_factor_codebook, 60);
    bits pulses = absent;
    bits tns = absent;
    bits gain_control = absent;
    // Codebook 11 codes pairs, with index 17 * first + second, so 3 * 17 is the pair 3, 0. Only
    // values other than 0 have a sign bit, and 1 means minus.
    bits spectrum = times(4, all({word(11, 3 * 17), of({{1, 1}})}));  ///< -3, 0, -3, 0, ...

    bits stream() const {
        // The order is fixed by the format; the first eight bits are the global gain.
        return all({of({{160, 8}}), info, section, scale_factors, pulses, tns, gain_control, spectrum});
    }
    bits element() const { return all({single_channel, stream()}); }
};

const bits plain = one_band{}.element();

byte_vector bytes(const std::vector<bits>& parts) {
    byte_vector data;
    bit_writer out(data);
    all(parts)(out);
    return data;
}

// Builds ADTS frames around raw blocks. By default they are LC profile, rate index 8, which is
// 16000 Hz, and one channel.
struct adts {
    bool crc = false;
    uint32_t profile = 1;
    uint32_t rate_index = 8;
    uint32_t channels = 1;

    /// With CRC, a frame of several blocks lists where the later ones begin, and has a CRC word behind each block.
    byte_vector frame(const std::vector<byte_vector>& blocks) const {
        // The header stores the number of blocks less one, so blocks must not be empty.
        const auto more_blocks = static_cast<uint32_t>(blocks.size() - 1);
        // One position for each later block and one CRC for the header. Two blocks thus have 2
        // words, and the first block starts after 7 + 4 = 11 bytes.
        const unsigned crc_words = crc ? more_blocks + 1 : 0;
        const byte_vector block_crc = crc && more_blocks > 0 ? hex("56 78") : byte_vector();
        byte_vector payload;
        for (const byte_vector& one : blocks) payload = join({payload, one, block_crc});
        const auto length = static_cast<uint32_t>(7 + 2 * crc_words + payload.size());
        // The bit after the layer says that there is no CRC, hence the negation. Every extra word
        // is 0x1234, so these frames suit only a decoder that passes over positions and CRCs
        // without checking them.
        return join({bytes({of({{0xfff, 12}, {0, 3}, {!crc, 1}, {profile, 2}, {rate_index, 4}, {channels, 4}, {0, 4}}),
                            of({{length, 13}, {0x7ff, 11}, {more_blocks, 2}}), times(crc_words, of({{0x1234, 16}}))}),
                     payload});
    }
};

/// One front channel, with a comment.
bits program(uint32_t rate_index, uint32_t coupling = 0) {
    // 0x15 is 1 0101 in bits: a mono mixdown is there, in element 5. The decoder must read past it
    // to find the rest. The last five bits are the front element, single and with tag 0.
    return all({of({{0, 4}, {1, 2}, {rate_index, 4}, {1, 4}, {0, 13}, {coupling, 4}, {0x15, 5}, {0, 2}, {0, 5}}),
                of({{0, 5 * coupling}}), align, of({{2, 8}, {0xffff, 16}})});
}

byte_vector adif(const std::vector<bits>& programs) {
    // Stored less one, like the blocks of an ADTS frame, so at least one program is needed.
    const auto more_programs = static_cast<uint32_t>(programs.size() - 1);
    return bytes({of({{0x41444946, 32}, {1, 1}}), times(9, of({{'c', 8}})),
                  of({{0, 3}, {16000, 23}, {more_programs, 4}, {0, 20}}), all(programs)});
}

TEST(aac_decoder, agrees_with_ffmpeg_on_pulses_escapes_and_tns_in_both_directions) {
    const one_band channels[] = {
        {.pulses = of({{1, 1}, {1, 2}, {0, 6}, {2, 5}, {9, 4}, {2, 5}, {15, 4}})},
        {.spectrum = times(4, all({word(11, 16 * 17 + 16), of({{1, 2}, {0, 5}, {0b10'00001, 7}})}))},
        {.tns = of({{1, 1}, {1, 2}, {1, 1}, {43, 6}, {2, 5}, {0, 2}, {3, 4}, {14, 4}})},
        {.tns = of({{1, 1}, {2, 2}, {0, 1}, {40, 6}, {1, 5}, {0, 5}, {3, 6}, {3, 5}, {3, 2}, {0b01'10'11, 6}})},
    };
    std::vector<byte_vector> frames;
    for (const one_band& channel : channels) frames.push_back(adts{}.frame({bytes({channel.element(), end})}));
    // Played twice, so that the last frame's overlap is also heard, in the frame that follows it.
    const byte_vector stream = join({join(frames), join(frames)});
    EXPECT_LE(largest_difference(decode_stream(stream).sound, ffmpeg_decode_sound(stream)), 1);
}

TEST(aac_decoder, gives_the_same_sound_in_every_framing_and_among_elements_that_it_passes_over) {
    const byte_vector one = bytes({plain, end});
    const pcm expected = decode_stream(join({adts{}.frame({one}), adts{}.frame({one})})).sound;
    // Silence would equal silence in every case below and prove nothing.
    ASSERT_GT(energy(expected), 0);

    // Every case has to yield two plain blocks, as expected does, because the second one contains
    // the overlap of the first.
    const auto twice = [](const std::vector<bits>& parts) { return adts{}.frame({bytes(parts), bytes(parts)}); };
    const bits ones = of({{0xff, 8}});
    // A fill count of 15 is followed by another byte, here 2, and means 15 + 2 - 1 = 16 bytes. A
    // data count of 255 has the next byte added, here 1, which makes 256. The program inside a
    // block names another rate index, yet the sound must not change.
    const std::pair<const char*, byte_vector> cases[] = {
        {"two blocks in a frame", adts{}.frame({one, one})},
        {"garbage before the sync word", join({hex("00 ff 12"), adts{}.frame({one, one})})},
        {"CRC", join({adts{.crc = true}.frame({one}), adts{.crc = true}.frame({one})})},
        {"two blocks with CRC", adts{.crc = true}.frame({one, one})},
        {"counted channels", join({adts{.channels = 0}.frame({one}), adts{.channels = 2}.frame({one})})},
        {"ADIF", join({adif({program(8)}), one, one})},
        {"long fill", twice({of({{6, 3}, {15, 4}, {2, 8}}), times(16, ones), plain, end})},
        {"long data", twice({of({{4, 3}, {0, 4}, {1, 1}, {255, 8}, {1, 8}}), times(256, ones), plain, end})},
        {"aligned data", twice({of({{6, 3}, {0, 4}, {4, 3}, {0, 4}, {1, 1}, {1, 8}}), align, ones, plain, end})},
        {"program", twice({of({{5, 3}}), program(3), plain, end})},
        {"prediction", twice({one_band{.info = of({{0, 4}, {1, 6}, {0xff, 8}})}.element(), end})},
        {"gain control", twice({one_band{.gain_control = of({{1, 1}, {1, 2}, {2, 3}, {0x3ffff, 18}})}.element(), end})},
    };
    for (const auto& [what, stream] : cases) EXPECT_TRUE(decode_stream(stream).sound == expected) << what;
}

/// Of interleaved stereo.
pcm channel_of(const pcm& sound, size_t channel) {
    pcm one;
    for (size_t i = channel; i < sound.size(); i += 2) one.push_back(sound[i]);
    return one;
}

// -32768 has no positive counterpart in 16 bits and comes back as it was.
pcm negated(pcm sound) {
    for (int16_t& sample : sound) sample = static_cast<int16_t>(-sample);
    return sound;
}

// Mid/side comes before noise substitution and intensity after it, and neither applies to a band of noise.
TEST(aac_decoder, takes_no_mid_side_of_noise_and_intensity_from_noise_as_ffmpeg_does) {
    // Codebook 13 marks noise, whose first energy is sent in 9 bits relative to the global gain:
    // 160 - 90 - 256 + 186 is 0, so the argument is the energy itself. There is no window, since
    // the pair shares one, and no spectrum, since noise has none.
    const auto noise_of_energy = [](uint32_t energy) {
        return one_band{.info = of({}),
                        .section = of({{13, 4}, {1, 5}}),
                        .scale_factors = of({{186 + energy, 9}}),
                        .spectrum = of({})}
            .stream();
    };
    // Codebook 15 derives the band from the left channel. Symbol 60 leaves the position at 0,
    // which means at the same strength.
    const bits intensity = one_band{.info = of({}),
                                    .section = of({{15, 4}, {1, 5}}),
                                    .scale_factors = word(aac::scale_factor_codebook, 60),
                                    .spectrum = of({})}
                               .stream();
    // Two channels with a common window. A mid/side mask of 1 is followed by a flag for each band,
    // here a single one. With 0 for none or 2 for all, the flag has a width of 0 and nothing is
    // written.
    const auto pair = [](uint32_t mid_side, const bits& left, const bits& right) {
        const byte_vector elements = bytes({of({{1, 3}, {0, 4}, {1, 1}}), long_window(1),
                                            of({{mid_side, 2}, {1, mid_side == 1 ? 1U : 0U}}), left, right, end});
        // Several frames, so that each after the first also has an overlap to add.
        return join(std::vector(6, adts{.channels = 2}.frame({elements})));
    };

    // Noise too faint to hear on the left leaves the right as it is coded.
    for (const uint32_t mid_side : {1, 2}) {
        const byte_vector stream = pair(mid_side, noise_of_energy(0), one_band{.info = of({})}.stream());
        const pcm ours = decode_stream(stream).sound;
        EXPECT_GT(energy(channel_of(ours, 1)), 0);
        EXPECT_LE(largest_difference(ours, ffmpeg_decode_sound(stream)), tolerance) << mid_side;
    }
    // The right is the left's noise, turned over where mid/side is on.
    for (const uint32_t mid_side : {0, 1, 2}) {
        const byte_vector stream = pair(mid_side, noise_of_energy(70), intensity);
        const pcm ours = decode_stream(stream).sound;
        const pcm theirs = ffmpeg_decode_sound(stream);
        const auto same_or_turned = [&](const pcm& sound) {
            // Without mid/side the right equals the left; with it, intensity changes the sign.
            return mid_side == 0 ? channel_of(sound, 0) : negated(channel_of(sound, 0));
        };
        // ffmpeg is held to the same rule first, which confirms the expectation itself.
        EXPECT_LE(largest_difference(channel_of(theirs, 1), same_or_turned(theirs)), tolerance) << mid_side;
        EXPECT_LE(largest_difference(channel_of(ours, 1), same_or_turned(ours)), tolerance) << mid_side;
    }
}

TEST(aac_decoder, shares_noise_between_a_pair_only_where_it_is_marked_mid_side) {
    // An energy field of 256 with the gain of 160 gives 160 - 90 = 70, loud enough to be heard.
    const bits noise =
        one_band{.info = of({}), .section = of({{13, 4}, {1, 5}}), .scale_factors = of({{256, 9}}), .spectrum = of({})}
            .stream();
    for (const uint32_t marked : {0, 1}) {
        const bits pair = all({of({{1, 3}, {0, 4}, {1, 1}}), long_window(1), of({{1, 2}, {marked, 1}}), noise, noise});
        const pcm sound = decode_stream(adts{.channels = 2}.frame({bytes({pair, end})})).sound;
        size_t unequal = 0;
        // Left and right lie side by side, so this counts the moments at which they differ.
        for (size_t i = 0; i < sound.size(); i += 2) unequal += sound[i] != sound[i + 1];
        EXPECT_GT(energy(sound), 0);
        // Marked channels must agree in every sample, and unmarked ones must differ in at least
        // one.
        EXPECT_EQ(unequal == 0, marked == 1);
    }
}

TEST(aac_decoder, names_what_is_wrong_with_a_stream_and_consumes_nothing) {
    const byte_vector one = bytes({plain, end});
    // 32 zero bytes follow the faulty part, so that the decoder meets the fault itself before it
    // runs out of data.
    const auto framed = [](const bits& part) { return adts{}.frame({bytes({part, end, times(8, of({{0, 32}}))})}); };
    // One filter over one band, with 31 coefficients of three bits. Two of them make the 62 of the
    // case below.
    const bits tns_of_order_31 = all({of({{1, 6}, {31, 5}, {0, 2}}), times(31, of({{0, 3}}))});

    // Most cases go just past a limit. At 16000 Hz the bands are 0 to 42, so 44 bands or a pulse
    // starting in band 43 are too many. Three pulses with offsets of 31 run 93 lines on from band
    // 42. The section covers two bands where the window has one. The escape has nine ones in its
    // prefix, one more than is needed for values up to 8191.
    const std::tuple<const char*, byte_vector, aacdec_result> cases[] = {
        {"three bytes", hex("ff f1 60"), truncated},
        {"no sync word", hex("00 01 02 03 ff"), truncated},
        {"half a block", adts{}.frame({byte_vector(one.begin(), one.begin() + 5)}), truncated},
        {"Main profile", adts{.profile = 0}.frame({one}), bad_adts_header},
        {"rate index 12", adts{.rate_index = 12}.frame({one}), bad_adts_header},
        {"programs at two rates", adif({program(8), program(7)}), bad_adif_header},
        {"program with coupling", adif({program(8, 1)}), bad_adif_header},
        {"nothing to count", adts{.channels = 0}.frame({bytes({end})}), no_channels},
        {"eight channels", adts{.channels = 7}.frame({one}), bad_channel_count},
        {"a channel too many", framed(all({plain, plain})), bad_channel_count},
        {"coupling channel", framed(of({{2, 3}})), bad_element},
        {"44 bands", framed(one_band{.info = long_window(44)}.element()), bad_element},
        {"44 shared bands", framed(all({of({{1, 3}, {0, 4}, {1, 1}}), long_window(44)})), bad_element},
        {"section too long", framed(one_band{.section = of({{11, 4}, {2, 5}})}.element()), bad_element},
        {"pulse band", framed(one_band{.pulses = of({{4, 3}, {43, 6}, {0, 9}})}.element()), bad_element},
        {"pulse position", framed(one_band{.pulses = of({{6, 3}, {42, 6}, {0x7ffffff, 27}})}.element()), bad_element},
        {"62 TNS coefficients",
         framed(one_band{.tns = all({of({{0b1'10'0, 4}}), times(2, tns_of_order_31)})}.element()), bad_element},
        {"escape", framed(one_band{.spectrum = all({word(11, 16), of({{0x1ff, 10}})})}.element()), bad_element},
    };
    pcm out(aacdec_state::max_channels * block);
    for (const auto& [what, stream, expected] : cases) {
        byte_span input = stream;
        // A fresh decoder for each case, so that no parameters or overlap carry over.
        EXPECT_EQ(aacdec_decode(*aacdec_open(), input, out), expected) << what;
        // The span would have moved on if something had been consumed.
        EXPECT_EQ(input.size(), stream.size()) << what;
    }
}

TEST(aac_decoder, takes_raw_blocks_once_it_has_usable_parameters_and_forgets_the_overlap_on_flush) {
    const auto decoder = aacdec_open();
    // With true and empty parameters the call succeeds only once usable ones have been set, as the
    // last call of this group shows.
    EXPECT_EQ(aacdec_set_raw_params(*decoder, true, {}), bad_raw_params);
    EXPECT_EQ(aacdec_set_raw_params(*decoder, false, {.channels = 1, .sample_rate = 7350}), unknown_rate);
    EXPECT_EQ(aacdec_set_raw_params(*decoder, false, {.channels = 1, .sample_rate = 16000, .profile = 0}),
              bad_raw_params);
    ASSERT_EQ(aacdec_set_raw_params(*decoder, false, {.channels = 1, .sample_rate = 16000}), ok);
    ASSERT_EQ(aacdec_set_raw_params(*decoder, true, {}), ok);

    // A raw block without a header, so the rate and channels can only come from the parameters.
    const byte_vector one = bytes({plain, end});
    const auto next = [&] {
        pcm out(block);
        byte_span input = one;
        EXPECT_EQ(aacdec_decode(*decoder, input, out), ok);
        return out;
    };
    const pcm first = next();
    // The same input sounds different the second time, because the end of the first block is added
    // to it.
    EXPECT_FALSE(next() == first);
    aacdec_flush(*decoder);
    // After the flush the block again overlaps with silence, as on a new decoder.
    EXPECT_TRUE(next() == first);
}

TEST(jaacd, recovers_after_a_damaged_frame) {
    const auto frames = encode_frames(busy_sound(8 * block, 2, 44100), 2, 44100);
    const pcm expected = decode_stream(join(frames)).sound;
    jaacd_info info;
    const auto decoder = jaacd_create({true, frames[0]}, info);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 44100U);

    pcm buffer(2 * block);
    std::span<int16_t> out = buffer;
    // Half a frame must be reported as failed without spoiling the decoder for the next ones.
    EXPECT_EQ(jaacd_decode(*decoder, byte_span(frames[3]).first(frames[3].size() / 2), out), jaacd_failed);
    // This frame decodes, but its sound lacks the overlap of the damaged one, so only its result
    // is checked.
    EXPECT_EQ(jaacd_decode(*decoder, frames[4], out), jaacd_ok);
    EXPECT_EQ(jaacd_decode(*decoder, frames[5], out), jaacd_ok);
    // A frame's sound depends on itself and the one before it, so from the second good frame on it
    // matches an undamaged run exactly.
    EXPECT_TRUE(std::ranges::equal(out, std::span(expected).subspan(5 * out.size(), out.size())));
}

TEST(jaacd, decodes_whole_access_units_within_the_room_it_is_given) {
    const byte_vector one = bytes({plain, end});
    const byte_vector frame = adts{}.frame({one});
    // room and length count samples. On jaacd_invalid and jaacd_overflow the output is expected to
    // keep its full length and its old contents.
    const struct {
        const char* what;
        byte_vector in;
        size_t room;
        jaacd_result result;
        size_t length;
        bool audible;
    } cases[] = {
        {"two blocks", adts{}.frame({one, one}), 4 * block, jaacd_ok, 2 * block, true},
        {"CRC", adts{.crc = true}.frame({one}), 4 * block, jaacd_ok, block, true},
        {"two blocks with CRC", adts{.crc = true}.frame({one, one}), 4 * block, jaacd_ok, 2 * block, true},
        {"zeros behind", join({frame, hex("00 00")}), 4 * block, jaacd_ok, block, true},
        {"the next header behind", join({frame, byte_vector(frame.begin(), frame.begin() + 7)}), 4 * block, jaacd_ok,
         block, true},
        {"no channel", adts{}.frame({bytes({end})}), 4 * block, jaacd_ok, block, false},
        {"header alone", adts{}.frame({{}}), block, jaacd_ok, 0, false},
        {"half a header", hex("ff f1 60 40 00 ff"), block, jaacd_invalid, block, true},
        {"too little room", frame, block - 1, jaacd_overflow, block - 1, true},
    };
    for (const auto& [what, in, room, result, length, audible] : cases) {
        jaacd_info info;
        // Filled with ones, so a silent result shows that zeros were really written, and an
        // untouched buffer counts as audible.
        pcm buffer(room, 1);
        std::span<int16_t> out = buffer;
        EXPECT_EQ(jaacd_decode(*jaacd_create({true, frame}, info), in, out), result) << what;
        EXPECT_EQ(out.size(), length) << what;
        EXPECT_EQ(energy(out) > 0, audible) << what;
    }
}

TEST(jaacd, names_what_it_cannot_decode_and_refuses_it) {
    // Empty words stand for a configuration that can be decoded.
    for (const auto& [configuration, words] : std::initializer_list<std::pair<byte_vector, std::string>>{
             {hex("12 10"), ""},
             {hex("2a 10"), ""},  // spectral band replication on an LC core
             {hex("0a 10"), "AAC Main profile"},
             {hex("22 10"), "AAC LTP profile"},
             {hex("12 38"), "7.1 sound"},
             {hex("ba 10"), "AAC object type 23"}}) {
        const auto stream = jaacd_stream_info({.adts = false, .data = configuration});
        ASSERT_TRUE(stream);
        EXPECT_EQ(jaacd_unsupported(*stream), words);
        jaacd_info info;
        // Creation must fail exactly when there is something to name.
        EXPECT_EQ(jaacd_create({.adts = false, .data = configuration}, info) == nullptr, !words.empty()) << words;
    }
}

TEST(aac_wrappers, refuse_what_they_cannot_code) {
    jaacd_info info;
    // Too short or otherwise unusable configurations give no decoder, and neither does an ADTS
    // start without a sync word.
    for (const char* config : {"", "14", "17 88 00 1c b6"}) EXPECT_FALSE(jaacd_create({false, hex(config)}, info));
    EXPECT_FALSE(jaacd_create({true, hex("00 00 00 00 00 00 00 00")}, info));

    byte_span config;
    // Either a frame of no samples or an unsupported rate is enough to refuse; the encoder made
    // after these two has neither.
    EXPECT_FALSE(jaace_create({.kbps = 16, .channels = 1, .sample_rate = 16000, .samples_per_frame = 0}, config));
    EXPECT_FALSE(jaace_create({.kbps = 16, .channels = 1, .sample_rate = 7350}, config));
    const auto encoder = jaace_create({.kbps = 16, .channels = 1, .sample_rate = 16000}, config);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(to_vector(config), hex("14 08"));

    byte_vector buffer(4096);
    std::span<uint8_t> out = buffer;
    EXPECT_EQ(jaace_encode(*encoder, {}, out), jaace_invalid);
    // 100 samples do not fill a block, which is a different error from having none at all.
    EXPECT_EQ(jaace_encode(*encoder, pcm(100), out), jaace_failed);
    // Neither failure may shrink out, which on success is cut to the bytes written.
    EXPECT_EQ(out.size(), buffer.size());
}

}  // namespace
}  // namespace jme::test
