/*
 * Implements the engine's life cycle and the library calls on it. The public functions take the
 * engine lock, check that the engine is alive and pass the lock down; whatever calls the user
 * leaves it for the length of the callback. After each such gap the state may have changed, so
 * code looks at `alive_` again or works on copies. Teardown first refuses new callbacks, then
 * waits for running ones, and leaves what still cannot end to the janitor. The speaker's sound
 * runs on a thread of its own, beside that lock.
 */
#include "jmec/mec.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/net/url.h"
#include "jcore/text/string_ex.h"
#include "jmec/engine.h"
#include "jmec/mec_chl.h"
#include "jmec/mec_module.h"

JME_LOG_TAG("lib.jlib.jmec.mec");

namespace jme {
namespace {

/// The speaker's callback blocks while the device plays, so it gets longer than the others.
constexpr std::chrono::milliseconds audio_patience{10'000};
constexpr uint32_t mixer_wait_ms = 100;

/// Callbacks come from inside plug-ins and C libraries, through which no exception may pass.
template <class Callback>
void run_callback(const Callback& callback) {
    // Marks the thread as inside a callback, which `release` and `resize_canvas` ask about so as
    // not to wait for themselves.
    const scoped_count inside = enter_user_callback();
    try {
        callback();
    } catch (const std::exception& error) {
        JME_ERR("a callback of the engine failed with %s.", error.what());
    } catch (...) {
        JME_ERR("a callback of the engine failed with an unknown exception.");
    }
}

/// What the callbacks have captured is the user's too, and may call into an engine as it goes.
void let_go(std::shared_ptr<const mec_desc>& user) {
    // Runs as a callback because destroying the captures is user code as well. Call it without the
    // engine lock.
    run_callback([&user] { user.reset(); });
}

mec_format format_of(const jcanvas& canvas, std::string_view type) {
    mec_format format{.version = static_cast<int32_t>(canvas.layout_count()),
                      .major = "video",
                      .sub = type,
                      .width = canvas.size().width,
                      .height = canvas.size().height};
    for (const jcanvas::plane& plane : canvas.planes()) {
        format.planes[format.plane_count++] = {plane.stride, static_cast<int32_t>(plane.size),
                                               static_cast<int32_t>(plane.rows)};
    }
    return format;
}

int close_channel(engine_lock& lock, mec& engine, int32_t chl_id, std::string_view reason) {
    const std::shared_ptr<plch> chl = engine.alive() ? engine.chl_find(chl_id) : nullptr;
    if (!chl) return mec_chl_id_unknown;
    // The channel goes first, so a "close" handler that looks for it finds it gone.
    chl->destroy(lock);
    engine.raise_event(lock, {.type = "close", .code = std::string(reason), .chl_id = chl_id});
    return mec_succeed;
}

/// The page admits remote clients of the channel's path, which an older page of another origin serves already: they go
/// there, and the page hears so once.
void tell_if_served_by_another(engine_lock& lock, plch& chl) {
    // "live/room/cam" gives "live/room/". Without a slash, `rfind` gives npos, which plus 1 wraps
    // to 0, so the directory is empty and the check ends below.
    const std::string directory = chl.name.substr(0, chl.name.rfind('/') + 1);
    const std::vector<served_path>& vhosts = chl.engine->settings.vhosts;
    if (directory.empty() || (!is_served(vhosts, directory, stream_role::source) &&
                              !is_served(vhosts, directory, stream_role::destination))) {
        return;
    }
    const mec* holder = path_holder(directory);
    if (holder && !engines_share_names(*holder, *chl.engine)) {
        JME_WARN("mec__chl_create(%s) path served by an older page of another origin.", chl.describe().c_str());
        chl.raise_event(lock, "notify", "vhosts.taken");
    }
}

}  // namespace

// `settings` reads `desc.json` before `user_` moves `desc` away, so it must stay declared ahead of
// `user_`, as must `settings` ahead of the canvas members.
mec::mec(mec_desc desc, std::string_view page_json)
    : settings(param_for_engine_create(desc.json, page_json)),
      user_(std::make_shared<const mec_desc>(std::move(desc))),
      canvas_desc_(settings.canvas),
      canvas_gate_(frame_gate::for_drawing(settings.canvas_fps)) {}

std::string mec::describe() const {
    return format("mec[{magic[%s], id[%d], url[%s]}]", alive_ ? "meco" : "MECO", id_,
                  url_mask_password(settings.url).c_str());
}

bool mec::create_outputs() {
    if (!settings.canvas_type.empty()) {
        canvas_ = jcanvas_create(settings.canvas_type, canvas_desc_);
        if (!canvas_) {
            JME_ERR("mec_create(%s) failed mec__canvas_create().", describe().c_str());
            return false;
        }
    }
    if (settings.has_speaker) {
        using namespace speaker_format;
        mixer_ = aud_mixer_create(sample_bits, sample_rate, channels, frame_samples);
    }
    return true;
}

bool mec::start(engine_lock& lock, std::string* failure) {
    if (!create_outputs()) return false;
    // The module gets a reference to the engine here; `engine_free` in `destroy` is the
    // counterpart.
    id_ = mec_module::instance().engine_alloc(lock, shared_from_this());
    if (id_ == 0) {
        JME_ERR("mec_create(%s) failed mec__engine_alloc().", describe().c_str());
        if (failure) *failure = mec_module::instance().start_failure();
        return false;
    }
    alive_ = true;
    if (!mixer_ || !settings.speaker_thread) return true;

    // The thread holds its own references to engine, mixer and user, so `destroy` may drop the
    // engine's while the thread is still playing. It lets go of the user before it takes the lock,
    // since that may run user code.
    audio_thread_ = jthread_create([self = shared_from_this(), mixer = mixer_, user = user_]() mutable {
        self->aud_play_routine(*mixer, *user);
        let_go(user);
        engine_lock held;
        self->audio_running_ = false;
        held.notify();
    });
    // The caller holds the engine lock, which the new thread needs before it can clear the flag.
    // However soon it ends, its false comes after this assignment.
    audio_running_ = static_cast<bool>(audio_thread_);
    if (audio_running_) return true;
    JME_ERR("mec_create(%s) failed mec__buf_create().", describe().c_str());
    // Undoes the registration and the mixer; the engine is already alive at this point.
    destroy(lock);
    return false;
}

// Takes no engine lock, so that composing a large canvas never holds up the sound.
void mec::aud_play_routine(aud_mixer& mixer, const mec_desc& user) {
    // Each round fills the same buffer, which `pack.data` views, so a callback that wants to keep
    // the sound must copy it.
    byte_vector buffer(mixer.frame_bytes());
    mec_pack pack{.format = {.major = "audio",
                             .sub = "pcm",
                             .channels = speaker_format::channels,
                             .sample_rate = speaker_format::sample_rate,
                             .sample_bits = speaker_format::sample_bits},
                  .data = buffer};
    while (alive_) {
        aud_mixer_frame frame;
        const aud_mixer_result result = aud_mixer_get_frame(mixer, mixer_wait_ms, buffer, frame);
        // The wait for a frame can last 100 ms, in which the engine may have been destroyed.
        // Without this second look a callback could start after that.
        if (!alive_) break;
        if (result != aud_mixer_ok) {
            JME_ERR("mec_aud_play_routine(%s) failed when aud_mixer_get_frame().", describe().c_str());
        } else if (frame.data_size != 0 && user.on_pack) {
            pack.time_stamp = frame.time_stamp;
            run_callback([&] { user.on_pack(*this, pack); });
        }
    }
}

void mec::destroy(engine_lock& lock) {
    // Keeps the object alive while the steps below leave the lock and drop other references to it.
    const std::shared_ptr<mec> self = shared_from_this();
    // From here on `raise_event` and `hand_out` call nobody. The notify wakes those whose wait
    // ends with the engine, such as `resize_canvas`.
    alive_ = false;
    lock.notify();

    // A callback that does not return would hold up the threads of its channel, and with them this call.
    const teardown when = wait_for_callbacks(lock) ? teardown::now : teardown::behind;
    stop_speaker(lock);
    while (!channels_.empty()) std::shared_ptr(channels_.front())->destroy(lock, when);
    canvas_.reset();
    {
        // Moved out under the lock and released outside it. Callbacks still running hold their own
        // copy, so the functions they execute outlive this.
        std::shared_ptr<const mec_desc> user = std::move(user_);
        const engine_gap gap(lock);
        let_go(user);
    }
    mec_module::instance().engine_free(lock, *this, when);
    // Set last, since `release` on another thread takes it to mean that the whole teardown is
    // through.
    gone_ = true;
    lock.notify();
}

void mec::release(engine_lock& lock) {
    if (alive_) destroy(lock);
    // Inside a callback the calling thread may itself be listed in `callers_`, and the wait below
    // would never end.
    if (in_user_callback()) return;
    // `alive_` is no guide here: another thread may have cleared it and still be in the middle of
    // `destroy`.
    lock.wait([this] { return gone_ && callers_.empty(); });
    mec_module::instance().chores.finish(lock);
}

bool mec::wait_for_callbacks(engine_lock& lock) {
    const auto others = [this] {
        // A thread is listed once per nested callback, and all its own entries are left out. With
        // A listed twice and B once, A sees 3 - 2 = 1 other.
        return std::ssize(callers_) - std::ranges::count(callers_, std::this_thread::get_id());
    };
    if (lock.wait_for(callback_patience, [&] { return others() == 0; })) return true;
    JME_WARN("mec_destroy(%s) still callbacking[%zu].", describe().c_str(), callers_.size());
    return false;
}

void mec::stop_speaker(engine_lock& lock) {
    // Comes before the wait, while the thread keeps its own reference to the mixer.
    if (mixer_) aud_mixer_destroy(*std::exchange(mixer_, nullptr));
    if (!audio_thread_) return;

    // When the callback of the sound destroys the engine, this is the audio thread, which cannot
    // wait for its own end.
    if (!audio_thread_.is_current() && !lock.wait_for(audio_patience, [this] { return !audio_running_; })) {
        JME_ERR("mec_destroy(%s) audio play thread[%u] dead lock?", describe().c_str(), audio_thread_.id());
    }
    janitor::chore join = [self = shared_from_this()](engine_lock& held) {
        // The thread takes the engine lock as its last step, so joining it with the lock held
        // would block both.
        const engine_gap gap(held);
        self->audio_thread_.join();
    };
    // Still running means the wait timed out or this is the thread itself. The join then happens
    // on the janitor's thread, and `self` keeps the engine until it is done.
    if (audio_running_) {
        mec_module::instance().chores.post(std::move(join));
    } else {
        join(lock);
    }
}

std::shared_ptr<plch> mec::chl_create(engine_lock& lock, std::string_view request) {
    if (channels_.size() >= max_channels) {
        JME_ERR("mec__chl_create(%s) failed chl-counts overflow[%zu].", describe().c_str(), max_channels);
        return nullptr;
    }
    // The id is used up even when creation fails, so a late event cannot meet a newer channel
    // under the same number.
    auto chl = std::make_shared<plch>(shared_from_this(), ++last_chl_id_, request);
    // Listed before it is complete, because creation leaves the lock: a `destroy` of the engine
    // must find it, and so must calls from callbacks.
    channels_.push_back(chl);
    try {
        if (chl->create(lock)) {
            tell_if_served_by_another(lock, *chl);
            return chl;
        }
    } catch (const std::bad_alloc&) {
        JME_ERR("mec__chl_create(%s) failed when alloc mec_chl", describe().c_str());
    }
    // Takes down whatever streams were made. If the channel was destroyed meanwhile, this does
    // nothing.
    chl->destroy(lock);
    return nullptr;
}

std::shared_ptr<plch> mec::chl_find(int32_t chl_id) const {
    const auto found = std::ranges::find(channels_, chl_id, &plch::id);
    return found != channels_.end() ? *found : nullptr;
}

std::vector<int32_t> mec::chl_ids_playing_sound() const {
    std::vector<int32_t> playing;
    for (const std::shared_ptr<plch>& chl : channels_) {
        // Ids instead of pointers, so the caller can look each one up again after it has left the
        // lock.
        if (chl->plays_sound()) playing.push_back(chl->id);
    }
    return playing;
}

std::shared_ptr<plch> mec::chl_find_by_name(std::string_view name) const {
    const auto found = std::ranges::find(channels_, name, &plch::name);
    return found != channels_.end() ? *found : nullptr;
}

void mec::chl_unlink(const plch& chl) {
    std::erase_if(channels_, [&chl](const auto& entry) { return entry.get() == &chl; });
}

template <class Callback>
void mec::call_user(engine_lock& lock, const Callback& callback) {
    // Entered under the lock and before the gap, so a `destroy` that gets the lock meanwhile sees
    // this callback and waits for it.
    callers_.push_back(std::this_thread::get_id());
    {
        // The copy keeps the functions alive if `destroy` gives up `user_` during the call. This
        // may then be the last reference, hence `let_go` while still in the gap.
        std::shared_ptr<const mec_desc> user = user_;
        const engine_gap gap(lock);
        run_callback([&] { callback(*user); });
        let_go(user);
    }
    // Removes one entry, not all: an outer callback on the same thread is still running.
    callers_.erase(std::ranges::find(callers_, std::this_thread::get_id()));
}

void mec::raise_event(engine_lock& lock, const mec_event& event) {
    if (!alive_ || !user_->on_event) return;
    call_user(lock, [&](const mec_desc& user) { user.on_event(*this, event); });
}

void mec::hand_out(engine_lock& lock, const mec_pack& pack) {
    if (!alive_ || !user_->on_pack) return;
    // Counts pack callbacks apart from events, for `resize_canvas` to wait on.
    const scoped_count running(pack_callbacks_);
    call_user(lock, [&](const mec_desc& user) { user.on_pack(*this, pack); });
}

void mec::present_canvas(engine_lock& lock, uint32_t now) {
    // Without a receiver the gate is not asked, so no frame is counted as passed.
    if (!user_->on_pack || !canvas_gate_.pass(now)) return;
    if (jcanvas_draw(*canvas_) != 0) {
        JME_ERR("mec_chl_on_pic_video(%s) failed when mec__canvas_draw().", describe().c_str());
        return;
    }
    // Holds the pixels through the callback, during which the lock is free and the canvas may be
    // refreshed.
    const std::shared_ptr<const byte_vector> pixels = canvas_->buffer();
    hand_out(lock, {.format = format_of(*canvas_, settings.canvas_type),
                    .time_stamp = now,
                    .counter = ++canvas_counter_,
                    .data = *pixels});
}

bool mec::resize_canvas(engine_lock& lock, const json_node* params) {
    // So that no picture of the old size arrives after the answer. The pictures themselves are safe either way.
    if (!in_user_callback()) lock.wait_for(callback_patience, [this] { return !alive_ || pack_callbacks_ == 0; });
    // The wait also ends with the engine's death or after `callback_patience`, so this has to be
    // asked afterwards.
    if (!alive_) return false;
    // The result becomes the base of the next resize, even when there is no canvas or the refresh
    // fails.
    canvas_desc_ = param_for_canvas_resize(canvas_desc_, params);
    return canvas_ && jcanvas_refresh(*canvas_, canvas_desc_) == jcanvas_refresh_ok;
}

mec_handle mec_create(mec_desc desc, std::string_view params, std::string* failure) {
    auto engine = std::make_shared<mec>(std::move(desc), params);
    // The lock lasts for this statement alone, so an engine that failed to start is let go without
    // it.
    if (engine_lock lock; !engine->start(lock, failure)) return nullptr;
    // The handle has its own count, apart from the engine's internal references. Its end runs
    // `release`, and the captured pointer keeps the engine until that returns.
    return {engine.get(), [engine](mec*) {
                engine_lock lock;
                engine->release(lock);
            }};
}

int mec_destroy(mec& engine) {
    engine_lock lock;
    if (!engine.alive()) {
        JME_ERR("mec_destroy(%s) failed with invalid param.", engine.describe().c_str());
        return mec_param_invalid;
    }
    engine.destroy(lock);
    return mec_succeed;
}

int32_t mec_chl_create(mec& engine, std::string_view params) {
    // Events raised during creation may let go of the last handle; this keeps the engine for the
    // rest of the call.
    const std::shared_ptr<mec> pinned = engine.shared_from_this();
    const auto fail = [&](mec_status status, const char* reason) {
        JME_ERR("mec_chl_create(%s, params[%s]) %s", engine.describe().c_str(), loggable_json(params).c_str(), reason);
        return status;
    };
    engine_lock lock;
    if (!engine.alive() || params.empty()) return fail(mec_param_invalid, "failed with invalid param.");
    const std::shared_ptr<plch> chl = engine.chl_create(lock, params);
    return chl ? chl->id : fail(mec_chl_create_failed, "chl create failed.");
}

int mec_chl_destroy(mec& engine, int32_t chl_id) {
    engine_lock lock;
    if (!engine.alive()) {
        JME_ERR("mec_chl_destroy(%s, chl_id[%d]) failed with invalid param.", engine.describe().c_str(), chl_id);
        return mec_param_invalid;
    }
    const std::shared_ptr<plch> chl = engine.chl_find(chl_id);
    if (!chl) {
        JME_ERR("mec_chl_destroy(%s, chl_id[%d]) unknown chl-id.", engine.describe().c_str(), chl_id);
        return mec_chl_id_unknown;
    }
    chl->destroy(lock);
    return mec_succeed;
}

int mec_chl_close(mec& engine, int32_t chl_id, std::string_view reason) {
    engine_lock lock;
    if (!engine.alive()) return mec_param_invalid;
    return close_channel(lock, engine, chl_id, reason);
}

size_t mec_chl_close_sound(mec& engine, std::string_view reason) {
    engine_lock lock;
    if (!engine.alive()) return 0;
    // Raising an event leaves the lock, so a channel may have gone by its turn.
    return static_cast<size_t>(std::ranges::count_if(engine.chl_ids_playing_sound(), [&](int32_t chl_id) {
        // Counts the channels that were still there: with 1024, 1025 and 1026 playing, and a
        // "close" handler that destroys 1025 on the first event, the answer is 2.
        return close_channel(lock, engine, chl_id, reason) == mec_succeed;
    }));
}

}  // namespace jme
