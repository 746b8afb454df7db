/*
 * Parses the header of a video file and that of its first frame, neither of which may reach past
 * the input.
 */
#include "fuzz.h"
#include "platforms/virtual/file_formats.h"

void jme::fuzz(byte_span input) {
    const auto header = y4m_parse_header(input);
    if (!header) return;
    FUZZ_CHECK(header->size <= input.size() && header->frame_size() > 0 && header->frame_interval > 0);
    FUZZ_CHECK(y4m_parse_frame_header(input.subspan(header->size)).value_or(0) <= input.size() - header->size);
}
