#include "jcore/http/chunked_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/numbers.h"

JME_LOG_TAG("lib.jlib.jcore.http");

namespace jme {

std::optional<chunked_decoder::step> chunked_decoder::decode(std::span<uint8_t> input) {
    step done;
    while (done.consumed < input.size() && !finished()) {
        if (state_ != state::data) {
            if (!read_framing(static_cast<char>(input[done.consumed++]))) return std::nullopt;
            continue;
        }
        const auto count = static_cast<size_t>(std::min<uint64_t>(chunk_left_, input.size() - done.consumed));
        std::memmove(&input[done.produced], &input[done.consumed], count);
        done.consumed += count;
        done.produced += count;
        chunk_left_ -= count;
        if (chunk_left_ == 0) state_ = state::data_line;
    }
    return done;
}

bool chunked_decoder::read_framing(char c) {
    if (state_ == state::size) {
        if (const int digit = hex_digit_value(c); digit >= 0) {
            chunk_left_ = chunk_left_ * 16 + static_cast<uint64_t>(digit);
            size_seen_ = true;
            return chunk_left_ <= INT32_MAX;
        }
        // Taken for the last chunk, such a line would end the body and lose what follows.
        if (!std::exchange(size_seen_, false)) return false;
        state_ = state::size_line;
    } else if (state_ == state::trailer_start) {
        state_ = c == '\r' || c == '\n' ? state::last_line : state::trailer_line;
        if (state_ == state::trailer_line) JME_WARN("http_msg__chunked_decode() entity after chunked data be ignore.");
    }

    // What is left are the states that skip to the end of their line.
    if (c != '\n') return true;
    switch (state_) {
        case state::size_line: state_ = chunk_left_ > 0 ? state::data : state::trailer_start; break;
        case state::data_line: state_ = state::size; break;
        case state::trailer_line: state_ = state::trailer_start; break;
        default: state_ = state::finished;
    }
    return true;
}

}  // namespace jme
