#include "jaace/jaace.h"

#include <vo-aacenc/voAAC.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "jcore/log/printf_ex.h"
#include "jmedia_format/audio_aac.h"

JME_LOG_TAG("lib.jlib.jaace.jaace");

namespace jme {
namespace {

VO_U32 VO_API mem_alloc(VO_S32, VO_MEM_INFO* request) {
    if (!request) return VO_ERR_INVALID_ARG;
    request->VBuffer = std::malloc(static_cast<size_t>(request->Size));
    return request->VBuffer ? VO_ERR_NONE : VO_ERR_OUTOF_MEMORY;
}

VO_U32 VO_API mem_free(VO_S32, VO_PTR block) {
    std::free(block);
    return VO_ERR_NONE;
}

VO_U32 VO_API mem_set(VO_S32, VO_PTR block, VO_U8 value, VO_U32 size) {
    std::memset(block, value, size);
    return VO_ERR_NONE;
}

VO_U32 VO_API mem_copy(VO_S32, VO_PTR to, VO_PTR from, VO_U32 size) {
    std::memcpy(to, from, size);
    return VO_ERR_NONE;
}

VO_U32 VO_API mem_check(VO_S32, VO_PTR, VO_U32) {
    return VO_ERR_NONE;
}

/// Every encoder keeps a pointer to this, and only reads it.
constinit VO_MEM_OPERATOR memory_operators{mem_alloc, mem_free, mem_set, mem_copy, mem_check, nullptr, nullptr};

const VO_AUDIO_CODECAPI& library() {
    static const VO_AUDIO_CODECAPI functions = [] {
        VO_AUDIO_CODECAPI table{};
        voGetAACEncAPI(&table);
        return table;
    }();
    return functions;
}

}  // namespace

void jaace_encoder::closer::operator()(void* handle) const {
    library().Uninit(handle);
}

bool jaace_encoder::open(const jaace_desc& desc) {
    VO_CODEC_INIT_USERDATA memory{.memflag = VO_IMF_USERMEMOPERATOR, .memData = &memory_operators};
    VO_HANDLE handle = nullptr;
    if (library().Init(&handle, VO_AUDIO_CodingAAC, &memory) != VO_ERR_NONE) return false;
    handle_.reset(handle);

    AACENC_PARAM params{.sampleRate = static_cast<int>(desc.sample_rate),
                        .bitRate = static_cast<int>(desc.kbps * 1000),
                        .nChannels = static_cast<short>(desc.channels),
                        .adtsUsed = desc.adts};
    return library().SetParam(handle, VO_PID_AAC_ENCPARAM, &params) == VO_ERR_NONE;
}

std::unique_ptr<jaace_encoder> jaace_create(const jaace_desc& desc, byte_span& config) {
    const auto refuse = [&](const char* reason) {
        JME_ERR("jaace_create(kbps[%u], channels[%u], sample_rate[%u]) failed %s.", desc.kbps, desc.channels,
                desc.sample_rate, reason);
        return nullptr;
    };
    if (desc.kbps == 0 || desc.channels == 0 || desc.sample_rate == 0 || desc.samples_per_frame == 0) {
        return refuse("with invalid param");
    }

    auto encoder = std::make_unique<jaace_encoder>();
    const int config_size = jfmt_audio_aac_config_encode(encoder->config_, aac_object_type_lc, desc.sample_rate,
                                                         static_cast<int>(desc.channels));
    if (config_size <= 0) return refuse("when jfmt_audio_aac_config_encode()");
    if (!encoder->open(desc)) return refuse("when init codec");

    config = byte_span(encoder->config_).first(config_size);
    return encoder;
}

jaace_result jaace_encode(jaace_encoder& encoder, std::span<const int16_t> in, std::span<uint8_t>& out) {
    // The library counts in 32 bits on Windows.
    constexpr size_t longest = std::numeric_limits<uint32_t>::max();
    if (in.empty() || out.empty() || in.size_bytes() > longest) {
        JME_ERR("jaace_encode(in[%zu], out[%zu]) failed with invalid param.", in.size_bytes(), out.size());
        return jaace_invalid;
    }

    // The library takes its input without const, but only reads it.
    VO_CODECBUFFER input{.Buffer = reinterpret_cast<VO_PBYTE>(const_cast<int16_t*>(in.data())),
                         .Length = static_cast<VO_U32>(in.size_bytes())};
    VO_CODECBUFFER output{.Buffer = out.data(), .Length = static_cast<VO_U32>(std::min(out.size(), longest))};
    VO_AUDIO_OUTPUTINFO info{};
    library().SetInputData(encoder.handle_.get(), &input);
    if (library().GetOutputData(encoder.handle_.get(), &output, &info) != VO_ERR_NONE) {
        JME_ERR("jaace_encode(in[%zu], out[%zu]) encode failed.", in.size_bytes(), out.size());
        return jaace_failed;
    }
    out = out.first(output.Length);
    return jaace_ok;
}

}  // namespace jme
