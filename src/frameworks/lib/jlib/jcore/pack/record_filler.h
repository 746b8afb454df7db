// Inside the packet library: what the three imports share. A form finds the texts of a member; this places the values
// and reads them. Everything starts as zero, so what a form does not mention is 0, empty or absent.
#pragma once

#include <optional>

#include "jcore/pack/record.h"

namespace jme::pack {

class record_filler {
public:
    /// How a form writes numbers.
    enum class numbers {
        lenient,  ///< as the value texts read them, where an exponent needs a point before it
        json,     ///< also a JSON number with an exponent, such as "-1e+20"
    };

    /// `buffer` holds at least the record. `function` names the import in the log.
    record_filler(const char* function, const pack_def& def, std::span<uint8_t> buffer,
                  numbers form = numbers::lenient);

    /// The record and its data so far.
    int used() const { return static_cast<int>(area_.used()); }

    /// Where the values that were `found` for a member of `def` go: fewer, if the member holds no more.
    std::optional<value_run<uint8_t>> place(const pack_def& def, const pack_def_member& member, uint8_t* record,
                                            uint64_t found);

    /// Reads a value that is no struct. A text that makes no sense leaves 0; a full buffer is a failure, and so is a
    /// JSON number that the member cannot hold.
    bool read(const pack_def& def, const pack_def_member& member, std::string_view text, uint8_t* target);

    /// These log, and return false.
    bool fail(const pack_def& def, std::string_view reason) const;
    bool fail_in_struct(const pack_def& def, const pack_def_member& member, const char* lead = "") const;

private:
    bool read_json_number(const pack_def& def, const pack_def_member& member, std::string_view text, uint8_t* target);

    const char* function_;
    data_area area_;
    numbers numbers_;
};

/// Why the XML and HTTP imports refuse these arguments, or null.
const char* import_refusal(const pack_def& def, std::span<const uint8_t> buffer);

/// The index of the first of `items` that `matches`, looking from `cursor` once round the circle.
template <class Items, class Matches>
std::optional<size_t> find_from(const Items& items, size_t cursor, Matches matches) {
    for (size_t step = 0; step < items.size(); ++step) {
        const size_t index = (cursor + step) % items.size();
        if (matches(items[index])) return index;
    }
    return std::nullopt;
}

}  // namespace jme::pack
