#include "jcore/container/byte_queue.h"

#include <algorithm>
#include <cassert>

namespace jme {

std::span<uint8_t> byte_queue::prepare(size_t count) {
    if (count > capacity_ - end_) {
        const byte_span kept = data();
        // Moving the content down must gain as much room as it costs, or a queue that stays full would turn quadratic.
        if (count <= capacity_ - kept.size() && begin_ >= kept.size()) {
            std::ranges::copy(kept, storage_.get());
        } else {
            const size_t capacity = std::max(2 * kept.size() + count, capacity_);
            auto storage = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            std::ranges::copy(kept, storage.get());
            storage_ = std::move(storage);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = kept.size();
    }
    return {storage_.get() + end_, count};
}

void byte_queue::commit(size_t count) {
    assert(count <= capacity_ - end_);
    end_ += count;
}

void byte_queue::append(byte_span bytes) {
    std::ranges::copy(bytes, prepare(bytes.size()).begin());
    commit(bytes.size());
}

void byte_queue::consume(size_t count) {
    begin_ += std::min(count, size());
    if (empty()) clear();
}

void byte_queue::shrink(size_t most) {
    if (!empty() || capacity_ <= most) return;
    storage_.reset();
    capacity_ = 0;
    clear();
}

void byte_queue::truncate(size_t count) {
    end_ = begin_ + std::min(count, size());
}

}  // namespace jme
