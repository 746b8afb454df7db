// Sound through SDL2, which picks the sound server and converts to the hardware's format.
#include <SDL.h>

#include <bit>
#include <cerrno>

#include "platforms/api/software_audio.h"

namespace jme::os {
namespace {

/// SDL's counts of initialisations and its table of open devices have no lock of their own.
std::mutex sdl_mutex;

/// Keeps SDL's audio alive, so that a process without open devices has none of its threads.
class sdl_audio_use {
public:
    sdl_audio_use() {
        const std::scoped_lock held(sdl_mutex);
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        ready_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }
    sdl_audio_use(const sdl_audio_use&) = delete;
    sdl_audio_use& operator=(const sdl_audio_use&) = delete;
    ~sdl_audio_use() {
        const std::scoped_lock held(sdl_mutex);
        if (ready_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    explicit operator bool() const { return ready_; }

private:
    bool ready_;
};

/// The default device comes first.
std::vector<std::string> device_names(bool capture) {
    const std::scoped_lock held(sdl_mutex);
    std::vector<std::string> names;
    for (int i = 0, count = SDL_GetNumAudioDevices(capture); i < count; ++i) {
        if (const char* const name = SDL_GetAudioDeviceName(i, capture)) names.emplace_back(name);
    }
    char* preferred = nullptr;
    if (SDL_AudioSpec spec; SDL_GetDefaultAudioInfo(&preferred, &spec, capture) == 0 && preferred) {
        if (const auto found = std::ranges::find(names, preferred); found != names.end()) {
            std::rotate(names.begin(), found, found + 1);
        }
        SDL_free(preferred);
    }
    return names;
}

class sdl_stream final : public software_audio_stream {
public:
    sdl_stream(audio_direction direction, audio_request request)
        : software_audio_stream(direction, std::move(request)) {}

    ~sdl_stream() override {
        const std::scoped_lock held(sdl_mutex);
        if (device_ != 0) SDL_CloseAudioDevice(device_);
    }

    /// Device 0 is opened as the default one, which the user may move while it runs.
    bool open(uint32_t index) {
        if (!use_) return false;
        const std::vector<std::string> names = device_names(captures());
        if (index > 0 && index >= names.size()) {
            SDL_SetError("no such device");
            return false;
        }

        SDL_AudioSpec spec{};
        spec.freq = static_cast<int>(sample_rate());
        spec.format = AUDIO_S16SYS;
        spec.channels = 1;
        spec.samples = static_cast<Uint16>(std::bit_floor(std::min(frame_samples(), max_period)));
        spec.callback = on_period;
        spec.userdata = this;
        const std::scoped_lock held(sdl_mutex);
        device_ = SDL_OpenAudioDevice(index == 0 ? nullptr : names[index].c_str(), captures(), &spec, nullptr, 0);
        if (device_ != 0 && !captures()) start();
        return device_ != 0;
    }

    int start() override {
        SDL_PauseAudioDevice(device_, 0);
        return 0;
    }

    /// SDL goes on calling back for an unplugged device, with silence; only its status tells.
    int submit(size_t buffer) override {
        return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED ? ENODEV : software_audio_stream::submit(buffer);
    }

private:
    /// In samples. A short period keeps the delay low.
    static constexpr size_t max_period = 512;

    static void on_period(void* self, Uint8* bytes, int size) {
        static_cast<sdl_stream*>(self)->transfer(
            {reinterpret_cast<int16_t*>(bytes), static_cast<size_t>(size) / sizeof(int16_t)});
    }

    sdl_audio_use use_;
    SDL_AudioDeviceID device_ = 0;
};

class sdl_driver final : public audio_driver {
public:
    explicit sdl_driver(audio_direction direction) : direction_(direction) {}

    std::vector<std::string> names() override {
        const sdl_audio_use use;
        return use ? device_names(direction_ == audio_direction::capture) : std::vector<std::string>();
    }

    std::unique_ptr<audio_stream> open(audio_request request, std::string& error) override {
        const uint32_t index = request.device;
        auto stream = std::make_unique<sdl_stream>(direction_, std::move(request));
        if (stream->open(index)) return stream;
        error = SDL_GetError();
        return nullptr;
    }

private:
    audio_direction direction_;
};

}  // namespace

std::shared_ptr<audio_driver> system_audio_driver(audio_direction direction) {
    return std::make_shared<sdl_driver>(direction);
}

}  // namespace jme::os
