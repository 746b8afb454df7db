/*
 * Opens, feeds and closes an instance's speaker, and derives device settings from the page's
 * parameters. `play` takes a counted reference under the mutex and writes without it, so a write
 * that waits for room holds up neither `open` nor `close`. Writes that keep failing end in `lose`,
 * which hands the device to a thread of its own.
 */
#include "jme_x/speaker.h"

#include "jcore/json/members.h"
#include "jcore/log/printf_ex.h"
#include "jcore/text/string_ex.h"

JME_LOG_TAG("lib.jlib.jme_x.me_x");

namespace jme {
namespace {

constexpr std::pair<std::string_view, uint32_t> process_switches[] = {
    {"aec", jaud_process_aec}, {"eq", jaud_process_eq}, {"agc", jaud_process_agc}, {"ans", jaud_process_ans}};

constexpr uint32_t all_dumps =
    jaud_process_dump_play_raw | jaud_process_dump_capt_raw | jaud_process_dump_capt_aec | jaud_process_dump_capt_eq;

constexpr char dropped[] = "jmex_on_pack(pack[{chl_id[%d], type[%.*s/%.*s], data[%zu]}]) failed when %s().";

}  // namespace

jdsp_desc audio_settings(const json_node* params) {
    // Shared by all calls and atomic, so that concurrent calls get different names; the first is
    // "jmex.1".
    static std::atomic<uint32_t> sessions = 0;
    const json_node* process = json_get_child(json_get_child(params, "audio"), "process");
    jdsp_desc settings{.channels = 1,
                       .sample_rate = 16000,
                       .sample_bits = 16,
                       .frame_samples = 1024,
                       .buffers = 3,
                       .session = format("jmex.%u", ++sessions),
                       .debug_path = std::string(json_text(process, "debug"))};
    for (const auto& [name, flag] : process_switches) {
        if (json_int(process, name) != 0) settings.process_flags |= flag;
    }
    // A debug path alone turns on all four dumps, whatever the switches say.
    if (!settings.debug_path.empty()) settings.process_flags |= all_dumps;
    return settings;
}

// The copy keeps the device allocated after `close` or `lose` has let go of it.
std::shared_ptr<jdsp_dev> speaker::device() const {
    const std::scoped_lock held(mutex_);
    return device_;
}

bool speaker::open(jdsp_desc settings) {
    settings.mod = "w";
    // Created before the mutex is taken, so that `play` need not wait for the driver.
    std::shared_ptr<jdsp_dev> opened = jdsp_create(settings);
    const std::scoped_lock held(mutex_);
    device_ = std::move(opened);
    refused_ = device_ == nullptr;
    // After a failure the flag starts set and `play` drops packs silently; after a success it
    // starts clear, so that an unexpected drop is logged once.
    missed_ = refused_.load();
    return device_ != nullptr;
}

void speaker::close() {
    std::unique_lock held(mutex_);
    // `device_` is emptied before the device is destroyed, so a write that fails because of it
    // finds another value in `device()` and logs nothing.
    const std::shared_ptr<jdsp_dev> closing = std::move(device_);
    missed_ = true;  // the sound that still comes is dropped on purpose
    held.unlock();
    if (closing) jdsp_destroy(*closing);
}

void speaker::close_and_wait() {
    close();
    std::unique_lock held(mutex_);
    // Moved out so that the wait happens without the mutex, which `on_lost` needs if it calls back
    // into the speaker.
    std::vector<jthread> closers = std::move(closers_);
    held.unlock();
    closers.clear();
}

void speaker::play(const mec_pack& pack) {
    const std::shared_ptr<jdsp_dev> output = device();
    if (!output) {
        // A machine without a speaker would otherwise say so fifteen times a second.
        if (!missed_.exchange(true)) {
            JME_ERR(dropped, pack.chl_id, JME_SV(pack.format.major), JME_SV(pack.format.sub), pack.data.size(),
                    "speaker-dev check");
        }
    } else if (jdsp_write(*output, pack.data, pack.time_stamp) == jdsp_ok) {
        // One good write ends a run of failures, so only an unbroken run counts towards
        // `lost_after`.
        failing_since_.reset();
    } else if (device() != output) {
        // Closed while the write waited for room: no fault.
    } else {
        // An unplugged speaker fails with every pack.
        JME_ERR(dropped, pack.chl_id, JME_SV(pack.format.major), JME_SV(pack.format.sub), pack.data.size(),
                "jdps_wirte");
        const clock::time_point now = clock::now();
        // Only the first failure of a run sets the start. In a run that begins at 10 s, a failure
        // at 14 s keeps the device and one at 15 s loses it.
        if (!failing_since_) failing_since_ = now;
        if (now - *failing_since_ >= lost_after) lose(output);
    }
}

void speaker::lose(const std::shared_ptr<jdsp_dev>& output) {
    failing_since_.reset();
    const std::scoped_lock held(mutex_);
    if (device_ != output) return;  // closed meanwhile, or already lost
    device_.reset();
    missed_ = true;
    JME_ERR("the speaker is gone; the channels that play to it close.");
    // The thread holds its own copies of the device and the callback and uses nothing of the
    // speaker. It is stored under the mutex because `close_and_wait` takes the list from another
    // thread.
    closers_.push_back(jthread_create([output, on_lost = on_lost_] {
        on_lost();
        jdsp_destroy(*output);
    }));
}

}  // namespace jme
