// The audio devices, on a back end worked by hand, on the virtual ones and on SDL.
#include <gmock/gmock.h>

#include <atomic>
#include <deque>
#include <future>

#include "jcore/time/tick.h"
#include "jdsp/jdsp.h"
#include "platforms/virtual/devices.h"
#include "sound_tools.h"
#include "support/media_fixtures.h"
#include "support/support.h"

namespace jme {
namespace {

using namespace test;
using enum os::audio_direction;

/// A device that keeps its buffers until the test finishes them.
class manual_driver final : public os::audio_driver {
public:
    std::vector<std::string> names() override { return devices; }

    // Only the latest request is kept, so one driver serves one open stream at a time. The stream
    // refers back to the driver, which must outlive it.
    std::unique_ptr<os::audio_stream> open(os::audio_request request, std::string&) override {
        request_ = std::move(request);
        return std::make_unique<stream>(*this);
    }

    size_t held() {
        const std::scoped_lock lock(mutex_);
        return lent_.size();
    }

    /// Gives the oldest buffer back filled with `value`, and returns what it held.
    sound finish(int16_t value = 0) {
        // A buffer must be on loan here, as `front()` on an empty deque is undefined.
        std::unique_lock lock(mutex_);
        const size_t index = lent_.front();
        lent_.pop_front();
        // The lock is released before `on_done`, since a handler that submits the buffer again
        // would take this non-recursive mutex in `stream::submit` and deadlock.
        lock.unlock();
        const sound before(request_.buffers[index].begin(), request_.buffers[index].end());
        std::ranges::fill(request_.buffers[index], value);
        request_.on_done(index);
        return before;
    }

    std::vector<std::string> devices = {"manual"};
    // Any value but 0 is what `start`, `submit` and the volume calls then return. It is atomic so
    // that a test can change it while another thread uses the stream.
    std::atomic<int> error = 0;

private:
    struct stream final : os::audio_stream {
        explicit stream(manual_driver& owner) : driver(owner) {}
        int start() override { return driver.error; }
        int get_volume(uint32_t&) override { return driver.error; }
        int set_volume(uint32_t) override { return driver.error; }
        int submit(size_t buffer) override {
            const std::scoped_lock lock(driver.mutex_);
            // A refused buffer is not queued, so `held()` counts only accepted ones and `finish`
            // returns them in the order of submission.
            if (driver.error == 0) driver.lent_.push_back(buffer);
            return driver.error;
        }

        manual_driver& driver;
    };

    os::audio_request request_;
    std::mutex mutex_;
    std::deque<size_t> lent_;
};

class dsp : public testing::Test {
protected:
    // A driver is set per direction and not per device, so one left here would reach the next
    // test. The SDL tests install none and rely on this reset.
    void TearDown() override {
        jdsp_use_driver(capture, nullptr);
        jdsp_use_driver(playback, nullptr);
    }

    static std::unique_ptr<jdsp_dev> open_on(std::shared_ptr<os::audio_driver> driver, const jdsp_desc& desc) {
        // The driver must be in place before `jdsp_create`, which is given nothing but the
        // descriptor.
        jdsp_use_driver(desc.mod == "r" ? capture : playback, std::move(driver));
        return jdsp_create(desc);
    }

    // A busy machine may stall any one call, so these move a sample at a time and repeat.
    static sound record(jdsp_dev& dev, size_t length) {
        sound samples(length);
        for (size_t i = 0; i < length; ++i) {
            // Sample i is bytes 2i and 2i + 1. Any result other than `jdsp_ok`, a failure
            // included, is tried again until `wait_until` gives up.
            const auto read = [&] { return jdsp_read(dev, pcm_bytes(samples).subspan(2 * i, 2), nullptr) == jdsp_ok; };
            if (!wait_until(read)) throw std::runtime_error("the microphone delivers nothing");
        }
        return samples;
    }

    static void play(jdsp_dev& dev, const sound& samples) {
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto write = [&] { return jdsp_write(dev, pcm_bytes(samples).subspan(2 * i, 2), 0) == jdsp_ok; };
            if (!wait_until(write)) throw std::runtime_error("the speaker takes nothing");
        }
    }

    /// Once the ring has taken this much more, all that came before it has been played.
    static void flush(jdsp_dev& dev) { play(dev, sound((dev.desc().buffers + 1) * dev.desc().frame_samples)); }

    std::shared_ptr<manual_driver> manual = std::make_shared<manual_driver>();
    temp_dir dir;
};

TEST_F(dsp, applies_defaults_and_refuses_what_it_cannot_do) {
    const auto dev = open_on(manual, {.mod = "r", .buffers = 1, .start_frames = 5});
    EXPECT_EQ(dev->info().name, "manual");
    // The frame size left out becomes 320, the single buffer is raised to 2, and the 5 starting
    // frames are cut to those 2 buffers.
    EXPECT_EQ(std::tuple(dev->desc().frame_samples, dev->desc().buffers, dev->desc().start_frames),
              std::tuple(320, 2, 2));
    EXPECT_EQ(jdsp_write(*dev, byte_vector(2), 0), jdsp_failed);
    EXPECT_EQ(jdsp_get_counts(), 1);
    EXPECT_EQ(jdsp_info_query(0)->name, "manual");
    EXPECT_FALSE(jdsp_info_query(1));
    // Each descriptor spoils one thing: an index past the only device, an unknown mode, then
    // channels, sample size and rate.
    for (const jdsp_desc& desc :
         {jdsp_desc{.dev_id = 1, .mod = "r"}, jdsp_desc{.mod = "x"}, jdsp_desc{.mod = "r", .channels = 2},
          jdsp_desc{.mod = "r", .sample_bits = 8}, jdsp_desc{.mod = "r", .sample_rate = 1}}) {
        EXPECT_FALSE(jdsp_create(desc));
    }

    // The manual driver is still installed for capture, now with no device to offer, and stays so
    // while the speakers below are opened.
    manual->devices.clear();
    EXPECT_FALSE(jdsp_create({.mod = "r"}));
    EXPECT_TRUE(open_on(virtual_speaker("null"), {.mod = "w"})) << "a speaker needs no microphone";
    EXPECT_FALSE(open_on(virtual_speaker(dir / "missing/out.wav"), {.mod = "w"}));
}

TEST_F(dsp, reads_across_buffers_and_survives_a_stalled_or_refusing_microphone) {
    test_clock clock(5000);
    const auto dev = open_on(manual, {.mod = "r", .buffers = 4});
    // 1024 samples are three buffers of 320 and 64 samples of a fourth.
    sound samples(1024);
    uint32_t tick = 0;
    manual->error = 5;
    EXPECT_EQ(jdsp_read(*dev, pcm_bytes(samples), &tick), jdsp_failed);
    manual->error = 0;
    EXPECT_EQ(jdsp_read(*dev, pcm_bytes(samples), &tick), jdsp_stalled);

    // 320 samples last 20 ms at 16 kHz, so the four buffers are finished at 5020, 5040, 5060 and
    // 5080.
    for (int16_t value = 1; value <= 4; ++value) {
        clock.advance_ms(20);
        manual->finish(value);
    }
    ASSERT_EQ(jdsp_read(*dev, pcm_bytes(samples), &tick), jdsp_ok);
    EXPECT_THAT((sound{samples[319], samples[320], samples[959], samples[960]}), testing::ElementsAre(1, 2, 3, 4));
    // The third buffer was finished at 5060 and holds 20 ms, which puts its beginning at 5040.
    EXPECT_EQ(tick, 5040) << "when the third buffer began";
    // The three emptied buffers are lent again; the fourth still has 256 unread samples.
    EXPECT_EQ(manual->held(), 3);

    manual->error = 5;
    // This read uses up those 256 samples and then runs dry. The fourth buffer cannot be lent
    // again while the driver refuses, yet the result is a stall and not a failure.
    EXPECT_EQ(jdsp_read(*dev, pcm_bytes(samples), &tick), jdsp_stalled);
    manual->error = 0;
    manual->finish(5);
    EXPECT_EQ(record(*dev, 320), sound(320, 5));
    // The buffer refused earlier has been offered again along with the one just read, so none is
    // lost.
    EXPECT_EQ(manual->held(), 4);
}

TEST_F(dsp, plays_full_buffers_and_survives_a_stalled_or_refusing_speaker) {
    const auto dev = open_on(manual, {.mod = "w", .start_frames = 2});
    // 320 samples fill and submit one buffer and 180 wait in the next. One submitted buffer is
    // below `start_frames`, so the device does not run yet.
    ASSERT_EQ(jdsp_write(*dev, pcm_bytes(sound(500, 1)), 0), jdsp_ok);
    EXPECT_EQ(manual->held(), 1);
    EXPECT_FALSE(dev->running());
    ASSERT_EQ(jdsp_write(*dev, pcm_bytes(sound(140, 2)), 0), jdsp_ok);
    EXPECT_TRUE(dev->running());
    // One free buffer takes 320 of the 1000 samples; the other 680 find no room and are never
    // played.
    EXPECT_EQ(jdsp_write(*dev, pcm_bytes(sound(1000, 3)), 0), jdsp_stalled);

    EXPECT_EQ(manual->finish(), sound(320, 1));
    // The second buffer joins two writes: 180 samples of 1, then 140 of 2.
    EXPECT_EQ(std::ranges::count(manual->finish(), 2), 140);
    manual->error = 5;
    uint32_t volume = 0;
    EXPECT_EQ(jdsp_write(*dev, pcm_bytes(sound(320, 4)), 0), jdsp_failed);
    EXPECT_EQ(jdsp_ctrl(*dev, "volum.get", volume), -1);
    EXPECT_EQ(jdsp_ctrl(*dev, "pause", volume), -2);
    manual->error = 0;
    EXPECT_EQ(jdsp_write(*dev, pcm_bytes(sound(320, 5)), 0), jdsp_ok);
    EXPECT_EQ(manual->finish(), sound(320, 3));
    // The samples of 4 that the driver refused are not heard later: the buffer after the 3s holds
    // nothing but 5s.
    EXPECT_EQ(manual->finish(), sound(320, 5));
}

TEST_F(dsp, is_destroyed_under_a_reader_while_the_device_keeps_its_buffers) {
    const auto dev = open_on(manual, {.mod = "r"});
    // The future is declared after `dev`, so it goes first, and its destructor waits for this
    // loop. The loop ends only when a read fails, which `jdsp_destroy` has to bring about.
    auto reader = std::async(std::launch::async, [&] {
        sound samples(320);
        while (jdsp_read(*dev, pcm_bytes(samples), nullptr) != jdsp_failed) {
        }
    });
    // Three lent buffers show that the reader has started the device; nobody finishes them, so it
    // can get no data.
    EXPECT_TRUE(wait_until([&] { return manual->held() == 3; }));
    EXPECT_EQ(jdsp_destroy(*dev), 0);
    EXPECT_EQ(jdsp_destroy(*dev), -1);
}

TEST_F(dsp, hears_a_tone_or_a_looping_file_no_faster_than_real_time) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NEAR(amplitude_at(record(*open_on(virtual_microphone("tone"), {.mod = "r"}), 3200), 440, 16000), 8000, 80);
    // 3200 samples at 16 kHz last 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);

    // ffmpeg's sine has an eighth of the full amplitude.
    ffmpeg("-f lavfi -i sine=1000:r=96000:d=0.05 -af 'pan=stereo|c0=c0|c1=c0' " + dir / "in.wav");
    // The file lasts 50 ms, so 200 ms of recording pass its end repeatedly. It holds 50 whole
    // periods of 1000 Hz, so the joins do not break the wave.
    const auto microphone = open_on(virtual_microphone(dir / "in.wav"), {.mod = "r"});
    EXPECT_NEAR(amplitude_at(record(*microphone, 3200), 1000, 16000), 4096, 40);

    write_file(dir / "in.wav", "RIFF....WAVEdata");
    EXPECT_FALSE(virtual_microphone(dir / "in.wav"));
    EXPECT_FALSE(virtual_microphone(dir / "missing.wav"));
}

TEST_F(dsp, plays_into_a_file_at_the_volume_set) {
    const auto dev = open_on(virtual_speaker(dir / "out.wav"), {.mod = "w"});
    uint32_t volume = 0;
    ASSERT_EQ(jdsp_ctrl(*dev, "volum.get", volume), 0);
    EXPECT_EQ(volume, 0xffffffff);
    // 0x8000 in each half is about half of 0xffff, so 1000 comes out as 500; the second level
    // leaves it at 1000.
    for (uint32_t level : {0x80008000U, 0xffffffffU}) {
        ASSERT_EQ(jdsp_ctrl(*dev, "volum.set", level), 0);
        play(*dev, sound(640, 1000));
        // Without this, samples still queued could be played at the next level.
        flush(*dev);
    }
    jdsp_destroy(*dev);

    ffmpeg("-i " + dir / "out.wav" + " -f s16le -ar 16000 " + dir / "out.raw");
    const sound played = samples_of(bytes_of(read_file(dir / "out.raw")));
    // The zeros that `flush` adds match neither value, so they do not disturb the counts.
    EXPECT_EQ(std::ranges::count(played, 500), 640);
    EXPECT_EQ(std::ranges::count(played, 1000), 640);
}

TEST_F(dsp, cancels_the_echo_of_a_room_by_20_db) {
    constexpr size_t frame = 1024, frames = 100, delay = 200;

    // The microphone waits for what the speaker has played, so a busy machine cannot shift one against the other.
    // It starts a frame ahead, as a canceller takes no reference before it has heard the microphone.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int16_t> air(frame + delay);
    bool over = false;
    const pcm_handler emit = [&](std::span<int16_t> samples) {
        const std::scoped_lock held(mutex);
        // The echo has half the amplitude of what is played. It arrives 200 samples late, 12.5 ms,
        // because `air` starts with that much silence beyond the first frame.
        for (const int16_t sample : samples) air.push_back(static_cast<int16_t>(sample / 2));
        changed.notify_all();
    };
    const pcm_handler hear = [&](std::span<int16_t> samples) {
        std::unique_lock held(mutex);
        changed.wait(held, [&] { return over || air.size() >= samples.size(); });
        if (over) return;
        std::copy_n(air.begin(), samples.size(), samples.begin());
        air.erase(air.begin(), air.begin() + frame);
    };
    jdsp_desc desc{.mod = "r", .frame_samples = frame, .process_flags = jaud_process_aec, .session = "room"};
    const auto microphone = open_on(virtual_audio_device(capture, "ear", [&](uint32_t) { return hear; }), desc);
    // The speaker keeps the flags and the session name of the microphone, which is what the two
    // have in common.
    desc.mod = "w";
    const auto speaker = open_on(virtual_audio_device(playback, "mouth", [&](uint32_t) { return emit; }), desc);

    // Noise that comes and goes, which the noise suppressor alone does not remove.
    double sent = 0, heard = 0;
    record(*microphone, frame);
    for (size_t i = 0; i < frames + 1; ++i) {
        sound noise = samples_of(random_bytes(2 * frame, i + 1));
        // Four loud frames alternate with four that are 40 dB quieter.
        for (int16_t& sample : noise) sample /= i % 8 < 4 ? 4 : 400;
        play(*speaker, noise);
        // The first frame is only played, which keeps the speaker one frame ahead of the
        // recording.
        if (i == 0) continue;
        const sound cleaned = record(*microphone, frame);
        // The canceller has the earlier frames to adapt. Frames 84 to 100 are measured, with the
        // loud runs 88 to 91 and 96 to 99 among them.
        if (i < frames - 16) continue;
        // Half the amplitude is a quarter of the power, so `sent` is the power of the echo and not
        // of the speaker.
        sent += std::pow(10, level_db(noise) / 10) / 4;
        heard += std::pow(10, level_db(cleaned) / 10);
    }
    RecordProperty("reduction_db", static_cast<int>(10 * std::log10(sent / heard)));
    EXPECT_GT(10 * std::log10(sent / heard), 20);

    // The lock is released before the devices are destroyed, as it was declared last. `over` frees
    // a device thread that waits in `hear` for sound that will not come.
    const std::scoped_lock held(mutex);
    over = true;
    changed.notify_all();
}

TEST_F(dsp, plays_and_records_through_sdl) {
    // SDL reads these when its audio starts, so they are set before any device is made.
    const scoped_environment driver("SDL_AUDIODRIVER", "disk"), output("SDL_DISKAUDIOFILE", dir / "out.raw"),
        input("SDL_DISKAUDIOFILEIN", dir / "in.raw");
    sound ramp(3200);
    // The ramp runs from 1 to 3200 and has no zero, so erasing zeros below removes silence alone.
    for (int16_t value = 0; int16_t & sample : ramp) sample = ++value;

    auto speaker = jdsp_create({.mod = "w"});
    ASSERT_TRUE(speaker);
    play(*speaker, ramp);
    flush(*speaker);
    // The device is closed before its file is read.
    speaker = nullptr;
    sound played = samples_of(bytes_of(read_file(dir / "out.raw")));
    std::erase(played, 0);
    EXPECT_EQ(played, ramp);

    // This driver does not wait for a late reader, so the file is long and its start may be lost.
    write_file(dir / "in.raw", text_of(pcm_bytes(sound(2'000'000, 1234))));
    EXPECT_EQ(jdsp_get_counts(), 1);
    const auto microphone = jdsp_create({.mod = "r"});
    ASSERT_TRUE(microphone);
    EXPECT_EQ(record(*microphone, 1600), sound(1600, 1234));
}

TEST_F(dsp, has_no_devices_when_sdl_finds_no_driver) {
    // SDL cannot start its audio under this name, which must show as no devices and null results.
    const scoped_environment driver("SDL_AUDIODRIVER", "none-such");
    EXPECT_EQ(jdsp_get_counts(), 0);
    EXPECT_FALSE(jdsp_create({.mod = "r"}));
    EXPECT_FALSE(jdsp_create({.mod = "w"}));
}

}  // namespace
}  // namespace jme
