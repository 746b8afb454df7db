// The canvas: its buffer, the layout of its slots, and their composition.
#include "jcanvas/jcanvas.h"

#include <algorithm>
#include <new>
#include <utility>

#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jcanvas.jcanvas");

namespace jme {
namespace {

struct canvas_type {
    std::string_view name;
    uint32_t pixel_size;
};

constexpr canvas_type canvas_types[] = {{picture_type::bgr565, 2}, {picture_type::bgr24, 3},
                                        {picture_type::rgb24, 3},  {picture_type::bgra32, 4},
                                        {picture_type::rgba32, 4}, {picture_type::yuv420p, 0}};

jcanvas::plane plane_of(uint32_t row_size, uint32_t rows, bool bottom_up) {
    const auto stride = static_cast<int32_t>(row_size);
    return {bottom_up ? -stride : stride, row_size, row_size * rows, rows};
}

jcanvas_refresh_result refuse(const jcanvas& canvas, const jcanvas_desc& desc, jcanvas_refresh_result result,
                              const char* reason) {
    JME_ERR(
        "jcanvas_refresh(canvas[{type[%.*s], width[%d], height[%d]}], desc[{width[%d], height[%d], aspect_tatio[%f], "
        "padding[{power_2[%d], align[%d], origin[%d]}]}]) %s",
        JME_SV(canvas.type()), canvas.size().width, canvas.size().height, desc.width, desc.height, desc.aspect_tatio,
        desc.padding.power_2, desc.padding.align, desc.padding.origin, reason);
    return result;
}

}  // namespace

jcanvas::jcanvas(std::string_view type, uint32_t pixel_size)
    : pixel_size_(pixel_size), picture_{.type = std::string(type), .planer = pixel_size == 0 ? 3U : 1U} {}

std::unique_ptr<jcanvas> jcanvas_create(std::string_view type, const jcanvas_desc& desc) {
    const auto* const known =
        std::ranges::find_if(canvas_types, [&](const canvas_type& entry) { return equals_nocase(type, entry.name); });
    if (known == std::end(canvas_types)) {
        JME_ERR("jcanvas_create(type[%.*s]) invalid canvas type.", JME_SV(type));
        return nullptr;
    }
    std::unique_ptr<jcanvas> canvas(new jcanvas(type, known->pixel_size));
    if (jcanvas_refresh(*canvas, desc) != jcanvas_refresh_ok) {
        JME_ERR("jcanvas_create(type[%.*s]) failed when jcanvas_set().", JME_SV(type));
        return nullptr;
    }
    return canvas;
}

jcanvas_refresh_result jcanvas_refresh(jcanvas& canvas, const jcanvas_desc& desc) {
    const std::optional<jcanvas_geometry> geometry = canvas.measure(desc);
    if (!geometry) return refuse(canvas, desc, jcanvas_refresh_invalid, "failed with invalid param.");

    if (*geometry != canvas.geometry_ || desc.vertical_reverse != canvas.desc_.vertical_reverse) {
        try {
            canvas.allocate(geometry->size, desc.vertical_reverse);
        } catch (const std::bad_alloc&) {
            const auto result = canvas.pixel_size_ == 0 ? jcanvas_refresh_no_yuv_buffer : jcanvas_refresh_no_rgb_buffer;
            return refuse(canvas, desc, result, "failed when malloc() canvas buffer.");
        }
        canvas.geometry_ = *geometry;
        ++canvas.layout_count_;
    }
    canvas.desc_ = desc;
    return canvas.layout() ? jcanvas_refresh_ok
                           : refuse(canvas, desc, jcanvas_refresh_layout_failed, "faield when layout.");
}

jcanvas_pic& jcanvas_pic_create(jcanvas& canvas, jcanvas_pic_flags flags) {
    std::list<jcanvas_pic>& slots = canvas.slots_;
    const bool outranks_first = !slots.empty() && flags.rank > slots.front().flags().rank;
    jcanvas_pic& slot = *slots.emplace(outranks_first ? slots.begin() : slots.end(), canvas, flags);
    canvas.layout();
    return slot;
}

void jcanvas_pic_destroy(jcanvas_pic& slot) {
    jcanvas& canvas = slot.canvas_;
    canvas.slots_.remove_if([&](const jcanvas_pic& other) { return &other == &slot; });
    canvas.layout();
}

int jcanvas_draw(jcanvas& canvas) {
    if (!canvas.stale_ && std::ranges::none_of(canvas.slots_, &jcanvas_pic::fresh_)) return 0;
    canvas.unshare_buffer();
    ++canvas.draw_count_;

    // Whatever lies above a painted slot may have been painted over.
    bool repaint = std::exchange(canvas.stale_, false);
    if (repaint) canvas.clear();
    bool failed = false;
    const auto visit = [&](jcanvas_pic& slot) {
        repaint = repaint || slot.fresh_;
        if (repaint && !slot.paint(canvas.picture_)) failed = true;
    };
    jcanvas_pic* const main = canvas.main_slot();
    if (main) visit(*main);
    for (jcanvas_pic& slot : canvas.slots_) {
        if (&slot != main) visit(slot);
    }
    if (failed) JME_ERR("jcanvas_draw(canvas[{type[%.*s]}]) failed when scale_transform().", JME_SV(canvas.type()));
    return failed ? -2 : 0;
}

jcanvas_pic_info jcanvas_pic_query(const jcanvas& canvas) {
    jcanvas_pic_info info{.canvas = canvas.size()};
    int64_t widths = 0, heights = 0;
    bool ranked = false;
    for (const jcanvas_pic& slot : canvas.slots_) {
        ranked = ranked || slot.flags().rank != jcanvas_rank::other;
        if (!slot.has_picture()) continue;
        const jcanvas_size size = slot.full_size();
        if (++info.counts == 1) info.min = size;
        info.min = {std::min(info.min.width, size.width), std::min(info.min.height, size.height)};
        info.max = {std::max(info.max.width, size.width), std::max(info.max.height, size.height)};
        widths += size.width;
        heights += size.height;
        if (!ranked) info.background = size;
    }
    if (info.counts > 0) {
        info.average = {static_cast<int32_t>(widths / info.counts), static_cast<int32_t>(heights / info.counts)};
    }
    return info;
}

jcanvas_pic* jcanvas::main_slot() {
    jcanvas_pic* best = nullptr;
    for (jcanvas_pic& slot : slots_) {
        if (!slot.has_picture()) continue;
        if (slot.flags().rank == jcanvas_rank::main) return &slot;
        if (!best || slot.flags().rank >= best->flags().rank) best = &slot;
    }
    return best || slots_.empty() ? best : &slots_.front();
}

std::optional<jcanvas_geometry> jcanvas::measure(const jcanvas_desc& desc) {
    const jcanvas_pic* const main = main_slot();
    return main ? measure_canvas(desc, main->size_, main->flags().layout) : measure_canvas(desc, {}, {});
}

void jcanvas::allocate(jcanvas_size size, bool bottom_up) {
    const auto width = static_cast<uint32_t>(size.width);
    const auto height = static_cast<uint32_t>(size.height);
    std::array<plane, 3> planes;
    if (pixel_size_ != 0) {
        planes[0] = plane_of((width * pixel_size_ + 3) & ~3U, height, bottom_up);
    } else {
        planes[0] = plane_of(width, height, bottom_up);
        planes[1] = planes[2] = plane_of(width / 2, height / 2, bottom_up);
    }
    buffer_ = std::make_shared<byte_vector>(planes[0].size + planes[1].size + planes[2].size);
    planes_ = planes;
    picture_.rect = {0, 0, size.width, size.height};
    point_at_buffer();
    clear();
}

void jcanvas::point_at_buffer() {
    uint8_t* start = buffer_->data();
    for (size_t i = 0; i < picture_.planer; ++i) {
        const plane& rows = planes_[i];
        picture_.planes[i] = {rows.stride, rows.stride < 0 ? start + rows.size - rows.width : start};
        start += rows.size;
    }
}

void jcanvas::unshare_buffer() {
    if (buffer_.use_count() == 1) return;
    buffer_ = std::make_shared<byte_vector>(*buffer_);
    point_at_buffer();
}

void jcanvas::clear() {
    if (pixel_size_ == 0) return yuv420p_clear(picture_);
    byte_vector& bytes = *buffer_;
    std::ranges::fill(bytes, uint8_t{0});
    if (pixel_size_ != 4) return;
    for (size_t alpha = 3; alpha < bytes.size(); alpha += 4) bytes[alpha] = 255;
}

bool jcanvas::layout() {
    stale_ = true;
    const jcanvas_pic* const main = main_slot();
    int32_t thumbnails = 0;
    bool placed = true;
    for (jcanvas_pic& slot : slots_) {
        const picture_rect area = &slot == main ? content() : thumbnail_cell(geometry_, desc_.grid, ++thumbnails);
        placed = slot.place(area, type()) && placed;
    }
    return placed;
}

}  // namespace jme
