// The microphone and the speaker as blocking devices of 16-bit mono PCM, each on a small ring of buffers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jaud_process/jaud_process.h"
#include "jcore/container/bytes.h"
#include "platforms/api/audio.h"

namespace jme {

/// A setting of 0 selects the default named beside it.
struct jdsp_desc {
    uint32_t dev_id = 0;         ///< only 0 opens
    std::string mod;             ///< "r" captures, "w" plays
    uint32_t channels = 0;       ///< 1, and no other
    uint32_t sample_rate = 0;    ///< 16000
    uint32_t sample_bits = 0;    ///< 16, and no other
    uint32_t frame_samples = 0;  ///< of one buffer; 20 ms
    uint32_t buffers = 0;        ///< 3; at least 2
    uint32_t start_frames = 0;   ///< how many buffers a speaker must hold to count as running

    /// With both flags and a name, the sound passes through that processing session.
    uint32_t process_flags = 0;
    std::string session;
    std::string debug_path;

    /// In place of the three above. Its rate, frame size and bits are ignored.
    std::optional<jaud_process_desc> process_desc;
};

struct jdsp_info {
    std::string name;
};

enum jdsp_result {
    jdsp_ok = 0,
    jdsp_failed = -1,
    jdsp_stalled = -2,  ///< the device did not keep up; the call may be repeated
};

/// One thread reads or writes it; any other may control or destroy it meanwhile.
class jdsp_dev {
public:
    jdsp_dev(const jdsp_dev&) = delete;
    jdsp_dev& operator=(const jdsp_dev&) = delete;
    ~jdsp_dev() { jdsp_destroy(*this); }

    /// With the defaults applied.
    const jdsp_desc& desc() const { return desc_; }
    const jdsp_info& info() const { return info_; }
    bool running() const;

    /// Fills `buffer`, starting the microphone if need be; stalled after about a second of waiting. When a device
    /// buffer was used up, `tick` is set to the time at which the last such began.
    friend jdsp_result jdsp_read(jdsp_dev& dev, std::span<uint8_t> buffer, uint32_t* tick);

    /// Queues `data`; a buffer is played once it is full. When stalled, the rest of `data` is dropped.
    friend jdsp_result jdsp_write(jdsp_dev& dev, byte_span data, uint32_t tick);

    /// "volum.get" or "volum.set". 0; -1 when the device refuses; -2 for another method.
    friend int jdsp_ctrl(jdsp_dev& dev, std::string_view method, uint32_t& value);

    /// Fails a waiting reader or writer, waits until it has left, and closes the device. 0, or -1 the second time.
    friend int jdsp_destroy(jdsp_dev& dev);

private:
    friend std::unique_ptr<jdsp_dev> jdsp_create(const jdsp_desc& desc);

    enum class state { created, running, destroyed };
    using lock = std::unique_lock<std::mutex>;
    class visit;

    struct slot {
        std::vector<int16_t> samples;
        size_t position = 0;  ///< the bytes read out, or written in
        uint32_t tick = 0;
        bool lent = false;  ///< the device holds it

        std::span<uint8_t> rest();
    };

    jdsp_dev(jdsp_desc desc, jdsp_info info);

    bool captures() const { return desc_.mod.starts_with('r'); }
    void attach_processing();
    bool open(os::audio_driver& driver);
    bool start(lock& held);
    int lend(lock& held, size_t index);
    int pass_on(lock& held);
    jdsp_result fail_slowly(lock& held, jdsp_result result);
    jdsp_result await_slot(lock& held, std::chrono::nanoseconds& patience);
    void on_done(size_t index);
    std::string describe() const;

    const jdsp_desc desc_;
    const jdsp_info info_;
    std::shared_ptr<jaud_process_session> processing_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    state state_ = state::created;
    std::vector<slot> ring_;
    size_t current_ = 0;  ///< the slot being read or written
    size_t primed_ = 0;   ///< how many slots a starting microphone has been lent
    size_t visitors_ = 0;
    std::unique_ptr<os::audio_stream> stream_;
};

/// The number of microphones, and the name of one.
int jdsp_get_counts();
std::optional<jdsp_info> jdsp_info_query(uint32_t index);

std::unique_ptr<jdsp_dev> jdsp_create(const jdsp_desc& desc);

/// Puts `driver` in the place of the machine's microphones or speakers for the devices created from now on, in the
/// whole process. Null brings the machine's own back.
void jdsp_use_driver(os::audio_direction direction, std::shared_ptr<os::audio_driver> driver);

}  // namespace jme
