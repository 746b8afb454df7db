#include "jaud_process/jaud_process.h"

#include <map>
#include <mutex>

#include "jaud_process/echo_reference.h"
#include "jaud_process/equaliser.h"
#include "jaud_process/filters.h"
#include "jcore/log/printf_ex.h"
#include "jcore/sys/wavefile.h"
#include "jcore/text/string_ex.h"
#include "jcore/time/tick.h"
#include "platforms/api/clock.h"

JME_LOG_TAG("lib.jlib.jaud_process.jaud_process");

namespace jme {
namespace {

constexpr uint32_t default_echo_tail_ms = 512;
constexpr std::array<float, 10> default_eq_gains = {-20, -20, -20, -20, -10, 0, 0, 5, 10, 5};

jaud_process_desc with_defaults(jaud_process_desc desc) {
    const auto fill = []<class T>(T& setting, std::type_identity_t<T> value) {
        if (setting == 0) setting = value;
    };
    fill(desc.echo_tail, static_cast<uint32_t>(uint64_t{desc.sample_rate} * default_echo_tail_ms / 1000) & ~7U);
    fill(desc.echo_suppress, -40);
    fill(desc.echo_suppress_active, -15);
    fill(desc.noise_suppress, 30);
    fill(desc.agc_level, 24000);
    fill(desc.agc_target, 24000);
    fill(desc.agc_max_gain, 30);
    fill(desc.agc_increment, 12);
    fill(desc.agc_decrement, -40);
    if (!desc.eq_gains) desc.eq_gains = default_eq_gains;
    return desc;
}

std::string describe(const jaud_process_desc& desc) {
    return format("desc[{flag[%x], sample_rate[%u], frame_samples[%u], session[%s]}]", desc.flag, desc.sample_rate,
                  desc.frame_samples, desc.session.c_str());
}

std::string dump_prefix(std::string directory) {
    if (!directory.empty() && !os::is_path_separator(directory.back())) directory += os::path_separator();
    const std::tm now = os::local_calendar(wall_clock_ms() / 1000).value_or(std::tm{});
    return format("%saud.proc.%04d%02d%02d%02d%02d%02d.", directory.c_str(), now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
}

/// The sound at one stage of the processing, in a file if the flags ask for it.
class stage_dump {
public:
    stage_dump(const jaud_process_desc& desc, jaud_process_flag flag, const std::string& prefix, const char* stage)
        : stage_(stage) {
        if (!(desc.flag & flag)) return;
        const std::string name = prefix + stage + ".wav";
        file_ = wav_open(name, {1, desc.sample_rate, desc.sample_bits});
        if (!file_) JME_WARN("jaud_process_create(%s) failed when wav_open(%s).", describe(desc).c_str(), name.c_str());
    }

    void write(std::span<const int16_t> frame) {
        if (file_ && wav_write(*file_, {reinterpret_cast<const uint8_t*>(frame.data()), frame.size_bytes()}, 0) != 0) {
            JME_WARN("jaud_process_push() failed when wav_write(%s) wav-raw file.", stage_);
        }
    }

private:
    const char* stage_;
    std::unique_ptr<wav_file> file_;
};

}  // namespace

class jaud_process_session {
public:
    jaud_process_session(const jaud_process_desc& settings, std::unique_ptr<voice_filter> filter,
                         const std::string& prefix)
        : desc(settings),
          filter_(std::move(filter)),
          reference_(desc.frame_samples),
          played_(desc, jaud_process_dump_play_raw, prefix, "play.raw"),
          recorded_(desc, jaud_process_dump_capt_raw, prefix, "capt.raw"),
          cleaned_(desc, jaud_process_dump_capt_aec, prefix, "capt.aec"),
          equalised_(desc, jaud_process_dump_capt_eq, prefix, "capt.eq") {
        if (!(desc.flag & jaud_process_eq)) return;
        eq_init(equaliser_, desc.eq_gains->size());
        for (int band = 0; const float db : *desc.eq_gains) eq_set_gain(equaliser_, db, band++, 0);
    }

    void capture(std::span<int16_t> frame) {
        const std::scoped_lock held(mutex_);
        recorded_.write(frame);
        filter_->run(frame, reference_.take());
        cleaned_.write(frame);
        if (desc.flag & jaud_process_eq) eq_process(equaliser_, frame, desc.sample_rate, 1);
        equalised_.write(frame);
    }

    void play(std::span<const int16_t> frame) {
        const std::scoped_lock held(mutex_);
        played_.write(frame);
        reference_.add(frame);
    }

    const jaud_process_desc desc;

private:
    std::mutex mutex_;
    std::unique_ptr<voice_filter> filter_;
    echo_reference reference_;
    equaliser equaliser_;
    stage_dump played_, recorded_, cleaned_, equalised_;
};

std::shared_ptr<jaud_process_session> jaud_process_create(const jaud_process_desc& desc) {
    if (desc.flag == 0 || desc.sample_rate == 0 || desc.frame_samples == 0 || desc.sample_bits != 16) {
        JME_ERR("jaud_process_create(%s) failed with invalid param.", describe(desc).c_str());
        return nullptr;
    }

    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<jaud_process_session>> named;
    const std::scoped_lock held(mutex);
    std::erase_if(named, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = named.find(desc.session); found != named.end()) {
        if (auto session = found->second.lock()) return session;
    }

    const jaud_process_desc settings = with_defaults(desc);
    std::unique_ptr<voice_filter> filter = voice_filter_create(settings);
    if (!filter) return nullptr;
    auto session = std::make_shared<jaud_process_session>(settings, std::move(filter), dump_prefix(desc.debug_path));
    if (!desc.session.empty()) named[desc.session] = session;
    return session;
}

int jaud_process_push(jaud_process_session& session, bool is_capture, std::span<int16_t> frame, uint32_t tick) {
    if (frame.size() != session.desc.frame_samples) {
        JME_ERR("jaud_process_push(%s, is_capture[%d], len[%zu], tick[%u]) failed with invalid param.",
                describe(session.desc).c_str(), is_capture, frame.size_bytes(), tick);
        return -1;
    }
    is_capture ? session.capture(frame) : session.play(frame);
    return 0;
}

}  // namespace jme
