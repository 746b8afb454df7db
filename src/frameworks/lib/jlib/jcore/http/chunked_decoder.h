// The chunked transfer coding of HTTP/1.1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace jme {

/// Removes the framing from a body that arrives in any pieces. Chunk extensions and trailers are ignored.
class chunked_decoder {
public:
    struct step {
        size_t consumed = 0;  ///< all of the input, unless the body ended inside it
        size_t produced = 0;  ///< body bytes, now at the start of the input
    };

    /// Decodes in place. Nothing for a chunk above 2^31 - 1 bytes, or a size line without a size.
    std::optional<step> decode(std::span<uint8_t> input);

    bool finished() const { return state_ == state::finished; }

private:
    enum class state { size, size_line, data, data_line, trailer_start, trailer_line, last_line, finished };

    bool read_framing(char c);

    state state_ = state::size;
    uint64_t chunk_left_ = 0;
    bool size_seen_ = false;  ///< its size line has had a digit
};

}  // namespace jme
