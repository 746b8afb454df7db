/*
 * Turns a codebook's codeword list into a two-step lookup: a table indexed by the top bits for
 * short words, and a sorted list for longer ones.
 */
#include "jaacd/huffman.h"

#include <algorithm>
#include <iterator>

#include "jaacd/standard_tables.h"

namespace jme::aac {
namespace {

// Counts the nonzero digits of the symbol, one sign each: in base 3, symbol 5 has digits 1 and 2,
// so 2 bits.
unsigned sign_bits(const tuple_format& format, unsigned symbol) {
    if (format.bias != 0) return 0;
    unsigned count = 0;
    for (; symbol != 0; symbol /= format.base) count += symbol % format.base != 0;
    return count;
}

}  // namespace

huffman_table::huffman_table(unsigned codebook) {
    uint16_t symbol = 0;
    for (const auto [length, bits] : codewords[codebook]) {
        const entry meaning{symbol, length, static_cast<uint8_t>(length + sign_bits(tuple_formats[codebook], symbol))};
        if (length <= prefix_bits) {
            const unsigned free_bits = prefix_bits - length;
            std::fill_n(by_prefix_.begin() + (bits << free_bits), 1U << free_bits, meaning);
        } else {
            long_words_.push_back({bits << (32 - length), meaning});
        }
        ++symbol;
    }
    std::ranges::sort(long_words_, {}, &long_word::bits);
}

huffman_table::entry huffman_table::find_long(uint32_t bits) const {
    // Left-aligned words sort by value, so the match is the last one not above `bits`.
    return std::prev(std::ranges::upper_bound(long_words_, bits, {}, &long_word::bits))->meaning;
}

}  // namespace jme::aac
