// The cache pool's allocator: a ring of free blocks for each size class, and a three-level bitmap of the classes that
// have any. A view; all its state lies in the pool. Sizes are in units.
#pragma once

#include "jcore/depository/pool_layout.h"

namespace jme::dps {

class free_space {
public:
    static constexpr uint32_t min_block = 3;  ///< less has no room for links, and is kept as zero words
    static constexpr uint32_t max_block = 0x3ff'ffff;
    static constexpr uint32_t exact_classes = 65'536;  ///< above this, each class doubles the size

    explicit free_space(pool_memory pool) : pool_(pool) {}

    static uint32_t class_of(uint32_t units);

    /// The lowest class in which every block holds `units`.
    static uint32_t class_for(uint32_t units) { return class_of(units) + (units > exact_classes); }

    /// The position of a block, or 0. The caller must write an entry over it before anything else is released.
    uint32_t alloc(uint32_t units);

    /// Files a region, with the small fragments that follow it.
    void release(uint32_t pos, uint32_t units);

    /// Takes the free piece at `pos` off the books, and returns its size.
    uint32_t take(uint32_t pos);

    /// Joins every block with the free space behind it. Returns the size of the largest that grew, or 0.
    uint32_t merge();

    /// The highest class that has a block, or 0.
    uint32_t max_class() const;

private:
    uint32_t next_class(uint32_t from) const;
    void file(uint32_t pos, uint32_t units);
    void mark_class(uint32_t size_class);
    void unmark_class(uint32_t size_class);
    uint32_t take_following(uint32_t pos, uint32_t units);

    pool_memory pool_;
};

}  // namespace jme::dps
