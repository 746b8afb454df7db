// The filters that speexdsp provides. A build has either them or a note that they are missing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "jaud_process/jaud_process.h"

namespace jme {

/// Echo cancellation, noise suppression and gain control for frames of one size.
class voice_filter {
public:
    virtual ~voice_filter() = default;

    /// Cleans `frame` in place. `reference` is a frame that the speaker has not played before `frame` began.
    virtual void run(std::span<int16_t> frame, std::span<const int16_t> reference) = 0;
};

/// `desc` has its defaults applied. Null, with a log line, on failure.
std::unique_ptr<voice_filter> voice_filter_create(const jaud_process_desc& desc);

class rate_converter {
public:
    virtual ~rate_converter() = default;

    /// Returns the number of samples written. `output` has room for all that `input` can yield.
    virtual size_t run(std::span<const int16_t> input, std::span<int16_t> output) = 0;
};

/// Null, with a log line, on failure.
std::unique_ptr<rate_converter> rate_converter_create(uint32_t input_rate, uint32_t output_rate);

}  // namespace jme
