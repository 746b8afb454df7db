/*
 * Makes test sound, converts it to and from bytes, runs it through ffmpeg and measures it. Sound
 * is interleaved 16-bit values throughout. The ffmpeg helpers work in a temporary directory and
 * return copies, so nothing depends on the files afterwards.
 */
#include "codecs/sound.h"

#include <climits>
#include <cmath>
#include <numbers>

#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme::test {

pcm busy_sound(size_t frames, int channels, uint32_t sample_rate) {
    constexpr size_t click_interval = 5000;
    const byte_vector noise = random_bytes(frames * channels);
    pcm sound(noise.size());
    for (size_t i = 0; i < sound.size(); ++i) {
        const size_t frame = i / channels;
        const auto channel = static_cast<double>(i % channels);
        const auto tone = [&](double hertz) { return std::sin(2 * std::numbers::pi * hertz * frame / sample_rate); };
        const double click = std::exp(-static_cast<double>(frame % click_interval) / 60);
        // The hiss shares noise[frame] between the channels and is weaker in the later ones. At a
        // click it reaches 128 * 104 = 13312 in channel 0, so with 9000 from the tones and 32 from
        // the separate noise the sum stays within int16_t.
        const double common_hiss = (noise[frame] - 128) * (100 * click + 4 / (1 + channel));
        sound[i] =
            static_cast<int16_t>(7000 * tone(440) + 2000 * tone(900 + 500 * channel) + common_hiss + noise[i] / 8.0);
    }
    return sound;
}

// A view without a copy: the samples must outlive it.
byte_span bytes_of_pcm(std::span<const int16_t> samples) {
    return {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()};
}

pcm pcm_of(byte_span bytes) {
    pcm samples;
    for (byte_reader in(bytes); !in.empty();) samples.push_back(static_cast<int16_t>(in.le16()));
    return samples;
}

byte_vector ffmpeg_encode_aac(const pcm& sound, int channels, uint32_t sample_rate, const std::string& options) {
    const temp_dir dir;
    write_file(dir / "in.pcm", text_of(bytes_of_pcm(sound)));
    ffmpeg("-f s16le -ac " + std::to_string(channels) + " -ar " + std::to_string(sample_rate) + " -i " +
           dir / "in.pcm" + " -c:a aac " + options + " " + dir / "out.aac");
    return to_vector(bytes_of(read_file(dir / "out.aac")));
}

pcm ffmpeg_decode_sound(byte_span file) {
    const temp_dir dir;
    write_file(dir / "in", text_of(file));
    // ffmpeg finds the format from the content, as the name has no extension. Rate and channel
    // count stay those of the input.
    ffmpeg("-i " + dir / "in" + " -f s16le " + dir / "out.pcm");
    return pcm_of(bytes_of(read_file(dir / "out.pcm")));
}

int largest_difference(const pcm& a, const pcm& b) {
    // Unequal lengths or a silent `a` count as the worst difference, so an empty or silent output
    // cannot pass as a match.
    if (a.size() != b.size() || energy(a) == 0) return INT_MAX;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

double energy(std::span<const int16_t> samples) {
    double sum = 0;
    // Summed as double, because two squares of -32768 already exceed a 32-bit int.
    for (const double sample : samples) sum += sample * sample;
    return sum;
}

}  // namespace jme::test
