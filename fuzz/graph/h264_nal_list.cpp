// Both splitters stay inside their input, no unit holds a start code, and escaping can be undone.
#include "fuzz.h"
#include "jmedia_format/video_h264.h"

void jme::fuzz(byte_span input) {
    const auto inside = [&](byte_span nal) {
        return !nal.empty() && nal.data() >= input.data() && nal.data() + nal.size() <= input.data() + input.size();
    };
    // Without its first byte the start code is a shorter pattern, and a search for that finds the
    // full one as well.
    const byte_span start_code = byte_span(h264_start_code).subspan(1);
    for (const jfmt_h264_nal& nal : jfmt_video_h264_nal_list_create(input)) {
        FUZZ_CHECK(inside(nal.data) && std::ranges::search(nal.data, start_code).empty());
    }
    for (const jfmt_h264_nal& nal : jfmt_video_h264_nal_list_create2(input)) FUZZ_CHECK(inside(nal.data));
    if (input.empty()) return;

    // Escaping adds at most one byte for every two: four zero bytes become 00 00 03 00 00 03,
    // which is six.
    byte_vector escaped(input.size() * 3 / 2), raw(input.size());
    const int size = jfmt_video_h264_nal_convert_from_raw(input, escaped);
    FUZZ_CHECK(size > 0);
    // Cut to what was written, or the unused zeros at the end would be searched and converted back
    // as well.
    escaped.resize(size);
    FUZZ_CHECK(std::ranges::search(escaped, start_code).empty());
    FUZZ_CHECK(jfmt_video_h264_nal_convert_to_raw(escaped, raw) == std::ssize(raw) && std::ranges::equal(raw, input));
}
