// The AAC decoder on a whole stream, and its wrapper on access units.

#include "fuzz.h"
#include "jaacd/jaacd.h"

namespace jme {
namespace {

/// A block can be as short as a byte, so a long input would otherwise be slow.
constexpr int max_calls = 12;

/// Room for an ADTS frame of four blocks of six channels.
std::array<int16_t, jaacd_max_unit_samples> pcm;

void decode_stream(byte_span input) {
    const auto decoder = aacdec_open();
    for (int call = 0; call < max_calls && !input.empty(); ++call) {
        const size_t before = input.size();
        const bool decoded = aacdec_decode(*decoder, input, pcm) == aacdec_result::ok;
        FUZZ_CHECK(decoded ? input.size() < before : input.size() == before);
        if (!decoded) input = input.subspan(1);
    }
}

/// Two bytes of configuration, then each unit behind its length.
void decode_units(byte_reader in, bool adts) {
    const byte_span config = in.take(2);
    jaacd_info info;
    const auto decoder = jaacd_create({adts, adts ? in.rest() : config}, info);
    for (int call = 0; decoder && call < max_calls && !in.empty(); ++call) {
        std::span<int16_t> out = pcm;
        const bool decoded = jaacd_decode(*decoder, in.take(in.u8()), out) == jaacd_ok;
        FUZZ_CHECK(!decoded || out.empty() || out.size() % (info.channels * aacdec_state::block_samples) == 0);
    }
}

}  // namespace

void fuzz(byte_span input) {
    byte_reader in(input);
    const uint8_t mode = in.u8() % 3;
    mode == 0 ? decode_stream(in.rest()) : decode_units(in, mode == 2);
}

}  // namespace jme
