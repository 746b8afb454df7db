// Parameter sets that were read from a header survive being put into ours.
#include "fuzz.h"
#include "jrtmp/flv_tag.h"

void jme::fuzz(byte_span input) {
    h264_refer sets, again;
    if (flv_read_avc_sequence_header(input, sets) != flv_header_status::ok || !sets.usable()) return;
    FUZZ_CHECK(flv_read_avc_sequence_header(flv_avc_sequence_header(sets), again) == flv_header_status::ok);
    FUZZ_CHECK(again == sets);
}
