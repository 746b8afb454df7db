// Microphones and speakers, as devices that are lent buffers of 16-bit mono samples and give them back in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace jme::os {

enum class audio_direction { capture, playback };

struct audio_request {
    uint32_t device = 0;
    uint32_t sample_rate = 0;

    /// All of one size. They outlive the stream, and are named by their index from here on.
    std::vector<std::span<int16_t>> buffers;

    /// A buffer has been filled or played. Called on the device's thread, in the order of `submit`, and never from
    /// inside `submit`. It does not call the stream.
    std::function<void(size_t buffer)> on_done;
};

/// An open device. Calls that return an `int` give 0 or an error code of the back end's own. The volume may be used
/// beside the other calls, which come one at a time.
class audio_stream {
public:
    /// Takes back the buffers that the device still holds, without waiting for it to finish them, and closes it.
    /// `on_done` may be called for them meanwhile, but not afterwards.
    virtual ~audio_stream() = default;

    /// Begins recording. A speaker needs no start: it plays from its first buffer on.
    virtual int start() = 0;

    virtual int submit(size_t buffer) = 0;

    /// A speaker has the left channel in the low 16 bits and the right in the high; a microphone uses the low ones.
    virtual int get_volume(uint32_t& volume) = 0;
    virtual int set_volume(uint32_t volume) = 0;
};

/// The devices of one direction. Thread-safe; a stream may outlive its driver.
class audio_driver {
public:
    virtual ~audio_driver() = default;

    /// The devices' names in UTF-8, as a user knows them.
    virtual std::vector<std::string> names() = 0;

    /// Null on failure, with `error` saying why.
    virtual std::unique_ptr<audio_stream> open(audio_request request, std::string& error) = 0;
};

/// The machine's own devices; null where the build has no back end for them.
std::shared_ptr<audio_driver> system_audio_driver(audio_direction direction);

}  // namespace jme::os
