#include "jaud_process/aud_resampler.h"

#include <cstring>

#include "jaud_process/filters.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jaud_process.aud_resampler");

namespace jme {
namespace {

// A peer names the rate. These bound the size of the filter, and how much a piece can grow.
constexpr uint32_t min_rate = 4000;
constexpr uint32_t max_rate = 192000;

}  // namespace

aud_resampler::aud_resampler() = default;
aud_resampler::~aud_resampler() = default;

std::optional<byte_span> aud_resampler::convert(byte_span pcm, uint32_t sample_rate) {
    if (pcm.size() % sizeof(int16_t) != 0 || sample_rate < min_rate || sample_rate > max_rate) {
        JME_ERR("aud_resampler(data_size[%zu], sample_rate[%u]) failed with invalid param.", pcm.size(), sample_rate);
        return std::nullopt;
    }
    if (sample_rate != input_rate_) {
        input_rate_ = sample_rate;
        converter_ = sample_rate == output_rate ? nullptr : rate_converter_create(sample_rate, output_rate);
    }
    if (sample_rate == output_rate || pcm.empty()) return pcm;
    if (!converter_) return std::nullopt;

    // The bytes need not be aligned for samples.
    input_.resize(pcm.size() / sizeof(int16_t));
    std::memcpy(input_.data(), pcm.data(), pcm.size());
    output_.resize(static_cast<size_t>(uint64_t{input_.size()} * output_rate / sample_rate) + 2);
    const size_t samples = converter_->run(input_, output_);
    return byte_span(reinterpret_cast<const uint8_t*>(output_.data()), samples * sizeof(int16_t));
}

}  // namespace jme
