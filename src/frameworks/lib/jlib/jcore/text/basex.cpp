#include "jcore/text/basex.h"

#include <algorithm>
#include <array>

#include "jcore/log/printf_ex.h"
#include "platforms/api/system.h"

JME_LOG_TAG("lib.jlib.jcore.base64");

namespace jme {
namespace {

constexpr uint32_t alphabet_mask = 0x3;
constexpr unsigned symbol_bits = 6;
constexpr std::string_view base64_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::string_view jorvex64_characters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.";

/// The symbols in the order of their values, then the pad character.
class alphabet {
public:
    static constexpr size_t symbols = 1 << symbol_bits;
    static constexpr uint8_t no_symbol = 255;

    explicit alphabet(std::string_view characters) {
        std::ranges::copy(characters, characters_.begin());
        values_.fill(no_symbol);
        for (uint8_t value = 0; value < symbols; ++value) values_[static_cast<uint8_t>(characters[value])] = value;
    }

    static bool is_valid(std::string characters) {
        std::ranges::sort(characters);
        return characters.size() == symbols + 1 && characters.front() > ' ' && characters.back() <= '~' &&
               std::ranges::adjacent_find(characters) == characters.end();
    }

    char symbol(uint32_t value) const { return characters_[value % symbols]; }
    char pad() const { return characters_.back(); }
    uint8_t value(char c) const { return values_[static_cast<uint8_t>(c)]; }

private:
    std::array<char, symbols + 1> characters_;
    std::array<uint8_t, 256> values_;
};

alphabet own_alphabet() {
    const auto setting = os::environment("jorvex64_alphabet");
    if (setting && alphabet::is_valid(*setting)) return alphabet(*setting);
    if (setting) JME_ERR("jorvex64_alphabet is not 65 distinct printable characters; the default is used.");
    return alphabet(jorvex64_characters);
}

const alphabet* find_alphabet(uint32_t flags, const char* caller) {
    static const alphabet known[] = {alphabet(base64_characters), own_alphabet()};
    if ((flags & alphabet_mask) < std::size(known)) return &known[flags & alphabet_mask];
    JME_ERR("%s(flag[0x%08x]) failed with unknown type.", caller, flags);
    return nullptr;
}

}  // namespace

std::optional<std::string> basex_encode(byte_span data, uint32_t flags, size_t line_len) {
    const alphabet* characters = find_alphabet(flags, "basex_encode");
    if (!characters) return std::nullopt;

    std::string text;
    text.reserve(data.size() / 3 * 4 + 4);
    size_t symbols = 0;
    const auto put = [&](uint32_t value) {
        text += characters->symbol(value);
        ++symbols;
        if (line_len != 0 && symbols % line_len == 0) text += flags & basex_crlf ? "\r\n" : "\n";
    };

    uint32_t bits = 0;
    unsigned bit_counts = 0;
    for (const uint8_t byte : data) {
        bits = bits << 8 | byte;
        for (bit_counts += 8; bit_counts >= symbol_bits;) put(bits >> (bit_counts -= symbol_bits));
    }
    if (bit_counts != 0) put(bits << (symbol_bits - bit_counts));
    if (flags & basex_pad) text.append((4 - symbols % 4) % 4, characters->pad());
    return text;
}

std::optional<byte_vector> basex_decode(std::string_view text, uint32_t flags) {
    const alphabet* characters = find_alphabet(flags, "basex_decode");
    if (!characters) return std::nullopt;

    byte_vector data;
    data.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    unsigned bit_counts = 0;
    for (const char c : text.substr(0, text.find(characters->pad()))) {
        const uint8_t value = characters->value(c);
        if (value == alphabet::no_symbol) continue;
        bits = bits << symbol_bits | value;
        bit_counts += symbol_bits;
        if (bit_counts >= 8) data.push_back(static_cast<uint8_t>(bits >> (bit_counts -= 8)));
    }
    return data;
}

}  // namespace jme
