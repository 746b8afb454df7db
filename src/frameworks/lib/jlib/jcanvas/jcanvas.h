// The one picture that an engine shows, composed of a main picture and thumbnails. There is no lock in here: the
// owner makes all calls for a canvas and its slots one after another.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "jcanvas/geometry.h"
#include "jcanvas/placement.h"
#include "jcore/container/bytes.h"
#include "jscale/scale.h"

namespace jme {

class jcanvas;

/// A slot's claim to be the main picture.
enum class jcanvas_rank : uint32_t { other = 0, preferred = 0x080, main = 0x100 };

struct jcanvas_pic_flags {
    jcanvas_layout layout = jcanvas_layout::fit;
    jcanvas_rank rank = jcanvas_rank::other;
};

enum jcanvas_refresh_result {
    jcanvas_refresh_ok = 0,
    jcanvas_refresh_invalid = -1,
    jcanvas_refresh_no_yuv_buffer = -3,
    jcanvas_refresh_no_rgb_buffer = -4,
    jcanvas_refresh_layout_failed = -5,
};

enum jcanvas_pic_result {
    jcanvas_pic_ok = 0,
    jcanvas_pic_invalid = -1,
    jcanvas_pic_no_buffer = -2,
    jcanvas_pic_no_conversion = -3,
    jcanvas_pic_resize_failed = -4,
    jcanvas_pic_position_failed = -5,
    jcanvas_pic_conversion_failed = -6,
};

/// Sizes over the slots that hold a picture.
struct jcanvas_pic_info {
    int32_t counts = 0;
    jcanvas_size max, min, average;
    jcanvas_size background;  ///< of the last picture ahead of the first slot with a rank
    jcanvas_size canvas;
};

/// The place of one stream on a canvas, with a copy of its latest picture. The canvas owns it.
class jcanvas_pic {
public:
    jcanvas_pic(jcanvas& canvas, jcanvas_pic_flags flags) : canvas_(canvas), flags_(flags) {}
    jcanvas_pic(const jcanvas_pic&) = delete;
    jcanvas_pic& operator=(const jcanvas_pic&) = delete;

    jcanvas_pic_flags flags() const { return flags_; }
    bool has_picture() const { return !pixels_.empty(); }

    /// The last picture's rectangle with its offsets added on both sides; 0 before the first picture.
    jcanvas_size full_size() const { return full_size_; }

    /// The slot's part of the canvas; empty for a thumbnail that has no room.
    const picture_rect& area() const { return area_; }

    uint32_t picture_count() const { return picture_count_; }

    /// Copies `picture` into the slot, for the next `jcanvas_draw`. A canvas that sizes itself may change its size.
    friend jcanvas_pic_result jcanvas_pic_draw(jcanvas_pic& slot, const scale_source& picture);

    /// Frees the slot and gives its room to the others.
    friend void jcanvas_pic_destroy(jcanvas_pic& slot);

private:
    friend class jcanvas;
    friend int jcanvas_draw(jcanvas& canvas);

    jcanvas_pic_result take(scale_source picture);
    jcanvas_pic_result announce_size();
    bool place(const picture_rect& area, std::string_view canvas_type);
    bool paint(const scale_picture& canvas);

    jcanvas& canvas_;
    jcanvas_pic_flags flags_;
    picture_rect area_;
    jcanvas_size full_size_;
    jcanvas_size size_;   ///< of `pixels_`, and even
    byte_vector pixels_;  ///< "yuv/420p"
    scale_ctx intake_;    ///< from the stream into `pixels_`
    scale_ctx painter_;   ///< from `pixels_` onto the canvas
    bool visible_ = false;
    bool fresh_ = false;      ///< not yet painted
    bool announced_ = false;  ///< the canvas has been sized and laid out for pictures of this size
    uint32_t picture_count_ = 0;
};

class jcanvas {
public:
    /// One plane as it lies in the buffer.
    struct plane {
        int32_t stride = 0;  ///< negative with `vertical_reverse`
        uint32_t width = 0;  ///< the bytes of a row, padding included
        uint32_t size = 0;
        uint32_t rows = 0;
    };

    jcanvas(const jcanvas&) = delete;
    jcanvas& operator=(const jcanvas&) = delete;

    std::string_view type() const { return picture_.type; }
    const jcanvas_desc& desc() const { return desc_; }
    jcanvas_size size() const { return geometry_.size; }
    const picture_rect& content() const { return geometry_.content; }

    /// The planes follow one another in the buffer.
    std::span<const plane> planes() const { return std::span(planes_).first(picture_.planer); }

    /// The pixels as they are now. They stay unchanged for as long as the pointer is held, as the canvas then moves on
    /// to a copy. Read them on any thread, but drop the pointer under the lock that guards the canvas.
    std::shared_ptr<const byte_vector> buffer() const { return buffer_; }

    /// Rises when the size, the content rectangle or the row order changes.
    uint32_t layout_count() const { return layout_count_; }

    /// Rises with every composition that had something to paint.
    uint32_t draw_count() const { return draw_count_; }

    /// Applies `desc`. When it is invalid or memory runs out, the canvas stays as it was.
    friend jcanvas_refresh_result jcanvas_refresh(jcanvas& canvas, const jcanvas_desc& desc);

    /// The slot lasts until `jcanvas_pic_destroy` or the end of the canvas.
    friend jcanvas_pic& jcanvas_pic_create(jcanvas& canvas, jcanvas_pic_flags flags);

    /// Paints the slots that have changed, and those above them. 0, or -2 when one could not be painted.
    friend int jcanvas_draw(jcanvas& canvas);

    friend jcanvas_pic_info jcanvas_pic_query(const jcanvas& canvas);

private:
    friend class jcanvas_pic;
    friend void jcanvas_pic_destroy(jcanvas_pic& slot);
    friend std::unique_ptr<jcanvas> jcanvas_create(std::string_view type, const jcanvas_desc& desc);

    jcanvas(std::string_view type, uint32_t pixel_size);

    jcanvas_pic* main_slot();
    std::optional<jcanvas_geometry> measure(const jcanvas_desc& desc);
    void allocate(jcanvas_size size, bool bottom_up);
    void point_at_buffer();
    void unshare_buffer();
    void clear();
    bool layout();

    const uint32_t pixel_size_;  ///< 0 for "yuv/420p"
    jcanvas_desc desc_;
    jcanvas_geometry geometry_;
    std::shared_ptr<byte_vector> buffer_;
    std::array<plane, 3> planes_;
    scale_picture picture_;
    std::list<jcanvas_pic> slots_;
    bool stale_ = false;  ///< holds pixels of an earlier layout
    uint32_t layout_count_ = 0;
    uint32_t draw_count_ = 0;
};

/// `type` is "yuv/420p" or an RGB type other than "bgr/32". Null for another, and when `desc` cannot be applied.
std::unique_ptr<jcanvas> jcanvas_create(std::string_view type, const jcanvas_desc& desc);

}  // namespace jme
