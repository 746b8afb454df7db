// The first two bytes give the ring's capacity and the size of the pieces; the rest is a raw H.264 file.
#include "fh264file/annex_b_ring.h"
#include "fuzz.h"

namespace jme {

void fuzz(byte_span input) {
    byte_reader in(input);
    const size_t capacity = 10 + in.u8();
    const size_t piece = 1 + in.u8() % (capacity - 2);
    annex_b_ring ring(capacity);
    int refusals = 0;
    while (!in.empty()) {
        const byte_span next = in.rest().first(std::min(piece, in.remaining()));
        if (ring.write(next)) {
            in.skip(next.size());
            refusals = 0;
        } else {
            FUZZ_CHECK(++refusals == 1);  // never a stall
        }
        if (in.empty()) ring.finish();
        while (const auto nal = ring.take_nal()) {
            FUZZ_CHECK(!nal->empty() && nal->back() != 0);
            FUZZ_CHECK(text_of(*nal).find(std::string_view("\0\0\1", 3)) == std::string_view::npos);
        }
    }
    FUZZ_CHECK(ring.room() == capacity);
}

}  // namespace jme
