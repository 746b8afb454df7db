/*
 * Checks picture conversion in three ways: against ffmpeg, against the arithmetic written out
 * sample by sample, and against itself with the same picture stored differently. An `image` owns
 * planes of noise and describes them in a `scale_picture`; `convert` copies two such descriptions
 * into a `scale_ctx` and calls `scale_init`, then `scale_transform`, which writes through the
 * plane pointers into the target's own memory. `raw` then gathers the rectangle without margins or
 * padding, the same layout ffmpeg reads and writes, so results can be compared byte for byte.
 */
#include "jscale/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "jcore/text/string_ex.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace picture_type;

/// A picture of noise whose planes are each an allocation of exactly their size.
class image {
public:
    struct storage {
        int margin = 0;   ///< pixels to the left of and above the rectangle
        int padding = 0;  ///< bytes between rows
        // Row 0 is then the last one in memory, reached by a negative stride.
        bool bottom_up = false;
    };

    image(std::string_view type, int width, int height) : image(type, width, height, storage{}) {}

    image(std::string_view type, int width, int height, storage how)
        : picture{.type = std::string(type), .rect = {how.margin, how.margin, width, height}} {
        // The margin is added before the planes are sized. An 8x4 yuv420p picture with margin 2
        // gets 10x6 luma and 5x3 chroma, and its rectangle starts at chroma sample (1, 1). Margins
        // have to be even for that.
        const auto whole = shapes(type, width + how.margin, height + how.margin);
        for (const auto& [row_size, rows] : whole) {
            const int stride = row_size + how.padding;
            // The last row gets no padding, so a write past its end leaves the allocation. Rows of
            // 6 bytes with padding 3 and 10 rows take 9 * 9 + 6 = 87 bytes.
            byte_vector& bytes =
                planes_.emplace_back(test::random_bytes(stride * (rows - 1) + row_size, rows + stride));
            // `planer` counts the planes as they are added. Bottom-up planes point at the start of
            // the last row in memory, from where the negative stride walks back to the first byte.
            picture.planes[picture.planer++] = {how.bottom_up ? -stride : stride,
                                                bytes.data() + (how.bottom_up ? stride * (rows - 1) : 0)};
        }
    }

    /// The bytes of the rectangle, plane after plane, as a raw video file has them.
    byte_vector raw() const {
        byte_vector bytes;
        each_row([&](std::span<uint8_t> row) { byte_writer(bytes).put(row); });
        return bytes;
    }

    // The inverse of `raw`: the bytes must come from a picture of the same type and size. Margins
    // and padding keep their noise.
    void assign(byte_span bytes) {
        byte_reader in(bytes);
        each_row([&](std::span<uint8_t> row) { std::ranges::copy(in.take(row.size()), row.begin()); });
    }

    const std::vector<byte_vector>& memory() const { return planes_; }
    // `x` counts bytes and not pixels, and both coordinates start at the corner of the plane, so
    // they include any margin. A const image still gives writable bytes, as only the pointers to
    // them are const.
    uint8_t& at(size_t plane, int x, int y) const { return picture.planes[plane].row(y)[x]; }

    scale_picture picture;

private:
    // Gives bytes per row and number of rows for each plane. For 150x84, yuv420p has 150x84 and
    // twice 75x42, while yuv420sp has 150x84 and one 150x42 plane of interleaved chroma. Packed
    // types take 4, 3 or 2 bytes a pixel, told by the end of the name.
    static std::vector<std::pair<int, int>> shapes(std::string_view type, int w, int h) {
        if (type == yuv420p || type == yv12) return {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
        if (type.ends_with("sp")) return {{w, h}, {w, type == yuv420sp ? h / 2 : h}};
        return {{w * (type.ends_with("32") ? 4 : type.ends_with("24") ? 3 : 2), h}};
    }

    void each_row(const std::function<void(std::span<uint8_t>)>& visit) const {
        // The same function turns the corner into an offset for each plane: left 4 and top 4
        // become byte 12 of row 4 in bgr24, and byte 2 of row 2 in the chroma of yuv420p.
        const auto corner = shapes(picture.type, picture.rect.left, picture.rect.top);
        const auto size = shapes(picture.type, picture.rect.width, picture.rect.height);
        for (size_t i = 0; i < size.size(); ++i) {
            for (int y = 0; y < size[i].second; ++y) {
                visit({&at(i, corner[i].first, corner[i].second + y), static_cast<size_t>(size[i].first)});
            }
        }
    }

    // `picture` points into these vectors, so a copied image would still describe the memory of
    // the first. Images are therefore passed by reference.
    std::vector<byte_vector> planes_;
};

void convert(const image& from, const image& to, int degrees = 0) {
    scale_ctx ctx;
    ctx.src = from.picture;
    ctx.dst = to.picture;
    // The field takes degrees, whatever its name says.
    ctx.radians = degrees;
    // A failed ASSERT returns from this function only; the caller goes on and compares a target
    // that was not converted.
    ASSERT_EQ(scale_init(ctx), scale_ok);
    ASSERT_EQ(scale_transform(ctx), scale_ok);
}

// For turns of 90 and 270 degrees the caller passes the width and height already swapped.
byte_vector converted(const image& from, std::string_view type, int width, int height, int degrees = 0) {
    const image to(type, width, height);
    convert(from, to, degrees);
    return to.raw();
}

byte_vector by_ffmpeg(const image& from, const char* from_format, const char* to_format, const char* filter = "null") {
    const test::temp_dir dir;
    test::write_file(dir / "in", text_of(from.raw()));
    test::ffmpeg(format("-f rawvideo -pix_fmt %s -s %dx%d -i %s -vf %s -f rawvideo -pix_fmt %s %s", from_format,
                        from.picture.rect.width, from.picture.rect.height, (dir / "in").c_str(), filter, to_format,
                        (dir / "out").c_str()));
    return to_vector(bytes_of(test::read_file(dir / "out")));
}

int largest_difference(const byte_vector& a, const byte_vector& b) {
    // Unequal sizes count as 256, more than two bytes can differ, so no tolerance lets them pass.
    int largest = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

int truncated(double value) {
    // The cast drops the fraction toward zero: -0.9 becomes 0, where rounding down would give -1.
    return static_cast<int>(value);
}

TEST(scale, repacks_and_turns_as_ffmpeg_does) {
    // Turns go in tiles of 16 samples: these sides leave a part that no tile covers, in every plane.
    const image semi_planar(yuv420sp, 150, 84);
    EXPECT_EQ(converted(semi_planar, yuv420p, 150, 84), by_ffmpeg(semi_planar, "nv21", "yuv420p"));
    // 150x84 leaves 6 columns and 4 rows beyond whole tiles, and its 75x42 chroma leaves 11 and
    // 10.
    EXPECT_EQ(converted(semi_planar, yuv420p, 84, 150, 90),
              by_ffmpeg(semi_planar, "nv21", "yuv420p", "transpose=clock"));
    EXPECT_EQ(converted(semi_planar, yuv420p, 150, 84, 180), by_ffmpeg(semi_planar, "nv21", "yuv420p", "hflip,vflip"));
    EXPECT_EQ(converted(semi_planar, yuv420p, 84, 150, 270),
              by_ffmpeg(semi_planar, "nv21", "yuv420p", "transpose=cclock"));
    EXPECT_EQ(converted(semi_planar, yuv420p, 150, 84, 360), converted(semi_planar, yuv420p, 150, 84));

    const image planar(yuv420p, 144, 80), swapped(yv12, 144, 80);
    EXPECT_EQ(converted(planar, yuv420sp, 144, 80), by_ffmpeg(planar, "yuv420p", "nv21"));
    // yv12 stores V before U. ffmpeg is told that the bytes are yuv420p and swaps the two planes
    // itself.
    EXPECT_EQ(converted(swapped, yuv420p, 144, 80), by_ffmpeg(swapped, "yuv420p", "yuv420p", "swapuv"));
}

TEST(scale, unpacks_422_as_ffmpeg_does) {
    // yvyu and vyuy differ from yuyv and uyvy only in the order of U and V, so they are read as
    // those and swapped.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {yuyv, "yuyv422", "null"}, {yvyu, "yuyv422", "swapuv"}, {uyvy, "uyvy422", "null"}, {vyuy, "uyvy422", "swapuv"}};
    for (const auto& [type, theirs, filter] : cases) {
        const image packed(type, 144, 80);
        byte_vector ours = converted(packed, yuv420p, 144, 80);
        // The change to yuv420p comes first, so that `swapuv` finds U and V in planes of their
        // own.
        byte_vector expected = by_ffmpeg(packed, theirs, "yuv420p", format("format=yuv420p,%s", filter).c_str());
        // Two rows of chroma become one, and a mean that ends in a half can go either way.
        EXPECT_LE(largest_difference(ours, expected), 1) << type << ": chroma may be rounded the other way";
        // What remains after the cut is the luma plane, which is only copied and so must match
        // exactly.
        ours.resize(144 * 80);
        expected.resize(144 * 80);
        EXPECT_EQ(ours, expected) << type;
    }
}

TEST(scale, carries_422_semi_planar_chroma_in_the_even_rows) {
    const image planar(yuv420p, 20, 12), semi_planar(yuv422sp, 20, 12);
    convert(planar, semi_planar);
    // Chroma row 2 goes unchanged to row 4, with V in the even bytes: byte 6 is V of column 3.
    EXPECT_EQ(semi_planar.at(1, 6, 4), planar.at(2, 3, 2));
    // An odd row is the mean of the chroma rows around it, rounded down; byte 7 is U of column 3.
    EXPECT_EQ(semi_planar.at(1, 7, 5), (planar.at(1, 3, 2) + planar.at(1, 3, 3)) / 2);
    // The way back returns the exact original, so the means in the odd rows play no part in it.
    // The next line shows the same for a zoom.
    EXPECT_EQ(converted(semi_planar, yuv420p, 20, 12), planar.raw());
    EXPECT_EQ(converted(semi_planar, yuv420p, 30, 8), converted(planar, yuv420p, 30, 8));
}

TEST(scale, agrees_with_ffmpeg_on_full_range_colour) {
    // Flat blocks, between which ffmpeg does not blend when told to take the nearest sample.
    const image colours(bgr24, 128, 64), planar(yuv420p, 128, 64);
    for (int y = 0; y < 64; ++y) {
        // Every byte takes the value at the corner of its 4x4 block: byte 17 of row 6 copies byte
        // 14 of row 4, the same component of pixel 4. Corners copy themselves, so working in place
        // is sound. Each 2x2 chroma group lies inside one block.
        for (int x = 0; x < 128 * 3; ++x) colours.at(0, x, y) = colours.at(0, x / 12 * 12 + x % 3, y / 4 * 4);
    }
    constexpr const char* exact = "scale=flags=neighbor+accurate_rnd+full_chroma_int+bitexact";
    convert(colours, planar);
    // The tolerance leaves room for fractions dropped from each product; the tests named after
    // truncation check the exact values.
    EXPECT_LE(largest_difference(planar.raw(), by_ffmpeg(colours, "bgr24", "yuvj420p", exact)), 3);

    const std::pair<const char*, const char*> cases[] = {
        {bgr24, "bgr24"}, {rgb24, "rgb24"}, {bgra32, "bgra"}, {rgba32, "rgba"}};
    for (const auto& [type, theirs] : cases) {
        // `planar` was converted from the flat blocks above, so its chroma is flat too, and the
        // way it is enlarged makes no difference.
        EXPECT_LE(largest_difference(converted(planar, type, 128, 64), by_ffmpeg(planar, "yuvj420p", theirs, exact)), 3)
            << type;
    }
}

TEST(scale, truncates_each_product_from_yuv) {
    // Every pair of U and V, on rows that are longer than a strip.
    const image planar(yuv420p, 4096, 64), full(bgr24, 4096, 64), packed(bgr565, 4096, 64);
    const image blue_first(bgra32, 4096, 64), red_first(rgba32, 4096, 64);
    // The chroma planes are 2048x32, which is 65536 samples, one for each pair. For i = 0x1234, U
    // is 0x34 and V is 0x12, at column 564 of row 2.
    for (int i = 0; i < 65536; ++i) {
        planar.at(1, i % 2048, i / 2048) = static_cast<uint8_t>(i);
        planar.at(2, i % 2048, i / 2048) = static_cast<uint8_t>(i >> 8);
    }
    convert(planar, full);
    convert(planar, packed);
    convert(planar, blue_first);
    convert(planar, red_first);
    for (int i = 0; i < 4096 * 64; ++i) {
        const int x = i % 4096, y = i / 4096;
        const int luma = planar.at(0, x, y), u = planar.at(1, x / 2, y / 2) - 128, v = planar.at(2, x / 2, y / 2) - 128;
        const int r = std::clamp(luma + truncated(1.402 * v), 0, 255);
        // The two products are cut one by one. With u = 2 and v = 1, -0.688 and -0.714 both become
        // 0, while their sum of -1.402 would give -1. Clamping comes last.
        const int g = std::clamp(luma + truncated(-0.344 * u) + truncated(-0.714 * v), 0, 255);
        const int b = std::clamp(luma + truncated(1.772 * u), 0, 255);
        ASSERT_EQ(byte_reader({&full.at(0, 3 * x, y), 3}).little_endian(3), r << 16 | g << 8 | b) << x << ',' << y;
        // Red keeps 5 bits, green 6 and blue 5: (200, 100, 50) gives 0xc800 | 0x320 | 6 = 0xcb26.
        ASSERT_EQ(byte_reader({&packed.at(0, 2 * x, y), 2}).le16(), (r & 0xf8) << 8 | (g & 0xfc) << 3 | b >> 3);
        // The source has no alpha, so the fourth byte is written as 255.
        ASSERT_EQ(byte_reader({&blue_first.at(0, 4 * x, y), 4}).le32(), 0xffu << 24 | r << 16 | g << 8 | b);
        ASSERT_EQ(byte_reader({&red_first.at(0, 4 * x, y), 4}).le32(), 0xffu << 24 | b << 16 | g << 8 | r);
    }
}

TEST(scale, truncates_each_product_from_rgb_and_blends_by_alpha) {
    for (const int size : {3, 4}) {
        // `before` and `after` must start with equal noise, since `before` stands for what the
        // target held when it was blended over.
        const image colours(size == 3 ? bgr24 : bgra32, 200, 100), before(yuv420p, 200, 100), after(yuv420p, 200, 100);
        convert(colours, after);
        const auto blended = [&](int value, int alpha, int old) {
            // The weights add up to 256 while alpha ends at 255, so 200 at full alpha over 100
            // gives 51100 >> 8 = 199. Alpha 0 keeps the old value exactly. Three-byte pixels
            // replace it.
            return size == 3 ? value : (value * alpha + (256 - alpha) * old) >> 8;
        };
        for (int i = 0; i < 200 * 100; ++i) {
            const int x = i % 200, y = i / 200;
            // For three-byte pixels `c % size` turns index 3 into 0, so nothing past the row is
            // read; `blended` ignores that alpha.
            const auto own = [&](int c) { return colours.at(0, x * size + c % size, y); };
            // Chroma uses the 2x2 group around the pixel, its sum divided by 4 and rounded down.
            // Alpha is averaged in the same way.
            const auto mean = [&](int c) {
                const int left = x / 2 * 2 * size + c % size, top = y / 2 * 2;
                return (colours.at(0, left, top) + colours.at(0, left + size, top) + colours.at(0, left, top + 1) +
                        colours.at(0, left + size, top + 1)) >>
                       2;
            };
            // White shows the loss: 76 + 149 + 29 = 254 and not 255.
            const int luma = truncated(0.299 * own(2)) + truncated(0.587 * own(1)) + truncated(0.114 * own(0));
            // The factor of one half is an integer division. White gives -43 - 84 + 127 + 128 =
            // 128.
            const int u = truncated(-0.169 * mean(2)) + truncated(-0.331 * mean(1)) + mean(0) / 2 + 128;
            const int v = mean(2) / 2 + truncated(-0.418 * mean(1)) + truncated(-0.0813 * mean(0)) + 128;
            ASSERT_EQ(after.at(0, x, y), blended(luma, own(3), before.at(0, x, y)));
            ASSERT_EQ(after.at(1, x / 2, y / 2), blended(u, mean(3), before.at(1, x / 2, y / 2)));
            ASSERT_EQ(after.at(2, x / 2, y / 2), blended(v, mean(3), before.at(2, x / 2, y / 2)));
        }
    }
}

TEST(scale, zooms_bilinearly_without_leaving_the_source) {
    const image from(yuv420p, 90, 50);
    for (const auto& [width, height] : {std::pair{180, 100}, {60, 34}, {254, 22}, {2, 2}}) {
        const image to(yuv420p, width, height);
        convert(from, to);
        for (int plane = 0; plane < 3; ++plane) {
            const int part = plane == 0 ? 1 : 2;
            // The result is 64 bits wide because 255 * 4096 * 4096 does not fit a signed 32-bit
            // int.
            const auto sample = [&](int x, int y) -> int64_t {
                return from.at(plane, std::min(x, 90 / part - 1), std::min(y, 50 / part - 1));
            };
            for (int k = 0; k < width / part * (height / part); ++k) {
                const int i = k % (width / part), j = k / (width / part);
                // Positions have 12 fraction bits, and the step comes from the full sizes even for
                // chroma. From 90 to 180 the step is 2048, so i = 3 gives 6144: sample 1 and a
                // fraction of one half.
                const int x = i * (90 * 4096 / width), y = j * (50 * 4096 / height);
                // The last column and row take their sample unblended. At i = 179 the position is
                // 89.5, and its right neighbour, 90, would lie outside the source.
                const int fx = i + 1 == width / part ? 0 : x & 4095, fy = j + 1 == height / part ? 0 : y & 4095;
                const auto across = [&](int row) {
                    return sample(x >> 12, row) * (4096 - fx) + sample((x >> 12) + 1, row) * fx;
                };
                // Both weights carry 12 bits, which the shift by 24 removes.
                ASSERT_EQ(to.at(plane, i, j), (across(y >> 12) * (4096 - fy) + across((y >> 12) + 1) * fy) >> 24)
                    << width << " wide, plane " << plane << " at " << i << ',' << j;
            }
        }
    }
}

TEST(scale, zooms_a_smooth_picture_as_ffmpeg_does) {
    const image from(yuv420p, 320, 180);
    for (int plane = 0; plane < 3; ++plane) {
        for (int i = 0; i < 320 * 180; ++i) {
            const int x = i % 320, y = i / 320, part = plane == 0 ? 1 : 2;
            // Each chroma sample is written four times, and the value from the odd row and column
            // stays.
            from.at(plane, x / part, y / part) =
                static_cast<uint8_t>(128 + 100 * std::sin(x / 50.0 + plane) * std::cos(y / 40.0));
        }
    }
    for (const auto& [width, height] : {std::pair{640, 360}, {214, 120}}) {
        const byte_vector ours = converted(from, yuv420p, width, height);
        const byte_vector theirs =
            by_ffmpeg(from, "yuv420p", "yuv420p", format("scale=%d:%d:flags=bilinear", width, height).c_str());
        ASSERT_EQ(ours.size(), theirs.size());
        double squares = 0;
        for (size_t i = 0; i < ours.size(); ++i) squares += std::pow(ours[i] - theirs[i], 2);
        // 40 dB allows a mean squared error of about 6.5. Equal pictures divide by zero, which
        // gives infinity and passes.
        EXPECT_GT(10 * std::log10(255.0 * 255 * ours.size() / squares), 40) << "PSNR at " << width;
    }
}

TEST(scale, zooms_to_rgb_by_the_nearest_sample) {
    const image from(yuv420p, 640, 20), plain(rgb24, 640, 20);
    // Comparing with an unzoomed conversion leaves only the choice of pixel to check, not the
    // colour arithmetic.
    convert(from, plain);
    for (const auto& [width, height] : {std::pair{2400, 54}, {100, 6}}) {
        const image zoomed(rgb24, width, height);
        convert(from, zoomed);
        for (int i = 0; i < 3 * width * height; ++i) {
            const int byte = i % (3 * width), y = i / (3 * width);
            // The step is cut to 7 fraction bits, then doubled. For width 2400 it is 34, so the
            // last pixel reads 2399 * 68 >> 8 = column 637. Rounding the step down keeps the
            // position inside the source.
            const int column = byte / 3 * 2 * ((640 << 7) / width) >> 8, row = y * 2 * ((20 << 7) / height) >> 8;
            ASSERT_EQ(zoomed.at(0, byte, y), plain.at(0, 3 * column + byte % 3, row)) << byte / 3 << ',' << y;
        }
    }
}

/// The result does not depend on how either picture is stored, and nothing outside the rectangle is written.
void check_storage(const char* from, const char* to, int degrees, picture_rect in, picture_rect out) {
    const image::storage ways[] = {{}, {.margin = 2}, {.padding = 3, .bottom_up = true}, {4, 1, true}};
    const image plain_source(from, in.width, in.height), plain_target(to, out.width, out.height);
    // Taken before the conversion, as blending by alpha makes the result depend on what the target
    // held.
    const byte_vector background = plain_target.raw();
    convert(plain_source, plain_target, degrees);
    for (size_t i = 0; i < 2 * std::size(ways); ++i) {
        // The first four rounds store both pictures alike; the next four move the target on by one
        // way, so round 4 pairs the first with the second and round 7 the last with the first.
        image source(from, in.width, in.height, ways[i % 4]), target(to, out.width, out.height, ways[(i + i / 4) % 4]);
        source.assign(plain_source.raw());
        target.assign(background);
        const std::vector<byte_vector> untouched = target.memory();
        convert(source, target, degrees);
        const bool same = target.raw() == plain_target.raw();
        // The result has to be compared before this line. Restoring the rectangle leaves only
        // margins and padding to differ from `untouched`, so a stray write shows there.
        target.assign(background);
        ASSERT_TRUE(same && target.memory() == untouched) << from << ' ' << in.width << 'x' << in.height << " to " << to
                                                          << ' ' << out.width << 'x' << out.height << ", way " << i;
    }
}

TEST(scale, stays_inside_exactly_sized_buffers) {
    // From the smallest even picture to widths just past a multiple of 16: 66 is 64 + 2 and 130 is
    // 128 + 2.
    const picture_rect sizes[] = {{0, 0, 2, 2}, {0, 0, 6, 10}, {0, 0, 32, 4}, {0, 0, 66, 2}, {0, 0, 130, 6}};
    for (const picture_rect& in : sizes) {
        // These types are tried at equal sizes only; the test below shows that yuyv refuses a
        // zoom.
        for (const char* type : {bgr24, bgra32, yuyv, yvyu, uyvy, vyuy, yv12}) check_storage(type, yuv420p, 0, in, in);
        check_storage(bgr24, bgr24, 0, in, in);
        check_storage(yuv420sp, yuv420p, 180, in, in);
        for (const int degrees : {90, 270}) check_storage(yuv420sp, yuv420p, degrees, in, {0, 0, in.height, in.width});
        for (const picture_rect& out : sizes) {
            for (const char* type : {yuv420sp, yuv422sp}) check_storage(type, yuv420p, 0, in, out);
            for (const char* type : {yuv420p, yuv420sp, yuv422sp, bgr24, rgb24, bgr565, bgra32, rgba32}) {
                check_storage(yuv420p, type, 0, in, out);
            }
        }
    }
}

TEST(scale, refuses_what_it_cannot_convert) {
    const image from(yuv420p, 8, 4), to(yuv420p, 8, 4);
    const auto context = [&] {
        scale_ctx ctx;
        ctx.src = from.picture;
        ctx.dst = to.picture;
        return ctx;
    };
    // The first entry is the one that must succeed. Odd, zero and negative sizes are invalid,
    // while a proper request without a converter, such as turning yuv420p or turning by 90 degrees
    // into an unswapped size, gives `scale_no_conversion`.
    const std::pair<void (*)(scale_ctx&), scale_result> at_init[] = {
        {[](scale_ctx& c) { c.src.type = "YUV/420P"; }, scale_ok},
        {[](scale_ctx& c) { c.src.rect.width = 7; }, scale_invalid},
        {[](scale_ctx& c) { c.dst.rect.height = 0; }, scale_invalid},
        {[](scale_ctx& c) { c.src.rect.height = -4; }, scale_invalid},
        {[](scale_ctx& c) { c.src.type = bgr32; }, scale_no_conversion},
        {[](scale_ctx& c) { c.radians = 180; }, scale_no_conversion},
        {[](scale_ctx& c) { c.src.type = yuv420sp, c.radians = 90; }, scale_no_conversion},
        {[](scale_ctx& c) { c.src.type = yuv420sp, c.radians = -180; }, scale_no_conversion},
        {[](scale_ctx& c) { c.src.type = yuyv, c.dst.rect.width = 4; }, scale_no_conversion},
    };
    for (const auto& entry : at_init) {
        scale_ctx ctx = context();
        entry.first(ctx);
        EXPECT_EQ(scale_init(ctx), entry.second) << "case " << &entry - at_init;
    }

    // Each entry changes a context that `scale_init` has accepted, so `scale_transform` has to
    // check again. A target width of 4 would be valid in itself; it is refused because it is no
    // longer the 8 given at the start.
    void (*const after_init[])(scale_ctx&) = {
        [](scale_ctx& c) { scale_uninit(c); },     [](scale_ctx& c) { c.src.planer = 2; },
        [](scale_ctx& c) { c.dst.planer = 5; },    [](scale_ctx& c) { c.dst.planes[2].plane = nullptr; },
        [](scale_ctx& c) { c.src.rect.left = 1; }, [](scale_ctx& c) { c.src.planes[1].stride = 0; },
        [](scale_ctx& c) { c.dst.rect.top = -2; }, [](scale_ctx& c) { c.dst.rect.width = 4; },
    };
    for (const auto& spoil : after_init) {
        // A fresh context for each entry keeps one change from hiding the next.
        scale_ctx ctx = context();
        ASSERT_EQ(scale_init(ctx), scale_ok);
        spoil(ctx);
        EXPECT_EQ(scale_transform(ctx), scale_invalid) << "case " << &spoil - after_init;
    }
}

}  // namespace
}  // namespace jme
