// Peers choose the sizes of their pictures and the page that of the canvas: no mix of them may draw outside a buffer.
#include <utility>

#include "fuzz.h"
#include "jcanvas/jcanvas.h"

namespace jme {
namespace {

// The initializers run in the order written, so the bytes are taken in that order too. Width and
// height can be 0. The integer division comes first in the ratio: a byte of 255 gives 7 and so
// 2.8, and one below 32 gives 0.
jcanvas_desc read_desc(byte_reader& in) {
    const uint8_t flags = in.u8();
    return {.grid = in.u8() % 8,
            .vertical_reverse = (flags & 1) != 0,
            .width = in.u8() % 128,
            .height = in.u8() % 128,
            .aspect_tatio = in.u8() / 32 * 0.4,
            .padding = {(flags & 2) != 0, flags >> 3, (flags & 4) != 0}};
}

// Sizes run from 0 to 63, odd ones included. The buffer has just the size of the picture and is
// gone when this returns.
void show(jcanvas_pic& slot, byte_reader& in) {
    const int32_t width = in.u8() % 64, height = in.u8() % 64;
    byte_vector pixels(yuv420p_size(width, height));
    jcanvas_pic_draw(slot, yuv420p_picture(pixels.data(), width, height));
}

}  // namespace

void fuzz(byte_span input) {
    constexpr const char* types[] = {picture_type::yuv420p, picture_type::bgr565, picture_type::bgr24,
                                     picture_type::rgba32};
    constexpr jcanvas_rank ranks[] = {jcanvas_rank::other, jcanvas_rank::preferred, jcanvas_rank::main};
    // The cap bounds the number of steps, and with it the time that one input takes.
    byte_reader in(input.first(std::min<size_t>(input.size(), 100)));
    const char* const type = types[in.u8() % std::size(types)];
    const auto canvas = jcanvas_create(type, read_desc(in));
    // Plain pointers to pictures of the canvas; null marks a slot that has none.
    jcanvas_pic* slots[8] = {};
    while (canvas && !in.empty()) {
        const uint8_t step = in.u8();
        // The low three bits pick the slot and the top two the action: 0x45 draws the canvas, with
        // slot 5 filled first if it is empty.
        jcanvas_pic*& slot = slots[step % std::size(slots)];
        if (!slot) {
            slot = &jcanvas_pic_create(*canvas, {jcanvas_layout(in.u8() % 5), ranks[in.u8() % std::size(ranks)]});
        }
        switch (step >> 6) {
            case 0: show(*slot, in); break;
            case 1: FUZZ_CHECK(jcanvas_draw(*canvas) == 0); break;
            case 2: FUZZ_CHECK(jcanvas_refresh(*canvas, read_desc(in)) != jcanvas_refresh_layout_failed); break;
            // The slot is cleared as its picture goes, so the next step that picks it makes a new
            // one and does not touch the old.
            default: jcanvas_pic_destroy(*std::exchange(slot, nullptr));
        }
    }
}

}  // namespace jme
