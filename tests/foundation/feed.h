#pragma once

#include <algorithm>
#include <string_view>

#include "jcore/http/http_msg.h"

namespace jme::test {

/// Gives a message all of `text`, in pieces of at most `piece` bytes, and returns the last result.
inline int feed(http_msg& msg, std::string_view text, size_t piece = SIZE_MAX) {
    int result = http_msg_append(msg, 0);
    while (!text.empty() && result >= 0) {
        const auto room = http_msg_buf_prepare(msg);
        const size_t count = std::min({room.size(), text.size(), piece});
        std::copy_n(text.begin(), count, room.begin());
        text.remove_prefix(count);
        result = http_msg_append(msg, count);
    }
    return result;
}

}  // namespace jme::test
