// Cleans the microphone's sound: echo cancellation, noise suppression, gain control and an equaliser. A microphone and
// a speaker that name the same session share it. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace jme {

enum jaud_process_flag : uint32_t {
    jaud_process_aec = 0x001,
    jaud_process_eq = 0x002,
    jaud_process_agc = 0x004,
    jaud_process_ans = 0x008,
    jaud_process_dump_play_raw = 0x010,
    jaud_process_dump_capt_raw = 0x040,
    jaud_process_dump_capt_aec = 0x080,
    jaud_process_dump_capt_eq = 0x100,
};

/// A setting of 0 selects the default named beside it. Levels are in dB.
struct jaud_process_desc {
    uint32_t flag = 0;
    uint32_t sample_rate = 0;
    uint32_t frame_samples = 0;
    uint32_t sample_bits = 0;  ///< must be 16
    std::string session;       ///< without a name the session is not shared

    uint32_t echo_tail = 0;            ///< in samples; 512 ms
    int32_t echo_suppress = 0;         ///< -40
    int32_t echo_suppress_active = 0;  ///< -15
    int32_t noise_suppress = 0;        ///< 30
    float agc_level = 0;               ///< a sample value; 24000
    float agc_target = 0;              ///< likewise
    int32_t agc_max_gain = 0;          ///< 30
    int32_t agc_increment = 0;         ///< 12
    int32_t agc_decrement = 0;         ///< -40

    std::optional<std::array<float, 10>> eq_gains;  ///< by default, less bass and more presence
    std::string debug_path;                         ///< the directory of the dumps
};

class jaud_process_session;

/// The living session of that name, whatever its settings, or else a new one. It ends with its last holder. Null for
/// a description without flags, rate or frame size.
std::shared_ptr<jaud_process_session> jaud_process_create(const jaud_process_desc& desc);

/// A captured frame is cleaned in place. A frame for the speaker is kept as echo reference: push it before it is
/// played. 0, or -1 for a frame of another size than the session's. `tick` is for the log.
int jaud_process_push(jaud_process_session& session, bool is_capture, std::span<int16_t> frame, uint32_t tick);

}  // namespace jme
