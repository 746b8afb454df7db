// The control in a container of ours: both activations, the start script and later events, the camera's picture in
// the container's DC, a double click into full screen, the host's refusals, the property page, and a module that may
// unload once all is released.
#include <gtest/gtest.h>

#include <cstdlib>

#include "control_client.h"
#include "fake_document.h"
#include "jcam/cam_base.h"
#include "platforms/virtual/devices.h"

namespace jme::test {
namespace {

class control_test : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // Linked into this program, the module is not loaded by the system and must be told its handle.
        DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
        OleInitialize(nullptr);
        cam_use_driver(virtual_camera("pattern"));
    }
};

// {EBD81CE8-5EE5-4AE3-9D4E-D7D1F3505933}, which no generated header names.
constexpr CLSID jme_iePropPage = {0xebd81ce8, 0x5ee5, 0x4ae3, {0x9d, 0x4e, 0xd7, 0xd1, 0xf3, 0x50, 0x59, 0x33}};

HWND fullscreen_window() {
    return FindWindowW(L"jmex_fullscreen", nullptr);
}

TEST_P(control_test, activates_runs_the_start_script_paints_the_camera_and_goes_full_screen) {
    const bool windowless = GetParam();
    const RECT position = windowless ? RECT{20, 10, 340, 190} : RECT{0, 0, 640, 360};
    // A windowless request counts in any case; a windowed one still gets a site that could go windowless.
    std::map<std::wstring, std::wstring> parameters{{L"jme_on_event", L"on_event"}, {L"jme_params", L""}};
    if (windowless) parameters[L"windowless"] = L"TRUE";
    test_container container(parameters, position, true);
    ASSERT_NE(container.window(), nullptr);
    {
        control_client control(container);
        ASSERT_EQ(control.activated(), S_OK);
        EXPECT_EQ(container.activation, windowless ? 2 : 1);

        ASSERT_TRUE(container.pump_until([&] { return container.has_script("ready"); }));
        EXPECT_NE(container.scripts().front().find("on_event('{type:\"ready\""), std::string::npos)
            << container.scripts().front();

        EXPECT_EQ(control.ctrl(0, "canvas.resize", "{left:0,top:0,width:8,height:8}"), "{result:-1}");
        EXPECT_EQ(control.ctrl(0, "", "{}"), "{result:-1}");
        EXPECT_EQ(control.chl_create(""), -1);

        const int camera = control.chl_create("{src:[{url:'cam:0'}]}");
        ASSERT_GE(camera, 1024);
        // Events reach the page even while nothing draws the control.
        EXPECT_TRUE(container.pump_until([&] { return container.has_script("code:\"active\""); }));

        // Windowless, the control paints in its container's coordinates; windowed, in those of its own window.
        test_picture picture(700, 400);
        const RECT area = windowless ? position : RECT{0, 0, 640, 360};
        ASSERT_TRUE(container.pump_until([&] {
            if (windowless && !container.invalidated) return false;
            container.invalidated = false;
            control.draw(picture.dc(), area);
            return picture.shows_pattern(area);
        }));
        EXPECT_EQ(*picture.pixel(area.right + 5, area.bottom + 5), 0) << "painted outside its rectangle";

        EXPECT_EQ(fullscreen_window(), nullptr);
        control.double_click();
        ASSERT_NE(fullscreen_window(), nullptr);
        EXPECT_TRUE(IsWindowVisible(fullscreen_window()));
        PostMessageW(fullscreen_window(), WM_KEYDOWN, VK_ESCAPE, 0);
        EXPECT_TRUE(container.pump_until([] { return fullscreen_window() == nullptr; }));

        EXPECT_EQ(control.chl_destroy(camera), 0);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(container.activation, 0);
    EXPECT_EQ(container.references(), 0);
    EXPECT_EQ(fake_document_references(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(activation, control_test, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& kind) {
                             return kind.param ? "windowless" : "windowed";
                         });

TEST_F(control_test, without_an_event_function_the_start_script_is_bare_json) {
    test_container container({}, {0, 0, 320, 180}, false);
    control_client control(container);
    ASSERT_EQ(control.activated(), S_OK);
    EXPECT_EQ(container.activation, 1);
    ASSERT_TRUE(container.pump_until([&] { return container.has_script("ready"); }));
    EXPECT_EQ(container.scripts().front().front(), '{') << container.scripts().front();
}

TEST_F(control_test, offers_its_property_page) {
    os::com_ptr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(jme_iePropPage, IID_IClassFactory, factory.put_void()), S_OK);
    os::com_ptr<IPropertyPage> page;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, page.put_void()), S_OK);
    factory.reset();
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_STREQ(info.pszTitle, L"General");
    CoTaskMemFree(info.pszTitle);
    test_container container({}, {0, 0, 320, 180}, false);
    const RECT area{0, 0, 300, 100};
    EXPECT_EQ(page->Activate(container.window(), &area, TRUE), S_OK);
    EXPECT_EQ(page->Deactivate(), S_OK);
    page.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A text goes in as UTF-16, through the engine as UTF-8 and back out to the page as UTF-16.
TEST_F(control_test, texts_keep_every_character_both_ways) {
    test_container container({{L"jme_on_event", L"on_event"}}, {0, 0, 320, 180}, false);
    control_client control(container);
    ASSERT_TRUE(container.pump_until([&] { return container.has_script("ready"); }));
    const std::string path = "live/caf\u00e9-\u4e2d-\U0001f3a5";
    ASSERT_GE(control.chl_create("{src:[{url:'rtmp://127.0.0.1:1/" + path + "'}]}"), 1024);
    ASSERT_TRUE(container.pump_until([&] { return container.has_script("type:\"close\""); }));
    EXPECT_TRUE(container.has_script(path));
}

// Run by record_over_rtmp, which serves the stream and checks the file.
TEST_F(control_test, records_a_stream_received_over_rtmp) {
    const char* url = std::getenv("JME_TEST_RTMP_URL");
    const char* recording = std::getenv("JME_TEST_RECORDING");
    ASSERT_TRUE(url && recording) << "tests/windows/record_over_rtmp runs this";
    test_container container({{L"jme_on_event", L"on_event"}}, {0, 0, 320, 180}, false);
    control_client control(container);
    ASSERT_EQ(control.activated(), S_OK);
    const int channel =
        control.chl_create(std::string("{src:[{url:'") + url + "'}],dst:[{url:'file://" + recording + "'}]}");
    ASSERT_GE(channel, 1024);
    // The channel ends with its source, which completes the file.
    EXPECT_TRUE(container.pump_until([&] { return container.has_script("type:\"close\""); }));
    std::string told;
    for (const std::string& script : container.scripts()) told += script + '\n';
    EXPECT_TRUE(container.has_script("code:\"active\"")) << told;
    EXPECT_FALSE(container.has_script("code:\"network.")) << told;
}

}  // namespace
}  // namespace jme::test
