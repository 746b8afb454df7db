#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <vector>

#include "jaud_process/filters.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jaud_process.jaud_process");

namespace jme {
namespace {

template <auto Destroy>
struct deleter {
    void operator()(auto* state) const { Destroy(state); }
};

using echo_state = std::unique_ptr<SpeexEchoState, deleter<speex_echo_state_destroy>>;
using preprocess_state = std::unique_ptr<SpeexPreprocessState, deleter<speex_preprocess_state_destroy>>;
using resampler_state = std::unique_ptr<SpeexResamplerState, deleter<speex_resampler_destroy>>;

class speex_voice_filter final : public voice_filter {
public:
    /// Returns the name of what could not be made, or null.
    const char* init(const jaud_process_desc& desc) {
        auto rate = static_cast<int32_t>(desc.sample_rate);
        const auto frame_samples = static_cast<int>(desc.frame_samples);
        preprocessor_.reset(speex_preprocess_state_init(frame_samples, rate));
        if (!preprocessor_) return "audio processor";

        if (desc.flag & jaud_process_aec) {
            canceller_.reset(speex_echo_state_init(frame_samples, static_cast<int>(desc.echo_tail)));
            if (!canceller_) return "echo proceccor";
            recorded_.resize(desc.frame_samples);
            speex_echo_ctl(canceller_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            speex_preprocess_ctl(preprocessor_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, canceller_.get());
            set<int32_t>(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, desc.echo_suppress);
            set<int32_t>(SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, desc.echo_suppress_active);
        }
        if (desc.flag & jaud_process_ans) {
            set<int32_t>(SPEEX_PREPROCESS_SET_DENOISE, 1);
            set<int32_t>(SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, desc.noise_suppress);
        }
        if (desc.flag & jaud_process_agc) {
            set<int32_t>(SPEEX_PREPROCESS_SET_AGC, 1);
            set<float>(SPEEX_PREPROCESS_SET_AGC_LEVEL, desc.agc_level);
            set<int32_t>(SPEEX_PREPROCESS_SET_AGC_TARGET, static_cast<int32_t>(desc.agc_target));
            set<int32_t>(SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, desc.agc_max_gain);
            set<int32_t>(SPEEX_PREPROCESS_SET_AGC_INCREMENT, desc.agc_increment);
            set<int32_t>(SPEEX_PREPROCESS_SET_AGC_DECREMENT, desc.agc_decrement);
        }
        return nullptr;
    }

    void run(std::span<int16_t> frame, std::span<const int16_t> reference) override {
        if (canceller_) {
            std::ranges::copy(frame, recorded_.begin());
            speex_echo_cancellation(canceller_.get(), recorded_.data(), reference.data(), frame.data());
        }
        speex_preprocess_run(preprocessor_.get(), frame.data());
    }

private:
    /// The library reads the value through a `void*`, so each request names the type that it takes.
    template <class Value>
    void set(int request, Value value) {
        speex_preprocess_ctl(preprocessor_.get(), request, &value);
    }

    echo_state canceller_;
    preprocess_state preprocessor_;
    std::vector<int16_t> recorded_;
};

class speex_rate_converter final : public rate_converter {
public:
    explicit speex_rate_converter(resampler_state state) : state_(std::move(state)) {}

    size_t run(std::span<const int16_t> input, std::span<int16_t> output) override {
        auto taken = static_cast<spx_uint32_t>(input.size());
        auto written = static_cast<spx_uint32_t>(output.size());
        speex_resampler_process_int(state_.get(), 0, input.data(), &taken, output.data(), &written);
        return written;
    }

private:
    resampler_state state_;
};

}  // namespace

std::unique_ptr<voice_filter> voice_filter_create(const jaud_process_desc& desc) {
    auto filter = std::make_unique<speex_voice_filter>();
    if (const char* const missing = filter->init(desc)) {
        JME_ERR("jaud_process_create(session[%s]) failed when init %s.", desc.session.c_str(), missing);
        return nullptr;
    }
    return filter;
}

std::unique_ptr<rate_converter> rate_converter_create(uint32_t input_rate, uint32_t output_rate) {
    int error = 0;
    resampler_state state(speex_resampler_init(1, input_rate, output_rate, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error));
    if (!state) {
        JME_ERR("aud_resampler(from[%u], to[%u]) failed: %s", input_rate, output_rate, speex_resampler_strerror(error));
        return nullptr;
    }
    return std::make_unique<speex_rate_converter>(std::move(state));
}

}  // namespace jme
