// Whatever decodes can be written, and what is written is a fixed point.
#include "fuzz.h"
#include "jrtmp/amf0.h"

void jme::fuzz(byte_span input) {
    const auto values = amf0_buf2tree(input);
    if (!values) return;
    amf_dump_tree(*values);
    const auto written = amf0_tree2buf(*values);
    FUZZ_CHECK(written);
    const auto again = amf0_buf2tree(*written);
    FUZZ_CHECK(again && amf0_tree2buf(*again) == written);
}
