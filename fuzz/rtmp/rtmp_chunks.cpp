// How the network cuts the bytes must not change the messages. The first two bytes choose the chunk size and the cut.
#include "fuzz.h"
#include "jrtmp/rtmp_chunk.h"

namespace jme {
namespace {

byte_vector transcript(byte_span bytes, uint32_t chunk_size, size_t piece_size) {
    rtmp_chunk_reader reader;
    reader.set_chunk_size(chunk_size);
    byte_vector all;
    byte_writer out(all);
    for (byte_reader rest(bytes); !rest.empty();) {
        const byte_vector piece = to_vector(rest.take(std::min(piece_size, rest.remaining())));
        byte_reader in(piece);
        while (const auto msg = reader.get_msg(in)) {
            out.u8(static_cast<uint8_t>(msg->type)).be32(msg->timestamp).be32(msg->msg_stream_id);
            out.be32(msg->chunk_stream_id).be64(msg->data.size()).put(msg->data);
        }
        if (!in.ok()) {
            out.text("refused");
            break;
        }
    }
    return all;
}

}  // namespace

void fuzz(byte_span input) {
    byte_reader in(input);
    const uint32_t chunk_size = in.u8() + 1u;
    const size_t piece_size = in.u8() + 1u;
    FUZZ_CHECK(transcript(in.rest(), chunk_size, piece_size) == transcript(in.rest(), chunk_size, SIZE_MAX));
}

}  // namespace jme
