// Cutting an H.264 byte stream, which arrives in pieces of any size, into its units.
#pragma once

#include <cstddef>
#include <optional>

#include "jcore/container/byte_queue.h"

namespace jme {

/// Holds at most `capacity` bytes. A unit that needs more is skipped, as are empty units and whatever precedes the
/// first start code. Has no lock.
class annex_b_ring {
public:
    explicit annex_b_ring(size_t capacity = 0) : capacity_(capacity) {}

    size_t room() const { return capacity_ - bytes_.size(); }

    /// Appends all of `data` or nothing.
    bool write(byte_span data);

    /// No more will come, so the last unit ends with the data.
    void finish() { finished_ = true; }

    /// The next whole unit, from its header byte on. It lasts until the next `write`.
    std::optional<byte_span> take_nal();

private:
    std::optional<size_t> find_start_code();
    void consume(size_t count);
    void resynchronise();

    size_t capacity_;
    byte_queue bytes_;
    size_t searched_ = 0;  ///< no start code begins before this
    bool synced_ = false;  ///< the first byte held begins a unit
    bool finished_ = false;
};

}  // namespace jme
