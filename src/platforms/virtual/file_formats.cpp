#include "platforms/virtual/file_formats.h"

#include <algorithm>

#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "platforms/api/camera.h"

namespace jme {
namespace {

constexpr uint16_t wav_pcm = 1;
constexpr uint16_t wav_extensible = 0xfffe;
constexpr uint32_t max_side = 8192;
constexpr int64_t one_second = os::camera_mode::one_second;

struct wav_layout {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
};

std::optional<wav_layout> read_layout(byte_reader in) {
    uint16_t coding = in.le16();
    const wav_layout layout{in.le16(), in.le32()};
    in.skip(6);  // bytes per second, and per frame
    const uint16_t bits = in.le16();
    if (coding == wav_extensible) {
        in.skip(8);  // size of the extension, valid bits, channel mask
        coding = in.le16();
    }
    const bool usable = in.ok() && coding == wav_pcm && bits == 16 && layout.channels > 0 && layout.sample_rate > 0;
    return usable ? std::optional(layout) : std::nullopt;
}

std::optional<wav_sound> read_sound(byte_reader in, wav_layout layout) {
    wav_sound sound{layout.sample_rate, std::vector<int16_t>(in.remaining() / sizeof(int16_t) / layout.channels)};
    if (sound.samples.empty()) return std::nullopt;
    for (int16_t& sample : sound.samples) {
        int32_t sum = 0;
        for (uint16_t i = 0; i < layout.channels; ++i) sum += static_cast<int16_t>(in.le16());
        sample = static_cast<int16_t>(sum / layout.channels);
    }
    return sound;
}

/// The first line with its end, if it is all there and begins with `word`.
std::optional<std::string_view> line_of(byte_span start, std::string_view word) {
    const std::string_view text = text_of(start);
    const size_t end = text.find('\n');
    return text.starts_with(word) && end != text.npos ? std::optional(text.substr(0, end + 1)) : std::nullopt;
}

/// 0 for one that cannot be used.
int32_t side_of(std::string_view text) {
    const uint32_t side = parse_unsigned<uint32_t>(text).value_or(0);
    return side <= max_side && side % 2 == 0 ? static_cast<int32_t>(side) : 0;
}

int64_t interval_of(std::string_view rate) {
    const uint32_t frames = parse_unsigned<uint32_t>(take_until(rate, ":")).value_or(0);
    return frames == 0 ? 0 : one_second * parse_unsigned<uint32_t>(rate).value_or(0) / frames;
}

}  // namespace

std::optional<wav_sound> wav_parse(byte_span file) {
    byte_reader in(file);
    const bool is_riff = in.take_text(4) == "RIFF";
    in.skip(4);
    if (!is_riff || in.take_text(4) != "WAVE") return std::nullopt;

    std::optional<wav_layout> layout;
    while (!in.empty()) {
        const std::string_view name = in.take_text(4);
        const uint32_t size = in.le32();
        // A file that was written to a pipe claims more than it has.
        const byte_reader chunk(in.take(std::min<uint64_t>(size, in.remaining())));
        in.skip(size % 2);
        if (name == "fmt ") layout = read_layout(chunk);
        if (name == "data" && layout) return read_sound(chunk, *layout);
    }
    return std::nullopt;
}

std::optional<y4m_header> y4m_parse_header(byte_span start) {
    const auto line = line_of(start, "YUV4MPEG2 ");
    if (!line) return std::nullopt;

    y4m_header header{.size = line->size(), .frame_interval = one_second / 25};
    std::string_view chroma = "420";
    for (const std::string_view field : split(*line, " \n")) {
        const std::string_view value = field.substr(1);
        switch (field.front()) {
            case 'W': header.width = side_of(value); break;
            case 'H': header.height = side_of(value); break;
            case 'F': header.frame_interval = interval_of(value); break;
            case 'C': chroma = value; break;
        }
    }
    const bool is_420 = chroma == "420" || chroma == "420jpeg" || chroma == "420mpeg2" || chroma == "420paldv";
    const bool has_rate = header.frame_interval >= one_second / 1000 && header.frame_interval <= one_second;
    return is_420 && has_rate && header.width > 0 && header.height > 0 ? std::optional(header) : std::nullopt;
}

std::optional<size_t> y4m_parse_frame_header(byte_span start) {
    const auto line = line_of(start, "FRAME");
    return line ? std::optional(line->size()) : std::nullopt;
}

}  // namespace jme
