// A first-in, first-out buffer of bytes, as a connection keeps on either side of its socket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "jcore/container/bytes.h"

namespace jme {

/// Its content is always one contiguous span, and its storage is reused. It has no lock, and no bound of its own: the
/// owner holds `size()` against its limit.
class byte_queue {
public:
    bool empty() const { return size() == 0; }
    size_t size() const { return end_ - begin_; }
    size_t capacity() const { return capacity_; }

    /// Valid until the next `prepare` or `append`.
    byte_span data() const { return {storage_.get() + begin_, size()}; }
    std::span<uint8_t> data() { return {storage_.get() + begin_, size()}; }

    /// Room for `count` more bytes; `commit` then says how many were written.
    std::span<uint8_t> prepare(size_t count);
    void commit(size_t count);

    void append(byte_span bytes);

    /// Drops bytes from the front, or from the back down to `count`.
    void consume(size_t count);
    void truncate(size_t count);
    void clear() { begin_ = end_ = 0; }

    /// Lets an empty queue give back storage beyond `most` bytes, which a burst left it.
    void shrink(size_t most);

private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace jme
