/*
 * Decodes any text under any flags, then checks that whatever can be encoded decodes to the same
 * bytes.
 */
#include "jcore/text/basex.h"

#include "fuzz.h"

void jme::fuzz(byte_span input) {
    byte_reader in(input);
    const uint32_t flags = in.u8();
    const size_t line_len = in.u8();
    basex_decode(text_of(in.rest()), flags);
    if (const auto text = basex_encode(in.rest(), flags, line_len)) {
        FUZZ_CHECK(basex_decode(*text, flags) == to_vector(in.rest()));
    }
}
