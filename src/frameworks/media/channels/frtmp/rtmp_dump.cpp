/*
 * Prints bytes as a hex dump, with the readable characters beside the digits.
 */
#include "frtmp/rtmp_dump.h"

#include <algorithm>
#include <string>

#include "jcore/text/string_ex.h"

namespace jme {

void rtmp_dump_data(std::FILE* file, byte_span data) {
    constexpr size_t bytes_per_line = 32;
    // 3 * 32 + 4 = 100 columns. A short last line is padded to this width, so its characters stay
    // in line with those above.
    constexpr int digits_width = 3 * bytes_per_line + 4;
    for (byte_reader in(data); !in.empty();) {
        std::string digits, characters;
        for (const uint8_t byte : in.take(std::min(bytes_per_line, in.remaining()))) {
            digits += format("%02x ", byte);
            characters += byte >= ' ' && byte <= '~' ? static_cast<char>(byte) : '.';
        }
        std::fprintf(file ? file : stdout, "%-*s%s\n", digits_width, digits.c_str(), characters.c_str());
    }
}

}  // namespace jme
