// A slot: taking a picture in, and painting it onto the canvas.
#include <new>

#include "jcanvas/jcanvas.h"
#include "jcore/log/printf_ex.h"

JME_LOG_TAG("lib.jlib.jcanvas.jcanvas");

namespace jme {
namespace {

const char* reason_of(jcanvas_pic_result result) {
    switch (result) {
        case jcanvas_pic_no_buffer: return "failed when malloc buff.";
        case jcanvas_pic_no_conversion: return "failed when scale_init().";
        case jcanvas_pic_resize_failed: return "failed when jcanvas_resize().";
        case jcanvas_pic_position_failed: return "failed when jcanvas_pic_get_pos().";
        case jcanvas_pic_conversion_failed: return "failed when scale_transform().";
        default: return "failed with invalid param.";
    }
}

}  // namespace

jcanvas_pic_result jcanvas_pic_draw(jcanvas_pic& slot, const scale_source& picture) {
    const picture_rect& rect = picture.rect;
    jcanvas_pic_result result = rect.width > 1 && rect.height > 1 ? slot.take(picture) : jcanvas_pic_invalid;
    if (!slot.announced_ && result == jcanvas_pic_ok) result = slot.announce_size();
    if (result != jcanvas_pic_ok) {
        JME_ERR("jcanvas_pic_draw(pic[{type[%s], width[%d], height[%d]}]) %s", picture.type.c_str(), rect.width,
                rect.height, reason_of(result));
    }
    return result;
}

/// A picture that cannot be taken leaves the one before it in place.
jcanvas_pic_result jcanvas_pic::take(scale_source picture) {
    const picture_rect given = picture.rect;
    const jcanvas_size even{given.width & ~1, given.height & ~1};
    const bool resized = even != size_;
    byte_vector resized_pixels;
    try {
        const uint64_t bytes = resized ? yuv420p_size(even.width, even.height) : 0;
        if (bytes > resized_pixels.max_size()) return jcanvas_pic_no_buffer;
        resized_pixels.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return jcanvas_pic_no_buffer;
    }

    intake_.src = std::move(picture);
    intake_.src.rect = {given.left, given.top, even.width, even.height};
    intake_.dst = yuv420p_picture((resized ? resized_pixels : pixels_).data(), even.width, even.height);
    // A picture with alpha is blended onto what the buffer holds.
    if (resized) yuv420p_clear(intake_.dst);
    if (scale_init(intake_) != scale_ok) return jcanvas_pic_no_conversion;
    if (scale_transform(intake_) != scale_ok) return jcanvas_pic_conversion_failed;

    if (resized) {
        pixels_ = std::move(resized_pixels);
        size_ = even;
        announced_ = false;
    }
    full_size_ = {given.width + 2 * given.left, given.height + 2 * given.top};
    fresh_ = true;
    ++picture_count_;
    return jcanvas_pic_ok;
}

/// A first picture may make this the main slot, and any new size moves its edges. When the canvas cannot follow, the
/// picture is shown on it as it is, and the next one tries again.
jcanvas_pic_result jcanvas_pic::announce_size() {
    const bool leads = canvas_.slots_.size() == 1 || flags_.rank != jcanvas_rank::other;
    const bool followed =
        !leads || !is_auto_sized(canvas_.desc()) || jcanvas_refresh(canvas_, canvas_.desc()) == jcanvas_refresh_ok;
    const bool placed = canvas_.layout();
    announced_ = followed && placed;
    if (!followed) return jcanvas_pic_resize_failed;
    return placed ? jcanvas_pic_ok : jcanvas_pic_position_failed;
}

bool jcanvas_pic::place(const picture_rect& area, std::string_view canvas_type) {
    const auto is_empty = [](const picture_rect& rect) { return rect.width == 0 || rect.height == 0; };
    area_ = area;
    visible_ = false;
    if (!has_picture() || is_empty(area)) return true;

    painter_.src = yuv420p_picture<const uint8_t>(pixels_.data(), size_.width, size_.height);
    jcanvas_placement placement;
    if (jcanvas_pic_get_pos(flags_.layout, 0, 2, 2, painter_.src.rect, area, placement) != 0) return false;
    if (is_empty(placement.cut) || is_empty(placement.target)) return true;

    painter_.src.rect = placement.cut;
    painter_.dst = {.type = std::string(canvas_type), .rect = placement.target};
    visible_ = scale_init(painter_) == scale_ok;
    return visible_;
}

bool jcanvas_pic::paint(const scale_picture& canvas) {
    fresh_ = false;
    painter_.dst.planer = canvas.planer;
    painter_.dst.planes = canvas.planes;
    return !visible_ || scale_transform(painter_) == scale_ok;
}

}  // namespace jme
