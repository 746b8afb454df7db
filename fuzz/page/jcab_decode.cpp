// The input is a package file. Its CRC is repaired, or hardly a change would get past the header.
#include "fuzz.h"
#include "jcab/file_cab.h"
#include "jcore/crypto/crc.h"

void jme::fuzz(byte_span input) {
    constexpr size_t crc_offset = 8;
    constexpr size_t payload_size_offset = 20;
    byte_vector file = to_vector(input);
    if (file.size() > payload_size_offset) {
        // Below 16 MiB, since the sanitizer pays for every byte that is allocated.
        file[payload_size_offset] &= 0xe0;
        span_writer(std::span(file).subspan(crc_offset)).be32(0);
        span_writer(std::span(file).subspan(crc_offset)).be32(crc32_update(0, file));
    }
    const std::unique_ptr<jcab> cab = jcab_decode(file);
    if (!cab) return;
    for (const jcab_entry& entry : cab->entries()) {
        FUZZ_CHECK(entry.data.size() <= jcab_max_size);
        if (!entry.data.empty()) crc32_update(entry.data.front(), entry.data.last(1));
    }
}
