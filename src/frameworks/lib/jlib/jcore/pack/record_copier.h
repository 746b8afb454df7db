// Inside the packet library: the deep copy behind `pack_copy`, the serial form and `jpbuf_save_pack`.
#pragma once

#include "jcore/pack/record.h"

namespace jme::pack {

/// Copies records, and what they address into a data area: in member order, depth first.
class record_copier {
public:
    /// The shifts turn a source field into an address in memory, and an address in memory into a field of the copy.
    explicit record_copier(data_area& area, uint64_t source_shift = 0, uint64_t target_shift = 0)
        : area_(area), source_shift_(source_shift), target_shift_(target_shift) {}

    /// `target` has room for the record itself. False when the area is full.
    bool copy(const pack_def& def, const void* source, uint8_t* target);

private:
    // These are given copied bytes whose fields still address the source, and fetch what is there.
    bool adopt(const pack_def& def, uint8_t* value);
    bool adopt_member(const pack_def_member& member, uint8_t* slot);
    bool adopt_string(const pack_def& def, uint8_t* value);

    data_area& area_;
    uint64_t source_shift_;
    uint64_t target_shift_;
};

}  // namespace jme::pack
