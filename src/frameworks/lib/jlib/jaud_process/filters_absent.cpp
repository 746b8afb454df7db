// For a build without speexdsp.
#include "jaud_process/filters.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jaud_process.jaud_process");

namespace jme {
namespace {

class pass_through final : public voice_filter {
public:
    void run(std::span<int16_t>, std::span<const int16_t>) override {}
};

}  // namespace

std::unique_ptr<voice_filter> voice_filter_create(const jaud_process_desc& desc) {
    JME_ERR("jaud_process_create(session[%s]) built without speexdsp: echo, noise and gain are left as they are.",
            desc.session.c_str());
    return std::make_unique<pass_through>();
}

std::unique_ptr<rate_converter> rate_converter_create(uint32_t input_rate, uint32_t output_rate) {
    JME_ERR("aud_resampler(from[%u], to[%u]) failed: built without speexdsp.", input_rate, output_rate);
    return nullptr;
}

}  // namespace jme
