// An instance's sound: how its devices are opened, and its own speaker.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "jdsp/jdsp.h"
#include "jmec/mec.h"

namespace jme {

/// What an instance's microphone and speaker have in common, with the processing that the page's `params` ask for. Each
/// call names a new processing session, in which the two meet for echo cancellation.
jdsp_desc audio_settings(const json_node* params);

/// The user-interface thread opens and closes it, while the engine's audio thread plays.
class speaker {
public:
    bool is_open() const { return device() != nullptr; }
    bool open(jdsp_desc settings);
    void close();

    void play(const mec_pack& pack);

private:
    std::shared_ptr<jdsp_dev> device() const;

    mutable std::mutex mutex_;
    std::shared_ptr<jdsp_dev> device_;
    std::atomic<bool> missed_ = false;
};

}  // namespace jme
