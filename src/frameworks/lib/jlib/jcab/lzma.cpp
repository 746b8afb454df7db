#include "jcab/lzma.h"

#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <cstdlib>

namespace jme {
namespace {

ISzAlloc heap() {
    return {[](void*, size_t size) { return std::malloc(size); }, [](void*, void* block) { std::free(block); }};
}

}  // namespace

std::optional<size_t> lzma_compress(byte_span data, std::span<uint8_t> stream, lzma_properties& properties) {
    CLzmaEncProps settings;
    LzmaEncProps_Init(&settings);
    settings.level = 9;
    settings.dictSize = 16 << 20;
    settings.lc = 3;
    settings.lp = 0;
    settings.pb = 2;
    settings.fb = 32;

    ISzAlloc memory = heap();
    SizeT stream_size = stream.size();
    SizeT properties_size = properties.size();
    const SRes result = LzmaEncode(stream.data(), &stream_size, data.data(), data.size(), &settings, properties.data(),
                                   &properties_size, /*writeEndMark=*/0, nullptr, &memory, &memory);
    return result == SZ_OK ? std::optional(stream_size) : std::nullopt;
}

bool lzma_uncompress(byte_span stream, byte_span properties, std::span<uint8_t> data) {
    ISzAlloc memory = heap();
    SizeT data_size = data.size();
    SizeT stream_size = stream.size();
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes result = LzmaDecode(data.data(), &data_size, stream.data(), &stream_size, properties.data(),
                                   static_cast<unsigned>(properties.size()), LZMA_FINISH_END, &status, &memory);
    return result == SZ_OK && data_size == data.size();
}

}  // namespace jme
