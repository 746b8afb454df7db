#include "fh264file/annex_b_ring.h"

#include <algorithm>
#include <utility>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.fh264file.h264file_read_channel");

namespace jme {
namespace {

constexpr size_t start_code_size = 3;

/// Zeros in front of a start code belong to it.
byte_span without_trailing_zeros(byte_span nal) {
    while (!nal.empty() && nal.back() == 0) nal = nal.first(nal.size() - 1);
    return nal;
}

}  // namespace

bool annex_b_ring::write(byte_span data) {
    if (data.size() <= room()) {
        bytes_.append(data);
        return true;
    }
    // With no whole unit to take, waiting would never make room for the writer's next try.
    if (data.size() <= capacity_ && !find_start_code()) resynchronise();
    return false;
}

std::optional<byte_span> annex_b_ring::take_nal() {
    while (!bytes_.empty()) {
        const std::optional<size_t> end = find_start_code();
        if (!end && !finished_) {
            if (!synced_ || room() == 0) resynchronise();
            break;
        }
        const byte_span nal = without_trailing_zeros(bytes_.data().first(end.value_or(bytes_.size())));
        consume(end ? *end + start_code_size : bytes_.size());
        if (std::exchange(synced_, true) && !nal.empty()) return nal;
    }
    return std::nullopt;
}

std::optional<size_t> annex_b_ring::find_start_code() {
    const std::string_view held = text_of(bytes_.data());
    // Looking for the rare last byte lets memchr do the work.
    for (size_t one = searched_ + 1; (one = held.find('\1', one + 1)) != std::string_view::npos;) {
        if (held[one - 1] == 0 && held[one - 2] == 0) return searched_ = one - 2;
    }
    searched_ = held.size() - std::min(held.size(), start_code_size - 1);
    return std::nullopt;
}

void annex_b_ring::consume(size_t count) {
    bytes_.consume(count);
    searched_ = 0;
}

/// Drops all but the bytes that may be the beginning of a start code.
void annex_b_ring::resynchronise() {
    if (std::exchange(synced_, false)) {
        JME_WARN("annex_b_ring::resynchronise() skips a unit that does not fit buffer_size[%zu].", capacity_);
    }
    consume(searched_);
}

}  // namespace jme
