#include "jcore/sys/wavefile.h"

#include <array>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/dump_name.h"
#include "jcore/sys/file.h"

JME_LOG_TAG("lib.jlib.jcore.wavefile");

namespace jme {
namespace {

constexpr size_t header_size = 44;
constexpr uint64_t longest_gap = 1 << 20;

using wav_header = std::array<uint8_t, header_size>;

wav_header make_header(wav_format format, uint64_t file_size) {
    constexpr uint16_t pcm = 1;
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(file_size, UINT32_MAX));
    wav_header header;
    span_writer out(header);
    out.text("RIFF").le32(size - 8).text("WAVE");
    out.text("fmt ").le32(16).le16(pcm).le16(static_cast<uint16_t>(format.channels));
    out.le32(format.sample_rate).le32(format.sample_rate * format.frame_size());
    out.le16(static_cast<uint16_t>(format.frame_size())).le16(static_cast<uint16_t>(format.bits));
    out.text("data").le32(size - header_size);
    return header;
}

}  // namespace

wav_file::wav_file(std::string name, os::file file, wav_format format)
    : name_(std::move(name)), file_(std::move(file)), format_(format), size_(header_size) {}

std::unique_ptr<wav_file> wav_open(const std::string& name, wav_format format) {
    if (format.channels < 1 || format.channels > 2 || format.sample_rate == 0 || format.bits == 0 ||
        format.bits % 8 != 0) {
        JME_ERR("wav_open(filename[%s]) file with invalid channels[%u], sample_rate[%u] or bits[%u].", name.c_str(),
                format.channels, format.sample_rate, format.bits);
        return nullptr;
    }
    os::file file(name, os::open_mode::create);
    if (!file || !file.write_at(0, wav_header{})) {
        JME_ERR("wav_open(filename[%s]) failed with syserr[%s].", name.c_str(), sys_error_text().c_str());
        return nullptr;
    }
    return std::make_unique<wav_file>(name, std::move(file), format);
}

int wav_write(wav_file& file, byte_span pcm, uint32_t tick_ms) {
    const uint32_t frame_size = file.format_.frame_size();
    if (!file.file_ || pcm.empty() || pcm.size() % frame_size != 0) {
        JME_ERR("wav_write(file[%s], size[%zu]) failed with invalid param.", file.name_.c_str(), pcm.size());
        return -1;
    }

    const uint64_t expected = uint64_t{tick_ms} * file.format_.sample_rate * frame_size / 1000;
    const uint64_t gap = expected > file.size_ ? expected - file.size_ : 0;
    if (gap > longest_gap) {
        JME_ERR("wav_write(file[%s], size[%zu], tick[%u]) failed with invalid tick empty too long.", file.name_.c_str(),
                pcm.size(), tick_ms);
        return -2;
    }

    // Writing beyond the end leaves zeros in between.
    const uint64_t offset = file.size_ + gap - gap % frame_size;
    if (!file.file_.write_at(offset, pcm)) {
        JME_ERR("wav_write(file[%s], size[%zu], tick[%u]) failed fwrite() with syserr[%s].", file.name_.c_str(),
                pcm.size(), tick_ms, sys_error_text().c_str());
        return -4;
    }
    file.size_ = offset + pcm.size();
    return 0;
}

int wav_close(wav_file& file) {
    if (!file.file_) return 0;
    const bool written = file.file_.write_at(0, make_header(file.format_, file.size_));
    if (file.file_.close() && written) return 0;
    JME_ERR("wav_close(file[%s]) failed when wav__save_file_header().", file.name_.c_str());
    return -1;
}

std::unique_ptr<wav_file> wav_log_open(std::string_view module, std::string_view type, int32_t id, wav_format format) {
    static constinit std::atomic<uint32_t> sequence = 0;
    const auto name = dump_family{"wave_log", "wave_log_module", sequence}.next_name(module, type, id, "wav");
    return name ? wav_open(*name, format) : nullptr;
}

}  // namespace jme
