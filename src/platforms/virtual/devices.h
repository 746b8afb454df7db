// A camera, a microphone and a speaker made of files and generators, for any system. They run in real time and their
// files loop. A host installs them with `cam_use_driver` and `jdsp_use_driver`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platforms/api/audio.h"
#include "platforms/api/camera.h"

namespace jme {

/// `source` is "pattern" or the name of a 4:2:0 Y4M file. Null, with a log line, when the file is of no use.
std::shared_ptr<os::camera_driver> virtual_camera(const std::string& source);

/// `source` is "tone" or the name of a 16-bit PCM WAV file. Null, with a log line, when the file is of no use.
std::shared_ptr<os::audio_driver> virtual_microphone(const std::string& source);

/// `sink` is "null" or the name of a WAV file, which is written anew by each opening and complete once the device is
/// closed. It holds what was played, without the pauses.
std::shared_ptr<os::audio_driver> virtual_speaker(const std::string& sink);

/// Fills a microphone's buffer or takes a speaker's, on the device's thread.
using pcm_handler = std::function<void(std::span<int16_t> samples)>;

/// What the microphone and the speaker are made of. `open` gives the handler for one opening, or none to refuse it.
std::shared_ptr<os::audio_driver> virtual_audio_device(os::audio_direction direction, std::string name,
                                                       std::function<pcm_handler(uint32_t sample_rate)> open);

}  // namespace jme
