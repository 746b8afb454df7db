/*
 * Serves requests from the head of a class's ring, gives the unused rest back, and files released
 * regions again, joining them only with free space behind them. Rings change through file and take
 * alone, which keep the counters and bitmaps in step. The searches rest on one rule: a coarser bit
 * is set exactly when the finer word it stands for is nonzero. Positions advance by unit for each
 * unit of size, hence the many factors of unit.
 */
#include "jcore/depository/free_space.h"

#include <bit>
#include <optional>

#include "jcore/depository/messages.h"

namespace jme::dps {
namespace {

constexpr uint32_t word_bits = 32;

uint32_t lowest_bit(uint32_t word) {
    return static_cast<uint32_t>(std::countr_zero(word));
}

uint32_t highest_bit(uint32_t word) {
    return word_bits - 1 - static_cast<uint32_t>(std::countl_zero(word));
}

/// The bitmaps, finest first.
std::array<std::span<uint32_t>, 3> levels_of(pool_header& header) {
    return {header.bitmap1, header.bitmap2, header.bitmap3};
}

/// The lowest set bit from `from` on in the first of `levels`. The coarser ones tell which words to skip.
std::optional<uint32_t> find_bit(std::span<const std::span<uint32_t>> levels, uint32_t from) {
    const std::span<const uint32_t> words = levels.front();
    const uint32_t index = from / word_bits;
    if (index >= words.size()) return std::nullopt;
    // Bits below from are shifted out first, so from = 70 looks at word 2 from bit 6 upwards.
    if (const uint32_t rest = words[index] >> from % word_bits) return from + lowest_bit(rest);
    if (levels.size() == 1) return find_bit(levels, (index + 1) * word_bits);

    // A bit number in the coarser level is a word number in this one, so the search there starts
    // at the following word. The word it finds is nonzero, as lowest_bit needs.
    const auto next = find_bit(levels.subspan(1), index + 1);
    if (!next) return std::nullopt;
    return *next * word_bits + lowest_bit(words[*next]);
}

}  // namespace

// Up to 65,536 units the class is the size itself. Above, 100,000 / 65,536 = 1 gives class 65,536,
// and 131,072 units give class 65,537. As class 65,536 also holds blocks smaller than 100,000,
// class_for goes one class up.
uint32_t free_space::class_of(uint32_t units) {
    return units <= exact_classes ? units : exact_classes + highest_bit(units / exact_classes);
}

uint32_t free_space::alloc(uint32_t units) {
    const pool_header& header = pool_.header();
    const uint32_t wanted = class_for(units);

    // Without an exact fit, carving from a large block spares the medium ones for requests of their own size.
    uint32_t found = header.free_list[wanted] != 0 ? wanted : next_class(std::max(wanted, exact_classes));
    // No large block is left, so the medium classes passed over before get their turn.
    if (found == 0) found = next_class(wanted);
    if (found == 0) return 0;

    const uint32_t pos = header.free_list[found];
    // The position is checked before a size is read there, and then the size before the block is
    // used, so a damaged link ends in a failed request.
    const uint32_t size = pool_.holds(pos, unit) ? pool_.free_units(pos) : 0;
    if (size < units || !pool_.holds(pos, uint64_t{size} * unit)) {
        JME_ERR(
            "cache__pool_alloc(size_4[%u]) failed when block-check. invalid [%u]4_bytes' free block at pos[%u] in "
            "alloc_index[%u] for save_index[%u] with size_4[%u], should be a inner memory error.",
            units, size, pos, found, wanted, units);
        return 0;
    }
    take(pos);
    // A rest of one or two units is also released; it may join a free piece behind it or become
    // fragments.
    if (size > units) release(pos + units * unit, size - units);
    return pos;
}

void free_space::release(uint32_t pos, uint32_t units) {
    const auto behind = [&] { return pos + units * unit; };
    // A region of 1 or 2 units cannot be linked, so it takes in the free piece behind it, whatever
    // its size: 2 units before a free block of 7 are filed as 9.
    if (units < min_block && behind() < pool_.end() && pool_.is_free(behind())) units += take(behind());
    while (behind() < pool_.end() && pool_.word(behind()) == 0) units += take(behind());

    while (units > 0) {
        // Regions above max_block are split, and a last rest below 3 units is filed as single zero
        // words.
        const uint32_t piece = units < min_block ? 1 : std::min(units, max_block);
        file(pos, piece);
        pos += piece * unit;
        units -= piece;
    }
}

void free_space::file(uint32_t pos, uint32_t units) {
    pool_header& header = pool_.header();
    header.free_size_4 += units;
    ++header.free_total_counts;
    ++header.free_his_counts;
    if (units < min_block) {
        pool_.word(pos) = 0;
        return;
    }

    pool_.mark_free(pos, units);
    uint32_t& head = header.free_list[class_of(units)];
    // The first block of a class links to itself, and only then do the bitmaps change. Later ones
    // go in before the head, at the ring's tail, so alloc uses the block filed first.
    if (head == 0) {
        head = pool_.free_prev(pos) = pool_.free_next(pos) = pos;
        mark_class(class_of(units));
        return;
    }
    const uint32_t last = pool_.free_prev(head);
    pool_.free_prev(pos) = last;
    pool_.free_next(pos) = head;
    pool_.free_next(last) = pool_.free_prev(head) = pos;
}

uint32_t free_space::take(uint32_t pos) {
    pool_header& header = pool_.header();
    const uint32_t units = pool_.free_units(pos);
    header.free_size_4 -= units;
    --header.free_total_counts;
    // Fragments are in no ring, so the counters are all there is to correct.
    if (units < min_block) return units;

    uint32_t& head = header.free_list[class_of(units)];
    const uint32_t prev = pool_.free_prev(pos);
    const uint32_t next = pool_.free_next(pos);
    if (next == pos) {
        head = 0;
        unmark_class(class_of(units));
        return units;
    }
    pool_.free_next(prev) = next;
    pool_.free_prev(next) = prev;
    if (head == pos) head = next;
    return units;
}

uint32_t free_space::merge() {
    uint32_t largest = 0;
    for (uint32_t size_class = next_class(0); size_class != 0; size_class = next_class(size_class + 1)) {
        // A reference, because take moves the head on when it removes the block there.
        const uint32_t& head = pool_.header().free_list[size_class];
        for (uint32_t pos = head; pos != 0;) {
            const uint32_t units = pool_.free_units(pos);
            const uint32_t merged = take_following(pos, units);

            // Only now: the neighbours just taken may have been of this very ring.
            const uint32_t next = pool_.free_next(pos) == head ? 0 : pool_.free_next(pos);
            if (merged > units) {
                // The block must leave its old ring while its old size still stands in it, as take
                // finds the class by that size. A block of 5 followed by free pieces of 4 and 1
                // leaves class 5 and is filed in class 10.
                take(pos);
                release(pos, merged);
                largest = std::max(largest, merged);
            }
            pos = next;
        }
    }
    return largest;
}

/// The size of the block at `pos` together with as much of the free space behind it as one block can hold.
uint32_t free_space::take_following(uint32_t pos, uint32_t units) {
    for (;;) {
        const uint32_t next = pos + units * unit;
        if (next == pool_.end() || !pool_.is_free(next) || units + pool_.free_units(next) > max_block) return units;
        units += take(next);
    }
}

// Goes from the coarsest level down. With class 70 highest, bitmap3 leads to word 0 of bitmap2,
// its bit 2 to word 2 of bitmap1, and bit 6 there gives 2 * 32 + 6 = 70.
uint32_t free_space::max_class() const {
    const pool_header& header = pool_.header();
    for (uint32_t top = header.bitmap3.size(); top-- > 0;) {
        if (header.bitmap3[top] == 0) continue;
        const uint32_t middle = top * word_bits + highest_bit(header.bitmap3[top]);
        const uint32_t fine = middle * word_bits + highest_bit(header.bitmap2[middle]);
        return fine * word_bits + highest_bit(header.bitmap1[fine]);
    }
    return 0;
}

/// The lowest class from `from` on that has a block, or 0.
uint32_t free_space::next_class(uint32_t from) const {
    // Zero can mean none, since blocks below 3 units are never filed in a class.
    return find_bit(levels_of(pool_.header()), from).value_or(0);
}

void free_space::mark_class(uint32_t size_class) {
    uint32_t bit = size_class;
    for (const auto level : levels_of(pool_.header())) {
        level[bit / word_bits] |= 1u << bit % word_bits;
        bit /= word_bits;
    }
}

void free_space::unmark_class(uint32_t size_class) {
    uint32_t bit = size_class;
    for (const auto level : levels_of(pool_.header())) {
        uint32_t& word = level[bit / word_bits];
        word &= ~(1u << bit % word_bits);
        // Other classes still share this word, so the coarser bits must stay set.
        if (word != 0) return;
        bit /= word_bits;
    }
}

}  // namespace jme::dps
