// One engine: its channels, its canvas, its speaker, and the way to its user. Guarded by the engine lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jaud_mixer/aud_mixer.h"
#include "jcanvas/jcanvas.h"
#include "jcore/sys/jthread.h"
#include "jmec/engine_lock.h"
#include "jmec/frame_gate.h"
#include "jmec/mec.h"
#include "jmec/mec_param.h"

namespace jme {

class plch;

/// How long anyone waits for a callback of the user that runs on another thread.
inline constexpr std::chrono::milliseconds callback_patience{1000};

/// Owned by its handle. Its channels, its audio thread and the calls under way keep it allocated.
class mec : public std::enable_shared_from_this<mec> {
public:
    static constexpr size_t max_channels = 16;
    static constexpr int32_t first_chl_id = 1024;

    mec(mec_desc desc, std::string_view page_json);

    /// False, and logged, when it cannot run; it is dead then. `failure` as in `mec_create`.
    bool start(engine_lock& lock, std::string* failure);
    void destroy(engine_lock& lock);

    /// Destroys it if need be, and outside a callback waits until nothing of it runs.
    void release(engine_lock& lock);

    bool alive() const { return alive_; }
    int32_t id() const { return id_; }

    /// "mec[{magic[meco], id[1], url[...]}]"
    std::string describe() const;

    /// Null on failure.
    std::shared_ptr<plch> chl_create(engine_lock& lock, std::string_view request);
    std::shared_ptr<plch> chl_find(int32_t chl_id) const;
    std::shared_ptr<plch> chl_find_by_name(std::string_view name) const;
    /// Oldest first.
    const std::vector<std::shared_ptr<plch>>& chl_list() const { return channels_; }
    std::vector<int32_t> chl_ids_playing_sound() const;
    void chl_unlink(const plch& chl);

    /// These do nothing when the engine is dead or its user has no such callback.
    void raise_event(engine_lock& lock, const mec_event& event);
    void hand_out(engine_lock& lock, const mec_pack& pack);

    /// Composes the canvas and hands it out, when its frame rate allows.
    void present_canvas(engine_lock& lock, uint32_t now);

    /// Applies the parameters of "canvas.resize". False when there is no canvas, or it refuses them.
    bool resize_canvas(engine_lock& lock, const json_node* params);

    /// Null when the settings ask for none, and in a dead engine.
    jcanvas* canvas() const { return canvas_.get(); }
    const std::shared_ptr<aud_mixer>& mixer() const { return mixer_; }

    const engine_settings settings;

private:
    template <class Callback>
    void call_user(engine_lock& lock, const Callback& callback);

    bool create_outputs();
    void aud_play_routine(aud_mixer& mixer, const mec_desc& user);
    bool wait_for_callbacks(engine_lock& lock);
    void stop_speaker(engine_lock& lock);

    std::atomic<bool> alive_ = false;  ///< the audio thread reads it without the lock
    bool gone_ = false;                ///< `destroy` has finished
    int32_t id_ = 0;

    std::shared_ptr<const mec_desc> user_;
    std::vector<std::thread::id> callers_;  ///< one entry for each callback under way, but for the speaker's
    int pack_callbacks_ = 0;

    std::vector<std::shared_ptr<plch>> channels_;
    int32_t last_chl_id_ = first_chl_id - 1;

    std::unique_ptr<jcanvas> canvas_;
    jcanvas_desc canvas_desc_;
    frame_gate canvas_gate_;
    uint32_t canvas_counter_ = 0;

    std::shared_ptr<aud_mixer> mixer_;
    jthread audio_thread_;
    bool audio_running_ = false;
};

}  // namespace jme
