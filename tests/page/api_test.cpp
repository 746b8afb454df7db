// The page API in this process, on devices and a desktop that the tests watch.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "jcam/cam_base.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/numbers.h"
#include "jcore/text/string_ex.h"
#include "jme_x/channel_request.h"
#include "jme_x/me_window.h"
#include "jme_x/page_control.h"
#include "jme_x/script_queue.h"
#include "jme_x/speaker.h"
#include "page_kit/page_host.h"
#include "platforms/virtual/devices.h"
#include "platforms/virtual/screen.h"
#include "support/media_fixtures.h"
#include "support/peer.h"

namespace jme::test {
namespace {

using namespace std::string_literals;
using enum os::window_message;
using testing::ElementsAre;
using testing::HasSubstr;

// The answer is compared as text, so its single quotes count; the answers to "query" in the tests
// below carry double quotes instead.
constexpr char succeed[] = "{status:0,code:'succeed'}";

TEST(speaker, that_is_closed_while_sound_plays_says_nothing) {
    // The engine's audio thread plays on while the window closes its speaker, and may be waiting for room just then.
    jdsp_use_driver(os::audio_direction::playback, virtual_speaker("null"));
    speaker sound([] {});
    ASSERT_TRUE(sound.open(audio_settings(nullptr)));
    const byte_vector silence(2048);
    mec_pack pack{.format = {.major = "audio", .sub = "pcm"}, .data = silence};
    std::atomic<int> played = 0;
    std::atomic<bool> closed = false;
    // Capturing starts before the player thread exists and ends after it is joined, so a line
    // printed at any point of the race is caught.
    testing::internal::CaptureStdout();
    jthread player = jthread_create([&] {
        // A bool adds 0 or 1, so the loop runs without limit while the speaker is open and ends
        // after three rounds that finish with closed set.
        for (int after_close = 0; after_close < 3; after_close += closed) {
            sound.play(pack);
            ++played;
        }
    });
    // The close has to fall amid running playback, so it waits until more than five packs have
    // gone through.
    ASSERT_TRUE(wait_until([&] { return played > 5; }));
    sound.close();
    // Set only once close() has returned. The first round that counts may have begun earlier, but
    // the second and third play on a speaker that is closed already.
    closed = true;
    player.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

/// The pattern camera, which notes the widths that it is started with, refuses one of them and can be unplugged.
struct watched_camera final : os::camera_driver {
    // Wraps the virtual pattern camera and reports its own life to the driver: the constructor
    // counts it, the destructor takes it off the count and out of the list, so the list holds no
    // dangling pointers.
    struct device final : os::camera {
        explicit device(watched_camera& watcher) : driver(watcher) { ++driver.open_devices; }
        ~device() override {
            --driver.open_devices;
            std::erase(driver.devices, this);
        }

        // The first accented letter is the single byte E9, which is not valid UTF-8, and the
        // quoted one is well formed. The query test relies on both, and on the quotes.
        std::string name() const override { return "cam\xe9ra 'é'"; }
        std::vector<os::camera_mode> modes() const override { return real->modes(); }
        void stop() override { real->stop(); }
        int start(size_t mode, os::camera_listener listener, std::string& reason) override {
            // The width is noted before the refusal is decided, so starts lists failed attempts
            // too.
            driver.starts.push_back(modes()[mode].width);
            if (driver.starts.back() == driver.refused_width) return -2;
            // Has to be copied before the next line moves the listener away; unplug() calls this
            // copy later.
            on_failure = listener.on_failure;
            return real->start(mode, std::move(listener), reason);
        }

        /// As the device's thread reports it, and then delivers nothing.
        void unplug() {
            // Stopping first keeps pictures from following the failure.
            real->stop();
            on_failure("the device is gone", true);
        }

        watched_camera& driver;
        // Declared ahead of the camera below because that member's initializer passes it to
        // open(), and members are initialized in the order of their declaration.
        std::string error;
        std::unique_ptr<os::camera> real = virtual_camera("pattern")->open(0, error);
        std::function<void(std::string_view, bool)> on_failure;
    };

    size_t count() override { return 1; }
    std::unique_ptr<os::camera> open(size_t, std::string&) override {
        // The caller owns the device; the list keeps a plain pointer by which a test can unplug
        // it, good only until the device is destroyed.
        return std::unique_ptr<device>(devices.emplace_back(new device(*this)));
    }

    // Atomic, since pages on two threads may open and close devices at once.
    std::atomic<int> open_devices = 0;
    std::vector<device*> devices;
    std::vector<int32_t> starts;
    // Compared with the width of the mode being started, so 0 refuses nothing as long as no mode
    // is 0 wide.
    int32_t refused_width = 0;
};

// A desktop without a real screen: it counts the windows that are open, can refuse to open one,
// and keeps the listener of the last request so that a test can play the user.
struct watched_desktop final : os::desktop {
    struct counted_window final : os::window {
        // The reference binds to the desktop's own counter, which the destructor lowers again, so
        // a window must not outlive its desktop.
        explicit counted_window(int& counter) : windows(++counter) {}
        ~counted_window() override { --windows; }
        void show(std::span<const uint8_t>, os::extent) override {}
        int& windows;
    };

    os::extent screen_size() override { return screen; }
    void dispatch(uint32_t) override {}
    void wake() override {}
    std::unique_ptr<os::window> open(os::window_request request, std::string&) override {
        // Taken over even when the window is refused.
        listener = std::move(request.listener);
        return refuses ? nullptr : std::make_unique<counted_window>(windows);
    }

    // Both sides are odd on purpose of the full-screen test, which expects a canvas of 1364 by
    // 766, the next even numbers below.
    os::extent screen{1365, 767};
    bool refuses = false;
    int windows = 0;
    os::window_listener listener;
};

/// Counts the openings of a microphone or a speaker, and how many of them last.
struct watched_audio {
    explicit watched_audio(os::audio_direction direction) {
        jdsp_use_driver(direction, virtual_audio_device(direction, "sound", [this](uint32_t) -> pcm_handler {
                            ++openings;
                            // The handler leaves the samples alone; it only carries a copy of the
                            // token, which lives exactly as long as the handler and its copies do.
                            return [held = token](std::span<int16_t>) {};
                        }));
    }
    // One reference is the watcher's own. With two handlers alive, each holding one copy, the
    // count is 3 and the result 2.
    long open_devices() const { return token.use_count() - 1; }

    std::shared_ptr<int> token = std::make_shared<int>();
    int openings = 0;
};

// Follows the names down from the root and reads the number there. The value starts at -1, which
// is what comes back when json_get_int stores nothing.
int32_t number_at(const std::string& json, std::initializer_list<const char*> path) {
    const json_ptr root = json_decode(json);
    const json_node* node = root.get();
    for (const char* name : path) node = json_get_child(node, name);
    int32_t value = -1;
    json_get_int(node, value);
    return value;
}

// Installs the watched devices for one test and makes pages on them. The scripts of every page
// made from description() land in the one list, so tests with two pages see them mixed, in the
// order in which they ran.
class page_api : public testing::Test {
protected:
    page_api() { cam_use_driver(camera); }
    // The drivers are taken out in the destructor's body, while the members still exist, because
    // the audio drivers call back into the watchers through their this pointers.
    ~page_api() override {
        cam_use_driver(nullptr);
        for (const auto direction : {os::audio_direction::capture, os::audio_direction::playback}) {
            jdsp_use_driver(direction, nullptr);
        }
    }

    page_control_desc description(const std::string& host = "") {
        return {.module = "page_test",
                .on_event = "f",
                .host = host,
                .screen = screen,
                .run_script = [this](std::string_view script) { scripts.emplace_back(script); }};
    }

    // The rectangle is set before the page is activated. A failed activation is only noted, since
    // the fatal ASSERT macros cannot be used in a function that returns a value; the page is
    // returned either way.
    std::unique_ptr<page_control> control(const std::string& host = "") {
        auto made = std::make_unique<page_control>();
        made->set_rectangle({0, 0, 160, 120});
        EXPECT_TRUE(made->activate(description(host)));
        return made;
    }

    // Asks for the camera at the given width and for the microphone, and returns what chl_create
    // does: the channel's id, or a negative number on refusal.
    static int32_t show_camera(page_control& page, int width = 160) {
        return page.chl_create(format("{src:[{url:'cam:0',cam:{width:%d}},{url:'mic:0'}]}", width));
    }

    static bool pictures_flow(page_control& page, int32_t id) {
        const auto frames = [&] { return number_at(page.ctrl(id, "query", ""), {"data", "video_frames"}); };
        // The first count is taken once, when the wait begins, and two more pictures must follow:
        // from 5, the wait ends at 7. A single picture that was already on its way is not enough.
        return wait_until([&, before = frames()] { return frames() > before + 1; });
    }

    static os::extent canvas_of(page_control& page) {
        const std::string answer = page.ctrl(0, "pic.query", "");
        return {number_at(answer, {"data", "canvas", "width"}), number_at(answer, {"data", "canvas", "height"})};
    }

    const std::shared_ptr<watched_camera> camera = std::make_shared<watched_camera>();
    watched_audio microphone{os::audio_direction::capture};
    watched_audio speaker{os::audio_direction::playback};
    watched_desktop desktop;
    // Built on the desktop above, which therefore has to be declared first and is destroyed after
    // it.
    const std::shared_ptr<memory_screen> screen = std::make_shared<memory_screen>(desktop);
    std::vector<std::string> scripts;
};

TEST_F(page_api, device_sources_are_rewritten_for_the_engine) {
    const mec_handle engine = mec_create({});
    const std::string video = R"({url:"data://",type:"video"})";
    const std::string audio = R"({url:"data://",type:"audio"})";
    // Requests and what they must become. A camera brings one video destination, however many
    // cameras are named, and a microphone brings none. Numbers such as 9 and -1 are accepted
    // although the camera driver counts one device. Key order matters, as the texts are compared:
    // a replaced url moves behind the type or cam that the page gave.
    const std::pair<std::string, std::string> cases[] = {
        {"{src:[{url:'mic:0'}]}", "{src:[" + audio + "]}"},
        {"{src:[{url:'mic:'},{url:'cam://9'}]}", "{src:[" + audio + ',' + video + "],dst:[" + video + "]}"},
        {"{src:[{url:'cam:-1'},{url:'cam:0'}]}", "{src:[" + video + "],dst:[" + video + "]}"},
        {"{src:[{url:'cam:/x',type:'all'}]}", R"({src:[{type:"all",url:"data://"}],dst:[)" + video + "]}"},
        // Larger than any mode of the camera: the largest opens, and the engine zooms it.
        {"{src:[{url:'cam:0',cam:{width:4000}},{url:'mic:0'}]}",
         R"({src:[{cam:{width:4000},url:"data://",type:"video"},)" + audio + "],dst:[" + video + "]}"},
        {"{dst:[{url:'x'}]}", R"({dst:[{url:"x"},)" + video + R"(],src:[{url:"data://"}]})"},
        {"{src:[{url:'data://',type:'video/h264'}]}", R"({src:[{url:"data://",type:"video/h264"}]})"},
        {"{src:[{url:'rtmp://h/a/s'}]}", R"({src:[{url:"rtmp://h/a/s"}],dst:[{url:"data://",type:"all"}]})"},
    };
    for (const auto& [request, rewritten] : cases) {
        const json_ptr json = json_decode(request);
        // The request is rewritten in place, so the same tree is encoded afterwards.
        attach_request_devices(*json, *engine, {});
        EXPECT_EQ(json_encode(*json), rewritten) << request;
    }
}

TEST_F(page_api, a_refused_request_leaves_no_device_open) {
    const auto page = control();
    // The codes differ by stage: -1 for an empty request, -2 for one that cannot be read, has no
    // source or whose camera will not start, and -3 below for a file that the engine cannot open.
    EXPECT_EQ(page->chl_create(""), -1);
    EXPECT_EQ(page->chl_create("{src:"), -2);
    EXPECT_EQ(page->chl_create("{name:'x'}"), -2);
    // The next request names no width, and its refusal rests on the camera being started at 640.
    camera->refused_width = 640;
    EXPECT_EQ(page->chl_create("{src:[{url:'cam:0'}]}"), -2);
    // The microphone is fine and the file is missing, so the refusal comes from the engine and
    // whatever was opened for the request must be given back.
    EXPECT_EQ(page->chl_create("{src:[{url:'mic:0'},{url:'file:///no/such.mp4'}]}"), -3);
    // One camera plus as many streams as a request may have makes one too many. The closing
    // brackets are added in the list below.
    std::string crowded = "{src:[{url:'cam:0'}";
    for (size_t i = 0; i < mec_max_request_streams; ++i) crowded += ",{url:'rtmp://127.0.0.1:1/a/b'}";
    for (const std::string& malformed :
         {"{src:'cam:0'}"s, "{src:{url:'rtmp://h/a/s'}}"s, "{src:{a:{url:'cam:0'}}}"s, "{src:{}}"s, "{src:['x']}"s,
          "{src:[{url:'cam:0'}],dst:7}"s, "{dst:{a:{url:'data://'}}}"s, "{src:[{url:'cam:0'}]} ]]]"s, crowded + "]}"}) {
        EXPECT_EQ(page->chl_create(malformed), -2) << malformed;
    }
    // The sum is exact and covers the whole test: a malformed request that opened a sound device
    // on its way to being refused would show here, even if it had closed it again.
    EXPECT_EQ(microphone.openings + speaker.openings, 2);
    EXPECT_EQ(camera->open_devices + microphone.open_devices() + speaker.open_devices(), 0);
}

TEST_F(page_api, a_relay_opens_no_device) {
    const auto page = control();
    // The relay of docs/api.md: its source of coded frames only stands in for the clients.
    EXPECT_GT(page->chl_create(R"({name: "/live/cam1", keep: 1, src: [{url: "data://", type: "video/h264"}]})"), 0);
    EXPECT_EQ(camera->open_devices + microphone.openings + speaker.openings, 0);

    // As docs/api.md says, an engine holds 16 channels, and a page's 17th is refused by the engine.
    const std::string relay = R"({src: [{url: "data://", type: "video/h264"}]})";
    // Starts at 2 because the named relay above is the first channel; fifteen more fill the
    // engine.
    for (int channel = 2; channel <= 16; ++channel) ASSERT_GT(page->chl_create(relay), 0) << channel;
    EXPECT_EQ(page->chl_create(relay), jmex_engine_refused);
}

TEST_F(page_api, two_instances_share_one_camera_and_one_microphone) {
    auto first = control();
    const auto second = control();
    // The first page asks for 160 and the second for 320, so the shared camera has to be started
    // again at the larger width while the first page keeps its pictures.
    const int32_t first_id = show_camera(*first);
    const int32_t second_id =
        second->chl_create("{src:[{url:'cam:0',cam:{width:320}},{url:'mic:0'}],dst:[{url:'data://',type:'audio'}]}");
    EXPECT_TRUE(pictures_flow(*first, first_id));
    EXPECT_EQ(camera->open_devices, 1);
    EXPECT_EQ(microphone.openings, 1);

    // The page that opened the devices goes first, and the other must not lose them.
    first.reset();
    EXPECT_TRUE(pictures_flow(*second, second_id));
    // Sound for the page arrives as script calls, which run only when the page is pumped, hence
    // the pump inside the wait.
    EXPECT_TRUE(wait_until([&] {
        second->pump();
        return testing::Value(scripts, testing::Contains(HasSubstr(R"(data:{type:{major:"audio",sub:"pcm"}})")));
    }));
    EXPECT_EQ(second->chl_destroy(second_id), 0);
    // Two starts and no third: the first page's departure leaves the camera at 320, the width that
    // the remaining page asked for.
    EXPECT_THAT(camera->starts, ElementsAre(160, 320));
    EXPECT_EQ(camera->open_devices + microphone.open_devices(), 0);
}

TEST_F(page_api, the_camera_serves_its_present_attachments_and_survives_a_failed_change) {
    const auto page = control();
    const int32_t small = show_camera(*page, 160);
    // This attachment is gone at once, but it has already made the camera start at 640.
    page->chl_destroy(show_camera(*page, 640));
    show_camera(*page, 320);
    camera->refused_width = 1280;
    EXPECT_GT(show_camera(*page, 1280), 0);
    // In order: 160 for the first channel, 640 for the one that left, 320 because the larger of
    // 160 and 320 now counts, the refused 1280, and 320 again to go back to what worked.
    // Destroying the 640 channel causes no start by itself.
    EXPECT_THAT(camera->starts, ElementsAre(160, 640, 320, 1280, 320));
    EXPECT_TRUE(pictures_flow(*page, small));
}

TEST_F(page_api, instances_come_and_go_on_two_threads_while_the_devices_run) {
    const auto churn = [this] {
        for (int round = 0; round < 6; ++round) {
            const auto page = control();
            const int32_t id = show_camera(*page);
            // Even rounds wait for pictures and odd ones drop the page right after the channel is
            // made, so pages are closed both while the camera delivers and while it is barely
            // running.
            EXPECT_TRUE(round % 2 ? id > 0 : pictures_flow(*page, id));
        }
    };
    std::thread other(churn);
    churn();
    // The count below means something only when the pages of both threads are gone.
    other.join();
    EXPECT_EQ(camera->open_devices + microphone.open_devices(), 0);
}

TEST_F(page_api, a_close_raised_on_the_cameras_own_thread_frees_it_at_the_next_pump) {
    std::atomic<int32_t> id = 0;
    std::atomic<bool> closed = false;
    // The callback has to be handed over before the instance exists, so it reaches the instance
    // through this pointer, which is filled in before the channel, and with it the camera, is
    // started.
    jmex* instance = nullptr;
    const auto redraw = [&](std::string_view reason) {
        // Pictures may arrive before jmex_chl_create has returned the id; those are passed over
        // while it is 0. Once closed is set, later pictures raise no second close.
        if (reason != "video" || id == 0 || closed) return;
        jmex_on_event(*instance, {.type = "close", .chl_id = id});
        // Set after the event has been raised, so the waiting test knows that the close is already
        // there to be popped.
        closed = true;
    };
    const jmex_ptr page = jmex_create({container_json("page_test", "", ""), "{}", "f", screen, redraw});
    instance = page.get();
    id = jmex_chl_create(*page, "{src:[{url:'cam:0',cam:{width:160}}]}");
    ASSERT_TRUE(wait_until([&] { return closed.load(); }));
    // The close only queues the work. The device is still open here and goes when the test's own
    // thread pops the event.
    EXPECT_EQ(camera->open_devices, 1);
    jmex_event_pop(*page);
    EXPECT_EQ(camera->open_devices, 0);
}

/// The closes of channels whose device has gone.
std::ptrdiff_t count_lost(const std::vector<std::string>& scripts) {
    // Counts scripts, not occurrences, and wants type, status and code side by side, so an
    // ordinary close does not count.
    return std::ranges::count_if(scripts, [](const std::string& script) {
        return script.find(R"(type:"close",status:0,code:"device.lost")") != std::string::npos;
    });
}

TEST_F(page_api, an_unplugged_camera_closes_its_channels_once_and_opens_again_for_the_next_request) {
    const auto first = control(), second = control();
    const int32_t ids[] = {show_camera(*first), show_camera(*second)};
    ASSERT_TRUE(pictures_flow(*first, ids[0]));
    // Both channels share one device, so unplugging the first entry hits both pages.
    ASSERT_EQ(camera->devices.size(), 1u);
    camera->devices[0]->unplug();

    // Both pages are pumped, as each runs its own scripts, and the total is taken from the shared
    // list.
    const auto closes = [&] {
        first->pump();
        second->pump();
        return count_lost(scripts);
    };
    EXPECT_TRUE(wait_until([&] { return closes() == 2; }));
    EXPECT_EQ(camera->open_devices, 0);
    EXPECT_LT(first->chl_destroy(ids[0]), 0);  // it has gone already

    const int32_t again = show_camera(*first);
    EXPECT_TRUE(pictures_flow(*first, again));
    // Pumps once more: one new device is open, and the number of closes has stayed at 2, so
    // neither page was told twice.
    EXPECT_EQ(std::tuple(camera->open_devices.load(), closes()), std::tuple(1, 2));
}

/// A microphone or speaker that can be unplugged: the thread of each device opened so far then hangs in the handler, as
/// a driver's does, and so does closing that device, until the test lets them go. Devices opened later work.
struct unpluggable_audio {
    explicit unpluggable_audio(os::audio_direction direction) {
        jdsp_use_driver(direction, virtual_audio_device(direction, "sound", [this](uint32_t) -> pcm_handler {
                            // Each device remembers its number. If one has been opened, unplug()
                            // stores 1: device 1 then waits, since 1 > 1 is false, while device 2
                            // passes.
                            return [this, opening = ++openings](std::span<int16_t>) {
                                // Counted before the wait, so a call that hangs is counted once
                                // and the number then stands still for that device.
                                ++blocks;
                                std::unique_lock held(mutex);
                                changed.wait(held, [&] { return opening > unplugged || released; });
                            };
                        }));
    }
    // Frees threads that still wait here. A page declared after this object is destroyed before
    // it, though, so a test that has unplugged a device calls release() itself before it ends.
    ~unpluggable_audio() { release(); }

    void unplug() {
        change([this] { unplugged = openings; });
    }
    void release() {
        change([this] { released = true; });
    }

    template <class Change>
    void change(const Change& apply) {
        // The values change under the mutex that the waiting handlers check them with, so a
        // handler cannot miss the notification between its check and its sleep.
        const std::scoped_lock held(mutex);
        apply();
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int unplugged = 0;
    // Stays set once it is, so a later unplug() would hold up nobody.
    bool released = false;
    std::atomic<int> openings = 0, blocks = 0;
};

TEST_F(page_api, a_microphone_that_has_fallen_silent_for_good_closes_its_channel_and_opens_again) {
    // Installs its driver in place of the fixture's microphone for the rest of this test.
    unpluggable_audio device(os::audio_direction::capture);
    const auto page = control();
    const char* const request = "{src:[{url:'mic:0'}],dst:[{url:'data://',type:'audio'}]}";
    const int32_t id = page->chl_create(request);
    // Several blocks must have passed, so that the silence that follows is that of a device which
    // had been working.
    ASSERT_TRUE(wait_until([&] { return device.blocks > 3; }));
    device.unplug();

    // The channel has to end by itself while the device still hangs; the page is not pumped in
    // this wait.
    EXPECT_TRUE(wait_until([&] { return number_at(page->ctrl(id, "query", ""), {"status"}) != 0; }));
    device.release();
    EXPECT_TRUE(wait_until([&] {
        page->pump();
        return count_lost(scripts) == 1;
    }));
    EXPECT_GT(page->chl_create(request), 0);
    // One opening for each of the two requests: the second did not reuse the dead device.
    EXPECT_EQ(device.openings, 2);
}

TEST_F(page_api, an_unplugged_speaker_closes_the_channels_that_play_to_it_and_opens_again_while_its_close_hangs) {
    const temp_dir folder;
    // Thirty seconds of sound, so that the clip does not simply end while the test is running.
    make_clip(folder / "sound.mp4", {.seconds = 30, .video = false});
    unpluggable_audio device(os::audio_direction::playback);
    const auto page = control();
    // The slash binds tighter than the plus, so the path is joined first and then placed into the
    // request.
    const std::string request = "{src:[{url:'file://" + folder / "sound.mp4" + "'}]}";
    const int32_t id = page->chl_create(request);
    ASSERT_TRUE(wait_until([&] { return device.blocks > 3; }));
    device.unplug();

    const auto closes = [&] {
        page->pump();
        return count_lost(scripts);
    };
    EXPECT_TRUE(wait_until([&] { return closes() == 1; }));
    EXPECT_LT(page->chl_destroy(id), 0);  // it has gone already

    // The lost device still hangs in its close; a request that the engine refuses is refused at once, and the
    // engine's audio thread plays on, to the next one.
    EXPECT_LT(page->chl_create("{src:[{url:'rtmp://'}]}"), 0);
    // Blocks of the hanging device no longer grow, so progress from here comes from a device
    // opened after it.
    const int before = device.blocks;
    EXPECT_GT(page->chl_create(request), 0);
    EXPECT_TRUE(wait_until([&] { return device.blocks > before + 3; }));
    EXPECT_EQ(std::tuple(device.openings.load(), closes()), std::tuple(3, 1)) << "one for the refused request";
    device.release();
}

TEST_F(page_api, only_the_first_instance_opens_the_update_frame) {
    const temp_dir folder;
    // TMPDIR points at a fresh folder, so that which page counts as the first does not hang on
    // what else runs on the machine.
    const scoped_environment own_mutex("TMPDIR", folder.path());
    const std::string ready = R"(if(!!window.f){f('{type:"ready",version:"0.151127"}');};)";
    const char* hosts[] = {"{update:{url:''}}", R"({update:{url:'http://u/p?a=1&b=\"><script>x</script>\''}})",
                           "{update:{url:'http://u/p'}}"};
    // Each page lives for one statement only. The empty url opens no frame and does not use up the
    // turn, the second page gets the frame ahead of its ready event, and the third gets none
    // although the second is gone by then.
    for (const char* host : hosts) control(host)->pump();
    ASSERT_THAT(scripts, ElementsAre(ready, testing::_, ready, ready));

    // Only script 1 is the frame's. It runs against a stub document whose single element keeps the
    // markup, which shows that the url's quotes and brackets stay inside the src attribute.
    EXPECT_EQ(evaluate_script("var div = {style: {}};"
                              "var document = window.document = {"
                              "    createElement: function () { return div; }, body: {appendChild: function () {}}};" +
                              scripts[1] + "console.log(div.innerHTML);"),
              "<iframe style=\"width:1px;hegiht:1px;border:none;\" "
              "src=\"http://u/p?a=1&amp;b=&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39;?ver=0.151127\"></iframe>\n");
}

TEST_F(page_api, query_tells_what_its_flags_ask_for) {
    const auto page = control();
    EXPECT_EQ(page->ctrl(0, "query", ""), R"({status:0,code:"succeed"})");
    // These are raw strings: the stray byte E9 must come out as a backslash, x, e and 9, the
    // quotes must be escaped, and the valid letter stays as it is.
    EXPECT_EQ(page->ctrl(0, "query", "{flag:0x31}"),
              R"({status:0,code:"succeed",version:"0.151127",cam:[{index:0,name:"cam\xe9ra \'é\'"}],)"
              R"(dsp:[{index:0,name:"sound"}]})");
    EXPECT_THAT(page->ctrl(0, "query", "{flag:0x80}"), testing::ContainsRegex("rights:.user:.(root|user)"));
    EXPECT_THAT(page->ctrl(7, "query", ""), HasSubstr("chl.id.unknown"));
}

TEST_F(page_api, the_control_refuses_what_is_not_the_pages_to_ask) {
    page_control page;
    // A description with only a screen is refused, and the page then answers each call with -1 as
    // if it had never been activated.
    EXPECT_FALSE(page.activate({.screen = screen}));
    EXPECT_EQ(page.ctrl(0, "query", ""), "{result:-1}");
    EXPECT_EQ(page.chl_create("{src:[]}"), -1);
    EXPECT_EQ(page.chl_destroy(1024), -1);

    ASSERT_TRUE(page.activate(description()));
    // An empty rectangle does not shrink the canvas, which the last check still finds at 640 by
    // 360.
    page.set_rectangle({5, 5, 0, 0});
    EXPECT_EQ(page.ctrl(0, "canvas.resize", "{width:100,height:100}"), "{result:-1}");
    EXPECT_EQ(page.ctrl(0, "", ""), "{result:-1}");
    EXPECT_EQ(canvas_of(page), (os::extent{640, 360}));
}

TEST_F(page_api, a_script_may_destroy_the_control_that_runs_it) {
    auto page = std::make_unique<page_control>();
    page_control_desc desc = description();
    desc.run_script = [&](std::string_view script) {
        // Runs while draw() is still on the stack. The next line uses what the lambda captured
        // after the page is gone, so the page must keep the callable alive until it returns.
        page.reset();
        scripts.emplace_back(script);
    };
    ASSERT_TRUE(page->activate(desc));
    ASSERT_TRUE(pictures_flow(*page, show_camera(*page)));
    memory_picture surface({16, 16});
    page->draw(surface);
    // Exactly one: after the script that destroyed the page, draw() may not run another.
    EXPECT_EQ(scripts.size(), 1U);
}

TEST_F(page_api, the_picture_is_painted_into_its_rectangle_and_coded_packs_are_not) {
    const jmex_ptr page =
        jmex_create({container_json("page_test", "", "{canvas:{left:1,top:1,width:9,height:1}}"), "{}", "f", screen});
    const auto send = [&](std::string_view type, std::string_view rows) {
        // Rows are 2 pixels of 3 bytes, and the step of -6 says that they are stored from the
        // bottom up: "bottom" comes first in memory, "toptop" is the upper row.
        jmex_on_pack(*page, {.format = {.major = "video", .sub = type, .width = 2, .height = 2, .planes = {{{-6}}}},
                             .data = bytes_of(rows)});
    };
    send("bgr/24", "bottomtoptop");
    send("h264", "codedpicture");
    memory_picture surface({4, 3});
    jmex_msg_proc(*page, {paint, &surface});
    // The surface has 4 by 3 pixels, 36 bytes. The rectangle begins at row 1, column 1, so at byte
    // 12 + 3 = 15; one row of 6 bytes is painted and 15 remain. The later h264 pack has not
    // displaced the picture.
    EXPECT_EQ(text_of(surface.pixels()), std::string(15, '\0') + "toptop" + std::string(15, '\0'));
}

TEST_F(page_api, full_screen_returns_to_the_rectangle_reported_meanwhile) {
    const auto page = control();
    EXPECT_EQ(page->ctrl(0, "fullscreen", ""), succeed);
    // Asking twice succeeds twice but opens one window, as the count below shows.
    EXPECT_EQ(page->ctrl(0, "fullscreen", ""), succeed);
    // Reported while the picture fills the screen: the canvas stays at the screen's size for now,
    // and this rectangle, not the original 160 by 120, applies after Escape.
    page->set_rectangle({0, 0, 320, 200});
    EXPECT_EQ(desktop.windows, 1);
    EXPECT_EQ(canvas_of(*page), (os::extent{1364, 766}));

    desktop.listener.on_message(escape);
    EXPECT_EQ(desktop.windows, 0);
    EXPECT_EQ(canvas_of(*page), (os::extent{320, 200}));

    page->send(double_click);
    EXPECT_EQ(desktop.windows, 1);
    page->close();
    EXPECT_EQ(desktop.windows, 0);
}

TEST_F(page_api, a_failed_full_screen_leaves_no_window) {
    const std::string failed = "{status:-1,code:'fullscreen.failed'}";
    // A canvas of type none has nothing to enlarge, so the request fails although the desktop
    // would open a window.
    EXPECT_EQ(control("{canvas:{type:'none'}}")->ctrl(0, "fullscreen", ""), failed);
    EXPECT_EQ(desktop.windows, 0);
    desktop.refuses = true;
    EXPECT_EQ(control()->ctrl(0, "fullscreen", ""), failed);
}

TEST(clicks, two_make_a_double_click_only_when_they_are_quick) {
    const auto toggles = [](uint32_t second_press, uint32_t release) {
        // Near the top of the 32-bit clock, so that it wraps between the clicks: start + 101 is 0.
        // Times must be compared by unsigned difference to pass.
        constexpr uint32_t start = UINT32_MAX - 100;
        click_detector clicks;
        clicks.press(start);
        EXPECT_FALSE(clicks.release(start + 10));
        clicks.press(start + second_press);
        return clicks.release(start + release);
    };
    // A second press 399 after the first still counts and one at 400 does not. In the last case
    // the press is early enough, but the release at 600 comes too late.
    EXPECT_TRUE(toggles(399, 599));
    EXPECT_FALSE(toggles(400, 410));
    EXPECT_FALSE(toggles(300, 600));
}

/// The text's UTF-16 units in hex, as a script prints them.
std::string units_of(std::string_view text) {
    std::string units;
    // Written as the page's units() writes them: é gives "e9," and an emoji gives its two
    // surrogates, "d83d,de00,".
    for (const char16_t unit : unicode_str_create(text)) units += format("%x,", static_cast<unsigned>(unit));
    return units;
}

TEST(scripts, hostile_bytes_reach_the_pages_function_as_data) {
    std::string ascii;
    for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
    // What is sent and what the page must read back. The ascii string holds each code from 0 to
    // 127, the next text tries to end the string literal and quit the process, and in the last
    // pair each stray byte arrives as the character of the same number, 81 as U+0081.
    const std::pair<std::string, std::string> sent_and_received[] = {
        {ascii, ascii},
        {"');process.exit(3);//\\", "');process.exit(3);//\\"},
        {"\0"s + "7\0"
                 "8\u2028\u2029é😀</script>",
         "\0"s + "7\0"
                 "8\u2028\u2029é😀</script>"},
        {"\x81');process.exit(3);//\xe2\\\xf0\"", "\u0081');process.exit(3);//\u00e2\\\u00f0\""},
    };
    // The function prints the text that it gets, and the code in it.
    std::string program =
        "function units(text) {"
        "    var out = '';"
        "    for (var i = 0; i < text.length; ++i) out += text.charCodeAt(i).toString(16) + ',';"
        "    return out; }"
        "window.f = function (text) { console.log(units(text), units(eval('(' + text + ')').code)); };\n";
    std::string expected;
    script_queue queue("f");
    for (const auto& [sent, received] : sent_and_received) {
        queue.push_event({.type = "close", .code = sent});
        // value() throws on an empty queue, so a push that was dropped fails the test here.
        const std::string script = queue.pop().value();
        EXPECT_EQ(script.find("\u2028"), script.npos) << "older script engines end the line there";
        program += script + '\n';
        // Two columns, as the page prints them: the whole event text that the function was given,
        // then the code that eval finds in it.
        expected += units_of(mec_event_2_json({.type = "close", .code = sent})) + ' ' + units_of(received) + '\n';
    }
    EXPECT_EQ(evaluate_script(program), expected);
}

TEST(scripts, a_full_queue_still_takes_a_close) {
    script_queue queue("");
    for (size_t i = 0; i < script_queue::max_pending; ++i) ASSERT_TRUE(queue.push_event({.type = "ctrl"}));
    EXPECT_FALSE(queue.push_event({.type = "ctrl"}));
    // Goes in beyond the limit that has just turned a ctrl event away, so a page still hears that
    // its channel has closed.
    EXPECT_TRUE(queue.push_event({.type = "close"}));
    size_t pending = 0;
    EXPECT_EQ(queue.pop(&pending), R"({type:"ctrl",status:0,code:""})");
    // The queue held max_pending events and the close, and one has been popped, so max_pending are
    // left.
    EXPECT_EQ(pending, script_queue::max_pending);
}

}  // namespace
}  // namespace jme::test
