#include "jdsp/jdsp.h"

#include <algorithm>

#include "jcore/log/printf_ex.h"
#include "jcore/sys/scoped_unlock.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"

JME_LOG_TAG("lib.jlib.jdsp.jdsp");

namespace jme {
namespace {

using namespace std::chrono_literals;
using os::audio_direction;

// How long one call waits for the device in all.
constexpr auto read_patience = 1000ms;
constexpr auto write_patience = 900ms;

constexpr auto retry_pause = 100ms;

std::mutex drivers_mutex;
std::shared_ptr<os::audio_driver> chosen_drivers[2];

std::shared_ptr<os::audio_driver> driver_for(audio_direction direction) {
    const std::scoped_lock held(drivers_mutex);
    const auto& chosen = chosen_drivers[static_cast<size_t>(direction)];
    return chosen ? chosen : os::system_audio_driver(direction);
}

std::vector<std::string> names_of(const std::shared_ptr<os::audio_driver>& driver) {
    return driver ? driver->names() : std::vector<std::string>();
}

jdsp_desc with_defaults(jdsp_desc desc) {
    if (desc.channels == 0) desc.channels = 1;
    if (desc.sample_rate == 0) desc.sample_rate = 16000;
    if (desc.sample_bits == 0) desc.sample_bits = 16;
    if (desc.frame_samples == 0) desc.frame_samples = desc.sample_rate / 50;
    desc.buffers = desc.buffers == 0 ? 3 : std::max(desc.buffers, 2U);
    desc.start_frames = std::min(desc.start_frames, desc.buffers);
    return desc;
}

std::nullptr_t refuse(const jdsp_desc& desc, const std::string& reason) {
    JME_ERR("jdsp_create(desc[{dev_id[%u], mode[%s], channels[%u], sample_rate[%u], sample_bits[%u]}]) %s", desc.dev_id,
            desc.mod.c_str(), desc.channels, desc.sample_rate, desc.sample_bits, reason.c_str());
    return nullptr;
}

}  // namespace

/// Holds the device's lock for a call that may leave it for a while. `jdsp_destroy` waits for such calls.
class jdsp_dev::visit {
public:
    explicit visit(jdsp_dev& dev) : held(dev.mutex_), dev_(dev) { ++dev_.visitors_; }
    visit(const visit&) = delete;
    visit& operator=(const visit&) = delete;
    ~visit() {
        if (--dev_.visitors_ == 0) dev_.changed_.notify_all();
    }

    lock held;

private:
    jdsp_dev& dev_;
};

std::span<uint8_t> jdsp_dev::slot::rest() {
    return std::span(reinterpret_cast<uint8_t*>(samples.data()), samples.size() * sizeof(int16_t)).subspan(position);
}

void jdsp_use_driver(audio_direction direction, std::shared_ptr<os::audio_driver> driver) {
    const std::scoped_lock held(drivers_mutex);
    chosen_drivers[static_cast<size_t>(direction)] = std::move(driver);
}

int jdsp_get_counts() {
    return static_cast<int>(names_of(driver_for(audio_direction::capture)).size());
}

std::optional<jdsp_info> jdsp_info_query(uint32_t index) {
    const std::vector<std::string> names = names_of(driver_for(audio_direction::capture));
    if (index < names.size()) return jdsp_info{names[index]};
    JME_ERR("jdsp_info_query(index[%u]) failed: there are %zu devices.", index, names.size());
    return std::nullopt;
}

std::unique_ptr<jdsp_dev> jdsp_create(const jdsp_desc& desc) {
    const bool captures = desc.mod.starts_with('r');
    if (desc.dev_id != 0 || !(captures || desc.mod.starts_with('w'))) return refuse(desc, "failed with invalid param.");

    const auto driver = driver_for(captures ? audio_direction::capture : audio_direction::playback);
    const std::vector<std::string> names = names_of(driver);
    if (names.empty()) return refuse(desc, captures ? "failed when jdsp_info_query()." : "dev-index overflow[0].");

    const jdsp_desc settings = with_defaults(desc);
    if (settings.channels != 1 || settings.sample_bits != 16 || settings.frame_samples == 0) {
        return refuse(desc, "failed with invalid desc setting.");
    }
    std::unique_ptr<jdsp_dev> dev(new jdsp_dev(settings, {names.front()}));
    dev->attach_processing();
    if (!dev->open(*driver)) return refuse(desc, "failed when jdsp__create().");
    return dev;
}

jdsp_dev::jdsp_dev(jdsp_desc desc, jdsp_info info)
    : desc_(std::move(desc)),
      info_(std::move(info)),
      ring_(desc_.buffers, slot{std::vector<int16_t>(desc_.frame_samples)}) {}

void jdsp_dev::attach_processing() {
    if (!desc_.process_desc && (desc_.process_flags == 0 || desc_.session.empty())) return;
    jaud_process_desc wanted = desc_.process_desc.value_or(
        jaud_process_desc{.flag = desc_.process_flags, .session = desc_.session, .debug_path = desc_.debug_path});
    wanted.sample_rate = desc_.sample_rate;
    wanted.frame_samples = desc_.frame_samples;
    wanted.sample_bits = desc_.sample_bits;
    processing_ = jaud_process_create(wanted);
    if (!processing_) JME_WARN("jdsp_create(%s) failed when create jaud_process_create().", describe().c_str());
}

bool jdsp_dev::open(os::audio_driver& driver) {
    os::audio_request request{desc_.dev_id, desc_.sample_rate, {}, [this](size_t index) { on_done(index); }};
    for (slot& entry : ring_) request.buffers.emplace_back(entry.samples);
    std::string error;
    stream_ = driver.open(std::move(request), error);
    if (!stream_) JME_ERR("jdsp__create(%s) failed when open device with err[%s].", describe().c_str(), error.c_str());
    return stream_ != nullptr;
}

int jdsp_destroy(jdsp_dev& dev) {
    jdsp_dev::lock held(dev.mutex_);
    if (dev.state_ == jdsp_dev::state::destroyed) return -1;
    dev.state_ = jdsp_dev::state::destroyed;
    dev.changed_.notify_all();
    dev.changed_.wait(held, [&] { return dev.visitors_ == 0; });

    // The device's thread may be waiting for the lock, and uses the session until it ends.
    held.unlock();
    dev.stream_.reset();
    dev.processing_.reset();
    return 0;
}

bool jdsp_dev::running() const {
    const std::scoped_lock held(mutex_);
    return state_ == state::running;
}

jdsp_result jdsp_read(jdsp_dev& dev, std::span<uint8_t> buffer, uint32_t* tick) {
    jdsp_dev::visit call(dev);
    if (dev.state_ == jdsp_dev::state::destroyed || !dev.captures() || buffer.empty()) {
        JME_ERR("jdsp_read(%s, size[%zu]) failed with invalid param.", dev.describe().c_str(), buffer.size());
        return jdsp_failed;
    }
    if (dev.state_ == jdsp_dev::state::created && !dev.start(call.held)) {
        JME_ERR("jdsp_read(%s) start deivce failed.", dev.describe().c_str());
        return dev.fail_slowly(call.held, jdsp_failed);
    }

    for (std::chrono::nanoseconds patience = read_patience; !buffer.empty();) {
        if (const jdsp_result result = dev.await_slot(call.held, patience); result == jdsp_stalled) {
            JME_WARN("jdsp_read(%s) try get data timeout.", dev.describe().c_str());
            return result;
        } else if (result != jdsp_ok) {
            JME_TRACE("jdsp_read(%s) device be destory.", dev.describe().c_str());  // closed on purpose
            return result;
        }
        jdsp_dev::slot& slot = dev.ring_[dev.current_];
        const size_t count = std::min(buffer.size(), slot.rest().size());
        std::copy_n(slot.rest().begin(), count, buffer.begin());
        slot.position += count;
        buffer = buffer.subspan(count);
        if (!slot.rest().empty()) break;

        if (tick) *tick = slot.tick;
        if (const int error = dev.pass_on(call.held)) {
            JME_ERR("jdsp_read(%s) failed when AudioQueueEnqueueBuffer() with err[%d].", dev.describe().c_str(), error);
            return dev.fail_slowly(call.held, jdsp_stalled);
        }
    }
    return jdsp_ok;
}

jdsp_result jdsp_write(jdsp_dev& dev, byte_span data, uint32_t tick) {
    jdsp_dev::visit call(dev);
    if (dev.state_ == jdsp_dev::state::destroyed || dev.captures()) {
        JME_ERR("jdsp_write(%s, len[%zu]) failed with invalid param.", dev.describe().c_str(), data.size());
        return jdsp_failed;
    }

    for (std::chrono::nanoseconds patience = write_patience; !data.empty();) {
        if (const jdsp_result result = dev.await_slot(call.held, patience); result == jdsp_stalled) {
            JME_WARN("jdsp_write(%s) try timeout, ignore data.", dev.describe().c_str());
            return result;
        } else if (result != jdsp_ok) {
            JME_TRACE("jdsp_write(%s) device be destory.", dev.describe().c_str());  // closed on purpose
            return result;
        }
        jdsp_dev::slot& slot = dev.ring_[dev.current_];
        const size_t count = std::min(data.size(), slot.rest().size());
        std::copy_n(data.begin(), count, slot.rest().begin());
        slot.position += count;
        data = data.subspan(count);
        if (!slot.rest().empty()) break;

        slot.tick = tick;
        if (const int error = dev.pass_on(call.held)) {
            JME_ERR("jdsp_write(%s) failed when jdsp__on_write_frame() with err[%d].", dev.describe().c_str(), error);
            slot.position = 0;
            return jdsp_failed;
        }
    }
    const auto lent = static_cast<size_t>(std::ranges::count(dev.ring_, true, &jdsp_dev::slot::lent));
    if (dev.state_ == jdsp_dev::state::created && lent >= dev.desc_.start_frames) dev.state_ = jdsp_dev::state::running;
    return jdsp_ok;
}

int jdsp_ctrl(jdsp_dev& dev, std::string_view method, uint32_t& value) {
    jdsp_dev::visit call(dev);
    const bool known = method == "volum.get" || method == "volum.set";
    if (dev.state_ == jdsp_dev::state::destroyed || !known) {
        JME_ERR("jdsp_ctrl(%s, method[%.*s]) %s", dev.describe().c_str(), JME_SV(method),
                known ? "failed with invalid param." : "unknown method.");
        return known ? -1 : -2;
    }
    const scoped_unlock unlocked(call.held);
    const int error = method == "volum.get" ? dev.stream_->get_volume(value) : dev.stream_->set_volume(value);
    if (error == 0) return 0;
    JME_ERR("jdsp_ctrl(%s, method[%.*s]) failed when jdsp__volume() with err[%d].", dev.describe().c_str(),
            JME_SV(method), error);
    return -1;
}

/// After a failure, the next attempt goes on from the slot that was refused.
bool jdsp_dev::start(lock& held) {
    if (const scoped_unlock unlocked(held); stream_->start() != 0) return false;
    for (; primed_ < ring_.size(); ++primed_) {
        if (lend(held, primed_) != 0) return false;
    }
    if (state_ == state::created) state_ = state::running;
    return true;
}

/// Returns the device's error code.
int jdsp_dev::lend(lock& held, size_t index) {
    slot& entry = ring_[index];
    entry.lent = true;
    int error = 0;
    {
        const scoped_unlock unlocked(held);
        // The canceller must know a sound before the microphone can hear it.
        if (processing_ && !captures()) jaud_process_push(*processing_, false, entry.samples, entry.tick);
        error = stream_->submit(index);
    }
    if (error != 0) entry.lent = false;
    return error;
}

/// Lends the current slot and moves to the next. A refused slot stays current, which keeps the ring in order.
int jdsp_dev::pass_on(lock& held) {
    const int error = lend(held, current_);
    if (error == 0) current_ = (current_ + 1) % ring_.size();
    return error;
}

/// A reader simply tries again, and must not spin on a device that refuses at once.
jdsp_result jdsp_dev::fail_slowly(lock& held, jdsp_result result) {
    changed_.wait_for(held, retry_pause, [&] { return state_ == state::destroyed; });
    return result;
}

jdsp_result jdsp_dev::await_slot(lock& held, std::chrono::nanoseconds& patience) {
    const auto began = std::chrono::steady_clock::now();
    changed_.wait_for(held, patience, [&] { return state_ == state::destroyed || !ring_[current_].lent; });
    patience -= std::chrono::steady_clock::now() - began;
    if (state_ == state::destroyed) return jdsp_failed;
    return ring_[current_].lent ? jdsp_stalled : jdsp_ok;
}

void jdsp_dev::on_done(size_t index) {
    slot& entry = ring_[index];
    const auto began = static_cast<uint32_t>(tick_ms() - uint64_t{desc_.frame_samples} * 1000 / desc_.sample_rate);
    lock held(mutex_);
    if (state_ == state::destroyed) return;
    if (processing_ && captures()) {
        // The slot still counts as lent, so the reader never sees it half cleaned.
        const scoped_unlock unlocked(held);
        jaud_process_push(*processing_, true, entry.samples, began);
    }
    entry.position = 0;
    entry.tick = began;
    entry.lent = false;
    changed_.notify_all();
}

std::string jdsp_dev::describe() const {
    return format("dev[{index[%u], mode[%.4s], name[%s]}]", desc_.dev_id, desc_.mod.c_str(), info_.name.c_str());
}

}  // namespace jme
