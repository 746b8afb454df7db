// Decoding one Huffman codeword.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace jme::aac {

/// One codebook, ready for lookup. The books are complete, so any bits begin with a codeword.
class huffman_table {
public:
    struct entry {
        uint16_t symbol = 0;
        uint8_t length = 0;
        uint8_t length_with_signs = 0;
    };

    huffman_table() = default;
    explicit huffman_table(unsigned codebook);

    /// The codeword at the top of `bits`.
    entry find(uint32_t bits) const {
        const entry found = by_prefix_[bits >> (32 - prefix_bits)];
        return found.length != 0 ? found : find_long(bits);
    }

private:
    static constexpr unsigned prefix_bits = 10;

    struct long_word {
        uint32_t bits;  ///< left-aligned
        entry meaning;
    };

    entry find_long(uint32_t bits) const;

    std::array<entry, 1 << prefix_bits> by_prefix_;
    std::vector<long_word> long_words_;  ///< the rare ones that no prefix holds, in ascending order
};

}  // namespace jme::aac
