// Inside the packet library: text written straight into a caller's buffer.
#pragma once

#include <charconv>
#include <span>
#include <string_view>

#include "jcore/container/bytes.h"
#include "jcore/pack/pack_def.h"

namespace jme::pack {

/// What does not fit is dropped, with everything after it, and from then on there is no room for anything.
class text_output {
public:
    explicit text_output(std::span<char> buffer)
        : out_({reinterpret_cast<uint8_t*>(buffer.data()), std::min(buffer.size(), pack_max_size)}) {}

    bool ok() const { return out_.ok(); }
    size_t size() const { return out_.size(); }
    bool has_room(uint64_t count) const { return out_.ok() && count <= out_.remaining(); }

    text_output& operator<<(std::string_view text) {
        out_.text(text);
        return *this;
    }
    text_output& operator<<(char c) { return *this << std::string_view(&c, 1); }
    text_output& operator<<(uint32_t number) {
        char digits[10];
        return *this << std::string_view(digits, std::to_chars(digits, std::end(digits), number).ptr);
    }
    text_output& repeat(char c, size_t count) {
        std::ranges::fill(out_.reserve(count), static_cast<uint8_t>(c));
        return *this;
    }

    /// Adds the NUL. Returns the length without it, or -1 when anything was dropped.
    int finish() {
        *this << '\0';
        return ok() ? static_cast<int>(size() - 1) : -1;
    }

private:
    span_writer out_;
};

/// Writes a number, a date or an ip as all text forms spell it.
void write_scalar(text_output& out, pack_type type, const uint8_t* value);

}  // namespace jme::pack
