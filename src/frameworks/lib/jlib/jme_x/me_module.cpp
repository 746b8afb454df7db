#include "jme_x/me_module.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "jcam/cam_base.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/jthread.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jme_x.me_module");

namespace jme {
/// The device's side of an attachment.
struct device_tap {
    explicit device_tap(mec& target, const cam_format& wanted = {}) : engine(target), wish(wanted) {}

    void write(mec_pack pack) {
        const std::scoped_lock held(writing);
        pack.chl_id = chl_id;
        if (pack.chl_id == 0) return;
        pack.counter = ++counter;
        // The engine says why a write fails, where it knows.
        mec_write(engine, pack);
    }

    /// Waits for a write that is under way.
    void close() {
        chl_id = 0;
        const std::scoped_lock held(writing);
    }

    mec& engine;
    const cam_format wish;
    std::atomic<int32_t> chl_id = 0;
    std::mutex writing;
    uint32_t counter = 0;
};

/// Its thread writes to a snapshot of the taps, so that no lock of the device is held across an engine.
class shared_device {
public:
    using tap_list = std::vector<std::shared_ptr<device_tap>>;

    void add(std::shared_ptr<device_tap> tap) {
        tap_list changed = *taps();
        changed.push_back(std::move(tap));
        replace(std::move(changed));
    }

    void remove(const std::shared_ptr<device_tap>& tap) {
        tap_list changed = *taps();
        std::erase(changed, tap);
        replace(std::move(changed));
    }

    /// True once the device has gone. A request then opens it anew, and this one closes with its last attachment.
    bool lost() const { return lost_; }

protected:
    ~shared_device() = default;

    std::shared_ptr<const tap_list> taps() const {
        const std::scoped_lock held(mutex_);
        return taps_;
    }

    void write(const mec_pack& pack) const {
        const std::shared_ptr<const tap_list> snapshot = taps();
        for (const std::shared_ptr<device_tap>& tap : *snapshot) tap->write(pack);
    }

    /// On the device's thread, once: the channels that it feeds end, and the page hears of each.
    void lose(std::string_view what) {
        JME_ERR("%.*s is gone; its channels close.", JME_SV(what));
        lost_ = true;
        for (const std::shared_ptr<device_tap>& tap : *taps()) {
            if (const int32_t id = tap->chl_id; id != 0) mec_chl_close(tap->engine, id, device_lost);
        }
    }

private:
    void replace(tap_list changed) {
        const std::scoped_lock held(mutex_);
        taps_ = std::make_shared<const tap_list>(std::move(changed));
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const tap_list> taps_ = std::make_shared<const tap_list>();
    std::atomic<bool> lost_ = false;
};

namespace {

class shared_camera final : public shared_device {
public:
    explicit shared_camera(std::unique_ptr<cam_dev> camera) : camera_(std::move(camera)) {}
    ~shared_camera() { cam_destroy(*camera_); }

    bool running() const { return current_ != none; }

    /// Changes to the best format for the attachments and one more wish, or else keeps the one it has.
    bool serve(const cam_format& wish) {
        std::vector<cam_format> wishes;
        for (const auto attached = taps(); const auto& tap : *attached) wishes.push_back(tap->wish);
        wishes.push_back(wish);

        const int best = cam_format_match(camera_->info().formats, wishes);
        if (best < 0) return false;
        const int previous = current_;
        if (best == previous || open(best)) return true;
        if (previous != none) open(previous);
        return false;
    }

private:
    static constexpr int none = -1;

    bool open(int format) {
        const cam_open_param param{
            .format = &camera_->info().formats[format],
            .on_input = [this, version = ++version_](cam_dev&, const cam_pack& frame) { on_input(frame, version); },
            .on_lost = [this](cam_dev&) { lose("the camera"); }};
        current_ = cam_ctrl(*camera_, "open", &param) == 0 ? format : none;
        return running();
    }

    void on_input(const cam_pack& frame, int32_t version) const {
        mec_pack pack{.format = {.version = version,
                                 .major = "video",
                                 .sub = frame.type,
                                 .width = frame.width,
                                 .height = frame.height},
                      .time_stamp = tick_ms32()};
        size_t size = 0;
        for (const cam_plane& plane : std::span(frame.planes).first(frame.planer)) {
            pack.format.planes[pack.format.plane_count++] = {plane.stride, static_cast<int32_t>(plane.size),
                                                             static_cast<int32_t>(plane.rows)};
            size += plane.size;
        }
        pack.data = {frame.planes[0].data, size};
        write(pack);
    }

    const std::unique_ptr<cam_dev> camera_;
    int current_ = none;
    int32_t version_ = 0;
};

class shared_microphone final : public shared_device {
public:
    explicit shared_microphone(std::unique_ptr<jdsp_dev> device)
        : device_(std::move(device)), thread_(jthread_create([this] { mic_routine(); })) {}

    ~shared_microphone() {
        running_ = false;
        jdsp_destroy(*device_);
    }

    bool running() const { return static_cast<bool>(thread_); }

private:
    static constexpr std::chrono::milliseconds pause_after_failure{50};

    /// A microphone that has delivered nothing for so long has been unplugged, or has failed for good.
    static constexpr std::chrono::seconds lost_after{5};

    void mic_routine() {
        using clock = std::chrono::steady_clock;
        constexpr clock::time_point delivering{};
        clock::time_point failing_since = delivering;  ///< of the reads that have failed in a row
        const jdsp_desc& settings = device_->desc();
        byte_vector block(settings.frame_samples * sizeof(int16_t));
        mec_pack pack{.format = {.major = "audio",
                                 .sub = "pcm",
                                 .channels = static_cast<int32_t>(settings.channels),
                                 .sample_rate = static_cast<int32_t>(settings.sample_rate),
                                 .sample_bits = static_cast<int32_t>(settings.sample_bits)},
                      .data = block};
        while (running_) {
            if (jdsp_read(*device_, block, &pack.time_stamp) == jdsp_ok) {
                failing_since = delivering;
                pack.wall_time = wall_clock_ms();
                write(pack);
            } else if (!running_) {
                break;
            } else if (failing_since == delivering) {
                failing_since = clock::now();
            } else if (clock::now() - failing_since >= lost_after) {
                return lose("the microphone");
            } else {
                std::this_thread::sleep_for(pause_after_failure);
            }
        }
    }

    const std::unique_ptr<jdsp_dev> device_;
    std::atomic<bool> running_ = true;
    jthread thread_;
};

/// A browser may have a user-interface thread for each page. The lock is held while they attach and detach, and so
/// while hardware opens and closes; no thread of a device or an engine takes it.
struct device_registry {
    std::mutex mutex;
    std::map<uint32_t, std::weak_ptr<shared_camera>> cameras;
    std::map<uint32_t, std::weak_ptr<shared_microphone>> microphones;
};

device_registry& registry() {
    static device_registry instance;
    return instance;
}

uint32_t existing_index(const std::string& call, int32_t index, int count) {
    if (index >= 0 && index < count) return static_cast<uint32_t>(index);
    JME_WARN("%s index overflow counts[%d], set it as [0].", call.c_str(), count);
    return 0;
}

std::nullptr_t fail(const std::string& call, const char* reason) {
    JME_ERR("%s %s.", call.c_str(), reason);
    return nullptr;
}

}  // namespace

device_attachment::device_attachment(std::shared_ptr<shared_device> device, std::shared_ptr<device_tap> tap)
    : device_(std::move(device)), tap_(std::move(tap)) {
    device_->add(tap_);
}

device_attachment::~device_attachment() {
    tap_->close();
    const std::scoped_lock held(registry().mutex);
    device_->remove(tap_);
    device_.reset();
}

void device_attachment::deliver_to(int32_t chl_id) {
    tap_->chl_id = chl_id;
}

std::unique_ptr<device_attachment> jmex_dev_create_cam(mec& engine, int32_t index, const cam_format& wish) {
    const std::string call = format("jmex__dev_create_cam(dev_index[%d], width[%d], hegiht[%d], fps[%d])", index,
                                    wish.width, wish.height, wish.fps);
    const std::scoped_lock held(registry().mutex);
    const int count = cam_get_counts();
    if (count < 0) return fail(call, "have not any cam");

    const uint32_t chosen = existing_index(call, index, count);
    std::shared_ptr<shared_camera> camera = registry().cameras[chosen].lock();
    if (!camera || camera->lost()) {
        std::unique_ptr<cam_dev> device = cam_create(chosen);
        if (!device) return fail(call, "failed when cam_create()");
        registry().cameras[chosen] = camera = std::make_shared<shared_camera>(std::move(device));
    }
    if (!camera->serve(wish)) fail(call, "failed when open cam");
    if (!camera->running()) return nullptr;
    return std::make_unique<device_attachment>(std::move(camera), std::make_shared<device_tap>(engine, wish));
}

std::unique_ptr<device_attachment> jmex_dev_create_mic(mec& engine, int32_t index, const jdsp_desc& settings) {
    const std::string call = format("jmex__dev_create_mic(dev_index[%d])", index);
    const std::scoped_lock held(registry().mutex);
    const int count = jdsp_get_counts();
    if (count < 0) return fail(call, "have not any dsp");

    jdsp_desc desc = settings;
    desc.mod = "r";
    desc.dev_id = existing_index(call, index, count);
    std::shared_ptr<shared_microphone> microphone = registry().microphones[desc.dev_id].lock();
    if (!microphone || microphone->lost()) {
        std::unique_ptr<jdsp_dev> device = jdsp_create(desc);
        if (!device) return fail(call, "failed when dps_create(mic)");
        registry().microphones[desc.dev_id] = microphone = std::make_shared<shared_microphone>(std::move(device));
        if (!microphone->running()) return fail(call, "failed when create mic thread");
    }
    return std::make_unique<device_attachment>(std::move(microphone), std::make_shared<device_tap>(engine));
}

bool channel_devices::is_silenced(int32_t chl_id) const {
    return std::ranges::find(silenced_, chl_id) != silenced_.end();
}

void channel_devices::add(int32_t chl_id, device_attachments attachments) {
    const std::scoped_lock held(mutex_);
    if (!is_silenced(chl_id)) {
        for (const auto& attachment : attachments) attachment->deliver_to(chl_id);
    }
    channels_.push_back({chl_id, std::move(attachments)});
}

void channel_devices::silence(int32_t chl_id) {
    const std::scoped_lock held(mutex_);
    silenced_.push_back(chl_id);
    const auto found = std::ranges::find(channels_, chl_id, &channel::id);
    if (found == channels_.end()) return;
    for (const auto& attachment : found->attachments) attachment->deliver_to(0);
}

template <class Predicate>
void channel_devices::detach_if(Predicate ended) {
    // Outlives the lock: detaching waits for the device's thread, which may be on its way into `silence`.
    std::vector<channel> leaving;
    const std::scoped_lock held(mutex_);
    for (auto entry = channels_.begin(); entry != channels_.end();) {
        if (ended(entry->id)) {
            std::erase(silenced_, entry->id);
            leaving.push_back(std::move(*entry));
            entry = channels_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void channel_devices::detach_silenced() {
    detach_if([this](int32_t id) { return is_silenced(id); });
}

void channel_devices::detach(int32_t chl_id) {
    detach_if([chl_id](int32_t id) { return id == chl_id; });
}

void channel_devices::detach_all() {
    detach_if([](int32_t) { return true; });
}

}  // namespace jme
