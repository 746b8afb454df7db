// Uncompressed pictures: the names of their layouts, and a descriptor that points into memory it does not own.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jme {

/// The type texts. They are compared without regard to case; docs/local-media.md draws each layout.
namespace picture_type {
inline constexpr char yuv420p[] = "yuv/420p";
inline constexpr char yv12[] = "yuv/yv12";
inline constexpr char yuv420sp[] = "yuv/420sp";
inline constexpr char yuv422sp[] = "yuv/422sp";
inline constexpr char yuyv[] = "yuv/yuyv";
inline constexpr char yvyu[] = "yuv/yvyu";
inline constexpr char uyvy[] = "yuv/uyvy";
inline constexpr char vyuy[] = "yuv/vyuy";
inline constexpr char bgr24[] = "bgr/24";
inline constexpr char rgb24[] = "rgb/24";
inline constexpr char bgr565[] = "bgr/565";
inline constexpr char bgra32[] = "bgra/32";
inline constexpr char rgba32[] = "rgba/32";
inline constexpr char bgr32[] = "bgr/32";  ///< cameras offer it; no conversion takes it
}  // namespace picture_type

struct picture_rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const picture_rect&) const = default;
};

template <class Byte>
struct picture_plane {
    int32_t stride = 0;     ///< bytes from one row to the next; negative for a picture stored bottom-up
    Byte* plane = nullptr;  ///< the top row, which is the last one in memory when the stride is negative

    Byte* row(ptrdiff_t y) const { return plane + y * stride; }
};

template <class Byte>
struct basic_picture {
    std::string type;
    uint32_t planer = 0;  ///< how many of `planes` count
    std::array<picture_plane<Byte>, 4> planes{};
    picture_rect rect;  ///< the part that a conversion reads or writes, in luma pixels

    operator basic_picture<const uint8_t>() const requires std::same_as<Byte, uint8_t> {
        basic_picture<const uint8_t> view{.type = type, .planer = planer, .rect = rect};
        for (size_t i = 0; i < planes.size(); ++i) view.planes[i] = {planes[i].stride, planes[i].plane};
        return view;
    }
};

using scale_picture = basic_picture<uint8_t>;

/// A picture that is only read.
using scale_source = basic_picture<const uint8_t>;

/// The bytes of a tightly packed "yuv/420p" picture.
constexpr uint64_t yuv420p_size(uint32_t width, uint32_t height) {
    return uint64_t{width} * height + uint64_t{width / 2} * (height / 2) * 2;
}

/// Describes the `yuv420p_size` bytes at `data`.
template <class Byte>
basic_picture<Byte> yuv420p_picture(Byte* data, int32_t width, int32_t height) {
    Byte* const u = data + ptrdiff_t{width} * height;
    Byte* const v = u + ptrdiff_t{width / 2} * (height / 2);
    return {picture_type::yuv420p, 3, {{{width, data}, {width / 2, u}, {width / 2, v}}}, {0, 0, width, height}};
}

/// Paints the rectangle of a "yuv/420p" picture black.
void yuv420p_clear(const scale_picture& picture);

}  // namespace jme
