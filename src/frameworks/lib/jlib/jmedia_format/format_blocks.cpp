/*
 * Converts the format blocks of media types between fixed-size little-endian bytes and structures.
 * Each read() takes the fields in the order in which its write() puts them, so the two must change
 * together. Fields of variable length sit in room of a fixed capacity, which keeps every later
 * offset constant. Values that do not fit or cannot be used give nothing instead of a block or
 * structure.
 */
#include "jmedia_format/format_blocks.h"

namespace jme {
namespace {

// A field is a length word and then `capacity` bytes, of which that many are used.
byte_vector read_field(byte_reader& in, size_t capacity) {
    const uint32_t length = in.le32();
    // Takes the whole capacity whatever the length says, so that the next field is found at its
    // fixed place.
    const byte_span room = in.take(capacity);
    if (length <= room.size()) return to_vector(room.first(length));
    // An empty field is valid and also returns an empty vector, so the reader's state is what
    // tells the caller of a bad length.
    in.fail();
    return {};
}

void write_field(span_writer& out, byte_span value, size_t capacity) {
    // The value must not exceed the capacity, as the unsigned subtraction would wrap; the callers
    // check that first.
    out.le32(static_cast<uint32_t>(value.size())).put(value).zeros(capacity - value.size());
}

constexpr size_t word = sizeof(uint32_t);
// Ties the declared sizes to the layout written below: four words and two fields here, two words
// and one field for AAC.
static_assert(video_h264_fmt::size == 4 * word + 2 * (word + video_h264_fmt::max_parameter_set));
static_assert(audio_aac_fmt::size == 2 * word + word + audio_aac_fmt::max_dec_spec);

}  // namespace

std::optional<video_h264_fmt> video_h264_fmt::read(byte_span block) {
    byte_reader in(block);
    // Braces evaluate the reads from left to right, which the layout relies on; function arguments
    // in parentheses would give no such order.
    video_h264_fmt fmt{in.le32(), in.le32(), in.le32(), in.le32()};
    fmt.sps = read_field(in, max_parameter_set);
    fmt.pps = read_field(in, max_parameter_set);
    if (!in.ok()) return std::nullopt;
    return fmt;
}

std::optional<std::array<uint8_t, video_h264_fmt::size>> video_h264_fmt::write() const {
    if (sps.size() > max_parameter_set || pps.size() > max_parameter_set) return std::nullopt;
    std::array<uint8_t, size> block{};
    span_writer out(block);
    out.le32(fps).le32(bit_rate).le32(width).le32(height);
    write_field(out, sps, max_parameter_set);
    write_field(out, pps, max_parameter_set);
    return block;
}

std::optional<video_yuv_fmt> video_yuv_fmt::read(byte_span block) {
    byte_reader in(block);
    in.skip(word);
    const video_yuv_fmt fmt{in.le32(), in.le32()};
    // Both sides must be from 1 to max_side, so a block whose size is still zero is refused.
    if (std::min(fmt.width, fmt.height) == 0 || std::max(fmt.width, fmt.height) > max_side) return std::nullopt;
    return fmt;
}

std::array<uint8_t, video_yuv_fmt::size> video_yuv_fmt::write() const {
    std::array<uint8_t, size> block{};
    span_writer(block).le32(0).le32(width).le32(height);
    return block;
}

std::optional<audio_aac_fmt> audio_aac_fmt::read(byte_span block) {
    byte_reader in(block);
    audio_aac_fmt fmt{in.le32(), in.le32(), read_field(in, max_dec_spec)};
    if (!in.ok()) return std::nullopt;
    return fmt;
}

std::optional<std::array<uint8_t, audio_aac_fmt::size>> audio_aac_fmt::write() const {
    // Checked before anything is written, since write_field() relies on it.
    if (dec_spec.size() > max_dec_spec) return std::nullopt;
    std::array<uint8_t, size> block{};
    span_writer out(block);
    write_field(out.le32(sample_rate).le32(kbps), dec_spec, max_dec_spec);
    return block;
}

std::optional<audio_pcm_fmt> audio_pcm_fmt::read(byte_span block) {
    // A longer block is accepted, and what follows the rate is ignored.
    if (block.size() < size) return std::nullopt;
    return audio_pcm_fmt{byte_reader(block).le32()};
}

std::array<uint8_t, audio_pcm_fmt::size> audio_pcm_fmt::write() const {
    std::array<uint8_t, size> block{};
    span_writer(block).le32(sample_rate);
    return block;
}

}  // namespace jme
