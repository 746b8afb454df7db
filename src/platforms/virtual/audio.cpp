// The virtual microphone and speaker.
#include <cmath>
#include <numbers>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/file.h"
#include "jcore/sys/jthread.h"
#include "jcore/sys/wavefile.h"
#include "platforms/api/software_audio.h"
#include "platforms/virtual/devices.h"
#include "platforms/virtual/file_formats.h"
#include "platforms/virtual/pacer.h"

JME_LOG_TAG("platforms.virtual.audio");

namespace jme {
namespace {

using os::audio_direction;

constexpr uint32_t tone_frequency = 440;
constexpr double tone_amplitude = 8000;

/// Takes as long over each buffer as its sound lasts. While it holds none its time stands still, so no sound is lost.
class paced_stream final : public os::software_audio_stream {
public:
    paced_stream(audio_direction direction, os::audio_request request, pcm_handler handler)
        : software_audio_stream(direction, std::move(request)),
          handler_(std::move(handler)),
          frame_(frame_samples()),
          thread_(jthread_create([this] { run(); })) {}

    ~paced_stream() override {
        pacer_.stop();
        thread_.join();
    }

    int start() override { return 0; }

    int submit(size_t buffer) override {
        software_audio_stream::submit(buffer);
        pacer_.wake();
        return 0;
    }

private:
    void run() {
        const auto frame_time = std::chrono::nanoseconds(std::chrono::seconds(frame_.size())) / sample_rate();
        while (pacer_.wait_for([&] { return oldest_buffer().has_value(); })) {
            for (auto due = pacer::clock::now(); oldest_buffer() && pacer_.sleep_until(due += frame_time);) {
                if (captures()) handler_(frame_);
                transfer(frame_);
                if (!captures()) handler_(frame_);
            }
        }
    }

    const pcm_handler handler_;
    std::vector<int16_t> frame_;
    pacer pacer_;
    jthread thread_;
};

class paced_driver final : public os::audio_driver {
public:
    paced_driver(audio_direction direction, std::string name, std::function<pcm_handler(uint32_t)> open)
        : direction_(direction), name_(std::move(name)), open_(std::move(open)) {}

    std::vector<std::string> names() override { return {name_}; }

    std::unique_ptr<os::audio_stream> open(os::audio_request request, std::string& error) override {
        if (pcm_handler handler = open_(request.sample_rate)) {
            return std::make_unique<paced_stream>(direction_, std::move(request), std::move(handler));
        }
        error = "cannot open " + name_;
        return nullptr;
    }

private:
    const audio_direction direction_;
    const std::string name_;
    const std::function<pcm_handler(uint32_t)> open_;
};

pcm_handler tone(uint32_t sample_rate) {
    return [sample_rate, phase = uint64_t{0}](std::span<int16_t> samples) mutable {
        for (int16_t& sample : samples) {
            const double turns = static_cast<double>(phase) / sample_rate;
            sample = static_cast<int16_t>(tone_amplitude * std::sin(2 * std::numbers::pi * turns));
            phase = (phase + tone_frequency) % sample_rate;
        }
    };
}

/// Interpolates linearly where the rates differ. The position counts in 1 / `sample_rate` of the file's samples.
pcm_handler loop(std::shared_ptr<const wav_sound> sound, uint32_t sample_rate) {
    return [sound = std::move(sound), sample_rate, position = uint64_t{0}](std::span<int16_t> samples) mutable {
        const std::vector<int16_t>& from = sound->samples;
        for (int16_t& sample : samples) {
            const auto index = static_cast<size_t>(position / sample_rate);
            const int64_t rise = from[(index + 1) % from.size()] - from[index];
            sample =
                static_cast<int16_t>(from[index] + rise * static_cast<int64_t>(position % sample_rate) / sample_rate);
            position = (position + sound->sample_rate) % (uint64_t{sample_rate} * from.size());
        }
    };
}

pcm_handler record(const std::string& name, uint32_t sample_rate) {
    std::shared_ptr<wav_file> file = wav_open(name, {1, sample_rate, 16});
    if (!file) return nullptr;
    return [file](std::span<int16_t> samples) {
        wav_write(*file, {reinterpret_cast<const uint8_t*>(samples.data()), samples.size_bytes()}, 0);
    };
}

}  // namespace

std::shared_ptr<os::audio_driver> virtual_audio_device(audio_direction direction, std::string name,
                                                       std::function<pcm_handler(uint32_t sample_rate)> open) {
    return std::make_shared<paced_driver>(direction, std::move(name), std::move(open));
}

std::shared_ptr<os::audio_driver> virtual_microphone(const std::string& source) {
    if (source == "tone") return virtual_audio_device(audio_direction::capture, source, tone);

    const std::optional<byte_vector> file = file_load(source);
    std::optional<wav_sound> parsed = file ? wav_parse(*file) : std::nullopt;
    if (!parsed) {
        JME_ERR("virtual_microphone(%s) failed: not a readable WAV file of 16-bit PCM.", source.c_str());
        return nullptr;
    }
    const auto sound = std::make_shared<const wav_sound>(std::move(*parsed));
    return virtual_audio_device(audio_direction::capture, source, [sound](uint32_t rate) { return loop(sound, rate); });
}

std::shared_ptr<os::audio_driver> virtual_speaker(const std::string& sink) {
    return virtual_audio_device(audio_direction::playback, sink, [sink](uint32_t rate) {
        return sink == "null" ? pcm_handler([](std::span<int16_t>) {}) : record(sink, rate);
    });
}

}  // namespace jme
