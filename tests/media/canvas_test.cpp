#include <gtest/gtest.h>

#include <algorithm>

#include "jcanvas/jcanvas.h"

namespace jme {
namespace {

using enum jcanvas_layout;
using enum jcanvas_rank;

jcanvas_pic_result show_grey(jcanvas_pic& slot, int width, int height, uint8_t grey) {
    byte_vector pixels(yuv420p_size(width, height), 128);
    std::fill_n(pixels.begin(), width * height, grey);
    return jcanvas_pic_draw(slot, yuv420p_picture(pixels.data(), width, height));
}

/// Composes a "yuv/420p" canvas and reads one luma sample.
int grey_at(jcanvas& canvas, int x, int y) {
    EXPECT_EQ(jcanvas_draw(canvas), 0);
    return canvas.buffer()->at(y * canvas.size().width + x);
}

TEST(canvas, places_a_picture_by_each_layout) {
    const struct {
        jcanvas_layout layout;
        int rotation;
        picture_rect picture, area, cut, target;
    } cases[] = {
        {origin, 0, {0, 0, 640, 480}, {10, 20, 320, 600}, {0, 0, 320, 480}, {10, 20, 320, 480}},
        {center, 0, {0, 0, 640, 480}, {0, 0, 320, 240}, {160, 120, 320, 240}, {0, 0, 320, 240}},
        {center, 0, {0, 0, 100, 100}, {0, 0, 322, 240}, {0, 0, 100, 100}, {110, 70, 100, 100}},
        {fit, 0, {0, 0, 640, 480}, {0, 0, 1280, 720}, {0, 0, 640, 480}, {160, 0, 960, 720}},
        {fit, 0, {0, 0, 640, 360}, {0, 0, 640, 480}, {0, 0, 640, 360}, {0, 60, 640, 360}},
        {fill, 0, {0, 0, 640, 480}, {0, 0, 1280, 720}, {0, 60, 640, 360}, {0, 0, 1280, 720}},
        {fill, 0, {0, 0, 768, 1368}, {0, 0, 324, 578}, {0, 0, 766, 1368}, {0, 0, 324, 578}},
        {stretch, 0, {0, 0, 640, 480}, {2, 4, 101, 51}, {0, 0, 640, 480}, {2, 4, 100, 50}},
        {center, 90, {0, 0, 640, 480}, {0, 0, 480, 320}, {160, 0, 320, 480}, {0, 0, 480, 320}},
    };
    jcanvas_placement placed;
    for (const auto& c : cases) {
        ASSERT_EQ(jcanvas_pic_get_pos(c.layout, c.rotation, 2, 2, c.picture, c.area, placed), 0);
        EXPECT_TRUE(placed.cut == c.cut && placed.target == c.target) << "case " << &c - cases;
    }
    EXPECT_EQ(jcanvas_pic_get_pos(fit, 0, 2, 2, {0, 0, 0, 2}, {0, 0, 2, 2}, placed), -1);
    EXPECT_EQ(jcanvas_pic_get_pos(jcanvas_layout{5}, 0, 2, 2, {0, 0, 2, 2}, {0, 0, 2, 2}, placed), -2);
    EXPECT_EQ(jcanvas_layout_parse("FILL", center), fill);
    EXPECT_EQ(jcanvas_layout_parse("origin", center), center);
}

TEST(canvas, derives_its_size) {
    const struct {
        jcanvas_desc desc;
        jcanvas_size picture;
        jcanvas_layout layout;
        jcanvas_size size;  // 0 when it is refused
        picture_rect content = {0, 0, size.width, size.height};
    } cases[] = {
        {{}, {}, fit, {640, 360}},
        {{.width = 1281, .aspect_tatio = 16.0 / 9}, {64, 64}, fit, {1280, 720}},
        {{.height = 300, .aspect_tatio = 2}, {}, fit, {600, 300}},
        {{}, {320, 240}, fit, {320, 240}},
        {{.width = 640}, {320, 240}, fit, {640, 480}},
        {{.width = 640}, {320, 240}, center, {640, 240}},
        {{.height = 120}, {320, 240}, fill, {160, 120}},
        {{.aspect_tatio = 2}, {320, 240}, fit, {480, 240}},
        {{.aspect_tatio = 2}, {320, 240}, fill, {320, 160}},
        {{.aspect_tatio = 1}, {320, 240}, fit, {320, 320}},
        {{.width = 1278, .height = 712, .padding = {.power_2 = true, .align = 16}},
         {},
         fit,
         {1280, 720},
         {0, 4, 1278, 712}},
        {{.width = 640, .height = 360, .padding = {.power_2 = true}}, {}, fit, {1024, 512}, {192, 76, 640, 360}},
        {{.width = 640, .height = 360, .padding = {.power_2 = true, .origin = true}},
         {},
         fit,
         {1024, 512},
         {0, 0, 640, 360}},
        {{.width = 640, .aspect_tatio = 1e-300}, {}, fit, {}},
        {{.width = 640, .aspect_tatio = 1000}, {}, fit, {}},
        {{.width = -2, .height = 2}, {}, fit, {}},
        {{.padding = {.align = INT32_MAX}}, {}, fit, {}},
        {{}, {8194, 2}, fit, {}},
    };
    for (const auto& c : cases) {
        const auto geometry = measure_canvas(c.desc, c.picture, c.layout).value_or(jcanvas_geometry{});
        EXPECT_TRUE(geometry.size == c.size && geometry.content == c.content) << "case " << &c - cases;
    }
}

TEST(canvas, stores_padded_rows_bottom_up_and_starts_black) {
    EXPECT_FALSE(jcanvas_create("bgr/32", {}));
    EXPECT_EQ(*jcanvas_create("yuv/420p", {.width = 2, .height = 2})->buffer(), (byte_vector{0, 0, 0, 0, 128, 128}));
    EXPECT_EQ(jcanvas_create("RGBA/32", {})->buffer()->at(7), 255);

    const auto canvas = jcanvas_create("bgr/24", {.vertical_reverse = true, .width = 6, .height = 4});
    ASSERT_EQ(show_grey(jcanvas_pic_create(*canvas, {origin}), 2, 2, 200), jcanvas_pic_ok);
    ASSERT_EQ(jcanvas_draw(*canvas), 0);
    byte_vector expected(4 * 20);
    for (const int row : {2, 3}) std::fill_n(expected.begin() + row * 20, 6, 200);
    EXPECT_EQ(canvas->planes()[0].stride, -20);
    EXPECT_EQ(*canvas->buffer(), expected);
}

TEST(canvas, gives_a_late_remote_picture_the_main_place_under_the_thumbnails) {
    const auto canvas = jcanvas_create("yuv/420p", {.width = 1280, .height = 720});
    jcanvas_pic& silent = jcanvas_pic_create(*canvas, {fit, main});
    jcanvas_pic& preview = jcanvas_pic_create(*canvas, {fit, preferred});
    jcanvas_pic& remote = jcanvas_pic_create(*canvas, {fit, main});
    show_grey(preview, 64, 36, 50);
    EXPECT_EQ(grey_at(*canvas, 0, 0), 50);

    show_grey(remote, 64, 48, 200);
    EXPECT_EQ(silent.area(), (picture_rect{960, 540, 320, 180}));
    EXPECT_EQ(preview.area(), (picture_rect{960, 360, 320, 180}));
    EXPECT_EQ(grey_at(*canvas, 0, 0), 0) << "the bars keep nothing of the preview";
    EXPECT_EQ(grey_at(*canvas, 640, 0), 200);

    show_grey(remote, 64, 48, 210);
    EXPECT_EQ(grey_at(*canvas, 1000, 400), 50) << "the thumbnail stays on top";

    jcanvas_pic_destroy(preview);
    EXPECT_EQ(grey_at(*canvas, 1000, 400), 210);
    EXPECT_EQ(grey_at(*canvas, 1270, 400), 0);

    const uint32_t drawn = canvas->draw_count();
    jcanvas_draw(*canvas);
    EXPECT_EQ(canvas->draw_count(), drawn);
}

TEST(canvas, leaves_out_what_has_no_room) {
    const auto canvas = jcanvas_create("yuv/420p", {.width = 40, .height = 40, .padding = {.power_2 = true}});
    std::vector<jcanvas_pic*> slots(4);
    for (jcanvas_pic*& slot : slots) slot = &jcanvas_pic_create(*canvas, {fit, main});
    for (jcanvas_pic* slot : slots) EXPECT_EQ(show_grey(*slot, 400, 2, 99), jcanvas_pic_ok);
    EXPECT_EQ(slots[2]->area(), (picture_rect{36, 20, 16, 16}));
    EXPECT_EQ(slots[3]->area(), picture_rect{});
    EXPECT_EQ(grey_at(*canvas, 32, 32), 0);
}

TEST(canvas, follows_its_main_picture_until_it_is_given_a_size) {
    const auto canvas = jcanvas_create("yuv/420p", {});
    jcanvas_pic& slot = jcanvas_pic_create(*canvas, {fit, main});
    EXPECT_EQ(show_grey(slot, 321, 241, 80), jcanvas_pic_ok);
    EXPECT_EQ(canvas->size(), (jcanvas_size{320, 240}));
    EXPECT_EQ(grey_at(*canvas, 319, 239), 80);

    EXPECT_EQ(show_grey(slot, 1, 240, 90), jcanvas_pic_invalid);
    EXPECT_EQ(jcanvas_pic_draw(slot, {.type = "bgr/32", .rect = {0, 0, 4, 4}}), jcanvas_pic_no_conversion);
    EXPECT_EQ(jcanvas_pic_draw(slot, {.type = "bgr/24", .rect = {0, 0, 4, 4}}), jcanvas_pic_conversion_failed);
    EXPECT_EQ(jcanvas_refresh(*canvas, {.width = 9000, .height = 2}), jcanvas_refresh_invalid);
    EXPECT_EQ(jcanvas_refresh(*canvas, {.width = 160, .height = 120}), jcanvas_refresh_ok);
    EXPECT_EQ(grey_at(*canvas, 159, 119), 80) << "failures leave the last picture";
    show_grey(slot, 640, 480, 90);
    EXPECT_EQ(canvas->size(), (jcanvas_size{160, 120}));

    jcanvas_refresh(*canvas, {});
    EXPECT_EQ(show_grey(slot, 9000, 2, 90), jcanvas_pic_resize_failed);
    EXPECT_EQ(canvas->size(), (jcanvas_size{640, 480}));
}

TEST(canvas, leaves_a_held_buffer_unchanged) {
    const auto canvas = jcanvas_create("yuv/420p", {.width = 8, .height = 8});
    jcanvas_pic& slot = jcanvas_pic_create(*canvas, {});
    show_grey(slot, 8, 8, 10);
    jcanvas_draw(*canvas);
    const auto held = canvas->buffer();
    show_grey(slot, 8, 8, 20);
    EXPECT_EQ(grey_at(*canvas, 0, 0), 20);
    EXPECT_EQ(held->front(), 10);
}

TEST(canvas, reports_the_sizes_of_its_pictures) {
    const auto canvas = jcanvas_create("bgr/565", {.width = 100, .height = 50});
    show_grey(jcanvas_pic_create(*canvas, {}), 40, 10, 1);
    jcanvas_pic_create(*canvas, {});
    EXPECT_EQ(jcanvas_pic_query(*canvas).background, (jcanvas_size{40, 10}));

    show_grey(jcanvas_pic_create(*canvas, {fit, preferred}), 21, 30, 1);
    const jcanvas_pic_info info = jcanvas_pic_query(*canvas);
    EXPECT_EQ(info.counts, 2);
    EXPECT_EQ((std::vector{info.max, info.min, info.average, info.background, info.canvas}),
              (std::vector<jcanvas_size>{{40, 30}, {21, 10}, {30, 20}, {0, 0}, {100, 50}}));
}

}  // namespace
}  // namespace jme
