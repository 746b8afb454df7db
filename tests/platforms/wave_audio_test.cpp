// The wave devices that Wine offers over ALSA's null device, through the back end and through the devices built on it.
#include <gmock/gmock.h>

#include <mutex>

#include "jdsp/jdsp.h"
#include "platforms/api/audio.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;
using enum os::audio_direction;

constexpr int16_t untouched = 0x5a5a;

/// A stream whose returned buffers the test hands back itself, and which remembers the order of their return.
class wave_session {
public:
    wave_session(os::audio_direction direction, size_t buffers, size_t samples)
        : storage_(buffers, std::vector<int16_t>(samples, untouched)) {
        os::audio_request request{.sample_rate = 16000, .on_done = [this](size_t index) {
                                      const std::scoped_lock held(mutex_);
                                      returned_.push_back(index);
                                  }};
        for (auto& buffer : storage_) request.buffers.emplace_back(buffer);
        const auto driver = os::system_audio_driver(direction);
        if (!driver) throw std::runtime_error("no driver");
        stream_ = driver->open(std::move(request), error_);
    }

    os::audio_stream* operator->() { return stream_.get(); }
    explicit operator bool() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }
    std::vector<int16_t>& buffer(size_t index) { return storage_[index]; }
    void close() { stream_.reset(); }

    std::vector<size_t> returned() {
        const std::scoped_lock held(mutex_);
        return returned_;
    }

    /// Keeps every buffer circulating until `count` have come back.
    void circulate(size_t count) {
        for (size_t index = 0; index < storage_.size(); ++index) ASSERT_EQ(stream_->submit(index), 0);
        size_t handed_back = 0;
        ASSERT_TRUE(wait_until([&] {
            const std::vector<size_t> seen = returned();
            for (; handed_back < seen.size() && handed_back + storage_.size() < count; ++handed_back) {
                if (stream_->submit(seen[handed_back]) != 0) return true;
            }
            return seen.size() >= count;
        })) << returned().size()
            << " came back";
    }

private:
    std::vector<std::vector<int16_t>> storage_;
    std::mutex mutex_;
    std::vector<size_t> returned_;
    std::string error_;
    std::unique_ptr<os::audio_stream> stream_;
};

std::vector<size_t> in_turn(size_t count, size_t buffers) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i % buffers;
    return order;
}

TEST(wave_audio, names_the_devices_of_both_directions) {
    for (const auto direction : {capture, playback}) {
        const std::vector<std::string> names = os::system_audio_driver(direction)->names();
        ASSERT_FALSE(names.empty());
        EXPECT_THAT(names, testing::Each(testing::Not(testing::IsEmpty())));
    }
}

TEST(wave_audio, wave_in_fills_buffers_and_returns_them_in_turn) {
    wave_session microphone(capture, 3, 320);
    ASSERT_TRUE(microphone) << microphone.error();
    ASSERT_EQ(microphone->start(), 0);
    microphone.circulate(12);
    EXPECT_EQ(microphone.returned(), in_turn(12, 3));
    // The null device records silence, which overwrites what the buffers held.
    EXPECT_THAT(microphone.buffer(0), testing::Each(0));
}

TEST(wave_audio, wave_out_plays_buffers_and_returns_them_in_turn) {
    wave_session speaker(playback, 3, 320);
    ASSERT_TRUE(speaker) << speaker.error();
    speaker.circulate(9);
    EXPECT_EQ(speaker.returned(), in_turn(9, 3));
}

TEST(wave_audio, closing_takes_back_the_buffers_that_a_device_holds) {
    for (const auto direction : {capture, playback}) {
        // Ten seconds of sound each, so that a close that waited for the device would show.
        wave_session device(direction, 3, 160'000);
        ASSERT_TRUE(device) << device.error();
        ASSERT_EQ(device->start(), 0);
        for (size_t index = 0; index < 3; ++index) ASSERT_EQ(device->submit(index), 0);
        const auto began = std::chrono::steady_clock::now();
        device.close();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_LE(device.returned().size(), 3U);
    }
}

TEST(wave_audio, reads_and_sets_the_volume) {
    wave_session speaker(playback, 2, 320);
    ASSERT_TRUE(speaker) << speaker.error();
    uint32_t volume = 0;
    // A mono stream has one volume, in the low word.
    ASSERT_EQ(speaker->set_volume(0x8000'8000), 0);
    ASSERT_EQ(speaker->get_volume(volume), 0);
    EXPECT_NEAR(volume & 0xffff, 0x8000, 2);

    wave_session microphone(capture, 2, 320);
    ASSERT_TRUE(microphone) << microphone.error();
    ASSERT_EQ(microphone->set_volume(0x6000), 0);
    ASSERT_EQ(microphone->get_volume(volume), 0);
    EXPECT_NEAR(volume, 0x6000, 2);
}

TEST(wave_audio, refuses_a_device_that_is_not_there) {
    std::string error;
    const auto driver = os::system_audio_driver(playback);
    std::vector<int16_t> buffer(320);
    EXPECT_FALSE(
        driver->open({.device = 7, .sample_rate = 16000, .buffers = {buffer}, .on_done = [](size_t) {}}, error));
    EXPECT_EQ(error, "dev-index overflow[7]");
}

TEST(wave_audio, carries_the_devices_of_the_page) {
    const auto microphone = jdsp_create({.mod = "r"});
    ASSERT_TRUE(microphone);
    std::vector<uint8_t> recorded(2048, 0x5a);
    uint32_t tick = 0;
    EXPECT_EQ(jdsp_read(*microphone, recorded, &tick), jdsp_ok);
    EXPECT_NE(tick, 0U);

    const auto speaker = jdsp_create({.mod = "w"});
    ASSERT_TRUE(speaker);
    const std::vector<uint8_t> sound(640 * 8, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(jdsp_write(*speaker, sound, 0), jdsp_ok);
    uint32_t volume = 0;
    EXPECT_EQ(jdsp_ctrl(*speaker, "volum.get", volume), 0);
    EXPECT_EQ(jdsp_ctrl(*microphone, "volum.get", volume), 0);
}

}  // namespace
}  // namespace jme
