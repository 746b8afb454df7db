/*
 * Takes items off the front of the input and builds them again, which must give the same bytes.
 */
#include "jcore/container/tlv.h"

#include "fuzz.h"

void jme::fuzz(byte_span input) {
    byte_vector rebuilt;
    // Its size is also the read position, so an item rebuilt at another length would shift all
    // that follow.
    byte_writer out(rebuilt);
    while (const auto item = tlv_parse(input.subspan(out.size()))) tlv_build(out, item->type, item->value);
    FUZZ_CHECK(std::ranges::equal(rebuilt, input.first(rebuilt.size())));
}
