// A message of a stream link.
#include "fuzz.h"
#include "p2p_media/sample_header.h"

namespace jme {

void fuzz(byte_span input) {
    using p2p_media::stream_sample_header;
    byte_reader in(input);
    const auto header = stream_sample_header::read(in);
    if (!header) return;
    // An accepted header was read in full and leaves at least one byte of content behind it.
    FUZZ_CHECK(in.ok() && !in.empty());

    byte_vector relayed;
    // `rest` does not move the reader, so `in` still counts the content when the two are compared
    // below.
    byte_writer(relayed).put(header->write()).put(in.rest());
    byte_reader again(relayed);
    FUZZ_CHECK(stream_sample_header::read(again) == header && again.remaining() == in.remaining());
}

}  // namespace jme
