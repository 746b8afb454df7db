// An instance's sound: how its devices are opened, and its own speaker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jcore/sys/jthread.h"
#include "jdsp/jdsp.h"
#include "jmec/mec.h"

namespace jme {

/// What an instance's microphone and speaker have in common, with the processing that the page's `params` ask for. Each
/// call names a new processing session, in which the two meet for echo cancellation.
jdsp_desc audio_settings(const json_node* params);

/// The user-interface thread opens and closes it, while the engine's audio thread plays.
///
/// A device that has taken no sound for `lost_after` has been unplugged, or has failed for good. The audio thread only
/// lets go of it: a thread of its own tells `on_lost` and then closes the device, which may take as long as its driver
/// likes. Until the next `open` the sound is dropped.
class speaker {
public:
    static constexpr std::chrono::seconds lost_after{5};

    /// `on_lost` may call into the engine.
    explicit speaker(std::function<void()> on_lost) : on_lost_(std::move(on_lost)) {}

    ~speaker() { close_and_wait(); }

    bool is_open() const { return device() != nullptr; }

    /// Whether the last `open` failed, after which the sound is dropped without a word.
    bool refused() const { return refused_; }
    bool open(jdsp_desc settings);

    /// Devices that are closing after their loss go on closing: their drivers may never return.
    void close();

    /// Waits for those too, which tell `on_lost` first.
    void close_and_wait();

    void play(const mec_pack& pack);

private:
    using clock = std::chrono::steady_clock;

    std::shared_ptr<jdsp_dev> device() const;
    void lose(const std::shared_ptr<jdsp_dev>& output);

    const std::function<void()> on_lost_;
    mutable std::mutex mutex_;
    std::shared_ptr<jdsp_dev> device_;
    std::vector<jthread> closers_;
    std::atomic<bool> missed_ = false;
    std::atomic<bool> refused_ = false;
    std::optional<clock::time_point> failing_since_;  ///< the audio thread's own
};

}  // namespace jme
